/*
 * Tests JsonWriter and TextWriter by driving each through a recording byte callback and comparing
 * the captured text, which on success ends in exactly one zero byte followed by an end signal. The
 * JSON cases cover compact output for every value type, misuse that latches an error until End(),
 * and callback failures that are returned with no terminator. They also cover long output into a
 * vector. The TextWriter cases cover typed formatting, the 1023-character cut, length-bounded
 * text, latching and clearing of the first error, and the growth rule of the vector sink. Each
 * case gets a fresh sink and writer, and its name is attached to every failed expectation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocols/structured/json_writer.h"
#include "protocols/structured/text_writer.h"

namespace Tarvek {
namespace {

// Records what a writer hands to its byte callback; can be told to fail from a given call on.
struct Sink {
  // Everything the writer delivered except the end signal, in call order.
  std::string text;
  // Counts every callback invocation, including ones that fail and end signals.
  int calls = 0;
  // Number of (null, 0) calls seen; a successful End() is expected to produce exactly one.
  int endSignals = 0;
  int failFromCall = -1;  // 1-based; -1 never fails
  // What each failing call returns; the tests compare End() against this to show the callback's
  // own result is passed through.
  Result failure = Result::Unavailable;

  // The call is counted before the failure check, so `calls` also shows how far a writer got
  // before it stopped calling back.
  static Result Callback(void* pUserdata, const void* pData, size_t size) {
    auto* self = static_cast<Sink*>(pUserdata);
    ++self->calls;
    // Once reached, every later call fails too and records nothing, so the text holds only what
    // came before the first failure.
    if (self->failFromCall != -1 && self->calls >= self->failFromCall) {
      return self->failure;
    }
    // A writer's end signal is (null, 0); it is counted rather than appended, so `text` holds only
    // data bytes.
    if (pData == nullptr && size == 0) {
      ++self->endSignals;
    } else {
      self->text.append(static_cast<const char*>(pData), size);
    }
    return Result::Success;
  }
};

// Builds the expected output of a successful End(): the text plus the single zero byte sent as the
// last data call.
std::string Terminated(const std::string& text) { return text + std::string(1, '\0'); }

TEST(JsonWriter, WritesCompactDocumentWithTerminator) {
  Sink sink;
  JsonWriter writer(&Sink::Callback, &sink);
  writer.BeginMap();
  writer.Key("a");
  writer.Value(uint32_t{1});
  writer.Key("b");
  writer.BeginList();
  writer.Value(true);
  writer.ValueNull();
  writer.EndList();
  writer.EndMap();
  EXPECT_EQ(writer.End(), Result::Success);
  // No whitespace is written between tokens, and separators appear only between siblings: "a" gets
  // no comma, "b" and null do.
  EXPECT_EQ(sink.text, Terminated(R"({"a":1,"b":[true,null]})"));
  EXPECT_EQ(sink.endSignals, 1);
}

TEST(JsonWriter, ValuesOfEveryType) {
  struct Case {
    const char* name;
    std::function<void(IStructuredWriter&)> write;
    const char* expected;
  };
  const Case cases[] = {
      {"u8", [](IStructuredWriter& w) { w.Value(uint8_t{255}); }, "255"},
      {"u16", [](IStructuredWriter& w) { w.Value(uint16_t{65535}); }, "65535"},
      {"u32", [](IStructuredWriter& w) { w.Value(uint32_t{4294967295u}); }, "4294967295"},
      {"u64", [](IStructuredWriter& w) { w.Value(std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
      {"i8", [](IStructuredWriter& w) { w.Value(int8_t{-128}); }, "-128"},
      {"i16", [](IStructuredWriter& w) { w.Value(int16_t{-32768}); }, "-32768"},
      {"i32", [](IStructuredWriter& w) { w.Value(int32_t{-7}); }, "-7"},
      {"i64", [](IStructuredWriter& w) { w.Value(std::numeric_limits<int64_t>::min()); },
       "-9223372036854775808"},
      {"double shortest", [](IStructuredWriter& w) { w.Value(0.1); }, "0.1"},
      {"float widened", [](IStructuredWriter& w) { w.Value(0.1f); }, "0.10000000149011612"},
      {"integral double", [](IStructuredWriter& w) { w.Value(2.0); }, "2.0"},
      {"NaN", [](IStructuredWriter& w) { w.Value(std::nan("")); }, "NaN"},
      {"Infinity", [](IStructuredWriter& w) { w.Value(HUGE_VAL); }, "Infinity"},
      {"-Infinity", [](IStructuredWriter& w) { w.Value(-HUGE_VALF); }, "-Infinity"},
      {"false", [](IStructuredWriter& w) { w.Value(false); }, "false"},
      {"char", [](IStructuredWriter& w) { w.Value('x'); }, R"("x")"},
      {"escaped string", [](IStructuredWriter& w) { w.Value("q\"\\\n\x01"); }, R"("q\"\\\n\u0001")"},
      {"utf-8 string", [](IStructuredWriter& w) { w.Value("\xC3\xA9"); }, "\"\xC3\xA9\""},
      {"sized string with zero", [](IStructuredWriter& w) { w.Value("a\0bc", 3); }, R"("a\u0000b")"},
      {"empty sized string", [](IStructuredWriter& w) { w.Value(nullptr, 0); }, R"("")"},
      {"empty map", [](IStructuredWriter& w) { w.BeginMap(), w.EndMap(); }, "{}"},
      {"helpers",
       [](IStructuredWriter& w) {
         // The helper calls combine Key with the following write, so the expected map has the same
         // shape as separate Key and Value calls.
         w.BeginMap();
         w.KeyAndBeginMap("m");
         w.EndMap();
         w.KeyAndValueNull("n");
         w.KeyAndValue("s", "t");
         // The length 2 cuts "xyz" to "xy"; the third byte is not written.
         w.KeyAndValue("l", "xyz", 2);
         w.KeyAndValue("u", uint64_t{1});
         w.KeyAndValue("i", int32_t{-1});
         w.KeyAndValue("d", 1.5);
         w.KeyAndValue("b", true);
         w.EndMap();
       },
       R"({"m":{},"n":null,"s":"t","l":"xy","u":1,"i":-1,"d":1.5,"b":true})"},
  };
  // A new sink and writer per case, so no output or latched state leaks between cases.
  for (const Case& c : cases) {
    Sink sink;
    JsonWriter writer(&Sink::Callback, &sink);
    c.write(writer);
    EXPECT_EQ(writer.End(), Result::Success) << c.name;
    EXPECT_EQ(sink.text, Terminated(c.expected)) << c.name;
  }
}

// End() on an incomplete document returns Error, yet everything written so far is still terminated
// and signalled. The callback-failure test below contrasts this: there, End() sends nothing more.
TEST(JsonWriter, UnfinishedDocumentEndsWithErrorButTerminated) {
  struct Case {
    const char* name;
    std::function<void(IStructuredWriter&)> write;
    const char* text;
  };
  const Case cases[] = {
      {"nothing written", [](IStructuredWriter&) {}, ""},
      {"map left open", [](IStructuredWriter& w) { w.BeginMap(); }, "{"},
      {"list left open", [](IStructuredWriter& w) { w.BeginList(), w.Value(1); }, "[1"},
  };
  for (const Case& c : cases) {
    Sink sink;
    JsonWriter writer(&Sink::Callback, &sink);
    c.write(writer);
    // Nothing written at all also counts as unfinished, so an empty document is an error and not
    // an empty text.
    EXPECT_EQ(writer.End(), Result::Error) << c.name;
    EXPECT_EQ(sink.text, Terminated(c.text)) << c.name;
    EXPECT_EQ(sink.endSignals, 1) << c.name;
  }
}

// Each case fails at its last call: the output stops before it, End() reports Error and
// still terminates the text, and the writer is usable again afterwards.
TEST(JsonWriter, FirstErrorLatches) {
  // `before` is the exact output produced before the misused call, which itself adds nothing.
  struct Case {
    const char* name;
    std::function<void(IStructuredWriter&)> write;
    const char* before;
  };
  const Case cases[] = {
      {"value where a key is due", [](IStructuredWriter& w) { w.BeginMap(), w.Value(1); }, "{"},
      {"key in a list", [](IStructuredWriter& w) { w.BeginList(), w.Key("k"); }, "["},
      {"key at the root", [](IStructuredWriter& w) { w.Key("k"); }, ""},
      {"null key", [](IStructuredWriter& w) { w.BeginMap(), w.Key(nullptr); }, "{"},
      {"map closed after a key", [](IStructuredWriter& w) { w.BeginMap(), w.Key("k"), w.EndMap(); },
       R"({"k")"},
      {"list closed as a map", [](IStructuredWriter& w) { w.BeginList(), w.EndMap(); }, "["},
      {"map closed as a list", [](IStructuredWriter& w) { w.BeginMap(), w.EndList(); }, "{"},
      {"close at the root", [](IStructuredWriter& w) { w.EndList(); }, ""},
      {"second root", [](IStructuredWriter& w) { w.Value(1), w.Value(2); }, "1"},
      {"null string", [](IStructuredWriter& w) { w.BeginList(), w.Value(static_cast<const char*>(nullptr)); },
       "["},
      {"invalid utf-8", [](IStructuredWriter& w) { w.BeginList(), w.Value("ok"), w.Value("\xC3("); },
       R"(["ok")"},
      {"lone high byte char", [](IStructuredWriter& w) { w.BeginList(), w.Value('\xE9'); }, "["},
      // The length cuts a valid two-byte sequence: the byte after it must not be read.
      {"sequence cut by the length", [](IStructuredWriter& w) { w.BeginList(), w.Value("a\xC3\xA9", 2); },
       "["},
      {"invalid utf-8 key", [](IStructuredWriter& w) { w.BeginMap(), w.Key("\xFF"); }, "{"},
  };
  // After the latched error, the extra value and the two closes must add no output and must not
  // replace the first result.
  for (const Case& c : cases) {
    Sink sink;
    JsonWriter writer(&Sink::Callback, &sink);
    c.write(writer);
    // Everything after the failure is ignored.
    writer.Value("ignored");
    writer.EndList();
    writer.EndMap();
    EXPECT_EQ(writer.End(), Result::Error) << c.name;
    EXPECT_EQ(sink.text, Terminated(c.before)) << c.name;
    EXPECT_EQ(sink.endSignals, 1) << c.name;

    // Only the text is cleared; endSignals keeps its count, so it is not checked again here.
    sink.text.clear();
    // A root value straight after End() succeeds, which shows End() cleared both the latch and any
    // open maps or lists left from the failed document.
    writer.Value(7);
    EXPECT_EQ(writer.End(), Result::Success) << c.name;
    EXPECT_EQ(sink.text, Terminated("7")) << c.name;
  }
}

TEST(JsonWriter, CallbackFailureLatchesAndIsReturned) {
  Sink sink;
  // Call 1 is the "[" from BeginList, so the first value's delivery is the call that fails.
  sink.failFromCall = 2;
  JsonWriter writer(&Sink::Callback, &sink);
  writer.BeginList();
  writer.Value(1);  // the failing call
  writer.Value(2);
  writer.EndList();
  // Value(2) and EndList() made no calls: the writer stops calling back after the first failure.
  EXPECT_EQ(sink.calls, 2);
  // The callback's own result is returned instead of a generic Error, and End() skips both the
  // terminator and the end signal.
  EXPECT_EQ(writer.End(), Result::Unavailable);
  EXPECT_EQ(sink.calls, 2);  // no terminator, no end signal
  EXPECT_EQ(sink.text, "[");
}

// Fifty 1000-character strings give output of more than 50,000 bytes through the vector-backed
// constructor, checked byte for byte.
TEST(JsonWriter, LongDocumentsAndVectorSink) {
  std::vector<char> out;
  JsonWriter writer(&out);
  std::string expected = "[";
  writer.BeginList();
  const std::string text(1000, 'x');
  for (int i = 0; i < 50; ++i) {
    writer.Value(text.c_str());
    // The first string gets no leading comma: i = 0 appends "\"xxx…\"", and every later i appends
    // ",\"xxx…\"".
    expected += (i ? ",\"" : "\"") + text + "\"";
  }
  writer.EndList();
  expected += "]";
  ASSERT_EQ(writer.End(), Result::Success);
  EXPECT_EQ(std::string(out.begin(), out.end()), Terminated(expected));
}

// TextWriter adds no separators, so neighbouring numbers run together: 7, 65535 and 200 give
// "765535200". Floating values use "%f", so 1.5 gives "1.500000" and 0.25f gives "0.250000".
TEST(TextWriter, TypedWrites) {
  Sink sink;
  TextWriter writer(&Sink::Callback, &sink);
  writer.Write(std::numeric_limits<uint64_t>::max());
  writer.Write(" ");
  writer.Write(uint32_t{7});
  writer.Write(uint16_t{65535});
  writer.Write(uint8_t{200});
  writer.Write(" ");
  // The smallest int64 goes through WriteSigned's unsigned-magnitude path and prints all 19
  // digits.
  writer.Write(std::numeric_limits<int64_t>::min());
  writer.Write(int32_t{-3});
  writer.Write(std::numeric_limits<int32_t>::min());
  writer.Write(int16_t{-32768});
  writer.Write(" ");
  writer.Write(1.5);
  writer.Write(0.25f);
  writer.Write(false);
  writer.Write(true);
  writer.Write('x');
  writer.Write("%s=%d", "k", 4);
  EXPECT_EQ(writer.End(), Result::Success);
  EXPECT_EQ(sink.text, Terminated("18446744073709551615 765535200 -9223372036854775808-3-2147483648-32768 "
                                  "1.5000000.250000falsetruexk=4"));
  EXPECT_EQ(sink.endSignals, 1);
}

// The format buffer holds 1024 bytes, one of which is the formatter's zero, so 3000 characters
// come out as 1023.
TEST(TextWriter, FormattedTextIsCutAt1023Characters) {
  Sink sink;
  TextWriter writer(&Sink::Callback, &sink);
  const std::string longText(3000, 'a');
  writer.Write("%s", longText.c_str());
  EXPECT_EQ(writer.End(), Result::Success);
  EXPECT_EQ(sink.text, Terminated(std::string(1023, 'a')));
}

TEST(TextWriter, WriteTextPassesAtMostMaxLength) {
  Sink sink;
  TextWriter writer(&Sink::Callback, &sink);
  // "abcdef" with maxLength 3 passes "abc"; "gh\0ij" with 5 stops at the zero byte and passes
  // "gh".
  EXPECT_EQ(writer.WriteText("abcdef", 3), Result::Success);
  EXPECT_EQ(writer.WriteText("gh\0ij", 5), Result::Success);
  EXPECT_EQ(writer.End(), Result::Success);
  EXPECT_EQ(sink.text, Terminated("abcgh"));
}

TEST(TextWriter, FirstErrorLatchesUntilEnd) {
  struct Case {
    const char* name;
    std::function<void(TextWriter&)> fail;
    Result expected;
  };
  // The null-format case latches InvalidParameter, but the WriteText cases latch
  // UriInvalidParameters.
  const Case cases[] = {
      {"null text", [](TextWriter& w) { (void)w.WriteText(nullptr, 4); }, Result::UriInvalidParameters},
      {"zero length", [](TextWriter& w) { (void)w.WriteText("abc", 0); }, Result::UriInvalidParameters},
      {"null format", [](TextWriter& w) { w.Write(static_cast<const char*>(nullptr)); },
       Result::InvalidParameter},
  };
  for (const Case& c : cases) {
    Sink sink;
    TextWriter writer(&Sink::Callback, &sink);
    writer.Write("a");
    c.fail(writer);
    writer.Write("b");
    // WriteText returns the latched result instead of writing "c", so the first failure is visible
    // without calling End().
    EXPECT_EQ(writer.WriteText("c", 1), c.expected) << c.name;
    EXPECT_EQ(writer.End(), c.expected) << c.name;
    // After a failure, End() makes no callback calls, so the text has neither the later "b" nor a
    // zero byte, and no end signal was sent.
    EXPECT_EQ(sink.text, "a") << c.name;  // no terminator after a failure
    EXPECT_EQ(sink.endSignals, 0) << c.name;

    // End() cleared the latch even though it returned an error, so this write goes through.
    writer.Write("d");  // the latch was cleared
    EXPECT_EQ(writer.End(), Result::Success) << c.name;
    EXPECT_EQ(sink.text, "a" + Terminated("d")) << c.name;
  }
}

TEST(TextWriter, EndReportsTerminatorAndSignalFailures) {
  // With failing = 1 the terminator call fails and nothing follows it. With failing = 2 the
  // terminator succeeds and the end signal fails. In both cases that result is returned.
  for (int failing : {1, 2}) {
    Sink sink;
    sink.failFromCall = failing;
    TextWriter writer(&Sink::Callback, &sink);
    EXPECT_EQ(writer.End(), Result::Unavailable) << failing;
    EXPECT_EQ(sink.calls, failing) << failing;
  }
  // With no callback, the first Write latches Error, and End() returns it.
  TextWriter orphan(nullptr, nullptr);
  orphan.Write("x");
  EXPECT_EQ(orphan.End(), Result::Error);
}

// AppendToVector reserves std::bit_ceil of the needed size: 3 bytes reserve 4, then 3 + 2 = 5
// reserve 8.
TEST(TextWriter, VectorSinkRules) {
  std::vector<char> out;
  EXPECT_EQ(TextWriter::AppendToVector(&out, "abc", 3), Result::Success);
  EXPECT_EQ(out.capacity(), 4u);  // next power of two
  EXPECT_EQ(TextWriter::AppendToVector(&out, "de", 2), Result::Success);
  EXPECT_EQ(out.capacity(), 8u);
  // (null, 0) is the end signal and is accepted. Null data with a nonzero size, or a null vector,
  // is an Error and leaves the contents unchanged.
  EXPECT_EQ(TextWriter::AppendToVector(&out, nullptr, 0), Result::Success);
  EXPECT_EQ(TextWriter::AppendToVector(&out, nullptr, 1), Result::Error);
  EXPECT_EQ(TextWriter::AppendToVector(nullptr, "a", 1), Result::Error);
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcde");

  std::vector<char> text;
  // The vector gets the formatted text plus the zero byte; the end signal adds nothing.
  TextWriter writer(&text);
  writer.Write("n=%u", 5u);
  EXPECT_EQ(writer.End(), Result::Success);
  EXPECT_EQ(std::string(text.begin(), text.end()), Terminated("n=5"));
}

}  // namespace
}  // namespace Tarvek
