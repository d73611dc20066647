/*
 * Exercises the MessagePack Writer and Tree together. On the writer side it checks the shortest
 * encodings, the latching of overflow and of arguments it cannot encode, and the back-patching and
 * widening of 16-bit container headers. On the tree side it checks typed getters, key lookup,
 * extension payloads, trailing bytes and the refusal of malformed or too-deep input. Most tests
 * write bytes with a Writer, through VectorWriter when the final size is unknown, and then parse
 * them back with Tree, so each half checks the other.
 */
#include "protocols/structured/msgpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Tarvek::MsgPack {
namespace {

using Bytes = std::vector<uint8_t>;

// A writer that grows into a vector, as the JSON converter's writer does.
class VectorWriter : public Writer {
 public:
  // Starts with no storage and zero capacity, so the very first write cannot fit and has to go
  // through Grow.
  VectorWriter() : Writer(nullptr, 0) {}
  Bytes Written() const { return Bytes(Data(), Data() + Size()); }

 protected:
  // Doubling the size the writer asks for keeps regrowths rare: a 70000-element array grows a
  // handful of times rather than once per value. Rebind must follow the resize because resizing
  // may move the vector's storage, which would leave the writer pointing at freed memory.
  // Returning true tells the writer that the space now exists.
  bool Grow(size_t required) override {
    m_storage.resize(required * 2);
    Rebind(m_storage.data(), m_storage.size());
    return true;
  }

 private:
  Bytes m_storage;
};

// Runs fn against a growing writer and returns exactly the bytes it wrote. The test fails if the
// writer latched, so every case here must be fully encodable.
template <typename Fn>
Bytes Write(Fn&& fn) {
  VectorWriter writer;
  fn(writer);
  EXPECT_FALSE(writer.Overflowed());
  return writer.Written();
}

TEST(MsgPackWriter, ValuesTakeTheirShortestForm) {
  struct Case {
    const char* name;
    Bytes (*write)();
    Bytes expected;
  };
  // Each pair of cases sits on a boundary where the encoding switches. 127 still fits a one-byte
  // positive fixint, while 128 needs a uint8 prefix. -1 is a negative fixint, while -33 lies past
  // the fixint range and needs int8. A non-negative Int takes the unsigned form. 2^32, just past
  // the uint32 range, takes the 9-byte uint64 form.
  const Case cases[] = {
      {"uint 0", [] { return Write([](Writer& w) { w.Uint(0); }); }, {0x00}},
      {"uint 127", [] { return Write([](Writer& w) { w.Uint(127); }); }, {0x7f}},
      {"uint 128", [] { return Write([](Writer& w) { w.Uint(128); }); }, {0xcc, 0x80}},
      {"uint 65535", [] { return Write([](Writer& w) { w.Uint(65535); }); }, {0xcd, 0xff, 0xff}},
      {"uint 2^32",
       [] { return Write([](Writer& w) { w.Uint(1ull << 32); }); },
       {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"int -1", [] { return Write([](Writer& w) { w.Int(-1); }); }, {0xff}},
      {"int -33", [] { return Write([](Writer& w) { w.Int(-33); }); }, {0xd0, 0xdf}},
      {"int 5 unsigned form", [] { return Write([](Writer& w) { w.Int(5); }); }, {0x05}},
      {"int min",
       [] { return Write([](Writer& w) { w.Int(std::numeric_limits<int64_t>::min()); }); },
       {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      // An integral double stays a double.
      {"double 1.0",
       [] { return Write([](Writer& w) { w.Double(1.0); }); },
       {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"float 1.0", [] { return Write([](Writer& w) { w.Float(1.0f); }); }, {0xca, 0x3f, 0x80, 0, 0}},
      {"nil true false",
       [] { return Write([](Writer& w) { w.Nil(), w.Bool(true), w.Bool(false); }); },
       {0xc0, 0xc3, 0xc2}},
      {"str", [] { return Write([](Writer& w) { w.Str("ab"); }); }, {0xa2, 'a', 'b'}},
      {"empty str", [] { return Write([](Writer& w) { w.Str(nullptr, 0); }); }, {0xa0}},
      {"bin", [] { return Write([](Writer& w) { w.Bin("\x01\x02", 2); }); }, {0xc4, 2, 1, 2}},
      {"map and array", [] { return Write([](Writer& w) { w.Map(1), w.Array(16); }); }, {0x81, 0xdc, 0, 16}},
      {"str header and raw",
       [] { return Write([](Writer& w) { w.StrHeader(2), w.Raw("a\0", 2); }); },
       {0xa2, 'a', 0}},
  };
  // Each case is a captureless lambda stored as a plain function pointer, so the table can be a
  // const array.
  for (const Case& c : cases) {
    EXPECT_EQ(c.write(), c.expected) << c.name;
  }
}

// The one-byte map header fits in the 4-byte buffer, but the 8-byte string does not, so the writer
// latches. After that even a write that would fit leaves Size unchanged, so a caller only needs to
// check Overflowed once at the end.
TEST(MsgPackWriter, FixedBufferLatchesOverflow) {
  uint8_t buffer[4] = {};
  Writer writer(buffer, sizeof(buffer));
  writer.Map(1);
  writer.Str("service");  // 8 bytes: does not fit
  EXPECT_TRUE(writer.Overflowed());
  const size_t size = writer.Size();
  EXPECT_LE(size, sizeof(buffer));
  writer.Uint(1);  // would fit, but the writer is latched
  EXPECT_EQ(writer.Size(), size);
  EXPECT_TRUE(writer.Overflowed());
}

// A two-character string takes one header byte plus two characters, filling the buffer exactly, so
// the capacity check must accept size equal to capacity.
TEST(MsgPackWriter, ExactFitIsNotOverflow) {
  uint8_t buffer[3];
  Writer writer(buffer, sizeof(buffer));
  writer.Str("ab");
  EXPECT_FALSE(writer.Overflowed());
  EXPECT_EQ(writer.Size(), 3u);
}

// Arguments the format cannot express latch just as a full buffer does. A null C string latches. A
// string length of 2^32 latches because no 32-bit length field can hold it, and nothing is
// written, so Size stays 0. A null buffer latches even when a nonzero capacity is given.
TEST(MsgPackWriter, UnrepresentableArgumentsLatch) {
  uint8_t buffer[16];
  {
    Writer writer(buffer, sizeof(buffer));
    writer.Str(nullptr);
    EXPECT_TRUE(writer.Overflowed());
  }
  {
    Writer writer(buffer, sizeof(buffer));
    writer.StrHeader(size_t{1} << 32);
    EXPECT_TRUE(writer.Overflowed());
    EXPECT_EQ(writer.Size(), 0u);
  }
  {
    Writer writer(nullptr, 100);
    writer.Nil();
    EXPECT_TRUE(writer.Overflowed());
  }
}

// BeginMap16 and BeginArray16 reserve a 3-byte header and return its offset, and EndContainer
// later writes the final count there. Containers close like brackets, so the inner array is closed
// before the outer map. Both counts fit in 16 bits, so both headers keep their 16-bit form.
TEST(MsgPackWriter, SixteenBitContainersArePatchedAtTheirEnd) {
  const Bytes bytes = Write([](Writer& w) {
    const size_t map = w.BeginMap16();
    w.Str("a");
    const size_t list = w.BeginArray16();
    w.Uint(1);
    w.Uint(2);
    w.EndContainer(list, 2);
    w.EndContainer(map, 1);
  });
  EXPECT_EQ(bytes, (Bytes{0xde, 0, 1, 0xa1, 'a', 0xdc, 0, 2, 1, 2}));
}

// 70000 does not fit a 16-bit count, so EndContainer has to rewrite the inner header in the 32-bit
// form and move everything after it two bytes along. The outer array, opened earlier, must still
// patch correctly afterwards. bytes[3] is the inner header because the outer 16-bit header takes
// bytes 0 to 2.
TEST(MsgPackWriter, LargeContainersWidenTheirHeader) {
  constexpr uint32_t kCount = 70000;
  const Bytes bytes = Write([](Writer& w) {
    const size_t outer = w.BeginArray16();
    const size_t inner = w.BeginArray16();
    for (uint32_t i = 0; i < kCount; ++i) {
      w.Uint(i % 100);
    }
    w.EndContainer(inner, kCount);
    w.Str("end");
    w.EndContainer(outer, 2);
  });
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[3], 0xdd);

  // Parsing the result back confirms the widened count. ParsedSize must equal the whole output,
  // and the trailing string must still be the outer array's second element, so the outer offset
  // survived the move.
  Tree tree;
  ASSERT_EQ(tree.Parse(bytes.data(), bytes.size()), Result::Success);
  EXPECT_EQ(tree.ParsedSize(), bytes.size());
  const Node root = tree.Root();
  ASSERT_EQ(root.Length(), 2u);
  EXPECT_EQ(root.At(0).Length(), kCount);
  uint32_t last = 0;
  EXPECT_TRUE(root.At(0).At(kCount - 1).Get(&last));
  EXPECT_EQ(last, (kCount - 1) % 100);
  EXPECT_EQ(std::string(root.At(1).Bytes(), root.At(1).Length()), "end");
}

// The buffer holds the 3-byte header and 70000 one-byte nils exactly. The 32-bit header needs two
// more bytes, which do not fit, so EndContainer latches instead of writing a count that the 16-bit
// header cannot hold.
TEST(MsgPackWriter, WideningThatDoesNotFitLatches) {
  std::vector<uint8_t> buffer(3 + 70000);
  Writer writer(buffer.data(), buffer.size());
  const size_t list = writer.BeginArray16();
  for (int i = 0; i < 70000; ++i) {
    writer.Nil();
  }
  ASSERT_FALSE(writer.Overflowed());
  writer.EndContainer(list, 70000);
  EXPECT_TRUE(writer.Overflowed());
}

// A request-like document used by the reader tests.
Bytes SampleDocument() {
  // Seven entries cover each scalar kind: 200 in uint8 form, -200 in signed form, the uint64
  // maximum, a float and a double kept apart, a bool, and an array holding a nil and binary data.
  return Write([](Writer& w) {
    w.Map(7);
    w.Str("u8"), w.Uint(200);
    w.Str("neg"), w.Int(-200);
    w.Str("big"), w.Uint(std::numeric_limits<uint64_t>::max());
    w.Str("f"), w.Float(0.5f);
    w.Str("d"), w.Double(0.25);
    w.Str("flag"), w.Bool(true);
    w.Str("list"), w.Array(2), w.Nil(), w.Bin("xy", 2);
  });
}

// Node::Get is chosen by the output type and succeeds only when the stored integer fits that type.
// A failed Get leaves the output untouched, as the preset values 7 and 9 show.
TEST(MsgPackTree, IntegersConvertOnlyWhenTheyFit) {
  const Bytes bytes = SampleDocument();
  Tree tree;
  ASSERT_EQ(tree.Parse(bytes.data(), bytes.size()), Result::Success);
  const Node root = tree.Root();
  Node u8, neg, big;
  ASSERT_TRUE(root.Find("u8", &u8));
  ASSERT_TRUE(root.Find("neg", &neg));
  ASSERT_TRUE(root.Find("big", &big));
  EXPECT_EQ(u8.Type(), NodeType::Uint);
  EXPECT_EQ(neg.Type(), NodeType::Int);

  uint8_t a8 = 7;
  int8_t b8 = 7;
  int16_t b16 = 0;
  uint64_t a64 = 0;
  int64_t b64 = 0;
  uint32_t a32 = 9;
  double d = 0;
  EXPECT_TRUE(u8.Get(&a8));
  EXPECT_EQ(a8, 200);
  EXPECT_FALSE(u8.Get(&b8));  // 200 does not fit int8
  EXPECT_EQ(b8, 7);
  EXPECT_TRUE(neg.Get(&b16));
  EXPECT_EQ(b16, -200);
  EXPECT_FALSE(neg.Get(&b8));
  EXPECT_FALSE(neg.Get(&a64));  // negative never fits unsigned
  EXPECT_TRUE(big.Get(&a64));
  EXPECT_EQ(a64, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(big.Get(&b64));
  EXPECT_FALSE(big.Get(&a32));
  EXPECT_EQ(a32, 9u);
  EXPECT_FALSE(u8.Get(&d));  // integers are not doubles
}

// A float widens to double, but a double never narrows to float, and a bool never reads as an
// integer. At and KeyAt give a missing node past the end, and KeyAt does the same on an array,
// instead of failing loudly.
TEST(MsgPackTree, OtherKindsAreChecked) {
  const Bytes bytes = SampleDocument();
  Tree tree;
  ASSERT_EQ(tree.Parse(bytes.data(), bytes.size()), Result::Success);
  const Node root = tree.Root();
  Node f, d, flag, list;
  ASSERT_TRUE(root.Find("f", &f) && root.Find("d", &d) && root.Find("flag", &flag) &&
              root.Find("list", &list));

  float fv = 0;
  double dv = 0;
  bool bv = false;
  uint32_t uv = 0;
  EXPECT_TRUE(f.Get(&fv));
  EXPECT_EQ(fv, 0.5f);
  EXPECT_TRUE(f.Get(&dv));
  EXPECT_EQ(dv, 0.5);
  EXPECT_FALSE(d.Get(&fv));
  EXPECT_TRUE(d.Get(&dv));
  EXPECT_EQ(dv, 0.25);
  EXPECT_TRUE(flag.Get(&bv));
  EXPECT_TRUE(bv);
  EXPECT_FALSE(flag.Get(&uv));

  EXPECT_EQ(list.Type(), NodeType::Array);
  EXPECT_EQ(list.At(0).Type(), NodeType::Nil);
  EXPECT_EQ(list.At(1).Type(), NodeType::Bin);
  EXPECT_EQ(std::string(list.At(1).Bytes(), list.At(1).Length()), "xy");
  EXPECT_TRUE(list.At(2).IsMissing());
  EXPECT_EQ(root.KeyAt(0).Type(), NodeType::Str);
  EXPECT_TRUE(root.KeyAt(7).IsMissing());
  EXPECT_TRUE(list.KeyAt(0).IsMissing());
}

// Find fails when a key occurs twice, even with a non-string key between the two copies, and it
// then leaves the output missing. It also fails for an absent key, a null key, a node that is not
// a map, and a null output pointer.
TEST(MsgPackTree, LookupFailures) {
  const Bytes bytes = Write([](Writer& w) {
    w.Map(3);
    w.Str("dup"), w.Uint(1);
    w.Uint(5), w.Uint(2);  // a non-string key is skipped
    w.Str("dup"), w.Uint(3);
  });
  Tree tree;
  ASSERT_EQ(tree.Parse(bytes.data(), bytes.size()), Result::Success);
  Node value;
  EXPECT_FALSE(tree.Root().Find("dup", &value));
  EXPECT_TRUE(value.IsMissing());
  EXPECT_FALSE(tree.Root().Find("absent", &value));
  EXPECT_FALSE(tree.Root().Find(nullptr, &value));
  EXPECT_FALSE(tree.Root().At(0).Find("dup", &value));
  EXPECT_FALSE(tree.Root().Find("dup", nullptr));
}

// For an extension value the payload starts after the type byte, so Length counts only the 2
// payload bytes and Bytes points just past the type.
TEST(MsgPackTree, ExtensionBytesFollowTheTypeByte) {
  const Bytes bytes = {0xd5, 0x07, 'a', 'b'};  // fixext 2 of type 7
  Tree tree;
  ASSERT_EQ(tree.Parse(bytes.data(), bytes.size()), Result::Success);
  EXPECT_EQ(tree.Root().Type(), NodeType::Ext);
  ASSERT_EQ(tree.Root().Length(), 2u);
  EXPECT_EQ(std::string(tree.Root().Bytes(), 2), "ab");
}

// Parse stops after the first complete value, a 3-byte array. The reserved byte and the 0xff after
// it are not rejected, and ParsedSize tells a caller where they begin.
TEST(MsgPackTree, TrailingBytesAreLeftAlone) {
  const Bytes bytes = {0x92, 0x01, 0x02, 0xc1, 0xff};
  Tree tree;
  ASSERT_EQ(tree.Parse(bytes.data(), bytes.size()), Result::Success);
  EXPECT_EQ(tree.ParsedSize(), 3u);
}

// Wraps one nil in depth single-element array headers, so the nil lies exactly depth levels down.
Bytes Nested(uint32_t depth) {
  Bytes bytes(depth, 0x91);
  bytes.push_back(0xc0);
  return bytes;
}

// Each case must give InvalidParameter and leave Root missing. The cases include declared string,
// binary, extension and container lengths larger than the bytes that remain, a map whose last
// value is cut off, and nesting one level past kMaxDepth.
TEST(MsgPackTree, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"reserved byte", {0xc1}},
      {"truncated uint16", {0xcd, 0x01}},
      {"str longer than buffer", {0xa5, 'a', 'b'}},
      {"str32 length 4G", {0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}},
      {"bin32 beyond buffer", {0xc6, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"array32 of 4G elements", {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}},
      {"map32 of 4G entries", {0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'k', 0xc0}},
      {"map missing its value", {0x81, 0xa1, 'k'}},
      {"ext beyond buffer", {0xc7, 0x10, 0x01, 0x00}},
      {"nesting past the limit", Nested(kMaxDepth + 1)},
  };
  for (const Case& c : cases) {
    Tree tree;
    // Empty data is passed as null, because data() of an empty vector is not guaranteed to be
    // null.
    EXPECT_EQ(tree.Parse(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size()),
              Result::InvalidParameter)
        << c.name;
    EXPECT_TRUE(tree.Root().IsMissing()) << c.name;
  }
}

// kMaxDepth levels is the deepest nesting accepted; one more level is refused in the malformed
// cases.
TEST(MsgPackTree, NestingAtTheLimitParses) {
  const Bytes bytes = Nested(kMaxDepth);
  Tree tree;
  ASSERT_EQ(tree.Parse(bytes.data(), bytes.size()), Result::Success);
  Node node = tree.Root();
  for (uint32_t i = 0; i < kMaxDepth; ++i) {
    node = node.At(0);
  }
  EXPECT_EQ(node.Type(), NodeType::Nil);
}

// A failed Parse discards the earlier tree instead of keeping it: Root becomes missing and
// ParsedSize drops to 0.
TEST(MsgPackTree, ReparseReplacesTheTree) {
  const Bytes first = {0x01};
  const Bytes bad = {0xc1};
  Tree tree;
  ASSERT_EQ(tree.Parse(first.data(), first.size()), Result::Success);
  EXPECT_EQ(tree.Parse(bad.data(), bad.size()), Result::InvalidParameter);
  EXPECT_TRUE(tree.Root().IsMissing());
  EXPECT_EQ(tree.ParsedSize(), 0u);
}

}  // namespace
}  // namespace Tarvek::MsgPack
