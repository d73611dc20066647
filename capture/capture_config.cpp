/*
 * Maps each capture mode to the lower-case word used in messages.
 */
#include "capture/capture_config.h"

namespace Quillcap {

const char* CaptureModeWord(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::Raytracing:
      return "raytracing";
    case CaptureMode::Memory:
      return "memory";
    case CaptureMode::Crash:
      return "crash";
    case CaptureMode::Clocks:
      return "clocks";
    case CaptureMode::Profiling:
      // Profiling breaks out instead of returning so the single return below serves it and any
      // out-of-range value alike.
      break;
  }
  return "profiling";
}

}  // namespace Quillcap
