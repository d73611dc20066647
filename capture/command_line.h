#pragma once

// Quillcap's command line: the option table, the help output and every cross-option rule,
// producing one CaptureConfig. Single-threaded apart from the one-time table construction.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_config.h"

namespace cxxopts {
class Options;
class Value;
}  // namespace cxxopts

namespace Quillcap {

struct OptionSpec {
  // "o,output" or "verbose": cxxopts' short-comma-long form, or the long name alone.
  std::string optionNames;
  std::string helpText;
  // Null registers a plain boolean flag.
  std::shared_ptr<const cxxopts::Value> valueSpec;
};

struct OptionGroup {
  CaptureMode groupMode;
  // Options of such a group are rejected in every mode but groupMode.
  bool modeSpecific;
  std::string groupName;
  std::vector<OptionSpec> groupOptions;
};

// Built once on first use, shared for the life of the process.
const std::vector<OptionGroup>& GetCliOptionGroups();
void RegisterCliOptions(cxxopts::Options& parser);

// True: `config` is complete and a capture session should run. False: the process must
// exit with 1 now; help, version and every error end here, with their text already written
// to `out` (help, version) or `err` (errors).
bool ParseCommandLine(int argc, const char* const* argv, CaptureConfig& config, std::ostream& out,
                      std::ostream& err);

// `text` must already be lower-cased. On false the reason has been written to `err`.
bool ParseAutoCapture(const std::string& text, CaptureConfig& config, std::ostream& err);
bool ParseKtfCaptureMode(const std::string& text, CaptureConfig& config, std::ostream& err);

// Strict decimal: digits only, at least one, no sign or blanks, at most 2^32 - 1.
std::expected<uint32_t, std::string> ParseNumber(const std::string& text);

}  // namespace Quillcap
