/*
 * Keeps every registry in one process-wide object and gives each a register and a lookup call.
 * Enum tables and message types are keyed by qualified name, and message types are also mapped
 * back from their C++ type. Schema files are keyed by file name. Enum tables and schema bytes are
 * held by pointer or span, so the caller's storage must outlive the registry; MessageInfo is
 * copied in. A duplicate enum ends the process, a duplicate message type is only reported, and a
 * repeated file name replaces the earlier one.
 */
#include "internal/proto/registry.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace proto {
namespace {

// Writes one line to standard error in a single write; start-up has nothing
// else to report it through.
void writeStderrLine(std::string line) {
  // write() may take fewer bytes than asked, so the loop advances past each partial write until
  // the whole line is out; a failed write gives up silently.
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// std::less<> lets find() take a std::string_view directly, without building a std::string key for
// each lookup.
struct Registries {
  std::map<std::string, const EnumValueMap*, std::less<>> enumValueMaps;
  std::map<std::string, const EnumNameMap*, std::less<>> enumNameMaps;
  std::map<std::string, MessageInfo, std::less<>> types;
  std::map<std::type_index, std::string_view> typeNames;
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
};

// A function-local static is built on its first call, so registrations made from other files'
// static initialisers find it ready whatever order those files start in.
Registries& registries() {
  static Registries r;
  return r;
}

// std::_Exit ends the process with status 2 at once, running no atexit handlers or static
// destructors.
template <class Map, class Table>
void insertEnumTable(Map& registry, std::string_view typeName, const Table* table) {
  if (registry.find(typeName) != registry.end()) {
    writeStderrLine("proto: duplicate enum registered: " + std::string(typeName));
    std::_Exit(2);
  }
  registry.emplace(std::string(typeName), table);
}

// The return type is the map's mapped type, a table pointer here, so a miss gives nullptr of that
// same type.
template <class Map>
auto findOrNull(const Map& registry, std::string_view name) -> decltype(registry.begin()->second) {
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace

// The value map is registered first, so a duplicate name ends the process there, before the name
// map is touched.
void RegisterEnum(std::string_view typeName, const EnumNameMap& names, const EnumValueMap& values) {
  insertEnumTable(registries().enumValueMaps, typeName, &values);
  insertEnumTable(registries().enumNameMaps, typeName, &names);
}

const EnumValueMap* EnumValueMapOf(std::string_view typeName) {
  return findOrNull(registries().enumValueMaps, typeName);
}

const EnumNameMap* EnumNameMapOf(std::string_view typeName) {
  return findOrNull(registries().enumNameMaps, typeName);
}

// A duplicate name returns early: the first MessageInfo stays, and the new C++ type is given no
// name at all.
void RegisterType(const MessageInfo& info, std::type_index type) {
  auto& r = registries();
  if (r.types.find(info.name) != r.types.end()) {
    writeStderrLine("proto: duplicate proto type registered: " + std::string(info.name));
    return;
  }
  auto [it, inserted] = r.types.emplace(std::string(info.name), info);
  // info.name may view the caller's storage; it now views the map's own key, which a std::map node
  // never moves.
  it->second.name = it->first;  // the registry's own copy of the name
  // The stored view points at that same key, so MessageName stays valid as long as the registry
  // does.
  r.typeNames.emplace(type, it->first);
}

const MessageInfo* MessageType(std::string_view name) {
  const auto& types = registries().types;
  auto it = types.find(name);
  return it == types.end() ? nullptr : &it->second;
}

std::string_view MessageName(std::type_index type) {
  const auto& names = registries().typeNames;
  auto it = names.find(type);
  return it == names.end() ? std::string_view() : it->second;
}

// Only the span is kept, not the bytes, so the gzip'd data must live for the whole run.
void RegisterFile(std::string_view filename, std::span<const std::uint8_t> gzipped) {
  registries().files.insert_or_assign(std::string(filename), gzipped);
}

std::span<const std::uint8_t> FileDescriptor(std::string_view filename) {
  const auto& files = registries().files;
  auto it = files.find(filename);
  return it == files.end() ? std::span<const std::uint8_t>() : it->second;
}

}  // namespace proto
