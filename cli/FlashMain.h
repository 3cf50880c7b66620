#pragma once

namespace qtravix::cli {

// The whole of qtravix-flash: parses the arguments, runs the command and
// gives the process's exit status.
int FlashMain(int argc, const char* const* argv);

}  // namespace qtravix::cli
