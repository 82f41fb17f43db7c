// A second, deliberately plain reading of the wire rules, used as an oracle.
//
// It walks an input the way the decoders must (the decoding loop, the varint
// reading rule, length-delimited runs, embedded headers, skipped fields and
// groups) and tells the one outcome the rules allow: success, or the exact
// text of the first error. On the way it notes every place where libprotobuf
// is bound to read the same bytes differently, so that the oracles can tell a
// disagreement that our wire rules prescribe from one that is a fault.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "fuzz/schema.h"

namespace fuzz {

// Where libprotobuf (3.21, generated classes and CodedInputStream) parts from
// our wire rules. Each is a rule of ours that libprotobuf does not share.
enum Divergence : unsigned {
  // A defined field with another wire type: we refuse it with the field's
  // wrong-wire-type text; libprotobuf keeps it as an unknown field.
  kWrongWireType = 1u << 0,
  // A key of more than 5 bytes or of 2^32 and above: our field number is key
  // bits 3 to 34 from a varint of up to 10 bytes; libprotobuf's parser reads
  // 32-bit tags of at most 5 bytes (it refuses longer keys and drops bits 32
  // and up of a fifth byte, so it sees another field number; its field
  // numbers end at 2^29 - 1).
  kKeyBeyondTag = 1u << 1,
  // A length varint of more than 5 bytes, or a length above 2^31 - 17: we read
  // lengths by the varint reading rule (up to 10 bytes, padded forms
  // included); libprotobuf's parser refuses them.
  kLongLength = 1u << 2,
  // An end-group key that closes a group of another field number: we count
  // depth only; libprotobuf requires the numbers to match.
  kGroupMismatch = 1u << 3,
  // A key of field number 0 that skipMessage passes: inside a skipped group,
  // or as the first key of skipMessage called on its own; skipMessage judges
  // keys by their wire type alone (the decoders refuse field number 0 before
  // they call it). libprotobuf refuses field number 0 everywhere.
  kFieldZeroSkipped = 1u << 4,
  // Groups nested deeper than libprotobuf's recursion limit of 100: our
  // skipping has no depth limit.
  kGroupDepth = 1u << 5,
  // An Action value without a name: we store any 32-bit value; libprotobuf's
  // proto2 parser puts it among the unknown fields, so for it `action` may
  // be missing or keep an earlier named value.
  kUnnamedAction = 1u << 6,
  // A skipped length of 2^32 or more: CodedInputStream (which backs
  // WireFormatLite::SkipField) reads lengths as 32-bit varints, dropping the
  // high bits; we take the whole 64-bit length.
  kLength32 = 1u << 7,
};

std::string DivergenceNames(unsigned bits);

struct Outcome {
  std::string error;  // the text of the first error; empty on success
  std::int64_t count = 0;  // skipMessage only: the bytes the field takes
  unsigned divergences = 0;
};

// The outcome of decoding `in` into a record of `schema`.
Outcome WalkMessage(const Schema& schema, std::span<const std::uint8_t> in);
// The outcome of skipMessage on `in`.
Outcome WalkSkip(std::span<const std::uint8_t> in);

}  // namespace fuzz
