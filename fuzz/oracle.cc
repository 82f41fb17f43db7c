#include "fuzz/oracle.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/schema.h"
#include "fuzz/wire_model.h"
#include "internal/msgmodsec/wire.h"
#include "tests/support/libprotobuf_bridge.h"

namespace fuzz {
namespace {

using pbbridge::Diff;
using pbbridge::Hex;

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

// Divergences that may make libprotobuf refuse what we accept, and the other
// way round (see wire_model.h for why each is ours to keep).
constexpr unsigned kOnlyWeAccept =
    kKeyBeyondTag | kLongLength | kGroupMismatch | kFieldZeroSkipped | kGroupDepth | kUnnamedAction;
constexpr unsigned kOnlyTheyAccept = kWrongWireType | kKeyBeyondTag;
// For skipMessage against WireFormatLite::SkipField.
constexpr unsigned kSkipOnlyWeAccept = kGroupMismatch | kFieldZeroSkipped | kGroupDepth;
constexpr unsigned kSkipOnlyTheyAccept = kLength32;

std::string_view AsChars(Span s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// A heap copy of exactly `parts` joined, so that reading past its end is caught.
struct Buffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  Span span() const { return {data.get(), size}; }
};
Buffer Copy(std::initializer_list<Span> parts) {
  Buffer b;
  for (Span p : parts) b.size += p.size();
  b.data.reset(new std::uint8_t[b.size]);
  std::size_t at = 0;
  for (Span p : parts) {
    if (!p.empty()) std::memcpy(b.data.get() + at, p.data(), p.size());
    at += p.size();
  }
  return b;
}


template <class M>
struct Traits;
template <>
struct Traits<msgmodsec::Header> {
  using Pb = waf::Header;
  static constexpr const Schema& schema = kHeaderSchema;
};
template <>
struct Traits<msgmodsec::RequestPhase> {
  using Pb = waf::RequestPhase;
  static constexpr const Schema& schema = kRequestPhaseSchema;
};
template <>
struct Traits<msgmodsec::LogPhase> {
  using Pb = waf::LogPhase;
  static constexpr const Schema& schema = kLogPhaseSchema;
};
template <>
struct Traits<msgmodsec::Response> {
  using Pb = waf::Response;
  static constexpr const Schema& schema = kResponseSchema;
};

// A record that is not fresh: every member away from its default, the
// integers with all 32 bits set (a decoder that merged bits into them instead
// of replacing them would show), one header, and a Body with spare capacity.
template <class M>
M Stale() {
  M m;
  if constexpr (std::is_same_v<M, msgmodsec::Header>) {
    m.Key = "stale key";
    m.Value = "stale value";
  } else if constexpr (std::is_same_v<M, msgmodsec::RequestPhase>) {
    for (std::string* s : {&m.Id, &m.ServerName, &m.ClientAddress, &m.ServerAddress, &m.HttpVersion, &m.Method,
                           &m.UnparsedUri, &m.Scheme, &m.RealIp, &m.BodyFile, &m.Uri, &m.Filename, &m.LocationName,
                           &m.RequestHost}) {
      *s = "stale";
    }
    m.ClientPort = m.ServerPort = -1;
    m.LocationIsRe = m.VerdictOnly = true;
  } else if constexpr (std::is_same_v<M, msgmodsec::LogPhase>) {
    m.Id = m.HttpVersion = "stale";
    m.ServerStatusCode = -1;
  } else {
    m.Id = m.Data = m.Ip = m.SplashCookie = "stale";
    m.StatusCode = -1;
    m.Action = static_cast<msgmodsec::Action>(-1);
  }
  if constexpr (!std::is_same_v<M, msgmodsec::Header>) m.Headers.push_back({"stale key", "stale value"});
  if constexpr (requires { m.Body; }) {
    m.Body.emplace();
    m.Body->reserve(64);
    m.Body->assign("stale body");
  }
  return m;
}

class Failure {
 public:
  Failure(std::string_view target, Span input) {
    text_.append(target).append(": input ").append(Hex(AsChars(input.first(std::min<std::size_t>(input.size(), 512)))));
    if (input.size() > 512) text_.append(" ...");
  }
  std::string operator()(std::string_view what) { return text_.append("\n  ").append(what).append("\n"); }

 private:
  std::string text_;
};

std::string ErrorText(const proto::Error& err) {
  if (!err) return "";
  std::string t = err.Text();
  return t.empty() ? "(an error without text)" : t;
}

std::string Quote(const std::string& text) { return text.empty() ? "success" : "\"" + text + "\""; }

template <class M>
std::string CheckMessage(Span in) {
  using Pb = typename Traits<M>::Pb;
  const Schema& schema = Traits<M>::schema;
  Failure fail(schema.name, in);

  // Our decoder against the wire rules.
  const Outcome model = WalkMessage(schema, in);
  M a;
  const proto::Error err = a.Unmarshal(in);
  const std::string got = ErrorText(err);
  if (got != model.error) return fail("Unmarshal gives " + Quote(got) + "; the wire rules give " + Quote(model.error));

  // Our decoder against libprotobuf's on the same bytes.
  Pb p;
  const bool pbParsed = p.ParsePartialFromArray(in.data(), static_cast<int>(in.size()));
  const bool pbOk = pbParsed && p.IsInitialized();
  if (!err != pbOk) {
    const unsigned excuse = !err ? kOnlyWeAccept : kOnlyTheyAccept;
    if ((model.divergences & excuse) == 0) {
      return fail(std::string(!err ? "we accept, libprotobuf refuses" : "we refuse (" + got + "), libprotobuf accepts") +
                  "; divergences on the way: " + DivergenceNames(model.divergences));
    }
  } else if (!err && (model.divergences & kKeyBeyondTag) == 0) {
    bool skipAction = false;
    if constexpr (std::is_same_v<M, msgmodsec::Response>) skipAction = (model.divergences & kUnnamedAction) != 0;
    std::string d;
    if constexpr (std::is_same_v<M, msgmodsec::Response>) {
      d = Diff(a, p, skipAction);
    } else {
      d = Diff(a, p);
    }
    if (!d.empty()) return fail("libprotobuf reads other values: " + d);
  }

  if (err) {
    // A failure ends the call where it is met: with more input behind that
    // point, the error and the record must be the same. Inputs that fail at
    // their end (end of data, missing field) would read on, so they are left
    // out.
    if (err == proto::ErrUnexpectedEOF || err.kind() == proto::Error::Kind::kRequiredNotSet) return "";
    const Buffer twice = Copy({in, in});
    M c;
    const proto::Error err2 = c.Unmarshal(twice.span());
    if (!(err2 == err)) return fail("with the input repeated, Unmarshal gives " + Quote(ErrorText(err2)));
    if (std::string d = Diff(c, a); !d.empty()) return fail("with the input repeated, the record differs: " + d);
    return "";
  }

  // Encoding: Size, Marshal and MarshalToSizedBuffer agree.
  const std::int64_t size = a.Size();
  auto [bytes, merr] = a.Marshal();
  if (merr) return fail("Marshal fails: " + merr.Text());
  if (static_cast<std::int64_t>(bytes.size()) != size) {
    return fail("Marshal gives " + std::to_string(bytes.size()) + " bytes, Size " + std::to_string(size));
  }
  {
    constexpr std::size_t kSlack = 7;
    Bytes big(bytes.size() + kSlack, 0xa5);
    auto [n, berr] = a.MarshalToSizedBuffer(big);
    if (berr || n != size || !std::equal(bytes.begin(), bytes.end(), big.begin() + kSlack) ||
        std::count(big.begin(), big.begin() + kSlack, 0xa5) != kSlack) {
      return fail("MarshalToSizedBuffer into a larger buffer differs from Marshal");
    }
  }

  // The encoding decodes, into a fresh record, to the same record.
  const Outcome again = WalkMessage(schema, bytes);
  if (!again.error.empty() || (again.divergences & ~kUnnamedAction) != 0) {
    return fail("the wire rules refuse our encoding " + Hex(AsChars(bytes)) + ": " + again.error);
  }
  M b;
  if (const proto::Error e = b.Unmarshal(bytes)) return fail("our encoding does not decode: " + e.Text());
  if (std::string d = Diff(a, b); !d.empty()) return fail("re-decoded record differs: " + d);

  // libprotobuf reads the encoding to the same values and writes it back
  // byte for byte. An Action without a name is the one exception: libprotobuf
  // keeps it as an unknown field 3 and misses `action`.
  Pb q;
  if (!q.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("libprotobuf cannot parse our encoding " + Hex(AsChars(bytes)));
  }
  bool unnamed = false;
  if constexpr (std::is_same_v<M, msgmodsec::Response>) unnamed = !waf::Action_IsValid(a.Action);
  if (unnamed) {
    if constexpr (std::is_same_v<M, msgmodsec::Response>) {
      const auto& unknown = q.unknown_fields();
      if (q.has_action() || unknown.field_count() != 1 || unknown.field(0).number() != 3 ||
          unknown.field(0).type() != google::protobuf::UnknownField::TYPE_VARINT ||
          unknown.field(0).varint() != static_cast<std::uint64_t>(static_cast<std::int64_t>(a.Action))) {
        return fail("libprotobuf does not keep Action " + std::to_string(a.Action) + " as an unknown field 3");
      }
      if (std::string d = Diff(a, q, true); !d.empty()) return fail("libprotobuf reads our encoding otherwise: " + d);
    }
  } else {
    if (!q.IsInitialized()) return fail("libprotobuf misses required fields in our encoding: " + q.InitializationErrorString());
    if (std::string d = Diff(a, q); !d.empty()) return fail("libprotobuf reads our encoding otherwise: " + d);
    if (q.SerializeAsString() != AsChars(bytes)) {
      return fail("libprotobuf writes " + Hex(q.SerializeAsString()) + ", we write " + Hex(AsChars(bytes)));
    }
  }

  // Merging: decoded into a record that is not fresh, the encoding replaces
  // every singular member (it carries them all) and appends its headers.
  M stale = Stale<M>();
  const char* oldBody = nullptr;
  std::size_t oldCapacity = 0;
  if constexpr (requires { stale.Body; }) {
    oldBody = stale.Body->data();
    oldCapacity = stale.Body->capacity();
  }
  if (const proto::Error e = stale.Unmarshal(bytes)) return fail("our encoding does not decode into a used record: " + e.Text());
  M expected = a;
  if constexpr (!std::is_same_v<M, msgmodsec::Header>) {
    expected.Headers.insert(expected.Headers.begin(), msgmodsec::Header{"stale key", "stale value"});
  }
  if (std::string d = Diff(stale, expected); !d.empty()) return fail("decoded into a used record: " + d);
  if constexpr (requires { stale.Body; }) {
    if (a.Body->size() <= oldCapacity && (stale.Body->data() != oldBody || stale.Body->capacity() != oldCapacity)) {
      return fail("Body of " + std::to_string(a.Body->size()) + " bytes did not reuse storage of capacity " +
                  std::to_string(oldCapacity));
    }
  }

  // The input twice over decodes to the same record with its headers twice:
  // the last occurrence of each singular field wins.
  const Buffer twice = Copy({in, in});
  M c;
  if (const proto::Error e = c.Unmarshal(twice.span())) return fail("the input repeated fails: " + e.Text());
  if constexpr (!std::is_same_v<M, msgmodsec::Header>) {
    expected = a;
    expected.Headers.insert(expected.Headers.end(), a.Headers.begin(), a.Headers.end());
    if (std::string d = Diff(c, expected); !d.empty()) return fail("the input repeated: " + d);
  } else if (std::string d = Diff(c, a); !d.empty()) {
    return fail("the input repeated: " + d);
  }
  return "";
}

std::string CheckSkip(Span in) {
  Failure fail("skipMessage", in);
  const Outcome model = WalkSkip(in);
  auto [count, err] = msgmodsec::skipMessage(in);
  const std::string got = ErrorText(err);
  if (got != model.error) return fail("skipMessage gives " + Quote(got) + "; the wire rules give " + Quote(model.error));
  if (count != model.count) {
    return fail("skipMessage counts " + std::to_string(count) + " bytes; the wire rules " + std::to_string(model.count));
  }
  const bool within = !err && static_cast<std::uint64_t>(count) <= in.size();
  if (within) {
    // The field alone measures the same.
    const Buffer field = Copy({in.first(static_cast<std::size_t>(count))});
    auto [count2, err2] = msgmodsec::skipMessage(field.span());
    if (err2 || count2 != count) return fail("the field on its own measures otherwise: " + ErrorText(err2));
  }

  // Against libprotobuf's own skipping of one field.
  google::protobuf::io::CodedInputStream cis(in.data(), static_cast<int>(in.size()));
  std::uint32_t tag = 0;
  const bool pbOk = cis.ReadVarint32(&tag) && google::protobuf::internal::WireFormatLite::SkipField(&cis, tag);
  if (within && pbOk) {
    if (cis.CurrentPosition() != count) {
      return fail("libprotobuf skips " + std::to_string(cis.CurrentPosition()) + " bytes, we " + std::to_string(count));
    }
  } else if (within != pbOk) {
    const unsigned excuse = within ? kSkipOnlyWeAccept : kSkipOnlyTheyAccept;
    if ((model.divergences & excuse) == 0) {
      return fail(std::string(within ? "we skip the field, libprotobuf fails" : "libprotobuf skips the field, we give " +
                                                                                    (err ? got : "a count past the end")) +
                  "; divergences on the way: " + DivergenceNames(model.divergences));
    }
  }
  return "";
}

}  // namespace

std::string_view TargetName(Target t) {
  switch (t) {
    case Target::kHeader: return "header";
    case Target::kRequestPhase: return "request_phase";
    case Target::kLogPhase: return "log_phase";
    case Target::kResponse: return "response";
    case Target::kSkipMessage: return "skip_message";
  }
  return "";
}

std::string Check(Target t, std::span<const std::uint8_t> input) {
  // libprotobuf would log each missing required field and each string that is
  // not UTF-8; the oracles ask for what they need.
  [[maybe_unused]] static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  const Buffer copy = Copy({input});
  switch (t) {
    case Target::kHeader: return CheckMessage<msgmodsec::Header>(copy.span());
    case Target::kRequestPhase: return CheckMessage<msgmodsec::RequestPhase>(copy.span());
    case Target::kLogPhase: return CheckMessage<msgmodsec::LogPhase>(copy.span());
    case Target::kResponse: return CheckMessage<msgmodsec::Response>(copy.span());
    case Target::kSkipMessage: return CheckSkip(copy.span());
  }
  return "unknown target";
}

}  // namespace fuzz
