/*
 * Table-driven tests for ParseCommandLine and ParseNumber. Parse builds an argv with a program
 * name first and a null last, runs the parser against string streams, and collects the verdict,
 * both streams and the filled CaptureConfig in an Outcome. Each Case in kCases gives the expected
 * verdict, text fragments each stream must contain and an optional check on the config, and
 * VerdictStreamsAndConfig runs every row. Separate tests cover mode words and aliases, the
 * sections of each mode's help, golden help files compared byte for byte, an argc of zero, and
 * strict decimal parsing.
 */
#include "capture/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Quillcap {
namespace {

// Everything one parse produces: runs is the parser's return value, out and err are the text
// written to each stream, and config holds the fields the parser filled.
struct Outcome {
  bool runs = false;
  std::string out;
  std::string err;
  CaptureConfig config;
};

// argc is argv.size() - 1 so the trailing null is not counted, which gives the parser the same
// layout main receives; argv holds c_str pointers into args, which stay alive for the whole call.
Outcome Parse(const std::vector<std::string>& args) {
  // The program name takes index 0, so the first user argument is index 1, which is the number the
  // overlong-argument row expects in its error.
  std::vector<const char*> argv = {"Quillcap"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  Outcome outcome;
  std::ostringstream out;
  std::ostringstream err;
  outcome.runs = ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data(), outcome.config, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

using Check = void (*)(const CaptureConfig&);

// One row of the table. The name becomes the test-instance suffix, so it must be unique and usable
// as an identifier; runs is the expected return value of the parser.
struct Case {
  const char* name;
  std::vector<std::string> args;
  bool runs;
  // Fragments each stream must contain; an empty list means the stream must stay empty.
  std::vector<std::string> outHas;
  std::vector<std::string> errHas;
  // Null skips the config check, for rows that only test the verdict and the streams.
  Check check = nullptr;
};

// Three headings the full help contains; rows that expect the full help look for all three on out.
const std::vector<std::string> kFullHelp = {
    " General options:", " System Info options:", " Memory (WLM) interactive commands:"};

// Parser errors start with this prefix on err; an empty fragment checks only the prefix and leaves
// the parser's wording after it unpinned.
std::vector<std::string> ParseErrorWith(const std::string& fragment) {
  return {"Error parsing options: " + fragment};
}

// Rows run in any order and each parses from a fresh config. The table pins several precedences:
// --help wins over --version and over errors anywhere on the line, a parser error prints the full
// help on out as well as the error on err, validation errors write only to err, a mode flag counts
// as given even when its value is false, and --verbose=false still turns verbose on.
const std::vector<Case> kCases = {
    // Defaults and plain values.
    {"NoArguments",
     {},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // With no arguments: profiling mode, no remote host and port 0, and no auto-capture.
       EXPECT_EQ(c.mode, CaptureMode::Profiling);
       EXPECT_TRUE(c.remoteHostName.empty());
       EXPECT_EQ(c.remoteHostPort, 0);
       EXPECT_EQ(c.autoCaptureKind, AutoCaptureKind::None);
       // Dispatch start and count both default to 1, even when no auto-capture is requested.
       EXPECT_EQ(c.autoCaptureDispatchStart, 1u);
       EXPECT_EQ(c.autoCaptureDispatchCount, 1u);
       EXPECT_EQ(c.ktfCaptureMode, 0);
       EXPECT_EQ(c.renderOpCount, 1u);
       EXPECT_EQ(c.wvtbBufferSize, 0);
       // Ray history size defaults to 2, and dispatch data collection is on unless turned off.
       EXPECT_EQ(c.rayHistoryBufferSize, 2);
       EXPECT_TRUE(c.collectRayDispatchData);
       EXPECT_EQ(c.clockMode, 0);
       EXPECT_FALSE(c.verbose);
     }},
    {"PositionalWordsIgnored", {"stray", "words"}, true, {}, {}},
    {"GeneralValues",
     {"-o", "out.ktf", "-p", "Game", "--block=foo*", "--block", "bar?", "--block-file=/tmp/b.txt",
      "--list-blocklist", "--system-info", "--list-experiments"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // Values given with and without '=' land in the same fields.
       EXPECT_EQ(c.outputPath, "out.ktf");
       EXPECT_EQ(c.processFilter, "Game");
       // --block may repeat, in attached and separate-word forms alike, and keeps command-line
       // order.
       EXPECT_EQ(c.blockPatterns, (std::vector<std::string>{"foo*", "bar?"}));
       EXPECT_EQ(c.blockFile, "/tmp/b.txt");
       // Bare boolean flags set their field to true.
       EXPECT_TRUE(c.listBlocklist && c.printSystemInfo && c.listExperiments);
     }},
    {"VerboseFalseStillCounts",
     {"--verbose=false"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_TRUE(c.verbose); }},

    // Help, version and parser errors.
    {"HelpLong", {"--help"}, false, kFullHelp, {}},
    {"HelpShort", {"-h"}, false, kFullHelp, {}},
    {"HelpWithSeparateWordIsFullHelp", {"--help", "profiling"}, false, kFullHelp, {}},
    {"HelpUnknownMode",
     {"--help=Bogus"},
     false,
     {},
     {"Unknown mode 'Bogus'. Valid modes: profiling, raytracing, memory, crash, clocks\n"}},
    {"HelpBeatsVersionAndErrors", {"--mode=nope", "--help", "--version"}, false, kFullHelp, {}},
    {"Version", {"--version"}, false, {"Quillcap 1.0.0\n"}, {}},
    {"VersionShort", {"-v"}, false, {"Quillcap 1.0.0\n"}, {}},
    {"UnknownOption", {"--no-such-flag"}, false, kFullHelp, ParseErrorWith("")},
    {"MissingValue", {"--mode"}, false, kFullHelp, ParseErrorWith("")},
    {"PortOutOfRange", {"--remote-host=h", "--remote-port=70000"}, false, kFullHelp, ParseErrorWith("")},
    {"GpuIndexNotNumeric", {"--mode=clocks", "--gpu-index=abc"}, false, kFullHelp, ParseErrorWith("")},
    {"OverlongArgumentRefused",
     {"--output=" + std::string(200000, 'x')},
     false,
     kFullHelp,
     ParseErrorWith("Argument 1 is longer than 4096 bytes")},

    // Mode words.
    {"InvalidModeLowerCased", {"--mode=Bogus"}, false, {}, {"Invalid mode: bogus\n"}},
    {"ClocksHasNoAlias", {"--mode=clk"}, false, {}, {"Invalid mode: clk\n"}},

    // Mode-flag validation.
    {"ProfilingFlagInRaytracing",
     {"--mode=raytracing", "--ktf-capture-mode=draw"},
     false,
     {},
     {"Invalid flag combination: --mode=raytracing was specified, but the following flag(s) belong to a "
      "different mode:\n  --ktf-capture-mode  (--mode=profiling)\n"
      "Pass --mode=<mode> to select the matching capture mode, or remove the offending flag(s).\n"
      "Run --help=<mode> for the per-mode flag list.\n"}},
    {"RaytracingFlagWithoutMode",
     {"--ybn-delay-ms=5"},
     false,
     {},
     {"Invalid flag combination: no --mode specified (defaults to 'profiling'), but the following flag(s) "
      "belong to a different mode:\n  --ybn-delay-ms  (--mode=raytracing)\n"}},
    {"AliasModeWordedCanonically",
     {"--mode=WLM", "--clock-mode=stable"},
     false,
     {},
     {"--mode=memory was specified", "  --clock-mode  (--mode=clocks)\n"}},
    {"HiddenGroupFlagChecked",
     {"--mode=memory", "--ybn-marker-capture"},
     false,
     {},
     {"  --ybn-marker-capture  (--mode=raytracing)\n"}},
    {"ShortNameReportedByLongName",
     {"--mode=crash", "-a", "frame"},
     false,
     {},
     {"  --ktf-auto-capture  (--mode=profiling)\n"}},
    {"FlagWithFalseValueStillCounts",
     {"--mode=memory", "--ktf-counter-collection=false"},
     false,
     {},
     {"  --ktf-counter-collection  (--mode=profiling)\n"}},
    {"AllOffendersInTableOrder",
     {"--mode=clocks", "--zdc-enhanced", "--ybn-delay-ms=1"},
     false,
     {},
     {"  --ybn-delay-ms  (--mode=raytracing)\n  --zdc-enhanced  (--mode=crash)\n"}},
    {"DefaultValuedOptionNotCountedUnlessGiven", {"--mode=memory"}, true, {}, {}},

    // Remote host and port.
    {"RemoteHostDefaultPort",
     {"--remote-host=box"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       EXPECT_EQ(c.remoteHostName, "box");
       // A host given alone gets port 27300; the rows below show that a port needs a host and that
       // an empty host is refused.
       EXPECT_EQ(c.remoteHostPort, 27300);
     }},
    {"RemoteHostAndPort",
     {"--remote-host", "10.0.0.2", "--remote-port", "1234"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // Host and port also take their values as separate words, and the host is kept as the text
       // given.
       EXPECT_EQ(c.remoteHostName, "10.0.0.2");
       EXPECT_EQ(c.remoteHostPort, 1234);
     }},
    {"RemotePortWithoutHost", {"--remote-port=1234"}, false, {}, {"--remote-port requires --remote-host\n"}},
    {"RemoteHostEmpty", {"--remote-host="}, false, {}, {"Remote host must not be empty\n"}},

    // Auto-capture grammar.
    {"AutoFrame",
     {"--ktf-auto-capture=frame"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       EXPECT_EQ(c.autoCaptureKind, AutoCaptureKind::Frame);
       // Plain 'frame' means index 0; the kind word is matched regardless of case, as the FRAME:7
       // row shows.
       EXPECT_EQ(c.autoCaptureFrameIndex, 0u);
     }},
    {"AutoFrameUpperCaseWithIndex",
     {"-a", "FRAME:7"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.autoCaptureFrameIndex, 7u); }},
    {"AutoFrameTrailingColon",
     {"-a", "frame:"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // A trailing colon with nothing after it counts as no index, not as an error.
       EXPECT_EQ(c.autoCaptureKind, AutoCaptureKind::Frame);
       EXPECT_EQ(c.autoCaptureFrameIndex, 0u);
     }},
    {"AutoFrameTooManyParts",
     {"-a", "frame:1:2"},
     false,
     {},
     {"Error: --ktf-auto-capture frame expects at most 'frame[:index]' (got 2 colon-separated argument(s) "
      "in 'frame:1:2').\n"}},
    {"AutoFrameBadIndex",
     {"-a", "frame:x"},
     false,
     {},
     {"Error: --ktf-auto-capture frame index 'x' is not a valid unsigned integer.\n"}},
    {"AutoFrameIndexOverflow",
     {"-a", "frame:4294967296"},
     false,
     {},
     {"frame index '4294967296' is not a valid unsigned integer"}},
    {"AutoDispatchDefaults",
     {"-a", "dispatch::"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // 'dispatch::' leaves both numbers empty, so start and count keep their default of 1.
       EXPECT_EQ(c.autoCaptureKind, AutoCaptureKind::Dispatch);
       EXPECT_EQ(c.autoCaptureDispatchStart, 1u);
       EXPECT_EQ(c.autoCaptureDispatchCount, 1u);
     }},
    {"AutoDispatchStartCountDelay",
     {"-a", "dispatch:3:10", "--ktf-auto-capture-delay=250"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // The colon parts are start, then count; the delay comes from its own flag.
       EXPECT_EQ(c.autoCaptureDispatchStart, 3u);
       EXPECT_EQ(c.autoCaptureDispatchCount, 10u);
       EXPECT_EQ(c.autoCaptureDelayMs, 250u);
     }},
    {"AutoDispatchZeroCountMeansOne",
     {"-a", "dispatch:1:0"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.autoCaptureDispatchCount, 1u); }},
    {"AutoDispatchZeroStart",
     {"-a", "dispatch:0"},
     false,
     {},
     {"Error: --ktf-auto-capture dispatch start index must be >= 1 (got 0). The driver treats 0 as 'no "
      "trigger registered', which would cause the capture to never fire.\n"}},
    {"AutoDispatchTooManyParts",
     {"-a", "dispatch:1:2:3"},
     false,
     {},
     {"expects at most 'dispatch[:start[:count]]' (got 3 colon-separated argument(s) in 'dispatch:1:2:3')"}},
    {"AutoDispatchBadStart",
     {"-a", "dispatch:-1"},
     false,
     {},
     {"Error: --ktf-auto-capture dispatch start index '-1' is not a valid unsigned integer.\n"}},
    {"AutoDispatchBadCount",
     {"-a", "dispatch:2:ten"},
     false,
     {},
     {"Error: --ktf-auto-capture dispatch count 'ten' is not a valid unsigned integer.\n"}},
    {"AutoUnknownKind",
     {"-a", "Capture:1"},
     false,
     {},
     {"Error: --ktf-auto-capture mode 'capture' is not recognized. Expected 'frame[:index]' or "
      "'dispatch[:start[:count]]'.\n"}},
    {"AutoEmpty",
     {"--ktf-auto-capture="},
     false,
     {},
     {"Error: --ktf-auto-capture mode '' is not recognized."}},

    // Profiling capture mode, render-op count and buffer size.
    {"DrawWithZeroOps",
     {"--ktf-capture-mode=DRAW", "--ktf-render-op-count=0"},
     false,
     {},
     {"Error: --ktf-render-op-count must be at least 1 in draw or dispatch mode\n"}},
    {"DispatchWithZeroOps",
     {"--ktf-capture-mode=dispatch", "--ktf-render-op-count=0"},
     false,
     {},
     {"--ktf-render-op-count must be at least 1"}},
    {"FrameIgnoresZeroOps",
     {"--ktf-capture-mode=frame", "--ktf-render-op-count=0"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // In frame mode, which maps to 1, a zero render-op count is accepted and kept as given;
       // only draw and dispatch demand at least 1.
       EXPECT_EQ(c.ktfCaptureMode, 1);
       EXPECT_EQ(c.renderOpCount, 0u);
     }},
    {"DispatchWithOps",
     {"--ktf-capture-mode=dispatch", "--ktf-render-op-count=4"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // dispatch maps to 3.
       EXPECT_EQ(c.ktfCaptureMode, 3);
       EXPECT_EQ(c.renderOpCount, 4u);
     }},
    {"UnknownCaptureMode",
     {"--ktf-capture-mode=Fast"},
     false,
     {},
     {"Invalid KTF capture mode: 'fast'. Expected: default, frame, draw, dispatch\n"}},
    {"ProfilingFlags",
     {"--ktf-instruction-tracing", "--ktf-counter-collection", "--ktf-shader-instrumentation",
      "--ktf-wvtb-buffer-size=HIGH"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // The buffer-size word is matched regardless of case, and HIGH maps to 3.
       EXPECT_TRUE(c.instructionTracing && c.counterCollection && c.shaderInstrumentation);
       // An unknown size word is not an error; the next row shows it falls back to 0.
       EXPECT_EQ(c.wvtbBufferSize, 3);
     }},
    {"UnknownWvtbSizeIsDefault",
     {"--ktf-wvtb-buffer-size=huge"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.wvtbBufferSize, 0); }},

    // Ray history and dispatch data.
    {"RayHistoryDisabled",
     {"--mode=ybn", "--ybn-ray-history-buffer-size=disabled", "--ybn-delay-ms=40"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // 'ybn' selects raytracing mode, and 'disabled' maps ray history to -1, below 'minimum',
       // which maps to 0.
       EXPECT_EQ(c.mode, CaptureMode::Raytracing);
       EXPECT_EQ(c.rayHistoryBufferSize, -1);
       EXPECT_EQ(c.raytracingDelayMs, 40u);
     }},
    {"RayHistoryMinimumIsZero",
     {"--mode=ybn", "--ybn-ray-history-buffer-size=Minimum"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.rayHistoryBufferSize, 0); }},
    {"RayHistoryUnknownIsDefault",
     {"--mode=ybn", "--ybn-ray-history-buffer-size=lots"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.rayHistoryBufferSize, 2); }},
    {"CollectFalseAttached",
     {"--mode=ybn", "--ybn-collect-ray-dispatch-data=false"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // Turning collection off keeps the history size at its default 2; only an explicit
       // history-size flag conflicts with collection being off.
       EXPECT_FALSE(c.collectRayDispatchData);
       EXPECT_EQ(c.rayHistoryBufferSize, 2);
     }},
    {"CollectTakesNextWord",
     {"--mode=ybn", "--ybn-collect-ray-dispatch-data", "false"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_FALSE(c.collectRayDispatchData); }},
    {"CollectAsLastWord",
     {"--mode=ybn", "--ybn-collect-ray-dispatch-data"},
     false,
     kFullHelp,
     ParseErrorWith("")},
    {"CollectNotABool",
     {"--mode=ybn", "--ybn-collect-ray-dispatch-data=maybe"},
     false,
     kFullHelp,
     ParseErrorWith("")},
    {"HistorySizeNeedsCollection",
     {"--mode=ybn", "--ybn-collect-ray-dispatch-data=false", "--ybn-ray-history-buffer-size=low"},
     false,
     {},
     {"--ybn-ray-history-buffer-size requires --ybn-collect-ray-dispatch-data to be enabled\n"}},
    {"HistorySizeWithCollectionTrue",
     {"--mode=ybn", "--ybn-collect-ray-dispatch-data=true", "--ybn-ray-history-buffer-size=low"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.rayHistoryBufferSize, 1); }},

    // Marker capture.
    {"MarkerCapture",
     {"--mode=ybn", "--ybn-marker-capture", "--ybn-marker-begin=A", "--ybn-marker-end=B"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // With capture on and both markers given, the texts are stored as written.
       EXPECT_TRUE(c.markerCapture);
       EXPECT_EQ(c.markerBegin, "A");
       EXPECT_EQ(c.markerEnd, "B");
     }},
    {"MarkerCaptureWithoutEnd",
     {"--mode=ybn", "--ybn-marker-capture", "--ybn-marker-begin=A"},
     false,
     {},
     {"--ybn-marker-capture requires both --ybn-marker-begin and --ybn-marker-end\n"}},
    {"MarkerCaptureEmptyBegin",
     {"--mode=ybn", "--ybn-marker-capture", "--ybn-marker-begin=", "--ybn-marker-end=B"},
     false,
     {},
     {"--ybn-marker-capture requires both"}},
    {"MarkerTextWithoutCapture",
     {"--mode=ybn", "--ybn-marker-begin=A"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // Marker text without --ybn-marker-capture is stored while capture stays off, so the
       // both-markers rule applies only when capture is requested.
       EXPECT_FALSE(c.markerCapture);
       EXPECT_EQ(c.markerBegin, "A");
     }},

    // Crash options.
    {"CollectWithoutEnhanced",
     {"--mode=crash", "--zdc-collect-vgprs"},
     false,
     {},
     {"--zdc-collect-sgprs/--zdc-collect-vgprs require --zdc-enhanced to take effect\n"}},
    {"CrashOptions",
     {"--mode=ZDC", "--zdc-enhanced", "--zdc-collect-sgprs", "--zdc-pdb-search-path=b",
      "--zdc-pdb-search-path=a", "--zdc-cli-path=/opt/zdc", "--zdc-text-summary", "--zdc-expand-markers"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // 'ZDC' selects crash mode.
       EXPECT_EQ(c.mode, CaptureMode::Crash);
       EXPECT_TRUE(c.enhancedCrashAnalysis && c.collectSgprs && c.textSummary && c.expandMarkers);
       // Only the flags that were passed become true; vgprs stays off because only sgprs was
       // given.
       EXPECT_FALSE(c.collectVgprs || c.jsonSummary || c.markerSource || c.pdbIncludeSubfolders);
       // Repeated --zdc-pdb-search-path values keep command-line order, not sorted order.
       EXPECT_EQ(c.pdbSearchPaths, (std::vector<std::string>{"b", "a"}));
       EXPECT_EQ(c.summaryToolPath, "/opt/zdc");
     }},

    // Clock modes.
    {"ClockNormal",
     {"--mode=clocks", "--clock-mode=Normal", "--gpu-index=3"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       // normal maps to 1 and stable to 2; with no --clock-mode the value stays 0, and 'default'
       // is read as normal.
       EXPECT_EQ(c.clockMode, 1);
       EXPECT_EQ(c.gpuIndex, 3u);
     }},
    {"ClockDefaultIsNormal",
     {"--mode=clocks", "--clock-mode=default"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.clockMode, 1); }},
    {"ClockStable",
     {"--mode=clocks", "--clock-mode=STABLE"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.clockMode, 2); }},
    {"ClockNotRequested",
     {"--mode=clocks"},
     true,
     {},
     {},
     [](const CaptureConfig& c) { EXPECT_EQ(c.clockMode, 0); }},
    {"ClockPeakNotSupported",
     {"--mode=clocks", "--clock-mode=Peak"},
     false,
     {},
     {"Invalid clock mode: not supported (valid: normal, stable)\n"}},
    {"ClockUnknown",
     {"--mode=clocks", "--clock-mode=Turbo"},
     false,
     {},
     {"Invalid clock mode: turbo (valid: normal, stable)\n"}},

    // Driver experiments.
    {"ExperimentsSplitAtFirstEquals",
     {"--driver-experiment=vk/x=1", "--driver-experiment", "0x10=2", "--driver-experiment=a=b=c"},
     true,
     {},
     {},
     [](const CaptureConfig& c) {
       using Pairs = std::vector<std::pair<std::string, std::string>>;
       // Each value is split at its first '=', so 'a=b=c' gives name 'a' and value 'b=c'; names
       // are kept as written, including hex-looking ones.
       EXPECT_EQ(c.driverExperiments, (Pairs{{"vk/x", "1"}, {"0x10", "2"}, {"a", "b=c"}}));
     }},
    {"ExperimentWithoutName",
     {"--driver-experiment==1"},
     false,
     {},
     {"Invalid driver experiment format: '=1' (expected name=value)\n"}},
    {"ExperimentWithoutValue",
     {"--driver-experiment=a="},
     false,
     {},
     {"Invalid driver experiment format: 'a=' (expected name=value)\n"}},
    {"ExperimentWithoutEquals",
     {"--driver-experiment=abc"},
     false,
     {},
     {"Invalid driver experiment format: 'abc'"}},
};

// Parameterized fixture over kCases; it adds nothing to TestWithParam.
class CommandLineTable : public testing::TestWithParam<Case> {};

TEST_P(CommandLineTable, VerdictStreamsAndConfig) {
  const Case& c = GetParam();
  const Outcome o = Parse(c.args);
  EXPECT_EQ(o.runs, c.runs);
  // An empty fragment list demands that the stream be exactly empty, not merely free of some
  // fragment.
  if (c.outHas.empty()) {
    EXPECT_EQ(o.out, "");
  }
  // A failure prints the missing fragment.
  for (const std::string& fragment : c.outHas) EXPECT_NE(o.out.find(fragment), std::string::npos) << fragment;
  if (c.errHas.empty()) {
    EXPECT_EQ(o.err, "");
  }
  // A failure prints the whole err text, so the parser's actual message is visible.
  for (const std::string& fragment : c.errHas) EXPECT_NE(o.err.find(fragment), std::string::npos) << o.err;
  if (c.check != nullptr) c.check(o.config);
}

// The name generator makes each instance end in its Case::name, so a failing row is reported by
// name.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Every mode word and alias, in mixed case, goes through the short -m flag; clocks has no alias,
// as the ClocksHasNoAlias row shows.
TEST(CommandLine, ModeWordsAndAliases) {
  const std::vector<std::pair<std::string, CaptureMode>> words = {
      {"profiling", CaptureMode::Profiling},   {"KTF", CaptureMode::Profiling},
      {"Raytracing", CaptureMode::Raytracing}, {"ybn", CaptureMode::Raytracing},
      {"memory", CaptureMode::Memory},         {"Wlm", CaptureMode::Memory},
      {"CRASH", CaptureMode::Crash},           {"zdc", CaptureMode::Crash},
      {"clocks", CaptureMode::Clocks},
  };
  for (const auto& [word, mode] : words) {
    const Outcome o = Parse({"-m", word});
    EXPECT_TRUE(o.runs) << word;
    EXPECT_EQ(o.config.mode, mode) << word;
  }
}

// Each mode's help names exactly its sections, in its order, and the interactive list of
// the modes that have one.
TEST(CommandLine, ModeHelpSections) {
  // Every heading or marker text some help may contain. Any entry not expected for a mode must be
  // absent from that mode's help, and since '(hidden)' and --ybn-marker-capture are never
  // expected, no mode help may show hidden options.
  const std::vector<std::string> allSections = {
      " General options:",          " Profiling (KTF) options:",
      " Raytracing (YBN) options:", " Crash Analysis (ZDC) options:",
      " Clocks options:",           " Driver Experiments options:",
      " Blocklist options:",        " System Info options:",
      "interactive commands:",      "(hidden)",
      "--ybn-marker-capture",
  };
  struct HelpCase {
    std::string word;
    std::vector<std::string> ordered;
  };
  // General, Blocklist and System Info lead every mode's help, then the mode's own options, then
  // Driver Experiments, then the interactive list. Memory has no options section of its own, crash
  // has no interactive list, and clocks has neither Driver Experiments nor an interactive list.
  const std::vector<HelpCase> cases = {
      {"KTF",
       {" General options:", " Blocklist options:", " System Info options:", " Profiling (KTF) options:",
        " Driver Experiments options:", " Profiling (KTF) interactive commands:"}},
      {"raytracing",
       {" General options:", " Blocklist options:", " System Info options:", " Raytracing (YBN) options:",
        " Driver Experiments options:", " Raytracing (YBN) interactive commands:"}},
      {"wlm",
       {" General options:", " Blocklist options:", " System Info options:", " Driver Experiments options:",
        " Memory (WLM) interactive commands:"}},
      {"crash",
       {" General options:", " Blocklist options:", " System Info options:", " Crash Analysis (ZDC) options:",
        " Driver Experiments options:"}},
      {"Clocks", {" General options:", " Blocklist options:", " System Info options:", " Clocks options:"}},
  };
  for (const HelpCase& hc : cases) {
    SCOPED_TRACE(hc.word);
    const Outcome o = Parse({"--help=" + hc.word});
    EXPECT_FALSE(o.runs);
    EXPECT_EQ(o.err, "");
    // rfind at position 0 passes only when out starts with the banner and usage lines.
    EXPECT_EQ(o.out.rfind("Quillcap - GPU Capture Tool\nUsage:\n  Quillcap [OPTION...]\n\n", 0), 0u);
    // Each heading must start after the one before it; the banner comes first, so even the first
    // heading's offset is above 0.
    size_t last = 0;
    for (const std::string& section : hc.ordered) {
      const size_t at = o.out.find(section);
      ASSERT_NE(at, std::string::npos) << section;
      EXPECT_GT(at, last) << section;
      last = at;
    }
    for (const std::string& section : allSections) {
      // A heading counts as wanted when any expected heading contains it, so the generic
      // 'interactive commands:' is wanted exactly for the modes that list one.
      const bool wanted = std::find_if(hc.ordered.begin(), hc.ordered.end(), [&](const std::string& s) {
                            return s.find(section) != std::string::npos;
                          }) != hc.ordered.end();
      if (!wanted) {
        EXPECT_EQ(o.out.find(section), std::string::npos) << section;
      }
    }
  }
  // An alias gives help identical to its canonical word.
  EXPECT_EQ(Parse({"--help=KTF"}).out, Parse({"--help=profiling"}).out);
}

// Writes the current output instead of comparing when QUILLCAP_UPDATE_GOLDEN is set.
void ExpectGolden(const std::string& actual, const std::string& file) {
  // QUILLCAP_GOLDEN_DIR is a compile-time string naming the folder that holds the golden files.
  const std::string path = std::string(QUILLCAP_GOLDEN_DIR) + "/" + file;
  if (std::getenv("QUILLCAP_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream writes and closes within this statement; nothing is compared in this
    // mode, so the test passes.
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A missing golden file fails and stops here, rather than comparing against empty text.
  ASSERT_TRUE(in) << path;
  // The extra parentheses keep this from parsing as a function declaration; the file is read
  // whole, byte for byte.
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(actual, expected) << "regenerate with QUILLCAP_UPDATE_GOLDEN=1 if the change is intended";
}

TEST(CommandLineGolden, FullHelp) {
  const Outcome help = Parse({"--help"});
  // Any change to the full help wording fails here until the golden file is regenerated.
  ExpectGolden(help.out, "full_help.txt");
  // A parser error prints the same full help.
  EXPECT_EQ(Parse({"--bogus"}).out, help.out);
}

// The memory help is pinned as a whole, beyond the section order checked above.
TEST(CommandLineGolden, MemoryHelp) { ExpectGolden(Parse({"--help=memory"}).out, "help_memory.txt"); }

// With argc 0, argv holds only the terminating null; the parse succeeds and writes nothing to err.
TEST(CommandLine, EmptyArgumentVectorParsesAsNoArguments) {
  CaptureConfig config;
  std::ostringstream out;
  std::ostringstream err;
  const char* const argv[] = {nullptr};
  EXPECT_TRUE(ParseCommandLine(0, argv, config, out, err));
  EXPECT_EQ(err.str(), "");
}

// ParseNumber accepts only plain decimal digits that fit in uint32_t. Leading zeros pass, while
// signs, spaces, hex prefixes, empty text and anything above 4294967295 fail with 'Invalid numeric
// value: ' followed by the input.
TEST(ParseNumber, StrictDecimal) {
  const uint32_t max = std::numeric_limits<uint32_t>::max();
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"0", 0u},
      {"007", 7u},
      {"4294967295", max},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = ParseNumber(text);
    if (expected) {
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(*parsed, *expected) << text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << text;
      // The error text echoes the rejected input exactly, including its spaces.
      EXPECT_EQ(parsed.error(), "Invalid numeric value: " + text);
    }
  }
}

}  // namespace
}  // namespace Quillcap
