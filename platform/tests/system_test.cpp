/*
 * Checks QueryOsInfo against os-release style files written to a fresh temporary directory, and
 * checks the process name, process id, environment lookup, seeded random sequences and the partial
 * replacement of time-out defaults. QueryOsInfo gets a list of candidate paths and moves past one
 * that does not exist. A missing file, or one without a name line, still succeeds with an empty
 * name. Fields taken from the running system are checked for being cut to fit, not for exact
 * values.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/random.h"
#include "platform/timeouts.h"

namespace Tarvek::Platform {
namespace {

class OsReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/platform_os_release_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the new directory's
    // path. A failed creation stops the test before m_dir is used.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string Write(const char* pName, const std::string& contents) {
    const std::string path = m_dir + "/" + pName;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the caller reads it.
    std::ofstream(path) << contents;
    return path;
  }

  std::string m_dir;
};

TEST_F(OsReleaseTest, DistributionName) {
  // PRETTY_NAME wins over NAME, and the name keeps at most 31 characters. In the first case the
  // 31st kept character is the space after "(bookworm)".
  struct Case {
    const char* label;
    const char* contents;
    const char* name;
  } const cases[] = {
      {"pretty name first, cut to 31",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm) extra\"\nNAME=\"Debian\"\n",
       "Debian GNU/Linux 12 (bookworm) "},
      {"quoted", "ID=debian\nNAME=\"Debian GNU/Linux\"\nVERSION=12\n", "Debian GNU/Linux"},
      {"unquoted", "NAME=Fedora Linux\nID=fedora\n", "Fedora Linux"},
      {"unquoted without newline", "NAME=Arch", "Arch"},
      {"empty quotes keep the raw text", "NAME=\"\"\n", "\"\""},
      {"no name line", "ID=debian\nVERSION=12\n", ""},
  };
  for (const auto& c : cases) {
    const std::string path = Write("os-release", c.contents);
    const char* paths[] = {path.c_str()};
    OsInfo info;
    // Filling info with a non-zero byte first means each expected string, including "", proves
    // that QueryOsInfo wrote and terminated that field itself.
    memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(QueryOsInfo(&info, paths), Result::Success) << c.label;
    EXPECT_STREQ(info.name, c.name) << c.label;
    EXPECT_STREQ(info.type, "Linux") << c.label;
  }
}

TEST_F(OsReleaseTest, FallsBackToSecondPathAndToNothing) {
  const std::string missing = m_dir + "/missing";
  const std::string second = Write("second", "NAME=\"Second\"\n");
  const char* paths[] = {missing.c_str(), second.c_str()};
  OsInfo info;
  // The missing path is passed over and the second file supplies the name.
  ASSERT_EQ(QueryOsInfo(&info, paths), Result::Success);
  EXPECT_STREQ(info.name, "Second");

  const char* none[] = {missing.c_str()};
  ASSERT_EQ(QueryOsInfo(&info, none), Result::Success);
  EXPECT_STREQ(info.name, "");
}

TEST_F(OsReleaseTest, SystemFields) {
  const std::string longUser(40, 'u');
  setenv("USER", longUser.c_str(), 1);
  OsInfo info;
  // A list whose only entry is null reads no file, so only the fields taken from the system matter
  // here.
  const char* none[] = {nullptr};
  ASSERT_EQ(QueryOsInfo(&info, none), Result::Success);
  // A USER value of 40 characters comes back as its first 31.
  EXPECT_EQ(std::string(info.userName), std::string(31, 'u'));
  EXPECT_EQ(strncmp(info.description, "Linux ", 6), 0) << info.description;
  EXPECT_NE(strstr(info.description, "     "), nullptr);
  EXPECT_GT(strlen(info.hostname), 0u);
  EXPECT_GT(info.physicalMemory, 0u);
}

TEST(ProcessTest, NameIdAndEnvironment) {
  char name[64];
  GetProcessName(name, sizeof(name));
  // program_invocation_short_name is the glibc name of the running program without its directory.
  EXPECT_STREQ(name, program_invocation_short_name);
  char shortName[5];
  // A 5-byte buffer receives the first 4 characters plus the terminator.
  GetProcessName(shortName, sizeof(shortName));
  EXPECT_EQ(strlen(shortName), 4u);
  EXPECT_EQ(GetProcessId(), static_cast<uint32_t>(getpid()));

  EXPECT_EQ(SecureGetEnv(nullptr), nullptr);
  setenv("QUILL_PLATFORM_TEST_VAR", "set", 1);
  EXPECT_STREQ(SecureGetEnv("QUILL_PLATFORM_TEST_VAR"), "set");
}

TEST(RandomTest, SameSeedSameSequenceOf31BitValues) {
  Random first(0x1234567890ABCDEFull);
  Random second(7);
  second.Reseed(0x1234567890ABCDEFull);
  // Only the low 48 bits of a seed count.
  Random masked(0x567890ABCDEFull);
  for (int i = 0; i < 100; ++i) {
    const uint32_t value = first.Generate();
    EXPECT_EQ(second.Generate(), value);
    // 0x1234567890ABCDEF kept to its low 48 bits is 0x567890ABCDEF, so masked starts from the same
    // state. Reseed on second replaces the state that seed 7 gave it.
    EXPECT_EQ(masked.Generate(), value);
    EXPECT_LT(value, 1u << 31);
  }
  Random zero(0);
  EXPECT_EQ(zero.Generate(), 0u) << "(0 * a + 11) >> 17";
  // The state after the first call is 11. The second value is therefore (11 * a + 11) taken modulo
  // 2^48 and shifted right by 17, which leaves 31 bits.
  EXPECT_EQ(zero.Generate(), static_cast<uint32_t>(((11 * 0x5DEECE66Dull + 11) & 0xFFFFFFFFFFFFull) >> 17));
}

TEST(TimeoutConstantsTest, DefaultsAndPartialReplacement) {
  // The global is saved here and restored at the end, so later tests see the defaults again.
  const TimeoutConstants saved = g_timeoutConstants;
  EXPECT_EQ(g_timeoutConstants.connectTimeoutInMs, 1000u);
  EXPECT_EQ(g_timeoutConstants.communicationTimeoutInMs, 50u);
  EXPECT_EQ(g_timeoutConstants.retryTimeoutInMs, 5000u);
  // Zero fields keep their current values, so only the communication time-out changes: 1000, 75,
  // 5000.
  TimeoutConstantsInitialize({0, 75, 0});
  EXPECT_EQ(g_timeoutConstants.connectTimeoutInMs, 1000u);
  EXPECT_EQ(g_timeoutConstants.communicationTimeoutInMs, 75u);
  EXPECT_EQ(g_timeoutConstants.retryTimeoutInMs, 5000u);
  g_timeoutConstants = saved;
}

}  // namespace
}  // namespace Tarvek::Platform
