#pragma once

// The one record the capture tool's command line produces; every later stage of a capture
// session reads it and nothing else of the command line.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Quillcap {

enum class CaptureMode : int32_t {
  Profiling = 0,
  Raytracing = 1,
  Memory = 2,
  Crash = 3,
  Clocks = 4,
};

enum class AutoCaptureKind : int32_t {
  None = 0,
  Frame = 1,
  Dispatch = 2,
};

// Lower-case word used in messages; values outside the enumeration print as "profiling".
const char* CaptureModeWord(CaptureMode mode);

struct CaptureConfig {
  std::string outputPath;
  CaptureMode mode = CaptureMode::Profiling;
  std::string processFilter;
  bool verbose = false;
  std::string remoteHostName;
  uint16_t remoteHostPort = 0;

  AutoCaptureKind autoCaptureKind = AutoCaptureKind::None;
  uint32_t autoCaptureFrameIndex = 0;
  uint32_t autoCaptureDispatchStart = 1;
  uint32_t autoCaptureDispatchCount = 1;
  uint32_t autoCaptureDelayMs = 0;

  bool instructionTracing = false;
  bool counterCollection = false;
  bool shaderInstrumentation = false;
  // 0 default, 1 minimum, 2 low, 3 high, 4 maximum.
  int32_t wvtbBufferSize = 0;
  // 0 default, 1 frame, 2 draw, 3 dispatch.
  int32_t ktfCaptureMode = 0;
  uint32_t renderOpCount = 1;

  // Unlike wvtbBufferSize, minimum is 0 here: -1 disabled, 0 minimum, 1 low, 2 default,
  // 3 high, 4 maximum. Both go to the capture library unchanged.
  int32_t rayHistoryBufferSize = 2;
  bool collectRayDispatchData = true;
  uint32_t raytracingDelayMs = 0;
  bool markerCapture = false;
  std::string markerBegin;
  std::string markerEnd;

  bool enhancedCrashAnalysis = false;
  bool textSummary = false;
  bool jsonSummary = false;
  bool markerSource = false;
  bool expandMarkers = false;
  std::vector<std::string> pdbSearchPaths;
  bool pdbIncludeSubfolders = false;
  std::string summaryToolPath;
  bool collectSgprs = false;
  bool collectVgprs = false;

  std::vector<std::pair<std::string, std::string>> driverExperiments;
  bool listExperiments = false;
  std::vector<std::string> blockPatterns;
  std::string blockFile;
  bool listBlocklist = false;
  bool printSystemInfo = false;

  // 0 not requested, 1 normal, 2 stable.
  int32_t clockMode = 0;
  uint64_t gpuIndex = 0;
};

}  // namespace Quillcap
