// Records, their text form, the library-facing entry points and what start-up
// registers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/msgmodsec/message.h"
#include "internal/proto/registry.h"
#include "tests/hex.h"

namespace msgmodsec {
namespace {

using testing_hex::Hex;
using testing_hex::ToHex;
using testing_hex::operator+;

// Body is set to an empty string rather than left absent, so the record carries the body field.
// Other tests show that an absent body drops that field from both the text and the encoding.
RequestPhase clientRequest(std::string address) {
  return RequestPhase{.ClientAddress = std::move(address), .ServerPort = 80, .Body = std::string()};
}

// Reset has to clear every kind of member. So the record first gets headers, both flags and a
// negative port before it is compared with a fresh RequestPhase.
TEST(Records, ResetReturnsToTheNewState) {
  RequestPhase r = clientRequest("10.0.0.1");
  r.Headers = {{"a", "b"}, {"", ""}};
  r.LocationIsRe = r.VerdictOnly = true;
  r.ClientPort = -5;
  r.Reset();
  EXPECT_EQ(r.String(), RequestPhase().String());
  EXPECT_TRUE(r.Headers.empty());
  EXPECT_FALSE(r.Body.has_value());
  EXPECT_EQ(r.Size(), 41);  // no body field any more
  // Marshal succeeds even though body, a required field, is absent. Only decoding reports the gap,
  // so a reset record encodes but cannot be read back.
  auto [bytes, err] = r.Marshal();
  ASSERT_FALSE(err);
  EXPECT_EQ(RequestPhase().Unmarshal(bytes).Text(), "proto: required field \"body\" not set");

  // Action is reset to ALLOW, the value a default Response prints, and is not left at DENY.
  Response resp{.Id = "x", .StatusCode = 3, .Action = DENY, .Headers = {{"k", "v"}}};
  resp.Reset();
  EXPECT_EQ(resp.Action, ALLOW);
  EXPECT_EQ(resp.String(), Response().String());
}

TEST(Records, StringOfTheClientRequest) {
  // Each field appears as name:value plus a trailing space, in field-number order. Empty headers
  // print nothing, and body is printed only while the optional Body holds a value.
  const std::string withBody =
      "id:\"\" server_name:\"\" client_address:\"10.0.0.1\" client_port:0 server_address:\"\" server_port:80 "
      "http_version:\"\" method:\"\" unparsed_uri:\"\" scheme:\"\" real_ip:\"\" body:\"\" body_file:\"\" uri:\"\" "
      "filename:\"\" location_name:\"\" location_is_re:false verdict_only:false request_host:\"\" ";
  RequestPhase r = clientRequest("10.0.0.1");
  EXPECT_EQ(r.String(), withBody);
  r.Body.reset();
  std::string withoutBody = withBody;
  // Eight characters is the length of body:"" with its space. The search cannot hit body_file,
  // because that name is followed by an underscore, not a colon.
  withoutBody.erase(withoutBody.find("body:\"\" "), 8);
  EXPECT_EQ(r.String(), withoutBody);
}

TEST(Records, StringEscapesBytes) {
  // Lengths are given explicitly because the value holds a NUL byte, where the literal would
  // otherwise end.
  Header h{.Key = std::string("\"\\\n\x01\xc3\xa9", 6), .Value = std::string("\r\t\x7f'~ \0", 7)};
  // Quote, backslash, newline, carriage return and tab get letter escapes. Other control bytes and
  // bytes from 0x7f up become three-digit octal, so 0xc3 prints as \303 and NUL as \000. The
  // apostrophe, tilde and space pass through unchanged.
  EXPECT_EQ(h.String(), R"(key:"\"\\\n\001\303\251" value:"\r\t\177'~ \000" )");
}

TEST(Records, StringOfResponses) {
  EXPECT_EQ(Response().String(), R"(id:"" status_code:0 action:ALLOW data:"" ip:"" splash_cookie:"" )");
  // A value that has a name prints the name. Values without one, such as 7 or -1, print as plain
  // signed numbers.
  const std::pair<std::int32_t, const char*> actions[] = {{1, "action:DENY "}, {7, "action:7 "}, {-1, "action:-1 "}};
  for (auto [value, text] : actions) {
    // Only the action text is searched for, since every other field stays at its default.
    EXPECT_NE(Response{.Action = static_cast<Action>(value)}.String().find(text), std::string::npos) << value;
  }
  // Each header prints as a nested headers:<...> block after all scalar fields, in list order.
  // This includes an entry whose key and value are both empty.
  Response withHeaders{.StatusCode = -403, .Headers = {{"a", "b"}, {"", ""}}};
  EXPECT_EQ(withHeaders.String(),
            R"(id:"" status_code:-403 action:ALLOW data:"" ip:"" splash_cookie:"" )"
            R"(headers:<key:"a" value:"b" > headers:<key:"" value:"" > )");
  LogPhase log{.Id = "r1", .ServerStatusCode = 200, .Headers = {{"k", "v"}}, .Body = "x"};
  EXPECT_EQ(log.String(), R"(id:"r1" server_status_code:200 http_version:"" headers:<key:"k" value:"v" > body:"x" )");
}

// The generic helpers accept a null record: text is <nil> and size is 0. XXX_Marshal returns an
// error together with the caller's buffer unchanged.
TEST(Records, NullRecords) {
  EXPECT_EQ(proto::String<Response>(nullptr), "<nil>");
  EXPECT_EQ(proto::Size<RequestPhase>(nullptr), 0);
  auto [b, err] = proto::XXX_Marshal<Header>(nullptr, {1, 2}, true);
  EXPECT_EQ(err.Text(), "proto: Marshal called with nil");
  EXPECT_EQ(b, (Bytes{1, 2}));
}

TEST(Records, XXX_MarshalAppendsOrFillsInPlace) {
  const Response r{.StatusCode = 403, .Action = DENY, .Ip = "10.0.0.1", .Headers = {{"a", "b"}}};
  auto [want, werr] = r.Marshal();
  ASSERT_FALSE(werr);
  EXPECT_EQ(r.XXX_Size(), r.Size());

  // The buffer is empty but has exactly XXX_Size bytes reserved, so with false the encoding is
  // written into that storage.
  Bytes sized;
  sized.reserve(static_cast<std::size_t>(r.XXX_Size()));
  const auto* storage = sized.data();
  auto [got, err] = r.XXX_Marshal(std::move(sized), false);
  ASSERT_FALSE(err);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.data(), storage);  // no second allocation

  // With true the encoding is appended after the bytes already in the buffer.
  auto [appended, aerr] = r.XXX_Marshal(Bytes{7, 8, 9}, true);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(appended, Bytes({7, 8, 9}) + want);

  // A capacity that does not match the size still gives the encoding.
  Bytes roomy;
  roomy.reserve(want.size() + 10);
  EXPECT_EQ(r.XXX_Marshal(std::move(roomy), false).value, want);

  // The generic entry point must give the same bytes as the record's own Marshal.
  auto [generic, gerr] = proto::Marshal(r);
  ASSERT_FALSE(gerr);
  EXPECT_EQ(generic, want);
}

TEST(Records, XXX_UnmarshalMergesAndTheEntryPointResets) {
  // The input holds one header with key k, together with whatever a Response needs to decode
  // without error.
  const auto oneHeader = Hex("18 01 3a 06 0a 01 6b 12 01 76");
  Response r{.Headers = {{"old", "h"}}};
  // XXX_Unmarshal merges, so the decoded header is appended after the one already present.
  ASSERT_FALSE(r.XXX_Unmarshal(oneHeader));
  ASSERT_EQ(r.Headers.size(), 2u);
  EXPECT_EQ(r.Headers[0].Key, "old");
  EXPECT_EQ(r.Headers[1].Key, "k");

  // proto::Unmarshal resets the record before decoding, so the old header is gone.
  ASSERT_FALSE(proto::Unmarshal(oneHeader, r));
  ASSERT_EQ(r.Headers.size(), 1u);
  EXPECT_EQ(r.Headers[0].Key, "k");
}

TEST(Registry, StartUpRegisteredTheProtocol) {
  // Start-up registration maps each enum's full name to the addresses of its name and value maps.
  // An unknown name gives nullptr rather than an empty map.
  EXPECT_EQ(proto::EnumValueMapOf("waf.Action"), &Action_value);
  EXPECT_EQ(proto::EnumNameMapOf("waf.Action"), &Action_name);
  EXPECT_EQ(proto::EnumValueMapOf("waf.MessageType"), &MessageType_value);
  EXPECT_EQ(proto::EnumNameMapOf("waf.MessageType"), &MessageType_name);
  EXPECT_EQ(proto::EnumNameMapOf("waf.Unknown"), nullptr);

  EXPECT_EQ(proto::MessageName<Header>(), "waf.Header");
  EXPECT_EQ(proto::MessageName<RequestPhase>(), "waf.RequestPhase");
  EXPECT_EQ(proto::MessageName<LogPhase>(), "waf.LogPhase");
  EXPECT_EQ(proto::MessageName<Response>(), "waf.Response");
  EXPECT_EQ(proto::MessageType("waf.Nothing"), nullptr);
  // Each registered MessageInfo also records its own full name.
  for (const char* name : {"waf.Header", "waf.RequestPhase", "waf.LogPhase", "waf.Response"}) {
    ASSERT_NE(proto::MessageType(name), nullptr) << name;
    EXPECT_EQ(proto::MessageType(name)->name, name);
  }
}

TEST(Registry, TypesAreUsableByName) {
  // MessageInfo works on untyped pointers: New allocates, the other members act on the result, and
  // Delete frees it. Delete must therefore come last.
  const proto::MessageInfo* info = proto::MessageType("waf.Response");
  ASSERT_NE(info, nullptr);
  void* m = info->New();
  ASSERT_FALSE(info->Unmarshal(m, Hex("18 07 2a 01 61")));
  // Action 7 has no name and prints as a number, as in the direct String tests.
  EXPECT_EQ(info->String(m), R"(id:"" status_code:0 action:7 data:"" ip:"a" splash_cookie:"" )");
  EXPECT_EQ(info->Size(m), 13);
  // Size agrees with the 13 bytes Marshal emits. That is more than the 5 input bytes because
  // fields left empty or zero are written too.
  EXPECT_EQ(ToHex(info->Marshal(m, {}, true).value), "0a 00 10 00 18 07 22 00 2a 01 61 32 00");
  info->Reset(m);
  EXPECT_EQ(info->String(m), Response().String());
  info->Delete(m);
  // Calls on nullptr follow the same rules as the typed helpers.
  EXPECT_EQ(info->String(nullptr), "<nil>");
  EXPECT_EQ(info->Marshal(nullptr, {}, true).err.Text(), "proto: Marshal called with nil");
}

TEST(Registry, DuplicateMessageTypeKeepsTheFirst) {
  const proto::MessageInfo* before = proto::MessageType("waf.Header");
  testing::internal::CaptureStderr();
  // Registering a second type under a taken name only warns on stderr. The first entry and the
  // name mapping for Header both stay.
  proto::RegisterType<Response>("waf.Header");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "proto: duplicate proto type registered: waf.Header\n");
  EXPECT_EQ(proto::MessageType("waf.Header"), before);
  EXPECT_EQ(proto::MessageType("waf.Header")->String(nullptr), "<nil>");
  EXPECT_EQ(proto::MessageName<Header>(), "waf.Header");
}

TEST(RegistryDeathTest, DuplicateEnumEndsTheProcess) {
  // Unlike a duplicate message type, an enum registered twice is fatal: the process prints the
  // message and exits with status 2.
  EXPECT_EXIT(proto::RegisterEnum("waf.Action", Action_name, Action_value), testing::ExitedWithCode(2),
              "^proto: duplicate enum registered: waf.Action\n$");
}

TEST(Registry, FileRegisteredAgainReplacesTheFirst) {
  // The arrays are static so the bytes outlive the call. FileDescriptor hands back the registered
  // storage itself, which the data() comparison checks.
  static const std::uint8_t first[] = {1}, second[] = {2, 3};
  proto::RegisterFile("test/replaced.proto", first);
  proto::RegisterFile("test/replaced.proto", second);
  EXPECT_EQ(proto::FileDescriptor("test/replaced.proto").data(), second);
  // An unknown file name gives an empty span, not an error.
  EXPECT_TRUE(proto::FileDescriptor("test/none.proto").empty());
}

// The registered schema, read back through libprotobuf.
class Schema : public testing::Test {
 protected:
  // Decompresses a whole gzip stream. Adding 16 to MAX_WBITS makes inflate expect a gzip header
  // and trailer instead of a zlib one.
  static std::string gunzip(std::span<const std::uint8_t> gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    // zlib's input pointer is not const-qualified; inflate only reads through it.
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[4096];
    int rc;
    // Each pass fills up to 4096 bytes of output and keeps what was written. The loop ends when
    // inflate returns anything other than Z_OK, which must be Z_STREAM_END for a complete stream.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    // Failures are reported with EXPECT, so a corrupt stream still returns whatever was inflated
    // before it.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
  }

  void SetUp() override {
    // The registered descriptor is a gzip-compressed FileDescriptorProto. Building it in a fresh
    // pool also checks that type names such as .waf.Header resolve within the file, since it
    // declares no dependencies.
    ASSERT_TRUE(proto_.ParseFromString(gunzip(proto::FileDescriptor("msgmodsec/message.proto"))));
    file_ = pool_.BuildFile(proto_);
    ASSERT_NE(file_, nullptr);
  }

  google::protobuf::FileDescriptorProto proto_;
  google::protobuf::DescriptorPool pool_;
  const google::protobuf::FileDescriptor* file_ = nullptr;
};

TEST_F(Schema, FileLevel) {
  EXPECT_EQ(proto_.name(), "msgmodsec/message.proto");
  EXPECT_EQ(proto_.package(), "waf");
  EXPECT_EQ(proto_.dependency_size(), 0);
  // No syntax field means the file is proto2, which is what permits the required labels checked
  // below.
  EXPECT_FALSE(proto_.has_syntax());
  EXPECT_FALSE(proto_.has_source_code_info());
  EXPECT_EQ(proto_.service_size(), 0);
  EXPECT_EQ(proto_.extension_size(), 0);
  ASSERT_EQ(file_->message_type_count(), 4);
  ASSERT_EQ(file_->enum_type_count(), 2);
}

TEST_F(Schema, MessagesAndFields) {
  using FD = google::protobuf::FieldDescriptorProto;
  constexpr auto REQ = FD::LABEL_REQUIRED, OPT = FD::LABEL_OPTIONAL, REP = FD::LABEL_REPEATED;
  constexpr auto STR = FD::TYPE_STRING, I32 = FD::TYPE_INT32, BOOL = FD::TYPE_BOOL, BYTES = FD::TYPE_BYTES,
                 MSG = FD::TYPE_MESSAGE, ENUM = FD::TYPE_ENUM;
  struct Field {
    const char* name;
    int number;
    FD::Label label;
    FD::Type type;
    const char* typeName;
    const char* jsonName;
  };
  struct Message {
    const char* name;
    std::vector<Field> fields;
  };
  // Expected messages and fields, in the order the descriptor lists them. Each json_name is the
  // lower camel case form of its field name.
  const Message messages[] = {
      {"Header", {{"key", 1, REQ, STR, "", "key"}, {"value", 2, REQ, STR, "", "value"}}},
      {"RequestPhase",
       {{"id", 1, REQ, STR, "", "id"},
        {"server_name", 2, REQ, STR, "", "serverName"},
        {"client_address", 3, REQ, STR, "", "clientAddress"},
        {"client_port", 4, REQ, I32, "", "clientPort"},
        {"server_address", 5, REQ, STR, "", "serverAddress"},
        {"server_port", 6, REQ, I32, "", "serverPort"},
        {"http_version", 7, REQ, STR, "", "httpVersion"},
        {"method", 8, REQ, STR, "", "method"},
        {"unparsed_uri", 9, REQ, STR, "", "unparsedUri"},
        {"scheme", 10, REQ, STR, "", "scheme"},
        {"real_ip", 11, REQ, STR, "", "realIp"},
        {"headers", 12, REP, MSG, ".waf.Header", "headers"},
        {"body", 13, REQ, BYTES, "", "body"},
        {"body_file", 14, REQ, STR, "", "bodyFile"},
        {"uri", 15, REQ, STR, "", "uri"},
        {"filename", 16, REQ, STR, "", "filename"},
        {"location_name", 17, REQ, STR, "", "locationName"},
        {"location_is_re", 18, REQ, BOOL, "", "locationIsRe"},
        {"verdict_only", 19, OPT, BOOL, "", "verdictOnly"},
        {"request_host", 20, OPT, STR, "", "requestHost"}}},
      {"LogPhase",
       {{"id", 1, REQ, STR, "", "id"},
        {"server_status_code", 2, REQ, I32, "", "serverStatusCode"},
        {"http_version", 3, REQ, STR, "", "httpVersion"},
        {"headers", 4, REP, MSG, ".waf.Header", "headers"},
        {"body", 5, REQ, BYTES, "", "body"}}},
      {"Response",
       {{"id", 1, OPT, STR, "", "id"},
        {"status_code", 2, OPT, I32, "", "statusCode"},
        {"action", 3, REQ, ENUM, ".waf.Action", "action"},
        {"data", 4, OPT, STR, "", "data"},
        {"ip", 5, OPT, STR, "", "ip"},
        {"splash_cookie", 6, OPT, STR, "", "splashCookie"},
        {"headers", 7, REP, MSG, ".waf.Header", "headers"}}},
  };
  ASSERT_EQ(proto_.message_type_size(), 4);
  for (int m = 0; m < 4; ++m) {
    const auto& got = proto_.message_type(m);
    const Message& want = messages[m];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name(), want.name);
    EXPECT_EQ(file_->message_type(m)->full_name(), std::string("waf.") + want.name);
    // The messages must be flat: no nested types, enums, oneofs or extensions.
    EXPECT_EQ(got.nested_type_size() + got.enum_type_size() + got.oneof_decl_size() + got.extension_size(), 0);
    ASSERT_EQ(got.field_size(), static_cast<int>(want.fields.size()));
    for (int f = 0; f < got.field_size(); ++f) {
      const FD& g = got.field(f);
      const Field& w = want.fields[static_cast<std::size_t>(f)];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(g.name(), w.name);
      EXPECT_EQ(g.number(), w.number);
      EXPECT_EQ(g.label(), w.label);
      EXPECT_EQ(g.type(), w.type);
      EXPECT_EQ(g.type_name(), w.typeName);
      EXPECT_EQ(g.json_name(), w.jsonName);
      EXPECT_FALSE(g.has_default_value());
    }
  }
}

TEST_F(Schema, Enumerations) {
  ASSERT_EQ(proto_.enum_type_size(), 2);
  const auto& messageType = proto_.enum_type(0);
  EXPECT_EQ(messageType.name(), "MessageType");
  ASSERT_EQ(messageType.value_size(), 2);
  EXPECT_EQ(messageType.value(0).name(), "REQUEST");
  // MessageType lists REQUEST first and a second value numbered 1.
  EXPECT_EQ(messageType.value(1).number(), 1);

  const auto& action = proto_.enum_type(1);
  EXPECT_EQ(action.name(), "Action");
  ASSERT_EQ(action.value_size(), 17);
  // Action's 17 values must match kActionByValue entry by entry and in the same order, for both
  // number and name.
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(action.value(i).number(), kActionByValue[static_cast<std::size_t>(i)].value);
    EXPECT_EQ(action.value(i).name(), kActionByValue[static_cast<std::size_t>(i)].name);
  }
  const auto* actionType = pool_.FindEnumTypeByName("waf.Action");
  ASSERT_NE(actionType, nullptr);
  // Looking up by number through the built pool checks the pool's index, not just the raw list
  // order.
  EXPECT_EQ(actionType->FindValueByNumber(21)->name(), "COUNTRY_BLACK_DENY");
}

}  // namespace
}  // namespace msgmodsec
