/*
 * Checks the C-facing helpers: result code text, clamping and conversion from Tarvek::Result,
 * version compatibility, allocator and logger callback validation, the printf logger, the fixed
 * and growing byte writers, and driver state text. Most tests are tables in which each row pairs
 * an input with its expected output. The input is streamed into the failure message so that a
 * failing row can be identified. CountingHeap and LogSink act as user callbacks and record each
 * call through their pUserdata. This lets a test tell whether the user's functions or the library
 * defaults ran.
 */
#include "platform/api_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Codes fall into numbered groups. An unnamed code inside a group gets that group's fallback text,
// and a code outside every group gets TK_RESULT_UNKNOWN. For example, 1050 gives
// TK_RESULT_PARSING_UNKNOWN, while 1300 and 9999 give TK_RESULT_UNKNOWN. Codes 10100 and 10200
// fall back to the TK group text rather than to a subgroup of their own.
TEST(ApiResultTextTest, NamesAndFallbacks) {
  struct Case {
    int code;
    const char* text;
  } const cases[] = {
      {1, "TK_RESULT_SUCCESS"},
      {0, "TK_RESULT_UNKNOWN"},
      {-5, "TK_RESULT_UNKNOWN"},
      {2, "TK_RESULT_UNKNOWN"},
      {10, "TK_RESULT_UNKNOWN"},
      {12, "TK_RESULT_COMMON_INVALID_PARAMETER"},
      {21, "TK_RESULT_COMMON_SUCCESS_WITH_ERRORS"},
      {22, "TK_RESULT_UNKNOWN"},
      {23, "TK_RESULT_UNKNOWN"},
      {500, "TK_RESULT_UNKNOWN"},
      {1000, "TK_RESULT_PARSING_UNKNOWN"},
      {1006, "TK_RESULT_PARSING_UNEXPECTED_EOF"},
      {1050, "TK_RESULT_PARSING_UNKNOWN"},
      {1108, "TK_RESULT_FS_INTERRUPTED"},
      {1150, "TK_RESULT_FS_UNKNOWN"},
      {1211, "TK_RESULT_NET_SOCKET_TYPE_UNSUPPORTED"},
      {1212, "TK_RESULT_NET_UNKNOWN"},
      {1213, "TK_RESULT_NET_UNKNOWN"},
      {1299, "TK_RESULT_NET_UNKNOWN"},
      {1300, "TK_RESULT_UNKNOWN"},
      {9999, "TK_RESULT_UNKNOWN"},
      {10005, "TK_RESULT_TK_UNKNOWN"},
      {10006, "TK_RESULT_TK_API_FEATURE_NOT_ENABLED"},
      {10100, "TK_RESULT_TK_UNKNOWN"},
      {10102, "TK_RESULT_TK_GENERIC_NOT_READY"},
      {10150, "TK_RESULT_TK_UNKNOWN"},
      {10200, "TK_RESULT_TK_UNKNOWN"},
      {10203, "TK_RESULT_TK_URI_INVALID_PARAMETERs"},
      {10300, "TK_RESULT_TK_RPC_UNKNOWN"},
      {10350, "TK_RESULT_TK_RPC_UNKNOWN"},
      {10403, "TK_RESULT_TK_EVENT_EMIT_EVENT_DISABLED"},
      {10450, "TK_RESULT_TK_EVENT_UNKNOWN"},
      {10503, "TK_RESULT_SETTINGS_SERVICE_INVALID_SETTING_DATA"},
      {10550, "TK_RESULT_SETTINGS_SERVICE_UNKNOWN"},
      {10600, "TK_RESULT_UNKNOWN"},
      {10602, "TK_RESULT_UNKNOWN"},
      {20000, "TK_RESULT_UNKNOWN"},
  };
  for (const auto& c : cases) {
    // The int is cast straight to TK_RESULT, so out-of-range values such as -5 and 20000 reach the
    // lookup.
    EXPECT_STREQ(tkApiResultToString(static_cast<TK_RESULT>(c.code)), c.text) << c.code;
  }
}

// Every listed code either yields its own name or one of the group fallbacks, and clamping
// keeps exactly the codes that yield their own name.
TEST(ApiResultTextTest, ClampKeepsExactlyTheSelfNamedCodes) {
  // The X-macro expands once per TK_RESULT_LIST entry into its value and its stringized name, so
  // the loop covers every listed code without a hand-kept table.
  struct Named {
    int code;
    const char* name;
  } const named[] = {
#define NAMED_ENTRY(name, value) {value, #name},
      TK_RESULT_LIST(NAMED_ENTRY)
#undef NAMED_ENTRY
  };
  for (const auto& n : named) {
    const bool selfNamed = strcmp(tkApiResultToString(static_cast<TK_RESULT>(n.code)), n.name) == 0;
    // A listed code that prints as a fallback, meaning its text differs from its own name, must be
    // moved by clamping, and a self-named code must be left as it is.
    EXPECT_EQ(tkApiClampResult(n.code) == n.code, selfNamed) << n.name;
  }
}

// Clamping maps a code with no text of its own to its group's base and anything outside the groups
// to 0. So 1007 becomes 1000, 1212 and 1213 become 1200 and 10313 becomes 10300, while 10100,
// 10200 and 10250 go to 10000, and 10600, 5000 and -1 go to 0.
TEST(ApiResultTextTest, Clamp) {
  struct Case {
    int input;
    int expected;
  } const cases[] = {
      {1, 1},         {0, 0},         {5, 0},         {10, 0},        {12, 12},       {22, 0},
      {-1, 0},        {1006, 1006},   {1007, 1000},   {1150, 1100},   {1213, 1200},   {1212, 1200},
      {10005, 10000}, {10100, 10000}, {10200, 10000}, {10250, 10000}, {10313, 10300}, {10499, 10400},
      {10599, 10500}, {10600, 0},     {10601, 0},     {5000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tkApiClampResult(c.input), c.expected) << c.input;
  }
}

// A Tarvek::Result with a TK counterpart maps to it. All others become TK_RESULT_UNKNOWN,
// including 1 and values past a group's end such as 20 and 1011. 4004 has text in ResultToString
// yet still converts to TK_RESULT_UNKNOWN here.
TEST(ApiResultTextTest, LibraryResultConversion) {
  struct Case {
    uint32_t input;
    TK_RESULT expected;
  } const cases[] = {
      {0, TK_RESULT_SUCCESS},
      {1, TK_RESULT_UNKNOWN},
      {2, TK_RESULT_TK_GENERIC_NOT_READY},
      {4, TK_RESULT_TK_GENERIC_UNAVAILABLE},
      {11, TK_RESULT_TK_GENERIC_CONNECTION_EXITS},
      {18, TK_RESULT_TK_GENERIC_LIMIT_REACHED},
      {19, TK_RESULT_TK_GENERIC_INSUFFICIENT_MEMORY},
      {20, TK_RESULT_UNKNOWN},
      {1000, TK_RESULT_TK_URI_SERVICE_REGISTRATION_ERROR},
      {1010, TK_RESULT_TK_URI_INVALID_JSON},
      {1011, TK_RESULT_UNKNOWN},
      {2000, TK_RESULT_UNKNOWN},
      {4004, TK_RESULT_UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TarvekToTKResult(static_cast<Tarvek::Result>(c.input)), c.expected) << c.input;
  }
}

// The cases expect compatible to need the same major and an available version no lower than the
// required one, e.g. 1.18.0 against 1.17.9 is major-compatible only. For a 0.x version the minor
// acts as the major, so 0.13.0 against 0.14.0 fails both checks. A 0.0.0 on either side fails
// both.
TEST(ApiVersionTest, Compatibility) {
  struct Case {
    TKApiVersion required;
    TKApiVersion available;
    bool compatible;
    bool majorCompatible;
  } const cases[] = {
      {{1, 18, 0}, {1, 18, 0}, true, true},
      {{1, 18, 0}, {1, 20, 3}, true, true},
      {{1, 18, 0}, {1, 17, 9}, false, true},
      {{1, 18, 0}, {2, 0, 0}, false, false},
      {{1, 18, 0}, {0, 0, 0}, false, false},
      {{0, 0, 0}, {1, 18, 0}, false, false},
      {{1, 18, 2}, {1, 18, 1}, false, true},
      {{0, 13, 0}, {0, 13, 5}, true, true},
      {{0, 13, 6}, {0, 13, 5}, false, true},
      {{0, 13, 0}, {0, 14, 0}, false, false},
      // A 0.x line never matches an x.y line, even when the numbers line up.
      {{0, 5, 0}, {5, 7, 0}, false, false},
      {{5, 0, 0}, {0, 5, 0}, false, false},
  };
  for (const auto& c : cases) {
    // The label reads like "1.18.0 vs 1.20.3" so a failing row names its pair.
    const std::string label = std::to_string(c.required.major) + "." + std::to_string(c.required.minor) +
                              "." + std::to_string(c.required.patch) + " vs " +
                              std::to_string(c.available.major) + "." + std::to_string(c.available.minor) +
                              "." + std::to_string(c.available.patch);
    EXPECT_EQ(tkIsVersionCompatible(c.required, c.available), c.compatible) << label;
    EXPECT_EQ(tkIsMajorVersionCompatible(c.required, c.available), c.majorCompatible) << label;
  }
  // Only the all-zero version is invalid; a nonzero patch alone is enough to make it valid.
  EXPECT_FALSE(tkIsVersionValid({0, 0, 0}));
  EXPECT_TRUE(tkIsVersionValid({0, 0, 1}));
}

// Counts each call made through the user callbacks and forwards it to the library default with
// null userdata, so allocs and frees show whether the user pair was used.
struct CountingHeap {
  int allocs = 0;
  int frees = 0;
  static void* Alloc(void* pUserdata, size_t size, size_t alignment, int zero) {
    ++static_cast<CountingHeap*>(pUserdata)->allocs;
    return tkApiDefaultAlloc(nullptr, size, alignment, zero);
  }
  static void Free(void* pUserdata, void* pMemory) {
    ++static_cast<CountingHeap*>(pUserdata)->frees;
    tkApiDefaultFree(nullptr, pMemory);
  }
};

TEST(ApiAllocTest, Validation) {
  CountingHeap heap;
  // out starts equal to sentinel, so the memcmp after the failing calls shows they wrote nothing.
  const TKAllocCallbacks sentinel{&CountingHeap::Alloc, nullptr, &heap};
  TKAllocCallbacks out = sentinel;

  // Supplying only one function of the pair is rejected.
  EXPECT_EQ(ValidateAlloc({&CountingHeap::Alloc, nullptr, &heap}, &out), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_EQ(ValidateAlloc({nullptr, &CountingHeap::Free, &heap}, &out), TK_RESULT_COMMON_INVALID_PARAMETER);
  EXPECT_EQ(memcmp(&out, &sentinel, sizeof(out)), 0) << "failed validation must leave the output alone";

  ASSERT_EQ(ValidateAlloc({&CountingHeap::Alloc, &CountingHeap::Free, &heap}, &out), TK_RESULT_SUCCESS);
  EXPECT_EQ(out.pUserdata, &heap);

  // With neither function supplied, the defaults are installed and the given userdata is dropped.
  // allocs staying 0 after a 32-byte, 16-aligned, zeroed allocation shows the user heap was never
  // called.
  ASSERT_EQ(ValidateAlloc({nullptr, nullptr, &heap}, &out), TK_RESULT_SUCCESS);
  EXPECT_EQ(out.pUserdata, nullptr);
  void* pMemory = out.pfnAlloc(out.pUserdata, 32, 16, 1);
  ASSERT_NE(pMemory, nullptr);
  out.pfnFree(out.pUserdata, pMemory);
  EXPECT_EQ(heap.allocs, 0);
}

TEST(ApiAllocTest, ConvertRoutesTheLibraryAllocatorToTheCallbacks) {
  CountingHeap heap;
  ApiAllocCallbacks api{};
  Tarvek::AllocCb allocCb{};
  ConvertAllocCallbacks({&CountingHeap::Alloc, &CountingHeap::Free, &heap}, &api, &allocCb);
  // One allocation and one free through allocCb each reach CountingHeap once, and a zero last byte
  // of the 64 shows the zero flag is passed through.
  void* pMemory = allocCb.Alloc(64, true);
  ASSERT_NE(pMemory, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(pMemory)[63], 0);
  allocCb.Free(pMemory);
  EXPECT_EQ(heap.allocs, 1);
  EXPECT_EQ(heap.frees, 1);

  // Only one function given: silently the defaults, the user's function is never called.
  ConvertAllocCallbacks({&CountingHeap::Alloc, nullptr, &heap}, &api, &allocCb);
  EXPECT_EQ(api.pUserdata, nullptr);
  pMemory = allocCb.Alloc(64, false);
  ASSERT_NE(pMemory, nullptr);
  allocCb.Free(pMemory);
  // allocs is still 1, so the partial pair's Alloc was never reached.
  EXPECT_EQ(heap.allocs, 1);
}

// Records every event and message it receives. Info passes this object as userdata, always accepts
// in WillLog, and uses the no-op Scope for both push and pop.
struct LogSink {
  std::vector<std::string> messages;
  std::vector<TKLogEvent> events;
  static bool WillLog(void*, const TKLogEvent*) { return true; }
  static void Log(void* pUserdata, const TKLogEvent* pEvent, const char* pMessage) {
    auto* pSelf = static_cast<LogSink*>(pUserdata);
    pSelf->events.push_back(*pEvent);
    pSelf->messages.emplace_back(pMessage);
  }
  static void Scope(void*, const TKLogEvent*, const char*) {}
  TKLoggerInfo Info() { return {this, &WillLog, &Log, &Scope, &Scope}; }
};

TEST(ApiLoggerTest, Validation) {
  LogSink sink;
  const TKLoggerInfo full = sink.Info();
  TKLoggerInfo out{};

  // A complete set is copied byte for byte.
  ASSERT_EQ(ValidateLog(full, &out), TK_RESULT_SUCCESS);
  EXPECT_EQ(memcmp(&out, &full, sizeof(out)), 0);

  // An all-null set is accepted and replaced by defaults that accept every event, with null
  // userdata.
  ASSERT_EQ(ValidateLog(TKLoggerInfo{}, &out), TK_RESULT_SUCCESS);
  ASSERT_TRUE(out.pfnWillLog && out.pfnLog && out.pfnPush && out.pfnPop);
  EXPECT_EQ(out.pUserdata, nullptr);
  const TKLogEvent event = TKInternal::MakeEventHelper(TK_LOG_LEVEL_INFO, "c", "f", "fn", 7);
  EXPECT_TRUE(out.pfnWillLog(nullptr, &event));

  // Each single missing function makes the set invalid.
  for (int missing = 0; missing < 4; ++missing) {
    TKLoggerInfo partial = full;
    if (missing == 0) partial.pfnWillLog = nullptr;
    if (missing == 1) partial.pfnLog = nullptr;
    if (missing == 2) partial.pfnPush = nullptr;
    if (missing == 3) partial.pfnPop = nullptr;
    // untouched starts equal to full, so the memcmp shows a rejected set leaves the output
    // unchanged.
    TKLoggerInfo untouched = full;
    EXPECT_EQ(ValidateLog(partial, &untouched), TK_RESULT_COMMON_INVALID_PARAMETER) << missing;
    EXPECT_EQ(memcmp(&untouched, &full, sizeof(full)), 0) << missing;
  }

  // Unlike the ValidateLog defaults, the library default logger declines every event, and calling
  // its Log anyway must do no harm.
  const TKLoggerInfo rejecting = GetApiDefaultLoggerInfo();
  EXPECT_FALSE(rejecting.pfnWillLog(nullptr, &event));
  rejecting.pfnLog(nullptr, &event, "dropped");
}

// MakeEventHelper keeps only category and level, so "file.cpp", "Fn" and 42 come back as null,
// null and 0.
TEST(ApiLoggerTest, EventHelperFillsOnlyCategoryAndLevel) {
  const TKLogEvent event =
      TKInternal::MakeEventHelper(TK_LOG_LEVEL_WARNING, "tkRouter", "file.cpp", "Fn", 42);
  EXPECT_STREQ(event.category, "tkRouter");
  EXPECT_EQ(event.level, TK_LOG_LEVEL_WARNING);
  EXPECT_EQ(event.file, nullptr);
  EXPECT_EQ(event.function, nullptr);
  EXPECT_EQ(event.line, 0u);
  EXPECT_EQ(ToTKLogLevel(Tarvek::LogLevel::Error), TK_LOG_LEVEL_ERROR);
  EXPECT_EQ(ToLogLevel(TK_LOG_LEVEL_VERBOSE), Tarvek::LogLevel::Verbose);
}

// Printf formats into a bounded buffer, so the 2000-character argument arrives as 1023 characters.
TEST(ApiLoggerTest, PrintfFormatsAndCutsAt1023) {
  LogSink sink;
  LoggerUtil logger(sink.Info());
  const TKLogEvent event = TKInternal::MakeEventHelper(TK_LOG_LEVEL_ERROR, "cat", nullptr, nullptr, 0);

  logger.Printf(event, "%s=%d", "value", 5);
  const std::string longText(2000, 'x');
  logger.Printf(event, "%s", longText.c_str());
  logger.Log(event, longText.c_str());

  ASSERT_EQ(sink.messages.size(), 3u);
  EXPECT_EQ(sink.messages[0], "value=5");
  EXPECT_EQ(sink.messages[1], std::string(1023, 'x'));
  EXPECT_EQ(sink.messages[2].size(), 2000u) << "Log passes the message through untouched";
  EXPECT_STREQ(sink.events[0].category, "cat");

  // An incomplete logger is replaced by harmless defaults rather than called through null.
  LogSink other;
  TKLoggerInfo partial = other.Info();
  partial.pfnPop = nullptr;
  // LoggerUtil checks the set it is given; with pfnPop missing it uses defaults, so nothing
  // reaches other.
  LoggerUtil fallback(partial);
  fallback.Printf(event, "ignored %d", 1);
  EXPECT_TRUE(other.messages.empty());
}

// The writer may use only 4 of the 6 bytes, and the two 0xEE bytes past that limit must survive to
// show nothing is written beyond it.
TEST(ByteWriterTest, FixedBufferKeepsWhatFits) {
  uint8_t buffer[6] = {0, 0, 0, 0, 0xEE, 0xEE};
  FixedBufferByteWriter writer(buffer, 4);
  const TKByteWriter& w = writer.Writer();
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  const size_t total = 6;

  EXPECT_EQ(w.pfnBegin(w.pUserdata, &total), TK_RESULT_SUCCESS);
  // An oversized write keeps the 4 bytes that fit and reports too small.
  EXPECT_EQ(w.pfnWriteBytes(w.pUserdata, data, 6), TK_RESULT_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(writer.BytesWritten(), 4u);
  // Once the buffer is full a 1-byte write fails, but an empty write still succeeds.
  EXPECT_EQ(w.pfnWriteBytes(w.pUserdata, data, 1), TK_RESULT_COMMON_BUFFER_TOO_SMALL);
  EXPECT_EQ(w.pfnWriteBytes(w.pUserdata, data, 0), TK_RESULT_SUCCESS);
  w.pfnEnd(w.pUserdata, TK_RESULT_SUCCESS);
  const uint8_t expected[6] = {1, 2, 3, 4, 0xEE, 0xEE};
  EXPECT_EQ(memcmp(buffer, expected, 6), 0);

  // Filling the buffer exactly, 2 bytes then 1, is not an error.
  uint8_t exact[3];
  FixedBufferByteWriter exactWriter(exact, 3);
  EXPECT_EQ(exactWriter.Writer().pfnWriteBytes(exactWriter.Writer().pUserdata, data, 2), TK_RESULT_SUCCESS);
  EXPECT_EQ(exactWriter.Writer().pfnWriteBytes(exactWriter.Writer().pUserdata, data + 2, 1),
            TK_RESULT_SUCCESS);
  EXPECT_EQ(memcmp(exact, data, 3), 0);
}

TEST(ByteWriterTest, DynamicBufferGrowsByPowersOfTwo) {
  DynamicBufferByteWriter writer;
  const TKByteWriter& w = writer.Writer();
  // Begin with no size hint starts at capacity 8, and the 9th byte doubles it to 16.
  EXPECT_EQ(w.pfnBegin(w.pUserdata, nullptr), TK_RESULT_SUCCESS);
  EXPECT_EQ(writer.Bytes().Capacity(), 8u);
  for (uint8_t i = 0; i < 9; ++i) {
    ASSERT_EQ(w.pfnWriteBytes(w.pUserdata, &i, 1), TK_RESULT_SUCCESS);
  }
  EXPECT_EQ(writer.Bytes().Capacity(), 16u);
  for (uint8_t i = 0; i < 9; ++i) {
    EXPECT_EQ(writer.Bytes()[i], i) << "contents survive growth";
  }

  // Take hands out the 9 bytes and leaves the writer empty at its starting capacity of 8.
  auto bytes = writer.Take();
  EXPECT_EQ(bytes.Size(), 9u);
  EXPECT_EQ(writer.Bytes().Size(), 0u);
  EXPECT_EQ(writer.Bytes().Capacity(), 8u);

  // A single 1000-byte write grows the capacity straight to the next power of two, 1024.
  const std::vector<uint8_t> big(1000, 0xAB);
  EXPECT_EQ(w.pfnWriteBytes(w.pUserdata, big.data(), big.size()), TK_RESULT_SUCCESS);
  EXPECT_EQ(writer.Bytes().Capacity(), 1024u);
  EXPECT_EQ(writer.Bytes().Size(), 1000u);
  w.pfnEnd(w.pUserdata, TK_RESULT_SUCCESS);
}

// Only Running (4) and Paused (5) count as initialized, and values outside 0 to 6 read "Invalid
// State".
TEST(DriverStateTest, TextsAndInitialisedStates) {
  struct Case {
    int state;
    const char* text;
    bool initialized;
  } const cases[] = {
      {0, "Unknown", false},          {1, "Platform Init", false}, {2, "Device Init", false},
      {3, "Post Device Init", false}, {4, "Running", true},        {5, "Paused", true},
      {6, "Disconnected", false},     {7, "Invalid State", false}, {-1, "Invalid State", false},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(tkApiDriverStateToString(static_cast<TK_DRIVER_STATE>(c.state)), c.text) << c.state;
    EXPECT_EQ(tkApiIsDriverInitialized(static_cast<TK_DRIVER_STATE>(c.state)), c.initialized) << c.state;
  }
}

}  // namespace
