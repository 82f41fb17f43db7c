// Name tables of an enumeration: value to name and name to value.
//
// Both are sorted arrays built at compile time from the enumeration's
// (value, name) pairs, so they are complete before any code of the process
// runs and are only ever read.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace proto {

struct EnumEntry {
  std::int32_t value;
  std::string_view name;
};

// Value-to-name table. A value without a name is reported absent, never as an
// empty name.
class EnumNameMap {
 public:
  constexpr explicit EnumNameMap(std::span<const EnumEntry> byValue) : entries_(byValue) {}

  constexpr std::optional<std::string_view> Find(std::int32_t value) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), value,
                               [](const EnumEntry& e, std::int32_t v) { return e.value < v; });
    if (it == entries_.end() || it->value != value) return std::nullopt;
    return it->name;
  }
  constexpr std::size_t size() const { return entries_.size(); }

 private:
  std::span<const EnumEntry> entries_;
};

// Name-to-value table. Names match byte for byte.
class EnumValueMap {
 public:
  constexpr explicit EnumValueMap(std::span<const EnumEntry> byName) : entries_(byName) {}

  constexpr std::optional<std::int32_t> Find(std::string_view name) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const EnumEntry& e, std::string_view n) { return e.name < n; });
    if (it == entries_.end() || it->name != name) return std::nullopt;
    return it->value;
  }
  constexpr std::size_t size() const { return entries_.size(); }

 private:
  std::span<const EnumEntry> entries_;
};

template <std::size_t N>
constexpr std::array<EnumEntry, N> SortedByValue(std::array<EnumEntry, N> entries) {
  std::sort(entries.begin(), entries.end(), [](const EnumEntry& a, const EnumEntry& b) { return a.value < b.value; });
  return entries;
}

template <std::size_t N>
constexpr std::array<EnumEntry, N> SortedByName(std::array<EnumEntry, N> entries) {
  std::sort(entries.begin(), entries.end(), [](const EnumEntry& a, const EnumEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace proto
