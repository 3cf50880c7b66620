/*
 * Entry point of qtravix-sim. It handles --help, -h and --version itself and passes the make-image
 * and serve commands to their own mains, with the command name as their argv[0].
 */
#include <cstdio>
#include <cstring>

#include "Commands.h"

namespace {

void PrintUsage(std::FILE* to) {
  std::fputs(
      "Usage: qtravix-sim <command> [options]\n"
      "\n"
      "Commands:\n"
      "  make-image adapter|module   write a firmware image from parameters\n"
      "  serve                       play the adapter on a pseudo-terminal or TCP port\n"
      "\n"
      "Run 'qtravix-sim <command> --help' for the options of a command.\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  // With no command, the usage goes to stderr with exit code 2, as for an unknown command, while
  // --help prints to stdout and exits 0.
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    // QTRAVIX_VERSION is pasted as a string literal next to the prefix, so it must be defined as a
    // string when the program is built.
    std::puts("qtravix-sim " QTRAVIX_VERSION);
    return 0;
  }
  if (std::strcmp(command, "make-image") == 0) return qtravix::sim::MakeImageMain(argc - 1, argv + 1);
  if (std::strcmp(command, "serve") == 0) return qtravix::sim::ServeMain(argc - 1, argv + 1);
  std::fprintf(stderr, "qtravix-sim: unknown command '%s'\n", command);
  PrintUsage(stderr);
  return 2;
}
