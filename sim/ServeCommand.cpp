/*
 * Runs the serve command. It parses the command-line options, checks the files they name, and
 * builds SimulatorOptions from a profile and an optional scenario file. It then starts the
 * simulator on a pseudo-terminal or a TCP port and waits until the simulator stops or
 * SIGINT/SIGTERM arrives. Flags are applied after the scenario file, so --throttle, a positive
 * --wire-baud, --restart and --restart-down-ms override what the file says. The exit code is 0 for
 * a normal stop or --help, 2 for usage and configuration problems, and 1 when the simulator cannot
 * start.
 */
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

#include "AdapterSimulator.h"
#include "Commands.h"
#include "NumberCheck.h"

namespace qtravix::sim {
namespace {

// The default for --idle-timeout: 300000 ms, five minutes without input.
constexpr int kDefaultIdleTimeoutMs = 300000;
// How often the wait loop wakes to check whether the simulator is still running.
constexpr int kSignalLookMs = 200;

// Unset optionals leave the profile's built-in values, so only the options the user gives reach
// the profile.
struct ServeOptions {
  bool tcp = false;
  std::string profile = "adapter2";
  std::optional<std::string> identity;
  std::optional<std::string> firmware_version;
  std::optional<std::string> product_id;
  std::optional<std::string> elm_version;
  std::optional<std::string> vers_answer;
  std::optional<int> device_type;
  std::optional<std::string> restart_banner;
  bool echo = false;
  std::string scenario;
  bool throttle = false;
  int wire_baud = 0;
  std::string log;
  std::string image_out;
  std::string link;
  int idle_timeout_ms = kDefaultIdleTimeoutMs;
  std::string restart;  // empty: as the scenario says
  // Set only when --restart-down-ms is given; otherwise the scenario's down_ms stays.
  std::optional<int> restart_down_ms;
};

// Starts from the named built-in profile and overlays each option that was given, returning false
// for an unknown name. --echo can only turn echo on, never off.
bool MakeProfile(const ServeOptions& o, Profile* profile) {
  if (o.profile == "adapter1") {
    *profile = Profile::Adapter(1);
  } else if (o.profile == "adapter2") {
    *profile = Profile::Adapter(2);
  } else if (o.profile == "adapter3") {
    *profile = Profile::Adapter(3);
  } else if (o.profile == "module") {
    *profile = Profile::Module();
  } else {
    return false;
  }
  if (o.identity) profile->identity_name = *o.identity;
  if (o.firmware_version) profile->firmware_version = *o.firmware_version;
  if (o.product_id) profile->product_id = *o.product_id;
  if (o.elm_version) profile->elm_version = *o.elm_version;
  if (o.vers_answer) profile->vers_answer = *o.vers_answer;
  if (o.device_type) profile->device_type = *o.device_type;
  if (o.restart_banner) profile->restart_banner = *o.restart_banner;
  if (o.echo) profile->echo_at_power_up = true;
  return true;
}

// What stands in the way of the files the options name, before anything
// starts; empty when nothing. The log and the image are opened without
// truncating: they are written from the start anyway.
std::string FileProblem(const ServeOptions& o) {
  for (const std::string* path : {&o.log, &o.image_out}) {
    if (path->empty()) continue;
    std::FILE* file = std::fopen(path->c_str(), "ab");
    if (!file) return "cannot write " + *path + ": " + std::strerror(errno);
    std::fclose(file);
  }
  if (!o.link.empty()) {
    struct stat st{};
    // An existing symlink is accepted because it will be re-pointed, but any other file at the
    // path is refused. lstat still sees a dangling link as a link.
    if (lstat(o.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return o.link + " exists and is not a symlink";
    const std::filesystem::path parent = std::filesystem::path(o.link).parent_path();
    std::error_code ignored;
    // A bare file name has no parent and is taken relative to the current directory. A filesystem
    // error counts as no directory.
    if (!parent.empty() && !std::filesystem::is_directory(parent, ignored)) {
      return "cannot link " + o.link + ": no directory " + parent.string();
    }
  }
  return {};
}

}  // namespace

int ServeMain(int argc, char** argv) {
  ServeOptions o;
  CLI::App app{"Play the adapter on a pseudo-terminal (prints its path) or on a TCP port of 127.0.0.1 (prints the port)",
               "qtravix-sim serve"};
  app.add_flag("--tcp", o.tcp, "serve TCP on 127.0.0.1 instead of a pseudo-terminal");
  app.add_option("--profile", o.profile, "adapter1, adapter2, adapter3 or module")
      ->check(CLI::IsMember({"adapter1", "adapter2", "adapter3", "module"}))
      ->capture_default_str();
  app.add_option("--identity", o.identity, "identity name in the ZQI answer, e.g. \"qTravix RA\"");
  app.add_option("--firmware-version", o.firmware_version, "firmware version in the ZQI answer, e.g. 2.2.29");
  app.add_option("--product-id", o.product_id, "ZQPROI answer");
  app.add_option("--elm-version", o.elm_version, "ELM327 version in the ATI answer, e.g. 2.2");
  app.add_option("--vers-answer", o.vers_answer, "ZQVERS answer");
  app.add_option("--device-type", o.device_type, "device type byte records must carry; -1 takes 0, 1 and 2")
      ->check(CLI::Range(-1, 255));
  app.add_option("--restart-banner", o.restart_banner, "answer to the first command after a finished download");
  app.add_flag("--echo", o.echo, "echo on at power-up");
  app.add_option("--scenario", o.scenario, "JSON file of scripted faults and timing")->check(CLI::ExistingFile);
  app.add_flag("--throttle", o.throttle, "sleep to the wire time of every byte at the line speed");
  app.add_option("--wire-baud", o.wire_baud, "line speed for throttling where the link has none (TCP)")
      ->check(WholeNumberFrom(0));
  app.add_option("--log", o.log, "write one JSON object per line for every command and reply");
  app.add_option("--image-out", o.image_out, "write the received image as hex lines");
  app.add_option("--link", o.link, "also make a symlink to the pseudo-terminal here (re-pointed after a restart)");
  app.add_option("--idle-timeout", o.idle_timeout_ms, "stop after this many ms without input; 0 never")
      ->check(WholeNumberFrom(0))
      ->capture_default_str();
  app.add_option("--restart", o.restart,
                 "after a finished download, once the tool has closed the line, go away and come back with the "
                 "image's version (new), the one before (old), or not at all (never)")
      ->check(CLI::IsMember({"new", "old", "never"}));
  app.add_option("--restart-down-ms", o.restart_down_ms, "how long a restart keeps the device away; 1000 by default")
      ->check(WholeNumberFrom(0));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns 0 only for --help. Every other parse error
    // becomes exit code 2.
    return app.exit(e) == 0 ? 0 : 2;  // --help, or a usage error
  }
  if (o.tcp && !o.link.empty()) {
    std::fputs("qtravix-sim serve: --link is for a pseudo-terminal\n", stderr);
    return 2;
  }

  if (const std::string problem = FileProblem(o); !problem.empty()) {
    std::fprintf(stderr, "qtravix-sim serve: %s\n", problem.c_str());
    return 2;
  }

  SimulatorOptions options;
  // The result is ignored because --profile is already restricted to the four names MakeProfile
  // knows.
  MakeProfile(o, &options.profile);
  std::string error;
  // The error already carries the scenario's path, which FromFile puts in front of the message.
  if (!o.scenario.empty() && !Scenario::FromFile(o.scenario, &options.scenario, &error)) {
    std::fprintf(stderr, "qtravix-sim serve: %s\n", error.c_str());
    return 2;
  }
  if (o.throttle) options.scenario.throttle = true;
  if (o.wire_baud > 0) options.scenario.wire_baud = o.wire_baud;
  // --restart turns the post-download restart on whatever the scenario says. The name was checked
  // by IsMember, so ComesBackFromName cannot fail here.
  if (!o.restart.empty()) {
    options.scenario.restart.after_download = true;
    RestartPlan::ComesBackFromName(o.restart, &options.scenario.restart.comes_back);
  }
  if (o.restart_down_ms) options.scenario.restart.down_ms = *o.restart_down_ms;
  options.log_path = o.log;
  options.image_out_path = o.image_out;
  options.idle_timeout_ms = o.idle_timeout_ms;
  options.link_path = o.link;

  // Signals are taken by this thread alone, with sigtimedwait; the
  // simulator's thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The block must come before the simulator starts. Otherwise its thread would not inherit the
  // mask, and a signal delivered there would take its default action and end the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Ignoring SIGPIPE makes a write to a vanished peer fail with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<AdapterSimulator> sim =
      o.tcp ? AdapterSimulator::StartTcp(options, &error) : AdapterSimulator::StartPty(options, &error);
  if (!sim) {
    std::fprintf(stderr, "qtravix-sim serve: %s\n", error.c_str());
    return 1;
  }
  if (o.tcp) {
    // Only the port or the device path goes to stdout, flushed at once, so a script that starts
    // the simulator can read it straight away.
    std::printf("%d\n", sim->Port());
  } else {
    std::printf("%s\n", sim->DevicePath().c_str());
  }
  std::fflush(stdout);

  const timespec look{0, kSignalLookMs * 1000000L};
  int signal_number = -1;
  while (sim->Running()) {
    // Waits at most 200 ms for a blocked stop signal. A timeout returns -1 and the loop checks
    // Running again, so the simulator ending on its own, for example through the idle timeout,
    // also ends the wait.
    signal_number = sigtimedwait(&stop_signals, nullptr, &look);
    if (signal_number > 0) break;
  }
  // Stop is called on both paths, before the stats are read.
  sim->Stop();
  const SimulatorStats stats = sim->Stats();
  std::fprintf(stderr, "qtravix-sim serve: stopped%s after %lld commands, %d downloads finished\n",
               signal_number > 0 ? " by signal" : "", static_cast<long long>(stats.commands), sim->DownloadsFinished());
  return 0;
}

}  // namespace qtravix::sim
