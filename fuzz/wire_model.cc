/*
 * Walks protobuf wire bytes against a Schema table and yields either no error or the exact text of
 * the first rule broken, plus a bit set of places where libprotobuf would read the same bytes
 * differently. Walker::Message loops over keys: it refuses end-group keys and non-positive field
 * numbers, hands unknown fields to Skip, checks each known field's wire type, reads varints or
 * length-delimited runs, and recurses into header runs at level 1. After the loop it checks
 * required fields. Skip measures one field and follows nested groups with a stack of start keys.
 * WalkMessage and WalkSkip each use a fresh Walker, so no bits or error text carry over between
 * calls.
 */
#include "fuzz/wire_model.h"

#include "msgmodsec/message.pb.h"

#include <climits>
#include <vector>

namespace fuzz {
namespace {

constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(INT64_MAX);
// libprotobuf's limits: its recursion budget and the largest length its
// parser takes (INT_MAX less its 16 slop bytes).
constexpr std::size_t kRecursionLimit = 100;
// INT_MAX - 16 is 2147483631; a longer length is still accepted here and only sets kLongLength.
constexpr std::uint64_t kMaxParsedLength = INT_MAX - 16;

const char* const kEOF = "unexpected EOF";
const char* const kOverflow = "proto: integer overflow";
const char* const kNegative = "proto: negative length found during unmarshaling";

class Walker {
 public:
  // An OR of Divergence bits that is never cleared, so one walk reports every divergence met
  // before it stops.
  unsigned divergences = 0;
  std::string error;

  // The varint reading rule; `bytes` is how many bytes it took.
  bool Varint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& v, int& bytes) {
    v = 0;
    bytes = 0;
    // A varint may have at most ten bytes (shifts 0 to 63); an eleventh byte fails with kOverflow.
    // Bits of a tenth byte above its lowest bit shift out of the 64-bit value. For example, 0x96
    // 0x01 gives 0x16 | 1 << 7 = 150 in 2 bytes.
    for (int shift = 0;; shift += 7) {
      if (shift >= 64) return Fail(kOverflow);
      if (pos >= in.size()) return Fail(kEOF);
      const std::uint8_t b = in[pos++];
      ++bytes;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
  }

  bool Length(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& length) {
    int bytes;
    if (!Varint(in, pos, length, bytes)) return false;
    if (bytes > 5 || length > kMaxParsedLength) divergences |= kLongLength;
    if (length >= (std::uint64_t{1} << 32)) divergences |= kLength32;
    return true;
  }

  // One message from `in`, whose end is the message's end. `level` is 0 for
  // the outer message and 1 inside an embedded header.
  bool Message(const Schema& schema, std::span<const std::uint8_t> in, std::size_t level) {
    // Indexed by a field's position in the table, not by its number.
    std::vector<bool> seen(schema.fields.size());
    std::size_t pos = 0;
    while (pos < in.size()) {
      const std::size_t start = pos;
      std::uint64_t key;
      int keyBytes;
      if (!Varint(in, pos, key, keyBytes)) return false;
      if (keyBytes > 5 || key >> 32 != 0) divergences |= kKeyBeyondTag;
      const int wireType = static_cast<int>(key & 7);
      // Key bits 3 to 34, read as a signed 32-bit number.
      std::int64_t number = static_cast<std::int64_t>((key >> 3) & 0xffffffff);
      if (number >= (std::int64_t{1} << 31)) number -= std::int64_t{1} << 32;
      // This runs before the number check, so a key with field number 0 and wire type 4 gets the
      // end-group text.
      if (wireType == 4) return Fail("proto: " + std::string(schema.name) + ": wiretype end group for non-group");
      if (number <= 0) {
        return Fail("proto: " + std::string(schema.name) + ": illegal tag " + std::to_string(number) +
                    " (wire type " + std::to_string(wireType) + ")");
      }
      // An unknown field is re-read by Skip from `start`, key included, so `count` is measured
      // from the key's first byte.
      const Field* field = schema.find(number);
      if (field == nullptr) {
        std::int64_t count;
        if (!Skip(in.subspan(start), level, count)) return false;
        const std::uint64_t end = start + static_cast<std::uint64_t>(count);
        if (end > kMaxInt64) return Fail(kNegative);
        if (end > in.size()) return Fail(kEOF);
        pos = static_cast<std::size_t>(end);
        continue;
      }
      // Only known fields are held to their wire type; unknown ones pass through Skip whatever
      // their type.
      if (wireType != field->wireType()) {
        divergences |= kWrongWireType;
        return Fail("proto: wrong wireType = " + std::to_string(wireType) + " for field " + std::string(field->member));
      }
      if (field->wireType() == 0) {
        std::uint64_t v;
        int bytes;
        if (!Varint(in, pos, v, bytes)) return false;
        if (field->kind == Kind::kEnum) {
          // Only the low 32 bits are judged, read as signed; an unnamed value is still accepted.
          const auto a = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
          if (!waf::Action_IsValid(a)) divergences |= kUnnamedAction;
        }
      } else {
        std::uint64_t length;
        if (!Length(in, pos, length)) return false;
        // Lengths of 2^63 or more, and runs ending there, get libprotobuf-style negative-length
        // text rather than EOF.
        if (length > kMaxInt64) return Fail(kNegative);
        const std::uint64_t end = pos + length;
        if (end > kMaxInt64) return Fail(kNegative);
        if (end > in.size()) return Fail(kEOF);
        // An inner header failure returns false without a new text, so the header's own error
        // (e.g. required "key" not set) is the outcome.
        if (field->kind == Kind::kHeaders &&
            !Message(kHeaderSchema, in.subspan(pos, static_cast<std::size_t>(length)), level + 1)) {
          return false;
        }
        pos = static_cast<std::size_t>(end);
      }
      // Marked only after the field was read without error.
      seen[static_cast<std::size_t>(field - schema.fields.data())] = true;
    }
    // Checked in table order, so the lowest-numbered missing field is named; a RequestPhase
    // lacking only fields 2 and 5 reports "server_name".
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      if (schema.fields[i].required && !seen[i]) {
        return Fail("proto: required field \"" + std::string(schema.fields[i].wireName) + "\" not set");
      }
    }
    return true;
  }

  // skipMessage: the one field whose key starts `in`.
  bool Skip(std::span<const std::uint8_t> in, std::size_t level, std::int64_t& count) {
    std::size_t pos = 0;
    std::vector<std::uint64_t> groups;  // start keys of the open groups
    while (pos < in.size()) {
      std::uint64_t key;
      int keyBytes;
      if (!Varint(in, pos, key, keyBytes)) return false;
      const int wireType = static_cast<int>(key & 7);
      // Outside a group the key is the caller's own, whose bounds Message has already judged.
      if (!groups.empty() && (keyBytes > 5 || key >> 32 != 0)) divergences |= kKeyBeyondTag;
      // Only the low 32 bits count, and end-group keys are exempt, so a key of 0x04 passes without
      // this bit.
      if (wireType != 4 && (key & 0xffffffff) >> 3 == 0) divergences |= kFieldZeroSkipped;
      std::uint64_t advance = 0;
      switch (wireType) {
        case 0: {
          std::uint64_t v;
          int bytes;
          if (!Varint(in, pos, v, bytes)) return false;
          break;
        }
        case 1:
          advance = 8;
          break;
        case 2: {
          std::uint64_t length;
          if (!Length(in, pos, length)) return false;
          if (length > kMaxInt64) return Fail(kNegative);
          advance = length;
          break;
        }
        case 3:
          groups.push_back(key);
          // `level` adds the outer nesting: a header's field opening its 100th group gives depth
          // 101.
          if (groups.size() + level > kRecursionLimit) divergences |= kGroupDepth;
          break;
        case 4:
          if (groups.empty()) return Fail("proto: unexpected end of group");
          // A matching end key is the start key + 1: same field number, wire type 3 becoming 4.
          if (key != groups.back() + 1) divergences |= kGroupMismatch;
          groups.pop_back();
          break;
        case 5:
          advance = 4;
          break;
        default:
          return Fail("proto: illegal wireType " + std::to_string(wireType));
      }
      // pos is at most the input's size and advance below 2^63: no wrap.
      const std::uint64_t next = pos + advance;
      if (next > kMaxInt64) return Fail(kNegative);
      // No group open means the field (or its outermost group) ended here; `next` is its byte
      // count.
      if (groups.empty()) {
        count = static_cast<std::int64_t>(next);
        return true;
      }
      // An open group needs at least one more key, so reaching the input's end with groups still
      // open is EOF.
      if (next >= in.size()) break;
      pos = static_cast<std::size_t>(next);
    }
    return Fail(kEOF);
  }

 private:
  bool Fail(std::string text) {
    error = std::move(text);
    return false;
  }
};

}  // namespace

// Bit i is named by kNames[i], joined by commas in bit order: bits 0b101 give
// "wrong-wire-type,long-length". Bits above 7 are ignored, and zero gives "none".
std::string DivergenceNames(unsigned bits) {
  static constexpr const char* kNames[] = {"wrong-wire-type", "key-beyond-tag", "long-length", "group-mismatch",
                                           "field-zero-skipped", "group-depth", "unnamed-action", "length-32"};
  std::string out;
  for (unsigned i = 0; i < std::size(kNames); ++i) {
    if (bits & (1u << i)) out.append(out.empty() ? "" : ",").append(kNames[i]);
  }
  return out.empty() ? "none" : out;
}

Outcome WalkMessage(const Schema& schema, std::span<const std::uint8_t> in) {
  Walker w;
  w.Message(schema, in, 0);
  return Outcome{w.error, 0, w.divergences};
}

Outcome WalkSkip(std::span<const std::uint8_t> in) {
  Walker w;
  std::int64_t count = 0;
  // An outcome that carries an error always has count 0.
  if (!w.Skip(in, 0, count)) count = 0;
  return Outcome{w.error, count, w.divergences};
}

}  // namespace fuzz
