// The compact text form behind String: one line, each field as its wire name,
// a colon, its value and one space, in field-number order.
#include <charconv>

#include "internal/msgmodsec/message.h"
#include "internal/proto/registry.h"

namespace msgmodsec {
namespace {

// An int64 needs at most 20 characters, so the 24-byte buffer always suffices and ec is not
// checked.
void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Each call appends "name:value " to out_. Take moves the text out, so one writer serves one
// String call.
class TextWriter {
 public:
  void String(std::string_view name, std::string_view v) {
    field(name);
    out_.push_back('"');
    for (unsigned char c : v) {
      switch (c) {
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        default:
          if (c < 0x20 || c > 0x7E) {
            // A byte outside printable ASCII becomes three octal digits; for example, 0xE9 (233)
            // gives 3, 5, 1, that is \351.
            const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7))};
            out_.append(octal, sizeof octal);
          } else {
            out_.push_back(static_cast<char>(c));
          }
      }
    }
    // Every field ends with a space, so the text ends with one, and nothing is written for a
    // message without calls.
    out_.append("\" ");
  }
  // An absent body leaves no trace, while a present but empty one prints body:"".
  void Bytes(std::string_view name, const std::optional<std::string>& v) {
    if (v) String(name, *v);
  }
  void Int(std::string_view name, std::int64_t v) {
    field(name);
    appendInt(out_, v);
    out_.push_back(' ');
  }
  void Bool(std::string_view name, bool v) {
    field(name);
    out_.append(v ? "true " : "false ");
  }
  // An enumeration shows the name that the registered value-to-name table of
  // its type holds, or its number.
  void Enum(std::string_view name, std::string_view typeName, std::int32_t v) {
    const proto::EnumNameMap* names = proto::EnumNameMapOf(typeName);
    std::optional<std::string_view> found = names ? names->Find(v) : std::nullopt;
    // The number is printed when no table is registered for typeName or the value has no name in
    // it.
    if (!found) return Int(name, v);
    field(name);
    out_.append(*found).push_back(' ');
  }
  // A header with key a and value b prints as headers:<key:"a" value:"b" >, with the space that
  // writeHeader leaves before the closing bracket.
  void Headers(const std::vector<Header>& headers) {
    for (const Header& h : headers) {
      field("headers");
      out_.push_back('<');
      writeHeader(h);
      out_.append("> ");
    }
  }
  void writeHeader(const Header& h) {
    String("key", h.Key);
    String("value", h.Value);
  }

  // Moves the text out; call it once, after the last field.
  std::string Take() { return std::move(out_); }

 private:
  void field(std::string_view name) { out_.append(name).push_back(':'); }

  std::string out_;
};

}  // namespace

// A value missing from Action_name prints as its decimal number; for example, an unnamed 42 gives
// "42".
std::string String(Action a) {
  if (auto name = Action_name.Find(a)) return std::string(*name);
  std::string out;
  appendInt(out, a);
  return out;
}

// Prints only the key and value fields, the same text that appears inside the brackets of a
// headers entry.
std::string Header::String() const {
  TextWriter w;
  w.writeHeader(*this);
  return w.Take();
}

std::string RequestPhase::String() const {
  TextWriter w;
  w.String("id", Id);
  w.String("server_name", ServerName);
  w.String("client_address", ClientAddress);
  w.Int("client_port", ClientPort);
  w.String("server_address", ServerAddress);
  w.Int("server_port", ServerPort);
  w.String("http_version", HttpVersion);
  w.String("method", Method);
  w.String("unparsed_uri", UnparsedUri);
  w.String("scheme", Scheme);
  w.String("real_ip", RealIp);
  w.Headers(Headers);
  w.Bytes("body", Body);
  w.String("body_file", BodyFile);
  w.String("uri", Uri);
  w.String("filename", Filename);
  w.String("location_name", LocationName);
  w.Bool("location_is_re", LocationIsRe);
  w.Bool("verdict_only", VerdictOnly);
  w.String("request_host", RequestHost);
  return w.Take();
}

std::string LogPhase::String() const {
  TextWriter w;
  w.String("id", Id);
  w.Int("server_status_code", ServerStatusCode);
  w.String("http_version", HttpVersion);
  w.Headers(Headers);
  w.Bytes("body", Body);
  return w.Take();
}

std::string Response::String() const {
  TextWriter w;
  w.String("id", Id);
  w.Int("status_code", StatusCode);
  // Looks the name up through the registry under "waf.Action", unlike String(Action), which reads
  // Action_name directly.
  w.Enum("action", "waf.Action", Action);
  w.String("data", Data);
  w.String("ip", Ip);
  w.String("splash_cookie", SplashCookie);
  w.Headers(Headers);
  return w.Take();
}

}  // namespace msgmodsec
