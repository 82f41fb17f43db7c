// The one start-up step of the protocol, run before main by the static
// initializer below. The name tables are compile-time constants, complete
// before anything runs, and so are the decoders' shared error values; what
// runs here are the registrations, in this order: the two enumerations, the
// four message types in schema order, the schema file.
#include "internal/msgmodsec/message.h"
#include "internal/proto/registry.h"

namespace msgmodsec {
namespace {

bool registerProtocol() {
  proto::RegisterEnum("waf.MessageType", MessageType_name, MessageType_value);
  proto::RegisterEnum("waf.Action", Action_name, Action_value);
  proto::RegisterType<Header>("waf.Header");
  proto::RegisterType<RequestPhase>("waf.RequestPhase");
  proto::RegisterType<LogPhase>("waf.LogPhase");
  proto::RegisterType<Response>("waf.Response");
  proto::RegisterFile("msgmodsec/message.proto", MessageProtoDescriptor());
  return true;
}

[[maybe_unused]] const bool registered = registerProtocol();

}  // namespace
}  // namespace msgmodsec
