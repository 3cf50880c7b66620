#pragma once
#include <cstdio>
#include <string>

namespace qtravix::cli {

// The few calls of the command line that differ by platform (besides the
// Ctrl-C watcher, which lives beside these).

// Whether the stream is a terminal a person watches.
bool IsTerminal(std::FILE* stream);

// The width of the terminal behind `stream` in columns; 0 when it is no
// terminal or does not say.
int TerminalColumns(std::FILE* stream);

// Output that nobody reads any more (a closed pipe) must not end the
// process in the middle of a download: writes then just fail.
void KeepRunningWithoutReader();

// The real path behind `path` (links followed), or false with `error`.
bool ResolvePath(const std::string& path, std::string& resolved, std::string& error);

// Whether `path` is a symbolic link.
bool IsLink(const std::string& path);
// The /dev/serial/by-id link that points to the device at `real_path`, or
// the empty text (always, where the system keeps no such links).
std::string FindByIdLink(const std::string& real_path);

}  // namespace qtravix::cli
