#pragma once

namespace qtravix::sim {

// Subcommands of qtravix-sim; argv[0] is the subcommand's name.
int MakeImageMain(int argc, char** argv);
int ServeMain(int argc, char** argv);

}  // namespace qtravix::sim
