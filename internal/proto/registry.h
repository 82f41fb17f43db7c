// Registries of the library: enumeration tables, message types and gzip'd
// schema files, each by name. They are filled once at start-up, before main,
// and only read afterwards, from any thread, without a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "internal/proto/enum_table.h"
#include "internal/proto/message.h"

namespace proto {

// Registers an enumeration's name-to-value table, then its value-to-name table,
// under its qualified name. Each registry is searched before its insertion; a
// name registered before ends the process with
// "proto: duplicate enum registered: <name>" on standard error.
void RegisterEnum(std::string_view typeName, const EnumNameMap& names, const EnumValueMap& values);
const EnumValueMap* EnumValueMapOf(std::string_view typeName);  // null when not registered
const EnumNameMap* EnumNameMapOf(std::string_view typeName);    // null when not registered

// Registers a message type under info.name and the name under the type. A
// name registered before writes "proto: duplicate proto type registered: <name>"
// to standard error and keeps the first registration.
void RegisterType(const MessageInfo& info, std::type_index type);  // info is copied
const MessageInfo* MessageType(std::string_view name);  // null when not registered
std::string_view MessageName(std::type_index type);     // empty when not registered

template <Message T>
void RegisterType(std::string_view name) {
  RegisterType(MakeMessageInfo<T>(name), typeid(T));
}
template <Message T>
std::string_view MessageName() {
  return MessageName(typeid(T));
}

// Registers a gzip'd serialized FileDescriptorProto under its file name; a
// second registration of the name replaces the first.
void RegisterFile(std::string_view filename, std::span<const std::uint8_t> gzipped);
std::span<const std::uint8_t> FileDescriptor(std::string_view filename);  // empty when not registered

}  // namespace proto
