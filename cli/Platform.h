#pragma once
#include <cstdio>
#include <string>

namespace qtravix::cli {

// The few calls of the command line that differ by platform (besides the
// Ctrl-C watcher and the device diagnosis, which live beside these).

// Whether the stream is a terminal a person watches.
bool IsTerminal(std::FILE* stream);

// The path the serial port opens for a device name: on Linux a name with a
// "/" is a path, a bare name lives under /dev/.
std::string SerialDevicePath(const std::string& name);

// Output that nobody reads any more (a closed pipe) must not end the
// process in the middle of a download: writes then just fail.
void KeepRunningWithoutReader();

// The real path behind `path` (links followed), or false with `error`.
bool ResolvePath(const std::string& path, std::string& resolved, std::string& error);

}  // namespace qtravix::cli
