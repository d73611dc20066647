// Quillcap's command line with arbitrary argument vectors (NUL-separated words). Nothing may
// escape or crash; a refused command line must say why; an accepted one must satisfy every
// cross-option rule the parser enforces.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_config.h"
#include "capture/command_line.h"

namespace {

constexpr size_t kMaxWords = 64;

bool ConfigIsConsistent(const Quillcap::CaptureConfig& c) {
  using Quillcap::AutoCaptureKind;
  const auto mode = static_cast<int32_t>(c.mode);
  if (mode < 0 || mode > 4) return false;
  if (c.remoteHostName.empty() && c.remoteHostPort != 0) return false;
  if (c.autoCaptureKind == AutoCaptureKind::Dispatch &&
      (c.autoCaptureDispatchStart < 1 || c.autoCaptureDispatchCount < 1)) {
    return false;
  }
  if (c.ktfCaptureMode < 0 || c.ktfCaptureMode > 3) return false;
  if (c.ktfCaptureMode >= 2 && c.renderOpCount == 0) return false;
  if (c.wvtbBufferSize < 0 || c.wvtbBufferSize > 4) return false;
  if (c.rayHistoryBufferSize < -1 || c.rayHistoryBufferSize > 4) return false;
  if (c.markerCapture && (c.markerBegin.empty() || c.markerEnd.empty())) return false;
  if ((c.collectSgprs || c.collectVgprs) && !c.enhancedCrashAnalysis) return false;
  if (c.clockMode < 0 || c.clockMode > 2) return false;
  for (const auto& [name, value] : c.driverExperiments) {
    if (name.empty() || value.empty()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size && words.size() < kMaxWords; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (words.size() < kMaxWords && (size == 0 || data[size - 1] != 0)) words.push_back(std::move(word));

  std::vector<const char*> argv = {"Quillcap"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  Quillcap::CaptureConfig config;
  std::ostringstream out;
  std::ostringstream err;
  const bool runs =
      Quillcap::ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data(), config, out, err);
  // The exit code is 1 whenever the parser refuses; that refusal must never be silent.
  if (!runs && out.str().empty() && err.str().empty()) __builtin_trap();
  if (runs && !ConfigIsConsistent(config)) __builtin_trap();
  return 0;
}
