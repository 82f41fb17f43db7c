/*
 * Converts our msgmodsec records into libprotobuf's waf messages, and compares records field by
 * field, either against each other or against those messages. FillHeaders appends headers for
 * every message type through the generated add_headers. Each Diff drives one Compare through the
 * fields in declaration order. Compare keeps only the first mismatch, so the order of the calls
 * decides what is reported. Strings in reports go through Hex, so non-printing bytes stay visible.
 */
#include "tests/support/libprotobuf_bridge.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pbbridge {
namespace {

// Shared by ToPb(Header) and FillHeaders so both copy a header the same way.
void Fill(const msgmodsec::Header& m, waf::Header& pb) {
  pb.set_key(m.Key);
  pb.set_value(m.Value);
}

// Works for any message with add_headers(). It appends in input order and keeps what pb already
// held, which is nothing in the ToPb callers.
template <class Pb>
void FillHeaders(const std::vector<msgmodsec::Header>& m, Pb& pb) {
  for (const msgmodsec::Header& h : m) Fill(h, *pb.add_headers());
}

// Accumulates at most one difference. Every check returns early once diff_ is set, so later fields
// are not even compared.
class Compare {
 public:
  // Both values are shown as hex. For example, Key "a" against "b" reports `Key: "61" != "62"`.
  void Str(const char* name, std::string_view a, std::string_view b) {
    if (diff_.empty() && a != b) diff_ = std::string(name) + ": \"" + Hex(a) + "\" != \"" + Hex(b) + "\"";
  }
  // Integer and bool fields are widened to int64 so one method covers ports, status codes, actions
  // and flags.
  void Int(const char* name, std::int64_t a, std::int64_t b) {
    if (diff_.empty() && a != b) diff_ = std::string(name) + ": " + std::to_string(a) + " != " + std::to_string(b);
  }
  // Presence is compared before content. Two absent values count as equal whatever b holds, and
  // content is compared only when both are present.
  void Opt(const char* name, const std::optional<std::string>& a, bool bPresent, std::string_view b) {
    if (!diff_.empty()) return;
    if (a.has_value() != bPresent) {
      diff_ = std::string(name) + ": " + (a ? "present" : "absent") + " != " + (bPresent ? "present" : "absent");
    } else if (a) {
      Str(name, *a, b);
    }
  }
  template <class List, class Get>
  void Headers(const std::vector<msgmodsec::Header>& a, const List& b, std::size_t bSize, Get get) {
    if (!diff_.empty()) return;
    // A length mismatch is reported as counts, before any element is looked at.
    if (a.size() != bSize) {
      diff_ = "Headers: " + std::to_string(a.size()) + " elements != " + std::to_string(bSize);
      return;
    }
    for (std::size_t i = 0; i < a.size() && diff_.empty(); ++i) {
      // The Diff overload is chosen by get's return type: Header against Header for our vectors,
      // and Header against waf::Header for libprotobuf's. An inner mismatch reads as, for example,
      // "Headers[1].Key: ...".
      std::string d = Diff(a[i], get(b, i));
      if (!d.empty()) diff_ = "Headers[" + std::to_string(i) + "]." + d;
    }
  }
  // Moves the text out, so a Compare is meant to be read once, after its last check.
  std::string Result() { return std::move(diff_); }

 private:
  std::string diff_;
};

// Adapters so Compare::Headers can index either our vector or a message's repeated field with the
// same call.
auto ourHeader = [](const std::vector<msgmodsec::Header>& v, std::size_t i) -> const msgmodsec::Header& { return v[i]; };
// The libprotobuf accessor takes an int index, hence the cast from size_t.
template <class P>
auto pbHeader = [](const P& p, std::size_t i) -> const waf::Header& { return p.headers(static_cast<int>(i)); };

}  // namespace

waf::Header ToPb(const msgmodsec::Header& m) {
  waf::Header pb;
  Fill(m, pb);
  return pb;
}

// Every singular field is set even when empty or zero, so the message holds each field as our
// encoder writes it.
waf::RequestPhase ToPb(const msgmodsec::RequestPhase& m) {
  waf::RequestPhase pb;
  pb.set_id(m.Id);
  pb.set_server_name(m.ServerName);
  pb.set_client_address(m.ClientAddress);
  pb.set_client_port(m.ClientPort);
  pb.set_server_address(m.ServerAddress);
  pb.set_server_port(m.ServerPort);
  pb.set_http_version(m.HttpVersion);
  pb.set_method(m.Method);
  pb.set_unparsed_uri(m.UnparsedUri);
  pb.set_scheme(m.Scheme);
  pb.set_real_ip(m.RealIp);
  FillHeaders(m.Headers, pb);
  // Body is set only when engaged, so has_body() mirrors the optional's presence.
  if (m.Body) pb.set_body(*m.Body);
  pb.set_body_file(m.BodyFile);
  pb.set_uri(m.Uri);
  pb.set_filename(m.Filename);
  pb.set_location_name(m.LocationName);
  pb.set_location_is_re(m.LocationIsRe);
  pb.set_verdict_only(m.VerdictOnly);
  pb.set_request_host(m.RequestHost);
  return pb;
}

waf::LogPhase ToPb(const msgmodsec::LogPhase& m) {
  waf::LogPhase pb;
  pb.set_id(m.Id);
  pb.set_server_status_code(m.ServerStatusCode);
  pb.set_http_version(m.HttpVersion);
  FillHeaders(m.Headers, pb);
  if (m.Body) pb.set_body(*m.Body);
  return pb;
}

waf::Response ToPb(const msgmodsec::Response& m) {
  waf::Response pb;
  pb.set_id(m.Id);
  pb.set_status_code(m.StatusCode);
  // Passes Action's numeric value through, so out-of-range values reach the message as numbers.
  pb.set_action(static_cast<waf::Action>(m.Action));
  pb.set_data(m.Data);
  pb.set_ip(m.Ip);
  pb.set_splash_cookie(m.SplashCookie);
  FillHeaders(m.Headers, pb);
  return pb;
}

// Two lowercase hex digits per byte, separated by single spaces, with no trailing space. For
// example, "ab" gives "61 62". Three characters per byte is an upper bound for the reserve.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  // unsigned char keeps c >> 4 within 0..15 for bytes 0x80 and above, so the index stays inside
  // kDigits.
  for (unsigned char c : bytes) {
    // A space goes before every byte except the first.
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Diff(const msgmodsec::Header& a, const msgmodsec::Header& b) {
  Compare c;
  c.Str("Key", a.Key, b.Key);
  c.Str("Value", a.Value, b.Value);
  return c.Result();
}

std::string Diff(const msgmodsec::RequestPhase& a, const msgmodsec::RequestPhase& b) {
  Compare c;
  c.Str("Id", a.Id, b.Id);
  c.Str("ServerName", a.ServerName, b.ServerName);
  c.Str("ClientAddress", a.ClientAddress, b.ClientAddress);
  c.Int("ClientPort", a.ClientPort, b.ClientPort);
  c.Str("ServerAddress", a.ServerAddress, b.ServerAddress);
  c.Int("ServerPort", a.ServerPort, b.ServerPort);
  c.Str("HttpVersion", a.HttpVersion, b.HttpVersion);
  c.Str("Method", a.Method, b.Method);
  c.Str("UnparsedUri", a.UnparsedUri, b.UnparsedUri);
  c.Str("Scheme", a.Scheme, b.Scheme);
  c.Str("RealIp", a.RealIp, b.RealIp);
  // The size is passed separately because Headers also serves repeated fields, whose size comes
  // from headers_size().
  c.Headers(a.Headers, b.Headers, b.Headers.size(), ourHeader);
  // *b.Body is read only when engaged; otherwise an empty view is passed, which Opt ignores.
  c.Opt("Body", a.Body, b.Body.has_value(), b.Body ? *b.Body : std::string_view());
  c.Str("BodyFile", a.BodyFile, b.BodyFile);
  c.Str("Uri", a.Uri, b.Uri);
  c.Str("Filename", a.Filename, b.Filename);
  c.Str("LocationName", a.LocationName, b.LocationName);
  c.Int("LocationIsRe", a.LocationIsRe, b.LocationIsRe);
  c.Int("VerdictOnly", a.VerdictOnly, b.VerdictOnly);
  c.Str("RequestHost", a.RequestHost, b.RequestHost);
  return c.Result();
}

std::string Diff(const msgmodsec::LogPhase& a, const msgmodsec::LogPhase& b) {
  Compare c;
  c.Str("Id", a.Id, b.Id);
  c.Int("ServerStatusCode", a.ServerStatusCode, b.ServerStatusCode);
  c.Str("HttpVersion", a.HttpVersion, b.HttpVersion);
  c.Headers(a.Headers, b.Headers, b.Headers.size(), ourHeader);
  c.Opt("Body", a.Body, b.Body.has_value(), b.Body ? *b.Body : std::string_view());
  return c.Result();
}

std::string Diff(const msgmodsec::Response& a, const msgmodsec::Response& b) {
  Compare c;
  c.Str("Id", a.Id, b.Id);
  c.Int("StatusCode", a.StatusCode, b.StatusCode);
  c.Int("Action", a.Action, b.Action);
  c.Str("Data", a.Data, b.Data);
  c.Str("Ip", a.Ip, b.Ip);
  c.Str("SplashCookie", a.SplashCookie, b.SplashCookie);
  c.Headers(a.Headers, b.Headers, b.Headers.size(), ourHeader);
  return c.Result();
}

// Accessors of fields that libprotobuf does not hold return defaults, so an unset field matches an
// empty or zero record value.
std::string Diff(const msgmodsec::Header& a, const waf::Header& p) {
  Compare c;
  c.Str("Key", a.Key, p.key());
  c.Str("Value", a.Value, p.value());
  return c.Result();
}

std::string Diff(const msgmodsec::RequestPhase& a, const waf::RequestPhase& p) {
  Compare c;
  c.Str("Id", a.Id, p.id());
  c.Str("ServerName", a.ServerName, p.server_name());
  c.Str("ClientAddress", a.ClientAddress, p.client_address());
  c.Int("ClientPort", a.ClientPort, p.client_port());
  c.Str("ServerAddress", a.ServerAddress, p.server_address());
  c.Int("ServerPort", a.ServerPort, p.server_port());
  c.Str("HttpVersion", a.HttpVersion, p.http_version());
  c.Str("Method", a.Method, p.method());
  c.Str("UnparsedUri", a.UnparsedUri, p.unparsed_uri());
  c.Str("Scheme", a.Scheme, p.scheme());
  c.Str("RealIp", a.RealIp, p.real_ip());
  c.Headers(a.Headers, p, static_cast<std::size_t>(p.headers_size()), pbHeader<waf::RequestPhase>);
  // p.body() is passed even when absent. Opt reads it only when both sides are present.
  c.Opt("Body", a.Body, p.has_body(), p.body());
  c.Str("BodyFile", a.BodyFile, p.body_file());
  c.Str("Uri", a.Uri, p.uri());
  c.Str("Filename", a.Filename, p.filename());
  c.Str("LocationName", a.LocationName, p.location_name());
  c.Int("LocationIsRe", a.LocationIsRe, p.location_is_re());
  c.Int("VerdictOnly", a.VerdictOnly, p.verdict_only());
  c.Str("RequestHost", a.RequestHost, p.request_host());
  return c.Result();
}

std::string Diff(const msgmodsec::LogPhase& a, const waf::LogPhase& p) {
  Compare c;
  c.Str("Id", a.Id, p.id());
  c.Int("ServerStatusCode", a.ServerStatusCode, p.server_status_code());
  c.Str("HttpVersion", a.HttpVersion, p.http_version());
  c.Headers(a.Headers, p, static_cast<std::size_t>(p.headers_size()), pbHeader<waf::LogPhase>);
  c.Opt("Body", a.Body, p.has_body(), p.body());
  return c.Result();
}

// With skipAction set, Action is the only field not compared. Every other field is checked in the
// same order as Diff(Response, Response).
std::string Diff(const msgmodsec::Response& a, const waf::Response& p, bool skipAction) {
  Compare c;
  c.Str("Id", a.Id, p.id());
  c.Int("StatusCode", a.StatusCode, p.status_code());
  if (!skipAction) c.Int("Action", a.Action, p.action());
  c.Str("Data", a.Data, p.data());
  c.Str("Ip", a.Ip, p.ip());
  c.Str("SplashCookie", a.SplashCookie, p.splash_cookie());
  c.Headers(a.Headers, p, static_cast<std::size_t>(p.headers_size()), pbHeader<waf::Response>);
  return c.Result();
}

}  // namespace pbbridge
