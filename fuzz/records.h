// Field-by-field comparison of records, with each other and with
// libprotobuf's generated messages. Each function gives an empty string when
// the two agree, otherwise a line naming the first field that differs.
#pragma once

#include <string>

#include "internal/msgmodsec/message.h"
#include "msgmodsec/message.pb.h"

namespace fuzz {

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

// Printable form of bytes, for failure reports.
std::string Hex(std::string_view bytes);

}  // namespace fuzz
