/*
 * Parses the command line into a CaptureConfig, runs CaptureCli with it, and turns any escaping
 * exception into a stderr message and exit code 1.
 */
#include <exception>
#include <iostream>
#include <utility>

#include "capture/capture_cli.h"
#include "capture/command_line.h"

int main(int argc, char** argv) {
  try {
    Quillcap::CaptureConfig config;
    if (!Quillcap::ParseCommandLine(argc, argv, config, std::cout, std::cerr)) return 1;
    Quillcap::CaptureCli cli(std::move(config));
    return cli.Run();
  } catch (const std::exception& e) {
    std::cerr << "Fatal error: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "Fatal error\n";
  }
  return 1;
}
