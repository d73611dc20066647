/*
 * Tests IStructuredReader and StructuredValue over both kinds of input. Relaxed JSON is converted
 * into the MessagePack form the reader walks, while MessagePack bytes are read in place. Document
 * owns one reader and replaces it on each parse. Member and WriteBack keep the checks short, and
 * WriteBack serializes a value through JsonWriter so whole documents can be compared as compact
 * text. The cases cover accepted and refused forms, getter fitting rules, string copies, number
 * rounding, duplicate keys, nesting limits and allocator use, including a refused allocation at
 * every point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "protocols/structured/json_writer.h"
#include "protocols/structured/msgpack.h"
#include "protocols/structured/structured_reader.h"
#include "testing/structured/value_writer.h"

namespace Tarvek {
namespace {

using Type = StructuredValue::Type;

// Owns a reader for the length of a test.
class Document {
 public:
  Document() = default;
  // Destroy accepts a null handle, so a Document that never parsed, or whose parse failed, can
  // still be destroyed.
  ~Document() { IStructuredReader::Destroy(&m_pReader); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The previous reader is destroyed first, so one Document can parse several texts in turn.
  // Values taken from the earlier reader must not be used after that.
  Result Json(const std::string& text, const AllocCb& allocCb = GenericAllocCb) {
    IStructuredReader::Destroy(&m_pReader);
    return IStructuredReader::CreateFromJson(text.data(), text.size(), allocCb, &m_pReader);
  }
  // Empty bytes are passed as null. The reader reads the caller's bytes in place, so the vector
  // must outlive the reader.
  Result MessagePack(const std::vector<uint8_t>& bytes, const AllocCb& allocCb = GenericAllocCb) {
    IStructuredReader::Destroy(&m_pReader);
    return IStructuredReader::CreateFromMessagePack(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                                    allocCb, &m_pReader);
  }
  // Valid only after a successful parse; otherwise m_pReader is null.
  StructuredValue Root() const { return m_pReader->GetRoot(); }
  IStructuredReader* Reader() const { return m_pReader; }

 private:
  IStructuredReader* m_pReader = nullptr;
};

// Returns the found value. On any lookup failure, including a JSON null, it returns a value that
// reads as null, so the getters called on it simply fail.
StructuredValue Member(const StructuredValue& map, const char* key) {
  StructuredValue value;
  map.GetValueByKey(key, &value);
  return value;
}

// Builds the string from out.data() as a C string, so it relies on the JsonWriter output ending in
// a zero byte.
std::string WriteBack(const StructuredValue& value) {
  std::vector<char> out;
  JsonWriter writer(&out);
  EXPECT_TRUE(Testing::WriteStructuredValue(value, &writer));
  EXPECT_EQ(writer.End(), Result::Success);
  EXPECT_FALSE(out.empty());
  return std::string(out.data());
}

// Comments are accepted, and so are trailing commas in both arrays and objects. A trailing comma
// adds no element, so b has 2. An absent key fails and yields null, and a null output pointer is
// allowed.
TEST(StructuredReader, RelaxedJsonParses) {
  Document doc;
  ASSERT_EQ(doc.Json("{\"a\": 1, // note\n \"b\": [true, null,],}"), Result::Success);
  const StructuredValue root = doc.Root();
  EXPECT_TRUE(root.IsMap());
  EXPECT_EQ(Member(root, "a").GetType(), Type::UnsignedInteger);
  uint32_t a = 0;
  EXPECT_TRUE(Member(root, "a").GetUint32(&a));
  EXPECT_EQ(a, 1u);

  StructuredValue b;
  EXPECT_TRUE(root.GetValueByKey("b", &b));
  EXPECT_TRUE(b.IsArray());
  EXPECT_EQ(b.GetArrayLength(), 2u);

  StructuredValue c;
  EXPECT_FALSE(root.GetValueByKey("c", &c));
  EXPECT_TRUE(c.IsNull());
  EXPECT_FALSE(root.GetValueByKey("c", nullptr));
}

// Each text is parsed and written back compactly, showing what the parser keeps. Comments and the
// byte-order mark disappear, and parsing stops after the first value. Every NaN spelling becomes
// NaN, and Inf and Infinity give infinities. A surrogate-pair escape becomes one 4-byte UTF-8
// character, and an escaped zero survives inside the string and is escaped again on output.
TEST(StructuredReader, AcceptedJsonForms) {
  struct Case {
    const char* name;
    std::string text;
    const char* compact;  // the document written back
  };
  const Case cases[] = {
      {"block comment", "/* x */ [1 /* y */, 2]", "[1,2]"},
      {"byte-order mark", "\xEF\xBB\xBF{\"k\":\"v\"}", R"({"k":"v"})"},
      {"text after the value", "[1] this is not json", "[1]"},
      {"second value ignored", "{} {}", "{}"},
      {"NaN and infinities", "[NaN, -NaN, Inf, -Inf, Infinity, -Infinity]",
       "[NaN,NaN,Infinity,-Infinity,Infinity,-Infinity]"},
      {"escapes", R"(["\u00e9\ud83d\ude00\n\u0000"])", "[\"\xC3\xA9\xF0\x9F\x98\x80\\n\\u0000\"]"},
      {"scalar root", " 42 ", "42"},
  };
  for (const Case& c : cases) {
    Document doc;
    ASSERT_EQ(doc.Json(c.text), Result::Success) << c.name;
    EXPECT_EQ(WriteBack(doc.Root()), c.compact) << c.name;
  }
}

TEST(StructuredReader, JsonRoundTripsThroughTheWriter) {
  // 70000 members, more than the 65535 a 16-bit count can hold.
  std::string wide = "[";
  for (int i = 0; i < 70000; ++i) {
    wide += (i ? "," : "") + std::to_string(i % 7);
  }
  wide += "]";
  std::string wideMap = "{";
  for (int i = 0; i < 70000; ++i) {
    wideMap += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  wideMap += "}";

  // Each text is already compact, so it must come back byte for byte. That means the converter and
  // the writer agree on integer boundaries, number formatting, -0.0, NaN and the infinities,
  // escapes, raw multibyte UTF-8, and containers wider than 16 bits.
  const std::string documents[] = {
      R"({"a":1,"b":[true,null]})",
      R"({"empty":{},"list":[],"nested":[[[{"x":[{}]}]]]})",
      R"([0,-1,127,128,-32,-33,-129,65536,4294967296,18446744073709551615,-9223372036854775808])",
      R"([0.1,-2.5,1e300,5e-324,1.7976931348623157e308,2.0,-0.0,NaN,Infinity,-Infinity])",
      "[\"\",\"plain\",\"esc\\\"\\\\\\b\\f\\n\\r\\t\\u001F\",\"\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
      R"({"":"empty key","dup-free":{"a":{"a":{"a":false}}}})",
      wide,
      wideMap,
  };
  for (const std::string& text : documents) {
    Document doc;
    ASSERT_EQ(doc.Json(text), Result::Success) << text.substr(0, 60);
    EXPECT_EQ(WriteBack(doc.Root()), text) << text.substr(0, 60);
  }
}

// The last key of a 70000-entry object must still be found with its value, so the count was not
// cut to 16 bits; 70000 would wrap to 4464.
TEST(StructuredReader, WideContainersKeepEveryMember) {
  std::string text = "{";
  for (int i = 0; i < 70000; ++i) {
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}";
  Document doc;
  ASSERT_EQ(doc.Json(text), Result::Success);
  EXPECT_EQ(doc.Root().GetMapLength(), 70000u);
  uint32_t last = 0;
  EXPECT_TRUE(Member(doc.Root(), "k69999").GetUint32(&last));
  EXPECT_EQ(last, 69999u);
}

// One fixture holding every type, read with every getter.
TEST(StructuredReader, GettersOfEveryType) {
  Document doc;
  // 1 is stored as an unsigned integer and 1.5 as a double, so "one" and "d" show that getters
  // never convert between integers and floating point.
  ASSERT_EQ(doc.Json(R"({"u":200,"big":18446744073709551615,"neg":-3,"min":-9223372036854775808,
                         "d":1.5,"one":1,"t":true,"s":"hi","n":null,"l":[1,"x"],"m":{}})"),
            Result::Success);
  const StructuredValue root = doc.Root();

  struct TypeCase {
    const char* key;
    Type type;
  };
  // A missing key reads as Null, the same type as a JSON null.
  for (const TypeCase& c :
       {TypeCase{"u", Type::UnsignedInteger}, TypeCase{"neg", Type::SignedInteger},
        TypeCase{"d", Type::Double}, TypeCase{"t", Type::Bool}, TypeCase{"s", Type::String},
        TypeCase{"n", Type::Null}, TypeCase{"l", Type::Array}, TypeCase{"m", Type::Map},
        TypeCase{"absent", Type::Null}}) {
    EXPECT_EQ(Member(root, c.key).GetType(), c.type) << c.key;
  }

  // Each integer getter on each integer: does it succeed, and with which value?
  struct IntCase {
    const char* key;
    bool u8, u16, u32, u64, i8, i16, i32, i64;
    int64_t value;
  };
  // Each row lists the expected results of the eight integer getters. 200 fits every type except
  // int8, whose range is -128 to 127. -3 fits only the signed types. The int64 minimum fits only
  // int64.
  const IntCase ints[] = {
      {"u", true, true, true, true, false, true, true, true, 200},
      {"neg", false, false, false, false, true, true, true, true, -3},
      {"min", false, false, false, false, false, false, false, true, std::numeric_limits<int64_t>::min()},
  };
  for (const IntCase& c : ints) {
    const StructuredValue v = Member(root, c.key);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int8_t i8 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    EXPECT_EQ(v.GetUint8(&u8), c.u8) << c.key;
    EXPECT_EQ(v.GetUint16(&u16), c.u16) << c.key;
    EXPECT_EQ(v.GetUint32(&u32), c.u32) << c.key;
    EXPECT_EQ(v.GetUint64(&u64), c.u64) << c.key;
    EXPECT_EQ(v.GetInt8(&i8), c.i8) << c.key;
    EXPECT_EQ(v.GetInt16(&i16), c.i16) << c.key;
    EXPECT_EQ(v.GetInt32(&i32), c.i32) << c.key;
    EXPECT_EQ(v.GetInt64(&i64), c.i64) << c.key;
    EXPECT_EQ(i64, c.value) << c.key;
    if (c.i8) {
      EXPECT_EQ(i8, c.value) << c.key;
    } else {
      EXPECT_EQ(i8, 0) << c.key;  // untouched on failure
    }
  }
  // The uint64 maximum has no int64 form, and the failed GetInt64 keeps the preset 5.
  uint64_t big = 0;
  int64_t bigSigned = 5;
  EXPECT_TRUE(Member(root, "big").GetUint64(&big));
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(Member(root, "big").GetInt64(&bigSigned));
  EXPECT_EQ(bigSigned, 5);

  double d = 0;
  float f = 9;
  EXPECT_TRUE(Member(root, "d").GetDouble(&d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(Member(root, "d").GetFloat(&f));
  EXPECT_EQ(f, 9);
  EXPECT_FALSE(Member(root, "one").GetDouble(&d));  // integers are not converted
  EXPECT_FALSE(Member(root, "s").GetDouble(&d));

  bool t = false;
  EXPECT_TRUE(Member(root, "t").GetBool(&t));
  EXPECT_TRUE(t);
  EXPECT_FALSE(Member(root, "one").GetBool(&t));
  // With a null output pointer the getter fails instead of writing.
  EXPECT_FALSE(Member(root, "u").GetBool(nullptr));

  StructuredValue n;
  EXPECT_FALSE(root.GetValueByKey("n", &n));  // a JSON null is found but yields false
  EXPECT_TRUE(n.IsNull());

  // Index 2 is one past the two elements of l, so that lookup fails and resets element to null.
  const StructuredValue list = Member(root, "l");
  StructuredValue element;
  EXPECT_TRUE(list.GetValueByIndex(1, &element));
  EXPECT_STREQ(element.GetStringPtr(), "x");
  EXPECT_FALSE(list.GetValueByIndex(2, &element));
  EXPECT_TRUE(element.IsNull());
  EXPECT_FALSE(root.GetValueByIndex(0, &element));  // not an array
  EXPECT_EQ(root.GetArrayLength(), 0u);
  EXPECT_FALSE(list.GetValueByKey("x", &element));  // not a map
  EXPECT_EQ(list.GetMapLength(), 0u);

  // root has 11 entries, so index 11 is one past the last.
  StructuredValue key, value;
  EXPECT_TRUE(root.GetMapEntryByIndex(0, &key, &value));
  EXPECT_EQ(key.GetType(), Type::String);
  EXPECT_FALSE(root.GetMapEntryByIndex(11, &key, &value));

  // MakeNull gives a null value that still belongs to the document, and every getter on it fails.
  const StructuredValue null = list.MakeNull();
  EXPECT_TRUE(null.IsNull());
  EXPECT_FALSE(null.GetBool(&t));
  EXPECT_EQ(null.GetStringPtr(), nullptr);
}

// GetStringCopy needs room for the text plus a zero. "hi" needs 3 bytes, so a 2-byte buffer fails
// and is left unwritten. A bufferSize of 0 with a null buffer only reports the length, but a null
// buffer with a nonzero size fails. The empty string needs 1 byte.
TEST(StructuredReader, StringGetters) {
  Document doc;
  ASSERT_EQ(doc.Json(R"({"s":"hi","e":"","z":"a\u0000b"})"), Result::Success);
  const StructuredValue s = Member(doc.Root(), "s");
  EXPECT_STREQ(s.GetStringPtr(), "hi");

  size_t length = 0;
  char buffer[3] = {'#', '#', '#'};
  EXPECT_TRUE(s.GetStringCopy(buffer, 3, &length));
  EXPECT_EQ(length, 2u);
  EXPECT_STREQ(buffer, "hi");

  char small[2] = {'#', '#'};
  EXPECT_FALSE(s.GetStringCopy(small, 2, &length));
  EXPECT_EQ(small[0], '#');
  length = 0;
  EXPECT_TRUE(s.GetStringCopy(nullptr, 0, &length));  // length only
  EXPECT_EQ(length, 2u);
  EXPECT_FALSE(s.GetStringCopy(nullptr, 3, &length));

  EXPECT_TRUE(Member(doc.Root(), "e").GetStringCopy(buffer, 1, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(buffer, "");

  // The escaped zero keeps the length at 3. The copy holds a, zero, b and the terminating zero, so
  // the 4-byte buffer is filled exactly.
  const StructuredValue z = Member(doc.Root(), "z");
  char zbuf[4];
  EXPECT_TRUE(z.GetStringCopy(zbuf, sizeof(zbuf), &length));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(zbuf, "a\0b\0", 4), 0);

  // Keys converted from JSON carry no zero byte: no pointer, but a C-string copy.
  StructuredValue key;
  // A null value pointer is accepted when only the key is wanted.
  ASSERT_TRUE(doc.Root().GetMapEntryByIndex(0, &key, nullptr));
  EXPECT_EQ(key.GetStringPtr(), nullptr);
  EXPECT_TRUE(key.GetStringCopy(buffer, sizeof(buffer), &length));
  EXPECT_EQ(length, 1u);
  EXPECT_STREQ(buffer, "s");

  uint32_t notString = 0;
  EXPECT_FALSE(s.GetUint32(&notString));
  EXPECT_FALSE(Member(doc.Root(), "absent").GetStringCopy(buffer, 3, &length));
}

// The same Document parses twice; the second Json call destroys the first reader. A number with a
// fraction is a double and never a float, and -3 fails every unsigned getter but fits int8.
TEST(StructuredReader, SpecificNumberGetters) {
  Document doc;
  ASSERT_EQ(doc.Json("1.5"), Result::Success);
  double d = 0;
  float f = 0;
  EXPECT_TRUE(doc.Root().GetDouble(&d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(doc.Root().GetFloat(&f));

  ASSERT_EQ(doc.Json("-3"), Result::Success);
  uint32_t u = 0;
  int8_t i = 0;
  EXPECT_FALSE(doc.Root().GetUint32(&u));
  EXPECT_TRUE(doc.Root().GetInt8(&i));
  EXPECT_EQ(i, -3);
}

// Integers outside both the uint64 and int64 ranges are stored as doubles instead of being
// refused. 2^64 is exact, and -2^63-1 rounds to -2^63 as a double.
TEST(StructuredReader, IntegersBeyond64BitsBecomeDoubles) {
  Document doc;
  ASSERT_EQ(doc.Json("[18446744073709551616, -9223372036854775809]"), Result::Success);
  StructuredValue big, small;
  ASSERT_TRUE(doc.Root().GetValueByIndex(0, &big) && doc.Root().GetValueByIndex(1, &small));
  double d = 0;
  EXPECT_TRUE(big.GetDouble(&d));
  EXPECT_EQ(d, 18446744073709551616.0);
  EXPECT_TRUE(small.GetDouble(&d));
  EXPECT_EQ(d, -9223372036854775808.0);
}

// Each text must convert to the nearest double. 9007199254740993 lies halfway between 2^53 and
// 2^53+2 and rounds to the even one, 2^53. Values below the smallest subnormal become zero instead
// of failing. 1e-10 times 10^-2147483639 is 10^-2147483649, one power below the int32 minimum, so
// the exponent sum must not wrap around.
TEST(StructuredReader, NumbersAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"0.30000000000000004", 0.30000000000000004},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"9007199254740993.0", 9007199254740992.0},
      {"1844674407370955161572933", 1844674407370955161572933.0},
      {"123456789012345678901234567890e-10", 12345678901234567890.1234567890},
      {"1e-400", 0.0},
      {"0.0000000001e-2147483639", 0.0},
      {"-Infinity", -HUGE_VAL},
  };
  for (const Case& c : cases) {
    Document doc;
    ASSERT_EQ(doc.Json(c.text), Result::Success) << c.text;
    // d starts at 1, so a result of 0.0 is visibly written.
    double d = 1;
    EXPECT_TRUE(doc.Root().GetDouble(&d)) << c.text;
    EXPECT_EQ(d, c.expected) << c.text;
  }
  // -1e-400 underflows to zero but must keep its negative sign.
  Document doc;
  ASSERT_EQ(doc.Json("-1e-400"), Result::Success);
  double d = 0;
  ASSERT_TRUE(doc.Root().GetDouble(&d));
  EXPECT_TRUE(std::signbit(d));
}

// A key that appears twice fails and yields null instead of picking either copy, while other keys
// of the same object still resolve.
TEST(StructuredReader, DuplicateKeysAreAmbiguous) {
  Document doc;
  ASSERT_EQ(doc.Json(R"({"a":1,"a":2,"b":3})"), Result::Success);
  StructuredValue value;
  EXPECT_FALSE(doc.Root().GetValueByKey("a", &value));
  EXPECT_TRUE(value.IsNull());
  EXPECT_TRUE(doc.Root().GetValueByKey("b", &value));
}

std::string Repeat(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += piece;
  }
  return text;
}

// Each case must give Error and leave the handle null. Input with no value at all is refused,
// including a lone comment or a byte-order mark. Magnitudes beyond double range are refused,
// including a 401-digit integer, even though tiny magnitudes underflow to zero. Strings must be
// valid UTF-8 with no raw control characters or zero bytes, and surrogate escapes must come in
// pairs. The last case opens 200000 containers and never closes them.
TEST(StructuredReader, MalformedJsonIsRefused) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"only white space", "  \n\t "},
      {"only a comment", "// nothing"},
      {"only a byte-order mark", "\xEF\xBB\xBF"},
      {"unclosed object", R"({"a":1)"},
      {"unclosed array", "[1,2"},
      {"unterminated string", R"(["abc)"},
      {"truncated literal", "tru"},
      {"truncated escape", R"(["\u12)"},
      {"missing colon", R"({"a" 1})"},
      {"missing value", R"({"a":})"},
      {"non-string key", "{1:2}"},
      {"double comma", "[1,,2]"},
      {"leading comma", "[,1]"},
      {"unterminated block comment", "[1 /* open"},
      {"bad number", "[-]"},
      {"number beyond double range", "[1e400]"},
      {"negative number beyond double range", "[-1e400]"},
      {"mantissa beyond double range", "[1.8e308]"},
      {"integer of 400 digits", "[1" + std::string(400, '0') + "]"},
      {"exponent without digits", "[1e]"},
      {"fraction without digits", "[1.]"},
      {"misspelt infinity", "[Infinit]"},
      {"invalid utf-8 in a string", "[\"\xC3\x28\"]"},
      {"overlong utf-8", "[\"\xC0\xAF\"]"},
      {"utf-8 surrogate", "[\"\xED\xA0\x80\"]"},
      {"truncated utf-8", "[\"\xE2\x82\"]"},
      {"invalid utf-8 in a key", "{\"\xFF\":1}"},
      {"lone surrogate escape", R"(["\ud800"])"},
      {"lone low surrogate escape", R"(["\ude00"])"},
      {"lone low surrogate escape in a key", R"({"a\ude00b":{}})"},
      {"control character in a string", "[\"a\nb\"]"},
      {"zero byte in a string", std::string("[\"a\0b\"]", 7)},
      {"nesting past the limit", Repeat("[", MsgPack::kMaxDepth + 1) + Repeat("]", MsgPack::kMaxDepth + 1)},
      {"deep unclosed nesting", Repeat("{\"a\":[", 100000)},
  };
  for (const Case& c : cases) {
    Document doc;
    EXPECT_EQ(doc.Json(c.text), Result::Error) << c.name;
    EXPECT_EQ(doc.Reader(), nullptr) << c.name;
  }
}

// kMaxDepth nested arrays are accepted and written back unchanged; one more level is refused in
// the malformed cases.
TEST(StructuredReader, NestingAtTheLimitParses) {
  Document doc;
  const std::string text = Repeat("[", MsgPack::kMaxDepth) + Repeat("]", MsgPack::kMaxDepth);
  ASSERT_EQ(doc.Json(text), Result::Success);
  EXPECT_EQ(WriteBack(doc.Root()), text);
}

// The two factories report different results for the same null data: CreateFromJson returns Error,
// while CreateFromMessagePack returns InvalidParameter. Zero size and a null output pointer give
// InvalidParameter. Handles are preset to a non-null marker to show that a failure clears them.
// Destroy accepts both a null pointer to a handle and a handle that is already null.
TEST(StructuredReader, NullArguments) {
  IStructuredReader* pReader = reinterpret_cast<IStructuredReader*>(0x1);
  EXPECT_EQ(IStructuredReader::CreateFromJson(nullptr, 4, GenericAllocCb, &pReader), Result::Error);
  EXPECT_EQ(pReader, nullptr);
  EXPECT_EQ(IStructuredReader::CreateFromJson("1", 1, GenericAllocCb, nullptr), Result::InvalidParameter);
  pReader = reinterpret_cast<IStructuredReader*>(0x1);
  EXPECT_EQ(IStructuredReader::CreateFromMessagePack(nullptr, 4, GenericAllocCb, &pReader),
            Result::InvalidParameter);
  EXPECT_EQ(pReader, nullptr);
  EXPECT_EQ(IStructuredReader::CreateFromMessagePack("\x01", 0, GenericAllocCb, &pReader),
            Result::InvalidParameter);
  EXPECT_EQ(IStructuredReader::CreateFromMessagePack("\x01", 1, GenericAllocCb, nullptr),
            Result::InvalidParameter);
  IStructuredReader::Destroy(nullptr);
  IStructuredReader::Destroy(&pReader);
}

// Writes into a fixed 256-byte buffer and trims the vector to the bytes actually written. A larger
// document would latch overflow and fail the test.
std::vector<uint8_t> Pack(void (*fill)(MsgPack::Writer&)) {
  std::vector<uint8_t> bytes(256);
  MsgPack::Writer writer(bytes.data(), bytes.size());
  fill(writer);
  EXPECT_FALSE(writer.Overflowed());
  bytes.resize(writer.Size());
  return bytes;
}

// Strings here are read in place from the caller's bytes. One without a zero byte has no pointer,
// but it copies as a C string needing its length plus one byte. One with a zero inside fails a
// C-string copy. The float keeps its Float type yet also reads as a double, binary data reads as
// null, and -70000 fits int32 but not int16.
TEST(StructuredReader, MessagePackInput) {
  const std::vector<uint8_t> bytes = Pack([](MsgPack::Writer& w) {
    w.Map(5);
    w.Str("s"), w.Str("raw");      // no terminating zero, as other writers send strings
    w.Str("z"), w.Str("a\0b", 3);  // a zero inside
    w.Str("f"), w.Float(0.5f);
    w.Str("bin"), w.Bin("xy", 2);
    w.Str("i"), w.Int(-70000);
  });
  Document doc;
  ASSERT_EQ(doc.MessagePack(bytes), Result::Success);
  const StructuredValue root = doc.Root();
  // The reader keeps the callbacks it was created with.
  EXPECT_EQ(doc.Reader()->GetAllocCb().pfnAlloc, GenericAllocCb.pfnAlloc);

  const StructuredValue s = Member(root, "s");
  EXPECT_EQ(s.GetStringPtr(), nullptr);
  char buffer[8];
  size_t length = 0;
  EXPECT_TRUE(s.GetStringCopy(buffer, sizeof(buffer), &length));
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(buffer, "raw");
  EXPECT_FALSE(s.GetStringCopy(buffer, 3, &length));  // no room for the zero

  EXPECT_FALSE(Member(root, "z").GetStringCopy(buffer, sizeof(buffer), &length));

  float f = 0;
  double d = 0;
  EXPECT_EQ(Member(root, "f").GetType(), Type::Float);
  EXPECT_TRUE(Member(root, "f").GetFloat(&f));
  EXPECT_EQ(f, 0.5f);
  EXPECT_TRUE(Member(root, "f").GetDouble(&d));

  StructuredValue bin;
  EXPECT_FALSE(root.GetValueByKey("bin", &bin));  // binary data reads as null
  EXPECT_EQ(bin.GetType(), Type::Null);

  int32_t i = 0;
  int16_t small = 0;
  EXPECT_TRUE(Member(root, "i").GetInt32(&i));
  EXPECT_EQ(i, -70000);
  EXPECT_FALSE(Member(root, "i").GetInt16(&small));
}

// UTF-8 is validated only on the zero-terminated copy path. The same two invalid bytes copy fine
// as a C string but fail once a trailing zero makes the string zero-terminated, and GetStringPtr
// still returns that string.
TEST(StructuredReader, MessagePackWithInvalidUtf8CopiesOnlyAsCString) {
  const std::vector<uint8_t> bytes = Pack([](MsgPack::Writer& w) {
    w.Array(2);
    w.Str("\xC3\x28", 2);
    w.Str("\xC3\x28\0", 3);  // zero-terminated: copied as UTF-8, so checked
  });
  Document doc;
  ASSERT_EQ(doc.MessagePack(bytes), Result::Success);
  StructuredValue raw, terminated;
  ASSERT_TRUE(doc.Root().GetValueByIndex(0, &raw) && doc.Root().GetValueByIndex(1, &terminated));
  char buffer[8];
  size_t length = 0;
  EXPECT_TRUE(raw.GetStringCopy(buffer, sizeof(buffer), &length));
  EXPECT_FALSE(terminated.GetStringCopy(buffer, sizeof(buffer), &length));
  EXPECT_NE(terminated.GetStringPtr(), nullptr);
}

TEST(StructuredReader, MalformedMessagePackIsRefused) {
  // The same kinds of damage as in the tree tests must surface as InvalidParameter with no reader
  // created.
  const std::vector<std::vector<uint8_t>> cases = {
      {0xc1},
      {0xa5, 'a', 'b'},
      {0xdb, 0xff, 0xff, 0xff, 0xff},
      {0xdd, 0x7f, 0xff, 0xff, 0xff, 0xc0},
      {0x81, 0xa1, 'k'},
      std::vector<uint8_t>(MsgPack::kMaxDepth + 1, 0x91),
  };
  for (const auto& bytes : cases) {
    Document doc;
    EXPECT_EQ(doc.MessagePack(bytes), Result::InvalidParameter) << bytes.size();
    EXPECT_EQ(doc.Reader(), nullptr);
  }
}

// Counts allocations and can refuse them from a given one on.
struct CountingAllocator {
  int allocations = 0;
  int frees = 0;
  // -1 never refuses. Otherwise the allocation numbered failFrom, counting from 0, and every later
  // one return null.
  int failFrom = -1;

  static void* Alloc(void* pUserdata, size_t size, size_t alignment, bool zero) {
    auto* self = static_cast<CountingAllocator*>(pUserdata);
    // Refused calls are not counted, so allocations counts only memory that must later be freed,
    // and frees should match it.
    if (self->failFrom != -1 && self->allocations >= self->failFrom) {
      return nullptr;
    }
    ++self->allocations;
    return GenericAlloc(nullptr, size, alignment, zero);
  }
  static void Free(void* pUserdata, void* pMemory) {
    ++static_cast<CountingAllocator*>(pUserdata)->frees;
    GenericFree(nullptr, pMemory);
  }
  // The callbacks carry this object as user data, so it must outlive every reader created with
  // them.
  AllocCb Callbacks() { return AllocCb{this, &Alloc, &Free}; }
};

TEST(StructuredReader, MemoryComesFromAndReturnsToTheCallbacks) {
  // Doubles take 9 bytes from 4 characters, so the conversion buffer has to grow once.
  const std::string text = "[" + Repeat("1e1,", 1000) + "1]";
  CountingAllocator counter;
  {
    Document doc;
    ASSERT_EQ(doc.Json(text, counter.Callbacks()), Result::Success);
    EXPECT_EQ(doc.Root().GetArrayLength(), 1001u);
  }
  EXPECT_GE(counter.allocations, 3);  // first buffer, grown buffer, reader
  EXPECT_EQ(counter.allocations, counter.frees);

  // Refusing each allocation in turn fails cleanly.
  for (int failFrom = 0; failFrom < counter.allocations; ++failFrom) {
    // Failing from index k lets the first k allocations succeed, so each allocation point of the
    // successful parse is refused once. Each refusal must give InsufficientMemory, leave no
    // reader, and free everything already taken.
    CountingAllocator failing;
    failing.failFrom = failFrom;
    {
      Document doc;
      EXPECT_EQ(doc.Json(text, failing.Callbacks()), Result::InsufficientMemory) << failFrom;
      EXPECT_EQ(doc.Reader(), nullptr) << failFrom;
    }
    EXPECT_EQ(failing.allocations, failing.frees) << failFrom;
  }

  // MessagePack input is read in place, so the only allocation is the reader itself. Refusing the
  // first allocation therefore makes creation fail with InsufficientMemory.
  CountingAllocator refusing;
  refusing.failFrom = 0;
  Document doc;
  const std::vector<uint8_t> one = {0x01};
  EXPECT_EQ(doc.MessagePack(one, refusing.Callbacks()), Result::InsufficientMemory);
  EXPECT_EQ(doc.Reader(), nullptr);
}

}  // namespace
}  // namespace Tarvek
