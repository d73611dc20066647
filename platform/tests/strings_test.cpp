/*
 * Checks the bounded memory and string helpers case by case: copies that zero-fill on a bad
 * request, truncating copies and appends that always terminate, bounded length, case-blind
 * compare, reentrant tokenising, and formatting that reports the space it needed. Table cases
 * start from a buffer filled with '#', so any byte a call writes, or leaves alone, shows in the
 * comparison.
 */
#include "platform/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Tarvek::Platform {
namespace {

TEST(MemcpySTest, CopyRules) {
  struct Case {
    const char* name;
    bool nullDst;
    bool nullSrc;
    size_t dstSize;
    size_t srcSize;
    const char* expected;  // the four destination bytes afterwards
  } const cases[] = {
      {"fits", false, false, 4, 3, "abc#"},
      {"exact", false, false, 4, 4, "abcd"},
      {"source larger zero-fills", false, false, 4, 8, "\0\0\0\0"},
      {"null source zero-fills", false, true, 4, 2, "\0\0\0\0"},
      {"zero size leaves alone", false, false, 4, 0, "####"},
      {"zero size null source leaves alone", false, true, 4, 0, "####"},
      {"null destination", true, false, 4, 2, "####"},
  };
  const char source[] = "abcdefgh";
  for (const auto& c : cases) {
    char dst[5] = "####";
    // Memcpy_s and Memmove_s get the same case, so both follow one set of rules. A null source
    // with a non-zero size zero-fills the destination instead of copying, while a zero size writes
    // nothing at all.
    Memcpy_s(c.nullDst ? nullptr : dst, c.dstSize, c.nullSrc ? nullptr : source, c.srcSize);
    EXPECT_EQ(memcmp(dst, c.expected, 4), 0) << c.name;
    char dst2[5] = "####";
    Memmove_s(c.nullDst ? nullptr : dst2, c.dstSize, c.nullSrc ? nullptr : source, c.srcSize);
    EXPECT_EQ(memcmp(dst2, c.expected, 4), 0) << c.name << " (move)";
  }

  char overlap[] = "abcdef";
  // The two ranges overlap by two bytes. The expected "ababcd" is the result of a move; a plain
  // byte-by-byte forward copy would give "ababab".
  Memcpy_s(overlap + 2, 4, overlap, 4);
  EXPECT_STREQ(overlap, "ababcd");
}

TEST(StrncpyTest, TruncatesAndTerminates) {
  struct Case {
    const char* src;
    size_t size;
    const char* expected;
  } const cases[] = {
      {"abcdef", 4, "abc"}, {"ab", 4, "ab"}, {"abc", 4, "abc"}, {"abc", 1, ""}, {nullptr, 4, ""},
  };
  for (const auto& c : cases) {
    char dst[8];
    memset(dst, '#', sizeof(dst));
    // dst has no terminator beforehand, so the check passes only if Strncpy writes one. At most
    // size - 1 characters are copied: "abcdef" into 4 gives "abc", and a null source gives "".
    Strncpy(dst, c.src, c.size);
    EXPECT_STREQ(dst, c.expected) << (c.src ? c.src : "(null)") << " into " << c.size;
  }
  char untouched[2] = {'#', '#'};
  // Size 0 leaves no room even for a terminator, so not even the first byte is written.
  Strncpy(untouched, "x", 0);
  EXPECT_EQ(untouched[0], '#');
}

TEST(StrncatTest, ResultFitsWithTerminator) {
  char dst[5] = "ab";
  // The third argument is the size of the whole buffer, not the space left. Its 5 bytes hold "ab",
  // two characters of "cdef" and the terminator, and once the buffer is full the next append adds
  // nothing.
  Strncat(dst, "cdef", sizeof(dst));
  EXPECT_STREQ(dst, "abcd");
  Strncat(dst, "x", sizeof(dst));
  EXPECT_STREQ(dst, "abcd");
}

TEST(StringHelpersTest, LengthCompareTokenise) {
  EXPECT_EQ(Strlen_s(nullptr, 10), 0u);
  EXPECT_EQ(Strlen_s("abcdef", 3), 3u);
  EXPECT_EQ(Strlen_s("ab", 10), 2u);
  EXPECT_EQ(Strcmpi("Quill", "qUILL"), 0);
  EXPECT_LT(Strcmpi("a", "B"), 0);
  EXPECT_NE(Strcmpi(nullptr, "a"), 0);

  char text[] = "a,b,,c";
  char* pContext = nullptr;
  std::string joined;
  // The first call passes the text and later calls pass null, with pContext carrying the position
  // between them. The empty field between the two commas yields no token, so the tokens join to
  // "abc".
  for (char* pToken = Strtok(text, ",", &pContext); pToken; pToken = Strtok(nullptr, ",", &pContext)) {
    joined += pToken;
  }
  EXPECT_EQ(joined, "abc");
}

TEST(SnprintfTest, ReturnsNeededSpaceAndAlwaysTerminates) {
  char buffer[8];
  // The return value counts the terminator: "42-ab" has 5 characters and 6 is returned.
  EXPECT_EQ(Snprintf(buffer, sizeof(buffer), "%d-%s", 42, "ab"), 6);
  EXPECT_STREQ(buffer, "42-ab");

  // "0123456789" needs 11 bytes, but only 7 characters and the terminator fit in 8.
  EXPECT_EQ(Snprintf(buffer, sizeof(buffer), "%s", "0123456789"), 11);
  EXPECT_STREQ(buffer, "0123456");

  // A zero-sized buffer is only measured; nothing is written before or at it.
  char guarded[3] = {'#', '#', '#'};
  EXPECT_EQ(Snprintf(guarded + 1, 0, "%s", "abc"), 4);
  EXPECT_EQ(guarded[0], '#');
  EXPECT_EQ(guarded[1], '#');
}

}  // namespace
}  // namespace Tarvek::Platform
