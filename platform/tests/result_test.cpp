/*
 * Checks Result texts, the errno-to-TK_RESULT mapping and BoolToResult. Only defined values have
 * text, so gaps such as 20 to 999 and 1011 give "Unrecognized Tarvek::Result".
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace Tarvek {
namespace {

TEST(ResultTest, TextsNameEveryValueAndNothingElse) {
  struct Case {
    uint32_t value;
    const char* text;
  } const cases[] = {
      {0, "Success"},
      {2, "NotReady"},
      {19, "MemoryOverLimit"},
      {20, "Unrecognized Tarvek::Result"},
      {999, "Unrecognized Tarvek::Result"},
      {1000, "UriServiceRegistrationError"},
      {1010, "UriInvalidJson"},
      {1011, "Unrecognized Tarvek::Result"},
      {3003, "InfoUriSourceWriteFailed"},
      {4004, "SettingsInvalidSettingValueSize"},
      {5000, "Unrecognized Tarvek::Result"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ResultToString(static_cast<Result>(c.value)), c.text) << c.value;
  }
}

// A negative errno maps like its positive value, as with -13 and 13. Values without a mapping,
// including INT_MIN, give TK_RESULT_UNKNOWN.
TEST(ResultTest, ErrnoMapping) {
  struct Case {
    int error;
    TK_RESULT expected;
  } const cases[] = {
      {0, TK_RESULT_SUCCESS},
      {1, TK_RESULT_COMMON_ACCESS_DENIED},
      {2, TK_RESULT_COMMON_INTERFACE_NOT_FOUND},
      {4, TK_RESULT_UNKNOWN},
      {11, TK_RESULT_TK_GENERIC_UNAVAILABLE},
      {13, TK_RESULT_FS_PERMISSION_DENIED},
      {-13, TK_RESULT_FS_PERMISSION_DENIED},
      {17, TK_RESULT_COMMON_ALREADY_EXISTS},
      {22, TK_RESULT_COMMON_INVALID_PARAMETER},
      {34, TK_RESULT_COMMON_OUT_OF_RANGE},
      {35, TK_RESULT_UNKNOWN},
      {1000, TK_RESULT_UNKNOWN},
      {INT_MIN, TK_RESULT_UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResultFromErrno(c.error), c.expected) << c.error;
  }
}

TEST(ResultTest, BoolToResultFailsWithErrorNotNotReady) {
  EXPECT_EQ(BoolToResult(true), Result::Success);
  // false maps to the generic Error, not to NotReady.
  EXPECT_EQ(BoolToResult(false), Result::Error);
}

}  // namespace
}  // namespace Tarvek
