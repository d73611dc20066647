/*
 * Holds the parsed configuration, and Run always writes a notice to standard error and returns
 * exit code 1.
 */
#include "capture/capture_cli.h"

#include <iostream>
#include <utility>

namespace Quillcap {

CaptureCli::CaptureCli(CaptureConfig config) : m_config(std::move(config)) {}

int CaptureCli::Run() {
  std::cerr << "Capture is not available in this build: Quillcap has no capture library binding yet\n";
  return 1;
}

}  // namespace Quillcap
