/*
 * Builds the option table once, registers it with cxxopts, and turns argv into one CaptureConfig.
 * ParseCommandLine wraps ParseValidated. ParseValidated checks that every registered group is
 * either ordered for help or hidden, rejects overlong arguments and parses. It answers help and
 * version, then copies the options into the config one by one, enforcing each cross-option rule as
 * it goes. The mode is resolved before anything mode-specific is read, because
 * ReportModeFlagConflicts needs it to reject options whose group belongs to another mode.
 * ParseAutoCapture, ParseKtfCaptureMode and ParseNumber handle the values that have their own
 * format.
 */
#include "capture/command_line.h"

#include <cxxopts.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

namespace Quillcap {
namespace {

constexpr const char* kProgramName = "Quillcap";
constexpr const char* kProgramDescription = "Quillcap - GPU Capture Tool";
constexpr const char* kVersionText = "Quillcap 1.0.0\n";

// cxxopts matches every argument with a recursive std::regex that runs out of stack on long
// texts (about 50 KB in a release build, far less with sanitizers); a path never needs more.
constexpr size_t kMaxArgumentLength = 4096;

// These strings never name a cxxopts group; FullHelp and InteractiveCommands compare section names
// against them to splice in a command list.
constexpr const char* kProfilingInteractive = "<<PROFILING_INTERACTIVE>>";
constexpr const char* kMemoryInteractive = "<<MEMORY_INTERACTIVE>>";
constexpr const char* kRaytracingInteractive = "<<RAYTRACING_INTERACTIVE>>";

// Help order of the visible groups, with placeholders where an interactive command list goes.
const std::array<std::string_view, 11> ordered_help_sections = {
    "General",
    "Profiling (KTF)",
    kProfilingInteractive,
    kMemoryInteractive,
    "Raytracing (YBN)",
    kRaytracingInteractive,
    "Crash Analysis (ZDC)",
    "Clocks",
    "Driver Experiments",
    "Blocklist",
    "System Info",
};

// Each list begins with a space and ends with a newline so it can follow the separator directly.
constexpr const char* kProfilingCommands =
    " Profiling (KTF) interactive commands:\n"
    "  c, capture              Trigger a capture\n"
    "  mode [value[:N]]        View or set capture mode (default, frame, draw, dispatch)\n"
    "                          N = render op count for draw/dispatch mode\n"
    "  q, quit                 Exit the application\n";
constexpr const char* kMemoryCommands =
    " Memory (WLM) interactive commands:\n"
    "  c, capture              Dump the current memory trace to file\n"
    "  s, snapshot [name]      Insert a snapshot marker (name is optional)\n"
    "  q, quit                 Exit the application\n";
constexpr const char* kRaytracingCommands =
    " Raytracing (YBN) interactive commands:\n"
    "  c, capture    Trigger a capture\n"
    "  q, quit       Exit the application\n";

// Sixty dashes and a newline, placed before every help section after the first.
const std::string kSeparator = std::string(60, '-') + "\n";

// Lists groups that are registered and parsed but left out of all help output. The transparent
// comparator lets lookups take any string-like key.
const std::set<std::string, std::less<>>& HiddenGroupNames() {
  static const std::set<std::string, std::less<>> kHiddenGroupNames = {"Raytracing (hidden)"};
  return kHiddenGroupNames;
}

// The command list a help placeholder stands for; null for a real section.
const char* InteractiveCommands(std::string_view section) {
  if (section == kProfilingInteractive) return kProfilingCommands;
  if (section == kMemoryInteractive) return kMemoryCommands;
  if (section == kRaytracingInteractive) return kRaytracingCommands;
  return nullptr;
}

// Crash, Clocks and any value outside the enumeration have no interactive commands, so their mode
// help ends without a command list.
const char* InteractiveCommands(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Profiling:
      return kProfilingCommands;
    case CaptureMode::Memory:
      return kMemoryCommands;
    case CaptureMode::Raytracing:
      return kRaytracingCommands;
    default:
      return nullptr;
  }
}

// General, Blocklist and System Info are shown for every mode, and Driver Experiments for every
// mode but Clocks. Memory adds no group of its own. Example: clocks gives General, Blocklist,
// System Info, Clocks.
std::vector<std::string> HelpSectionsForMode(CaptureMode mode) {
  std::vector<std::string> sections = {"General", "Blocklist", "System Info"};
  switch (mode) {
    case CaptureMode::Profiling:
      sections.insert(sections.end(), {"Profiling (KTF)", "Driver Experiments"});
      break;
    case CaptureMode::Raytracing:
      sections.insert(sections.end(), {"Raytracing (YBN)", "Driver Experiments"});
      break;
    case CaptureMode::Memory:
      sections.push_back("Driver Experiments");
      break;
    case CaptureMode::Crash:
      sections.insert(sections.end(), {"Crash Analysis (ZDC)", "Driver Experiments"});
      break;
    case CaptureMode::Clocks:
      sections.push_back("Clocks");
      break;
  }
  return sections;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127; those bytes are
// changed only as the current C locale says.
std::string ToLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Accepts the mode words and their file-format aliases, already lower-cased.
std::optional<CaptureMode> ModeFromWord(std::string_view word) {
  // Anything else, the empty word included, yields nullopt; "clocks" has no alias.
  if (word == "profiling" || word == "ktf") return CaptureMode::Profiling;
  if (word == "raytracing" || word == "ybn") return CaptureMode::Raytracing;
  if (word == "memory" || word == "wlm") return CaptureMode::Memory;
  if (word == "crash" || word == "zdc") return CaptureMode::Crash;
  if (word == "clocks") return CaptureMode::Clocks;
  return std::nullopt;
}

// Example: "o,output" gives "output", and "verbose", with no comma, comes back whole. The result
// is the key ParseResult::count is queried with.
std::string LongName(const std::string& optionNames) {
  const size_t comma = optionNames.find(',');
  return comma == std::string::npos ? optionNames : optionNames.substr(comma + 1);
}

// The first real section keeps cxxopts' usage header. Each later one is printed without the usage
// line and cut after its first blank line, so only the group block follows a separator. A
// placeholder section inserts its command list instead.
std::string FullHelp(const cxxopts::Options& parser) {
  std::string help;
  bool first = true;
  for (std::string_view section : ordered_help_sections) {
    if (const char* commands = InteractiveCommands(section)) {
      help += "\n" + kSeparator + commands;
      continue;
    }
    if (first) {
      help += parser.help({std::string(section)});
      first = false;
      continue;
    }
    // Without the usage line cxxopts still repeats the description; keep only the group block.
    std::string block = parser.help({std::string(section)}, false);
    const size_t blank = block.find("\n\n");
    // A block with no blank line is kept whole.
    if (blank != std::string::npos) block.erase(0, blank + 2);
    help += "\n" + kSeparator + block;
  }
  return help;
}

// Each call to value<T>() creates a new value object, so the lambdas give every option its own
// default and implicit settings. The null `flag` makes RegisterCliOptions add the option as a
// plain boolean. Groups that are not mode-specific carry Profiling, but that mode is never
// consulted for them.
std::vector<OptionGroup> BuildGroups() {
  using cxxopts::value;
  const auto text = [] { return value<std::string>(); };
  const auto list = [] { return value<std::vector<std::string>>(); };
  const std::shared_ptr<const cxxopts::Value> flag;

  std::vector<OptionGroup> groups;
  // --help takes an implicit empty value, so a bare --help yields "" (full help) and --help=crash
  // yields a mode name. The remote-port default means the port always has a value, but count()
  // still reports 0 unless it was typed.
  groups.push_back({CaptureMode::Profiling,
                    false,
                    "General",
                    {
                        {"o,output", "Output file path (default: <mode>_<timestamp>.<ext>)", text()},
                        {"m,mode", "Capture mode: profiling, raytracing, memory, crash, clocks",
                         text()->default_value("profiling")},
                        {"p,process", "Filter: only connect to processes containing this string", text()},
                        {"verbose", "Enable verbose logging", flag},
                        {"remote-host", "Remote hostname or IP address to connect to", text()},
                        {"remote-port", "Remote port", value<uint16_t>()->default_value("27300")},
                        {"h,help", "Print usage (use --help=<mode> for mode-specific options)",
                         text()->implicit_value("")},
                        {"v,version", "Print version", flag},
                    }});
  // The defaults below fill values without counting as given, so they never trigger a mode
  // conflict. ParseValidated still reads them in every mode.
  groups.push_back(
      {CaptureMode::Profiling,
       true,
       "Profiling (KTF)",
       {
           {"a,ktf-auto-capture",
            "Auto-capture mode: 'frame[:N]' to capture at frame N (default 0), "
            "'dispatch[:start[:count]]' to capture dispatches (start must be >= 1, default 1; count "
            "default 1). Examples: --ktf-auto-capture=frame, --ktf-auto-capture=frame:5, "
            "--ktf-auto-capture=dispatch:1:10",
            text()},
           {"ktf-auto-capture-delay", "Delay in milliseconds before dispatch auto-capture starts",
            value<uint32_t>()->default_value("0")},
           {"ktf-capture-mode",
            "Capture mode: default, frame, draw, dispatch. 'default' lets the driver choose based on "
            "the API",
            text()->default_value("default")},
           {"ktf-render-op-count",
            "Number of render operations to capture in draw or dispatch mode (ignored in frame mode)",
            value<uint32_t>()->default_value("1")},
           {"ktf-instruction-tracing", "Enable instruction-level tracing for detailed shader analysis", flag},
           {"ktf-counter-collection", "Enable hardware counter collection", flag},
           {"ktf-shader-instrumentation", "Enable shader instrumentation", flag},
           {"ktf-wvtb-buffer-size", "WVTB buffer size: minimum, low, default, high, maximum",
            text()->default_value("default")},
       }});
  // no_implicit_value makes the bool option require an explicit value, such as =false, rather than
  // meaning true when bare.
  groups.push_back(
      {CaptureMode::Raytracing,
       true,
       "Raytracing (YBN)",
       {
           {"ybn-ray-history-buffer-size",
            "Ray history buffer size: disabled, minimum, low, default, high, maximum",
            text()->default_value("default")},
           {"ybn-collect-ray-dispatch-data",
            "Collect ray dispatch data (ray history). Pass --ybn-collect-ray-dispatch-data=false to "
            "disable; equivalent to --ybn-ray-history-buffer-size=disabled.",
            value<bool>()->default_value("true")->no_implicit_value()},
           {"ybn-delay-ms", "Delay in milliseconds before triggering each raytracing capture (0 = no delay)",
            value<uint32_t>()->default_value("0")},
       }});
  // The group stays mode-specific, so its options are still checked for mode conflicts even though
  // help never lists them. Its name must stay in HiddenGroupNames.
  groups.push_back(
      {CaptureMode::Raytracing,
       true,
       "Raytracing (hidden)",
       {
           {"ybn-marker-capture", "Enable marker-based capture instead of frame-based", flag},
           {"ybn-marker-begin", "Marker string that starts the capture (requires --ybn-marker-capture)",
            text()},
           {"ybn-marker-end", "Marker string that ends the capture (requires --ybn-marker-capture)", text()},
       }});
  // zdc-pdb-search-path is a list option, so each repetition appends a path.
  groups.push_back(
      {CaptureMode::Crash,
       true,
       "Crash Analysis (ZDC)",
       {
           {"zdc-enhanced", "Enable enhanced crash analysis (may affect application performance)", flag},
           {"zdc-text-summary",
            "Request a text crash summary alongside the .zdc (consumed by downstream tooling such as the "
            "QCP UI or zdc.exe)",
            flag},
           {"zdc-json-summary",
            "Request a JSON crash summary alongside the .zdc (consumed by downstream tooling such as the "
            "QCP UI or zdc.exe)",
            flag},
           {"zdc-marker-source", "Display execution-marker source information in the crash summary", flag},
           {"zdc-expand-markers", "Expand all execution-marker nodes in the crash summary", flag},
           {"zdc-pdb-search-path", "DXC shader PDB search path; can be specified multiple times", list()},
           {"zdc-pdb-include-subfolders", "Recurse into subfolders when resolving DXC shader PDBs", flag},
           {"zdc-cli-path",
            "Path to the zdc executable used to generate text / JSON summaries (file or directory). "
            "Defaults to the current working directory.",
            text()},
           {"zdc-collect-sgprs", "Collect wave SGPRs during enhanced crash analysis", flag},
           {"zdc-collect-vgprs", "Collect wave VGPRs during enhanced crash analysis", flag},
       }});
  // gpu-index always has a value through its default, and ParseValidated reads it in every mode.
  groups.push_back({CaptureMode::Clocks,
                    true,
                    "Clocks",
                    {
                        {"clock-mode", "Clock mode to set: normal, stable", text()},
                        {"gpu-index", "GPU index to target", value<uint64_t>()->default_value("0")},
                    }});
  // Driver Experiments, Blocklist and System Info are not mode-specific, so their options pass in
  // any mode. That includes Clocks, whose mode help does not show Driver Experiments.
  groups.push_back({CaptureMode::Profiling,
                    false,
                    "Driver Experiments",
                    {
                        {"driver-experiment",
                         "Set a driver experiment override (format: api/name=value, 0xID=value, or "
                         "name=value; can be specified multiple times)",
                         list()},
                        {"list-experiments", "List all available driver experiments and exit", flag},
                    }});
  groups.push_back({CaptureMode::Profiling,
                    false,
                    "Blocklist",
                    {
                        {"block",
                         "Block a process name pattern from connecting (supported syntax: *, ?, [...], and "
                         "backslash escaping); can be specified multiple times",
                         list()},
                        {"block-file",
                         "Load additional blocklist entries from a text file (one pattern per line; lines "
                         "starting with # are comments)",
                         text()},
                        {"list-blocklist", "List all active blocklist entries and exit", flag},
                    }});
  groups.push_back({CaptureMode::Profiling,
                    false,
                    "System Info",
                    {
                        {"system-info", "Print system info (OS, driver, CPUs, GPUs) and exit", flag},
                    }});
  return groups;
}

// Collects every option typed on the command line from mode-specific groups owned by another mode,
// then prints all of them in one message. Defaults do not count. Memory owns no group, so every
// typed mode-specific option conflicts there. Example: --mode=crash --ybn-delay-ms=5 lists
// "--ybn-delay-ms  (--mode=raytracing)".
bool ReportModeFlagConflicts(const cxxopts::ParseResult& result, CaptureMode mode, std::ostream& err) {
  std::vector<std::pair<std::string, CaptureMode>> offending;
  for (const OptionGroup& group : GetCliOptionGroups()) {
    if (!group.modeSpecific || group.groupMode == mode) continue;
    for (const OptionSpec& option : group.groupOptions) {
      std::string name = LongName(option.optionNames);
      if (result.count(name) > 0) offending.emplace_back(std::move(name), group.groupMode);
    }
  }
  if (offending.empty()) return false;

  err << "Invalid flag combination: ";
  // The wording differs depending on whether the mode was typed or came from the "profiling"
  // default.
  if (result.count("mode") > 0) {
    err << "--mode=" << CaptureModeWord(mode)
        << " was specified, but the following flag(s) belong to a different mode:\n";
  } else {
    err << "no --mode specified (defaults to '" << CaptureModeWord(mode)
        << "'), but the following flag(s) belong to a different mode:\n";
  }
  for (const auto& [name, owner] : offending) {
    err << "  --" << name << "  (--mode=" << CaptureModeWord(owner) << ")\n";
  }
  err << "Pass --mode=<mode> to select the matching capture mode, or remove the offending flag(s).\n"
      << "Run --help=<mode> for the per-mode flag list.\n";
  return true;
}

// Any word not listed, "default" included, maps to 0 without an error.
int32_t WvtbBufferSizeFromWord(std::string_view word) {
  if (word == "minimum") return 1;
  if (word == "low") return 2;
  if (word == "high") return 3;
  if (word == "maximum") return 4;
  return 0;
}

// Any word not listed, "default" included, maps to 2 without an error.
int32_t RayHistoryBufferSizeFromWord(std::string_view word) {
  if (word == "disabled") return -1;
  if (word == "minimum") return 0;
  if (word == "low") return 1;
  if (word == "high") return 3;
  if (word == "maximum") return 4;
  return 2;
}

// Lower-cases its own input, so "Stable" gives 2. "default" is an alias of normal, and "peak" gets
// its own message. The error echoes the lower-cased word.
bool ParseClockMode(const std::string& typed, CaptureConfig& config, std::ostream& err) {
  const std::string word = ToLower(typed);
  if (word == "normal" || word == "default") {
    config.clockMode = 1;
    return true;
  }
  if (word == "stable") {
    config.clockMode = 2;
    return true;
  }
  err << "Invalid clock mode: " << (word == "peak" ? "not supported" : word) << " (valid: normal, stable)\n";
  return false;
}

// Splits at the first '=', so "dx12/foo=a=b" becomes ("dx12/foo", "a=b"). The name and value must
// be non-empty. Entries are appended without clearing, and on a bad entry the earlier ones stay in
// the config.
bool ParseDriverExperiments(const std::vector<std::string>& entries, CaptureConfig& config,
                            std::ostream& err) {
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
      err << "Invalid driver experiment format: '" << entry << "' (expected name=value)\n";
      return false;
    }
    config.driverExperiments.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return true;
}

bool ParseValidated(int argc, const char* const* argv, CaptureConfig& config, std::ostream& out,
                    std::ostream& err) {
  cxxopts::Options parser(kProgramName, kProgramDescription);
  RegisterCliOptions(parser);

  // FullHelp prints only the sections in ordered_help_sections, so a group missing from both that
  // list and the hidden set would parse without ever being documented.
  for (const std::string& group : parser.groups()) {
    const bool ordered = std::find(ordered_help_sections.begin(), ordered_help_sections.end(), group) !=
                         ordered_help_sections.end();
    if (!ordered && !HiddenGroupNames().contains(group)) {
      err << "Internal error: cxxopts group \"" << group
          << "\" is missing from ordered_help_sections and kHiddenGroupNames.\n";
      return false;
    }
  }

  // Writes the message to err and the full help to out, and returns false so callers can return
  // its result directly.
  const auto parseError = [&](const std::string& message) {
    err << "Error parsing options: " << message << "\n";
    out << FullHelp(parser) << "\n";
    return false;
  };

  // cxxopts walks argv until index == argc, so an empty vector (possible through exec) must
  // not reach it.
  static const char* const kNoArguments[] = {kProgramName, nullptr};
  if (argc < 1 || argv == nullptr) {
    argc = 1;
    argv = kNoArguments;
  }
  // Index 0, the program name, is skipped. Each argv[i] below argc must be a non-null C string for
  // strlen.
  for (int i = 1; i < argc; ++i) {
    if (std::strlen(argv[i]) > kMaxArgumentLength) {
      return parseError("Argument " + std::to_string(i) + " is longer than " +
                        std::to_string(kMaxArgumentLength) + " bytes");
    }
  }

  // Only the parse call sits inside the try, so only cxxopts exceptions become parse errors. The
  // optional lets the result outlive the try block.
  std::optional<cxxopts::ParseResult> parsed;
  try {
    parsed.emplace(parser.parse(argc, argv));
  } catch (const cxxopts::exceptions::exception& e) {
    return parseError(e.what());
  }
  const cxxopts::ParseResult& result = *parsed;
  // count() ignores defaults, whereas `text` returns the default of an option that was not typed.
  const auto given = [&](const std::string& name) { return result.count(name) > 0; };
  const auto text = [&](const std::string& name) { return result[name].as<std::string>(); };

  // Help is answered before version and before any config field is written, so --help --version
  // prints only help.
  if (given("help")) {
    const std::string typed = text("help");
    if (typed.empty()) {
      out << FullHelp(parser) << "\n";
      return false;
    }
    // Mode help accepts aliases in any case: --help=ZDC shows crash help.
    const std::optional<CaptureMode> mode = ModeFromWord(ToLower(typed));
    if (!mode) {
      err << "Unknown mode '" << typed << "'. Valid modes: profiling, raytracing, memory, crash, clocks\n";
      return false;
    }
    out << parser.help(HelpSectionsForMode(*mode)) << "\n";
    if (const char* commands = InteractiveCommands(*mode)) out << kSeparator << commands << "\n";
    return false;
  }

  if (given("version")) {
    out << kVersionText;
    return false;
  }

  // Without --output, outputPath keeps whatever the caller's config held.
  if (given("output")) config.outputPath = text("output");

  // The "profiling" default guarantees a value here. The error echoes the lower-cased word.
  const std::string modeWord = ToLower(text("mode"));
  const std::optional<CaptureMode> mode = ModeFromWord(modeWord);
  if (!mode) {
    err << "Invalid mode: " << modeWord << "\n";
    return false;
  }
  config.mode = *mode;

  // Conflicts are checked before any mode-specific option is copied into the config.
  if (ReportModeFlagConflicts(result, config.mode, err)) return false;

  if (given("process")) config.processFilter = text("process");
  config.verbose = given("verbose");

  // The port is read only together with a host, since its 27300 default would otherwise always
  // land in the config. Example: --remote-host=box gives port 27300, while --remote-port=1 alone
  // is an error. An explicit empty host is rejected.
  config.remoteHostName.clear();
  config.remoteHostPort = 0;
  if (given("remote-host")) {
    config.remoteHostName = text("remote-host");
    if (config.remoteHostName.empty()) {
      err << "Remote host must not be empty\n";
      return false;
    }
    config.remoteHostPort = result["remote-port"].as<uint16_t>();
  } else if (given("remote-port")) {
    err << "--remote-port requires --remote-host\n";
    return false;
  }

  // Resetting first means a frame request leaves the dispatch fields at 1 and vice versa, whatever
  // the config held before. ParseAutoCapture gets lower-cased text, as it requires.
  config.autoCaptureKind = AutoCaptureKind::None;
  config.autoCaptureFrameIndex = 0;
  config.autoCaptureDispatchStart = 1;
  config.autoCaptureDispatchCount = 1;
  config.autoCaptureDelayMs = 0;
  if (given("ktf-auto-capture") && !ParseAutoCapture(ToLower(text("ktf-auto-capture")), config, err)) {
    return false;
  }
  // Overwrites the reset with the typed delay, or with its 0 default.
  config.autoCaptureDelayMs = result["ktf-auto-capture-delay"].as<uint32_t>();

  // ktf-capture-mode always has a value through its "default" default. A zero render-op count is
  // rejected only for draw (2) and dispatch (3). For example, frame with 0 passes.
  if (!ParseKtfCaptureMode(ToLower(text("ktf-capture-mode")), config, err)) return false;
  config.renderOpCount = result["ktf-render-op-count"].as<uint32_t>();
  if (config.renderOpCount == 0 && (config.ktfCaptureMode == 2 || config.ktfCaptureMode == 3)) {
    err << "Error: --ktf-render-op-count must be at least 1 in draw or dispatch mode\n";
    return false;
  }

  config.instructionTracing = given("ktf-instruction-tracing");
  config.counterCollection = given("ktf-counter-collection");
  config.shaderInstrumentation = given("ktf-shader-instrumentation");
  // Unrecognised size words fall back silently inside the mapping function.
  config.wvtbBufferSize = WvtbBufferSizeFromWord(ToLower(text("ktf-wvtb-buffer-size")));

  config.rayHistoryBufferSize = RayHistoryBufferSizeFromWord(ToLower(text("ybn-ray-history-buffer-size")));
  config.collectRayDispatchData = result["ybn-collect-ray-dispatch-data"].as<bool>();
  config.raytracingDelayMs = result["ybn-delay-ms"].as<uint32_t>();
  // Only a typed buffer size conflicts with disabled collection; the defaulted size with
  // collection off is accepted and is not changed to -1 here.
  if (given("ybn-ray-history-buffer-size") && !config.collectRayDispatchData) {
    err << "--ybn-ray-history-buffer-size requires --ybn-collect-ray-dispatch-data to be enabled\n";
    return false;
  }

  config.markerCapture = given("ybn-marker-capture");
  if (given("ybn-marker-begin")) config.markerBegin = text("ybn-marker-begin");
  if (given("ybn-marker-end")) config.markerEnd = text("ybn-marker-end");
  // An explicitly empty begin or end counts as missing. Begin and end without --ybn-marker-capture
  // are accepted as they are.
  if (config.markerCapture && (config.markerBegin.empty() || config.markerEnd.empty())) {
    err << "--ybn-marker-capture requires both --ybn-marker-begin and --ybn-marker-end\n";
    return false;
  }

  config.enhancedCrashAnalysis = given("zdc-enhanced");
  config.textSummary = given("zdc-text-summary");
  config.jsonSummary = given("zdc-json-summary");
  config.markerSource = given("zdc-marker-source");
  config.expandMarkers = given("zdc-expand-markers");
  if (given("zdc-pdb-search-path")) {
    config.pdbSearchPaths = result["zdc-pdb-search-path"].as<std::vector<std::string>>();
  }
  config.pdbIncludeSubfolders = given("zdc-pdb-include-subfolders");
  if (given("zdc-cli-path")) config.summaryToolPath = text("zdc-cli-path");
  config.collectSgprs = given("zdc-collect-sgprs");
  config.collectVgprs = given("zdc-collect-vgprs");
  // Requesting register collection without enhanced analysis is an error, not a silent no-op.
  if ((config.collectSgprs || config.collectVgprs) && !config.enhancedCrashAnalysis) {
    err << "--zdc-collect-sgprs/--zdc-collect-vgprs require --zdc-enhanced to take effect\n";
    return false;
  }

  // clockMode goes back to 0 (not requested) and is set only when --clock-mode is typed.
  // ParseClockMode lower-cases by itself.
  config.clockMode = 0;
  config.gpuIndex = result["gpu-index"].as<uint64_t>();
  if (given("clock-mode") && !ParseClockMode(text("clock-mode"), config, err)) return false;

  // These flags are only recorded here; nothing in this function acts on them.
  config.listExperiments = given("list-experiments");
  config.listBlocklist = given("list-blocklist");
  config.printSystemInfo = given("system-info");

  if (given("driver-experiment") &&
      !ParseDriverExperiments(result["driver-experiment"].as<std::vector<std::string>>(), config, err)) {
    return false;
  }

  // Block patterns replace any earlier list, while driver experiments above are appended.
  if (given("block")) config.blockPatterns = result["block"].as<std::vector<std::string>>();
  if (given("block-file")) config.blockFile = text("block-file");
  return true;
}

}  // namespace

// A function-local static is initialised once, even with concurrent first calls.
// RegisterCliOptions and ReportModeFlagConflicts both read this table, so registered names and
// conflict checks agree.
const std::vector<OptionGroup>& GetCliOptionGroups() {
  static const std::vector<OptionGroup> kGroups = BuildGroups();
  return kGroups;
}

// Adds each group under its own name. An option without a value spec goes through the two-argument
// form, which cxxopts treats as a boolean flag.
void RegisterCliOptions(cxxopts::Options& parser) {
  for (const OptionGroup& group : GetCliOptionGroups()) {
    auto adder = parser.add_options(group.groupName);
    for (const OptionSpec& option : group.groupOptions) {
      if (option.valueSpec) {
        adder(option.optionNames, option.helpText, option.valueSpec);
      } else {
        adder(option.optionNames, option.helpText);
      }
    }
  }
}

// ParseValidated writes the config field by field, so after false the config may be partly filled
// and should not be used.
bool ParseCommandLine(int argc, const char* const* argv, CaptureConfig& config, std::ostream& out,
                      std::ostream& err) {
  try {
    return ParseValidated(argc, argv, config, out, err);
  } catch (const std::exception& e) {
    // Parser errors are reported above; this is the parser library failing in some other way.
    err << "Error: " << e.what() << "\n";
    return false;
  }
}

// Splits on every colon and keeps empty tokens. Examples: "dispatch:5:10" gives start 5, count 10;
// "dispatch::3" gives start 1, count 3; "frame:" gives frame 0. Empty text yields no tokens and an
// empty kind, which ends in the unrecognised-mode error.
bool ParseAutoCapture(const std::string& text, CaptureConfig& config, std::ostream& err) {
  std::vector<std::string> tokens;
  if (!text.empty()) {
    size_t start = 0;
    for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', start)) {
      tokens.push_back(text.substr(start, colon - start));
      start = colon + 1;
    }
    tokens.push_back(text.substr(start));
  }

  const std::string kind = tokens.empty() ? text : tokens[0];
  if (kind == "frame") {
    // The kind is stored before the argument count is checked, so it is already set when that
    // check fails.
    config.autoCaptureKind = AutoCaptureKind::Frame;
    if (tokens.size() > 2) {
      err << "Error: --ktf-auto-capture frame expects at most 'frame[:index]' (got " << tokens.size() - 1
          << " colon-separated argument(s) in '" << text << "').\n";
      return false;
    }
    // Reset so that a bare "frame" means frame 0 whatever the config held before.
    config.autoCaptureFrameIndex = 0;
    if (tokens.size() == 2 && !tokens[1].empty()) {
      const auto index = ParseNumber(tokens[1]);
      if (!index) {
        err << "Error: --ktf-auto-capture frame index '" << tokens[1]
            << "' is not a valid unsigned integer.\n";
        return false;
      }
      config.autoCaptureFrameIndex = *index;
    }
    return true;
  }

  if (kind == "dispatch") {
    config.autoCaptureKind = AutoCaptureKind::Dispatch;
    if (tokens.size() > 3) {
      err << "Error: --ktf-auto-capture dispatch expects at most 'dispatch[:start[:count]]' (got "
          << tokens.size() - 1 << " colon-separated argument(s) in '" << text << "').\n";
      return false;
    }
    uint32_t start = 1;
    uint32_t count = 1;
    if (tokens.size() >= 2 && !tokens[1].empty()) {
      const auto parsed = ParseNumber(tokens[1]);
      if (!parsed) {
        err << "Error: --ktf-auto-capture dispatch start index '" << tokens[1]
            << "' is not a valid unsigned integer.\n";
        return false;
      }
      start = *parsed;
    }
    if (tokens.size() == 3 && !tokens[2].empty()) {
      const auto parsed = ParseNumber(tokens[2]);
      if (!parsed) {
        err << "Error: --ktf-auto-capture dispatch count '" << tokens[2]
            << "' is not a valid unsigned integer.\n";
        return false;
      }
      // A count of 0 becomes 1. A start of 0 passes ParseNumber and is caught by the check below,
      // so "dispatch:0" is an error.
      count = *parsed == 0 ? 1 : *parsed;
    }
    if (start < 1) {
      err << "Error: --ktf-auto-capture dispatch start index must be >= " << 1 << " (got " << start
          << "). The driver treats 0 as 'no trigger registered',"
          << " which would cause the capture to never fire.\n";
      return false;
    }
    // The config's dispatch fields change only after every check has passed.
    config.autoCaptureDispatchStart = start;
    config.autoCaptureDispatchCount = count;
    return true;
  }

  // Example: "frames:2" reports the kind "frames".
  err << "Error: --ktf-auto-capture mode '" << kind
      << "' is not recognized. Expected 'frame[:index]' or 'dispatch[:start[:count]]'.\n";
  return false;
}

// The position of the matched word is the stored value: default 0, frame 1, draw 2, dispatch 3.
// Matching is exact, so the caller must lower-case the text first. The empty string is rejected.
bool ParseKtfCaptureMode(const std::string& text, CaptureConfig& config, std::ostream& err) {
  static constexpr std::array<std::string_view, 4> kWords = {"default", "frame", "draw", "dispatch"};
  const auto it = std::find(kWords.begin(), kWords.end(), text);
  if (it == kWords.end()) {
    err << "Invalid KTF capture mode: '" << text << "'. Expected: default, frame, draw, dispatch\n";
    return false;
  }
  config.ktfCaptureMode = static_cast<int32_t>(it - kWords.begin());
  return true;
}

// Accumulates in 64 bits and checks the bound after each digit. The largest intermediate value,
// (2^32 - 1) * 10 + 9, still fits, so nothing wraps. "4294967295" passes, "4294967296" fails, and
// leading zeros are accepted: "007" gives 7.
std::expected<uint32_t, std::string> ParseNumber(const std::string& text) {
  const auto invalid = [&] { return std::unexpected("Invalid numeric value: " + text); };
  if (text.empty()) return invalid();
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return invalid();
  }
  return static_cast<uint32_t>(value);
}

}  // namespace Quillcap
