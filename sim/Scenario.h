#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qtravix::sim {

// What the simulated device does with one command instead of, or on top
// of, its own answer. A reply is "echo (when on), body, prompt", where the
// prompt is "\r>".
struct Action {
  enum class Kind {
    kNatural,  // the device's own answer (with the modifiers below)
    kReply,    // `text` replaces the answer; the command has no other effect
    kSilence,  // nothing at all, not even the echo
    kGarbage,  // `count` bytes of noise (never ">") instead of the answer
    kFlood,    // noise without a prompt for `flood_ms`, then nothing
    kHangUp,   // the line is dropped instead of an answer (and stays down)
  };
  Kind kind = Kind::kNatural;
  std::string text;            // kReply: exact bytes of the body
  int count = 0;               // kGarbage: number of noise bytes
  int flood_ms = 0;            // kFlood
  std::optional<bool> prompt;  // default: kReply/kNatural yes, kGarbage no
  int delay_ms = 0;            // waited between the echo and the answer
  int nul_every = 0;           // a NUL after every n-th byte after the echo
};

// Scripts a run of commands that begin with (or equal) `command`, the
// command compared without its "\r". The first `after` matching commands
// are left alone; the next ones take `actions` in order; when they are
// used up the device answers on its own again, or with the last action
// for ever when `repeat_last` is set.
struct Rule {
  std::string command;
  bool exact = false;
  int after = 0;
  std::vector<Action> actions;
  bool repeat_last = false;
};

// A power cycle after a finished download: once the other end has closed
// the line (the user is told to power the adapter off and on after the
// tool is done), the device goes away for `down_ms` and comes back, or not.
struct RestartPlan {
  enum class ComesBack {
    kNew,    // answering with the firmware version of the image it took
    kOld,    // with the version it had before: the new firmware did not take
    kNever,  // it stays away until the simulator stops
  };
  bool after_download = false;
  int down_ms = 1000;
  ComesBack comes_back = ComesBack::kNew;

  // "new", "old", "never"; false for anything else.
  static bool ComesBackFromName(const std::string& name, ComesBack* out);
};

// Faults and timing for one simulator run. Rules are tried in order; the
// first whose window holds the command decides (every matching rule
// counts the command).
struct Scenario {
  std::vector<Rule> rules;
  int processing_delay_ms = 0;      // before every answer
  // Answers this many records or module lines, then drops the line when
  // the next one comes; -1 never.
  int hang_up_after_records = -1;
  // Sleep to the wire time of every command and reply, bytes * 10 / baud,
  // at the line's speed; `wire_baud` stands in where the link has none
  // (TCP) or overrides it when above 0.
  bool throttle = false;
  int wire_baud = 0;
  RestartPlan restart;

  // JSON form, e.g.
  // {"processing_delay_ms": 0, "hang_up_after_records": -1,
  //  "throttle": true, "wire_baud": 115200,
  //  "rules": [{"command": "ZQBL", "after": 2,
  //             "actions": ["RepPack\r", "RepPack\r", {"natural": true}]},
  //            {"command": "ZQFL", "exact": true, "actions": ["ERR\r"]}],
  //  "restart": {"after_download": true, "down_ms": 1500, "comes_back": "new"}}
  // An action is a string (a reply) or an object with one of "natural",
  // "reply", "silence", "garbage" (count), "flood_ms", "hang_up" and the
  // modifiers "prompt", "delay_ms", "nul_every". False and a message in
  // `error` on anything it does not understand.
  static bool FromJson(const std::string& json_text, Scenario* out, std::string* error);
  static bool FromFile(const std::string& path, Scenario* out, std::string* error);
};

}  // namespace qtravix::sim
