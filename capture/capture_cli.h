#pragma once

#include "capture/capture_config.h"

namespace Quillcap {

// The capture session of one Quillcap run; it owns the parsed configuration. This build has
// no binding to the capture library yet, so Run reports that and fails rather than pretend.
class CaptureCli {
 public:
  explicit CaptureCli(CaptureConfig config);
  CaptureCli(const CaptureCli&) = delete;
  CaptureCli& operator=(const CaptureCli&) = delete;

  // Process exit code.
  int Run();

  const CaptureConfig& Config() const { return m_config; }

 private:
  CaptureConfig m_config;
};

}  // namespace Quillcap
