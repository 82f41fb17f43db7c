// Our decoder against libprotobuf's parser, on input that libprotobuf writes:
// pieces of its serialization concatenated, so that fields come repeated and
// out of order, with unknown fields of every wire type (groups nested in
// groups among them) between them. Every input is first checked to mean to
// libprotobuf what it was built to mean; then ours must decode it to the values
// libprotobuf's parser gives, or, where a required field is missing, fail
// naming the field that the schema's labels make the first one missing.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <memory>

#include "tests/crosscheck/support.h"

namespace crosscheck {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownFieldSet;

constexpr int kInputs = 400;
constexpr int kMergeInputs = 200;
constexpr std::uint64_t kSeed = 0x5eed'b000;

// A stretch of input and the known values that it carries.
struct Piece {
  std::string bytes;
  std::unique_ptr<Message> values;
};

std::string Written(const std::function<void(google::protobuf::io::CodedOutputStream&)>& write) {
  std::string s;
  {
    google::protobuf::io::StringOutputStream sink(&s);
    google::protobuf::io::CodedOutputStream out(&sink);
    write(out);
  }
  return s;
}

const FieldDescriptor* HeadersField(const Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->is_repeated()) return d->field(i);
  return nullptr;
}

// Field numbers that the message does not define, up to the largest the
// format allows.
int UnknownNumber(Gen& g, const Descriptor* d) {
  const int last = d->field(d->field_count() - 1)->number();
  const int choices[] = {last + 1, last + 2, last + 1 + static_cast<int>(g.Below(40)), 127, 2047, 2048, 262143, 536870911};
  return choices[g.Below(std::size(choices))];
}

// Unknown fields of every wire type. Inside a group any field number goes,
// the message's own ones included: nothing in a group is read as a field.
void AddUnknown(Gen& g, UnknownFieldSet* set, const Descriptor* d, int depth) {
  const auto count = 1 + g.Below(3);
  for (std::uint64_t i = 0; i < count; ++i) {
    const int number = depth == 0 ? UnknownNumber(g, d) : static_cast<int>(1 + g.Below(25));
    switch (g.Below(depth < 3 ? 5 : 4)) {
      case 0:
        set->AddVarint(number, g.Varint());
        break;
      case 1:
        set->AddFixed64(number, g.U64());
        break;
      case 2:
        set->AddLengthDelimited(number, g.Bytes(false));
        break;
      case 3:
        set->AddFixed32(number, static_cast<std::uint32_t>(g.U64()));
        break;
      default: {
        UnknownFieldSet* group = set->AddGroup(number);
        if (g.Percent(80)) AddUnknown(g, group, d, depth + 1);
        break;
      }
    }
  }
}

void SetRandom(Gen& g, Message* m, const FieldDescriptor* f) {
  const auto* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(m, f, g.Bytes(false));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(m, f, g.Int32());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(m, f, g.Below(2) == 1);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnum(m, f, f->enum_type()->value(static_cast<int>(g.Below(f->enum_type()->value_count()))));
      break;
    default:
      ADD_FAILURE() << "no generator for " << f->full_name();
  }
}

// What decoding piece after piece leaves: a single field takes its last value,
// every header is appended.
void Merge(const Message& from, Message* into) {
  const auto* r = from.GetReflection();
  const auto* d = from.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(from, f); ++k) r->AddMessage(into, f)->CopyFrom(r->GetRepeatedMessage(from, f, k));
    } else if (r->HasField(from, f)) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          r->SetString(into, f, r->GetString(from, f));
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          r->SetInt32(into, f, r->GetInt32(from, f));
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          r->SetBool(into, f, r->GetBool(from, f));
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          r->SetEnum(into, f, r->GetEnum(from, f));
          break;
        default:
          ADD_FAILURE() << "no merge for " << f->full_name();
      }
    }
  }
}

struct Input {
  std::string bytes;
  std::unique_ptr<Message> expected;
};
Input RandomInput(Gen& g, const Message& prototype, unsigned completePercent);

// libprotobuf's serialization of some of the known fields (when full, every
// required one and about half of the optional ones), with unknown fields
// after them.
Piece Serialized(Gen& g, const Message& prototype, bool full) {
  Piece p{{}, std::unique_ptr<Message>(prototype.New())};
  Message* m = p.values.get();
  const auto* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (!f->is_repeated()) {
      if (full ? f->is_required() || g.Percent(50) : g.Percent(30)) SetRandom(g, m, f);
      continue;
    }
    for (auto n = g.Percent(30) ? 1 + g.Below(2) : 0; n > 0; --n) {
      Message* h = m->GetReflection()->AddMessage(m, f);
      const auto* hd = h->GetDescriptor();
      for (int k = 0; k < hd->field_count(); ++k)
        if (g.Percent(99)) SetRandom(g, h, hd->field(k));
      if (g.Percent(15)) AddUnknown(g, h->GetReflection()->MutableUnknownFields(h), hd, 0);
    }
  }
  if (g.Percent(35)) AddUnknown(g, m->GetReflection()->MutableUnknownFields(m), d, 0);
  p.bytes = m->SerializePartialAsString();
  m->DiscardUnknownFields();
  return p;
}

// Unknown fields alone.
Piece UnknownOnly(Gen& g, const Message& prototype) {
  UnknownFieldSet set;
  AddUnknown(g, &set, prototype.GetDescriptor(), 0);
  Piece p{{}, std::unique_ptr<Message>(prototype.New())};
  set.SerializeToString(&p.bytes);
  return p;
}

// One header whose own run is built from pieces, so that its key and value
// come repeated, out of order and among unknown fields too.
Piece EmbeddedHeader(Gen& g, const Message& prototype, const FieldDescriptor* headers) {
  Input run = RandomInput(g, waf::Header::default_instance(), 97);
  Piece p{{}, std::unique_ptr<Message>(prototype.New())};
  p.values->GetReflection()->AddMessage(p.values.get(), headers)->CopyFrom(*run.expected);
  p.bytes = Written([&](auto& out) {
    out.WriteTag(static_cast<std::uint32_t>(headers->number()) << 3 | 2);
    out.WriteVarint32(static_cast<std::uint32_t>(run.bytes.size()));
    out.WriteString(run.bytes);
  });
  return p;
}

// An int32, enum or bool field written with a varint libprotobuf's own
// serialization never gives for it: any 64-bit value, of which an int32 keeps
// the low 32 bits and a bool whether any bit is set. Enums get a named value
// in the low 32 bits, with any high bits above.
Piece RawVarint(Gen& g, const Message& prototype, const FieldDescriptor* f) {
  Piece p{{}, std::unique_ptr<Message>(prototype.New())};
  const auto* r = p.values->GetReflection();
  std::uint64_t v = g.Varint();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      if (g.Percent(30)) v = static_cast<std::uint32_t>(g.Int32());  // a negative value's five-byte form
      r->SetInt32(p.values.get(), f, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      if (g.Percent(50)) v = std::uint64_t{1} << g.Below(64);  // one bit, anywhere
      r->SetBool(p.values.get(), f, v != 0);
      break;
    default: {
      const auto* e = f->enum_type()->value(static_cast<int>(g.Below(f->enum_type()->value_count())));
      v = (v << 32) | static_cast<std::uint32_t>(e->number());
      r->SetEnum(p.values.get(), f, e);
      break;
    }
  }
  p.bytes = Written([&](auto& out) {
    out.WriteTag(static_cast<std::uint32_t>(f->number()) << 3 | 0);
    out.WriteVarint64(v);
  });
  return p;
}

// One to seven pieces of the kinds above in random order, with (at the given
// rate) one full piece somewhere among them.
Input RandomInput(Gen& g, const Message& prototype, unsigned completePercent) {
  const auto* d = prototype.GetDescriptor();
  const auto* headers = HeadersField(d);
  std::vector<const FieldDescriptor*> varints;
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->type() == FieldDescriptor::TYPE_INT32 || d->field(i)->type() == FieldDescriptor::TYPE_BOOL ||
        d->field(i)->type() == FieldDescriptor::TYPE_ENUM)
      varints.push_back(d->field(i));

  std::vector<Piece> pieces;
  for (auto n = 1 + g.Below(6); n > 0; --n) {
    const auto kind = g.Below(10);
    if (kind < 2 && headers) {
      pieces.push_back(EmbeddedHeader(g, prototype, headers));
    } else if (kind < 4 && !varints.empty()) {
      pieces.push_back(RawVarint(g, prototype, varints[g.Below(varints.size())]));
    } else if (kind < 5) {
      pieces.push_back(UnknownOnly(g, prototype));
    } else {
      pieces.push_back(Serialized(g, prototype, false));
    }
  }
  if (g.Percent(completePercent)) pieces.push_back(Serialized(g, prototype, true));
  g.Shuffle(pieces);

  Input in{{}, std::unique_ptr<Message>(prototype.New())};
  for (const auto& p : pieces) {
    in.bytes += p.bytes;
    Merge(*p.values, in.expected.get());
  }
  return in;
}

// The wire name that our decoder reports for such input, or empty when it
// decodes. A header that lacks key or value fails as its run is read, so the
// first such header in input order wins; otherwise the first required field
// by number (the schema declares them in that order) that never came. The
// labels come from libprotobuf's descriptor.
struct Outcome {
  std::string missing;
  bool inHeader = false;
};
std::string FirstMissingRequired(const Message& m) {
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i)
    if (d->field(i)->is_required() && !m.GetReflection()->HasField(m, d->field(i))) return d->field(i)->name();
  return "";
}
Outcome Expected(const Message& m) {
  if (const auto* headers = HeadersField(m.GetDescriptor())) {
    for (int i = 0; i < m.GetReflection()->FieldSize(m, headers); ++i) {
      auto name = FirstMissingRequired(m.GetReflection()->GetRepeatedMessage(m, headers, i));
      if (!name.empty()) return {name, true};
    }
  }
  return {FirstMissingRequired(m), false};
}

std::string RequiredNotSet(const std::string& name) { return "proto: required field \"" + name + "\" not set"; }

// libprotobuf reads the input as built: same known values, in any case.
void ExpectLibprotobufReadsAsBuilt(const Message& expected, const Message& parsed) {
  std::unique_ptr<Message> known(parsed.New());
  known->CopyFrom(parsed);
  known->DiscardUnknownFields();
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(expected, *known)) << "libprotobuf reads the input otherwise than built:\n" << diff;
}

template <class T>
class Decode : public ::testing::Test {};
TYPED_TEST_SUITE(Decode, AllMessages, MessageName);

TYPED_TEST(Decode, LibprotobufsPiecesRepeatedReorderedAndMixedWithUnknownFields) {
  using Pb = typename TypeParam::Pb;
  for (int i = 0; i < kInputs; ++i) {
    const std::uint64_t seed = kSeed + static_cast<std::uint64_t>(i);
    Gen g(seed);
    const Input in = RandomInput(g, Pb::default_instance(), 85);
    SCOPED_TRACE(Trace(seed, in.bytes));

    Pb theirs;
    ASSERT_TRUE(theirs.ParsePartialFromString(in.bytes));
    ExpectLibprotobufReadsAsBuilt(*in.expected, theirs);
    const Outcome want = Expected(*in.expected);
    EXPECT_EQ(theirs.IsInitialized(), want.missing.empty());

    typename TypeParam::Ours ours;
    const auto err = ours.Unmarshal(Span(in.bytes));
    if (want.missing.empty()) {
      EXPECT_FALSE(err) << err.Text();
      ExpectSame(theirs, ours);
    } else {
      EXPECT_EQ(err.Text(), RequiredNotSet(want.missing));
      // Having read every byte, the record holds everything the input carried.
      if (!want.inHeader) ExpectSame(theirs, ours);
    }
    if (::testing::Test::HasFailure()) return;  // one reproducer is enough
  }
}

TYPED_TEST(Decode, IntoARecordHoldingAnEarlierDecodeMergesAsLibprotobufDoes) {
  using Pb = typename TypeParam::Pb;
  for (int i = 0; i < kMergeInputs; ++i) {
    const std::uint64_t seed = kSeed + 0x10000 + static_cast<std::uint64_t>(i);
    Gen g(seed);
    const Input first = RandomInput(g, Pb::default_instance(), 100);
    const Input second = RandomInput(g, Pb::default_instance(), 85);
    if (Expected(*first.expected).inHeader) continue;  // the first decode must leave a whole record
    SCOPED_TRACE(Trace(seed, first.bytes) + "\nthen " + Hex(second.bytes));

    typename TypeParam::Ours ours;
    Pb theirs;
    const auto firstErr = ours.Unmarshal(Span(first.bytes));
    ASSERT_FALSE(firstErr) << firstErr.Text();
    ASSERT_TRUE(theirs.ParseFromString(first.bytes));

    const Outcome want = Expected(*second.expected);
    const auto err = ours.Unmarshal(Span(second.bytes));
    if (want.missing.empty()) {
      ASSERT_TRUE(theirs.MergeFromString(second.bytes));
      EXPECT_FALSE(err) << err.Text();
      ExpectSame(theirs, ours);
    } else {
      google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(second.bytes.data()),
                                                   static_cast<int>(second.bytes.size()));
      ASSERT_TRUE(theirs.MergePartialFromCodedStream(&input));
      // A field that the earlier decode set does not count for this one.
      EXPECT_EQ(err.Text(), RequiredNotSet(want.missing));
      if (!want.inHeader) ExpectSame(theirs, ours);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace crosscheck
