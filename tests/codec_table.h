// Table runners for the codec tests: hex in, exact error text and the record
// afterwards out; record in, hex out.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "internal/msgmodsec/message.h"
#include "tests/hex.h"

namespace msgmodsec {

template <class M>
struct DecodeCase {
  std::string hex;
  std::string error;  // "" for success
  M after;            // what the record holds afterwards
};

// Decodes each case into a copy of `start` and compares the error text and
// the whole record (through its text form, which shows every field).
template <class M>
void ExpectDecodes(std::span<const DecodeCase<M>> cases, const M& start = M()) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.hex);
    M m = start;
    EXPECT_EQ(m.Unmarshal(testing_hex::Hex(c.hex)).Text(), c.error);
    EXPECT_EQ(m.String(), c.after.String());
  }
}

template <class M>
struct EncodeCase {
  M record;
  std::string hex;
};

template <class M>
void ExpectEncodes(std::span<const EncodeCase<M>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("want: " + c.hex);
    auto [bytes, err] = c.record.Marshal();
    ASSERT_FALSE(err);
    EXPECT_EQ(testing_hex::ToHex(bytes), c.hex);
    EXPECT_EQ(c.record.Size(), static_cast<std::int64_t>(bytes.size()));
  }
}

}  // namespace msgmodsec
