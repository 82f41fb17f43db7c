// Between our records and libprotobuf's generated classes for the same schema:
// conversion into libprotobuf's messages, and field by field comparison, as
// our records declare no operator==.
#pragma once

#include <string>
#include <string_view>

#include "internal/msgmodsec/message.h"
#include "msgmodsec/message.pb.h"

namespace pbbridge {

// The same values in libprotobuf's classes. Every singular field is set, also
// to an empty string, 0 or false, as our encoder writes them all; body only
// when present.
waf::Header ToPb(const msgmodsec::Header& m);
waf::RequestPhase ToPb(const msgmodsec::RequestPhase& m);
waf::LogPhase ToPb(const msgmodsec::LogPhase& m);
waf::Response ToPb(const msgmodsec::Response& m);

// Each Diff gives an empty string when the two agree, otherwise a line naming
// the first field that differs and both values.
std::string Diff(const msgmodsec::Header& a, const msgmodsec::Header& b);
std::string Diff(const msgmodsec::RequestPhase& a, const msgmodsec::RequestPhase& b);
std::string Diff(const msgmodsec::LogPhase& a, const msgmodsec::LogPhase& b);
std::string Diff(const msgmodsec::Response& a, const msgmodsec::Response& b);

// Ours against libprotobuf's. A field that libprotobuf does not hold compares
// as its default, as the records have no presence flags; only Body tells
// absent from empty. With `skipAction`, Response.Action is left out.
std::string Diff(const msgmodsec::Header& a, const waf::Header& p);
std::string Diff(const msgmodsec::RequestPhase& a, const waf::RequestPhase& p);
std::string Diff(const msgmodsec::LogPhase& a, const waf::LogPhase& p);
std::string Diff(const msgmodsec::Response& a, const waf::Response& p, bool skipAction = false);

// Printable form of bytes, for failure reports: "0a 01 61".
std::string Hex(std::string_view bytes);

}  // namespace pbbridge
