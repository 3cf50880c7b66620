/*
 * Runs a simulated adapter on its own thread behind a line, which may be a pty, a TCP listener or
 * a given socket. Run reads bytes and cuts them into commands at each "\r"; HandleCommand then
 * asks the scenario player for an action, takes the reply from AdapterBehaviour or the script,
 * sends echo and reply, and commits the command. With throttling on, bytes in both directions are
 * paced to their wire time at the current speed. When the two ends' speeds differ, bytes are
 * garbled both ways. What the caller's threads read sits under `mutex`; each change bumps `events`
 * and wakes `changed`, which both WaitFor and the sleeps wait on. A finished download can arm a
 * restart, in which the line is reopened and the device power-cycled once the other end has left.
 */
#include "AdapterSimulator.h"

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AdapterBehaviour.h"
#include "PortTarget.h"
#include "PtyLink.h"
#include "RecordCodec.h"
#include "ScenarioPlayer.h"
#include "SimLog.h"
#include "SocketLink.h"
#include "TcpLink.h"
#include "Thread.h"

namespace qtravix::sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// The time Receive waits for bytes in one turn of Run's loop.
constexpr int kPollMs = 10;                 // longest wait for input before looking at stop and idle
constexpr size_t kMaxCommandBytes = 4096;   // an unterminated command is cut to this from its front
constexpr int kAnnounceWaitMs = 4000;       // the module waits this long for the other end to follow it
// A flood sends 64 printable bytes, then pauses 5 ms, until its time is up.
constexpr int kFloodChunkBytes = 64;
constexpr int kFloodPauseMs = 5;
constexpr char kPrompt[] = "\r>";
// How much earlier than due a throttled send wakes from its timer; the
// rest it waits awake. Timer wake-ups on a loaded or virtual machine come
// tens of microseconds late, a tenth of a line at 2000000 baud.
constexpr microseconds kWakeGuard{100};
constexpr char kAnnouncement[] = "KRS518 Update\r";

// Hints the processor inside the busy wait of an exact SleepUntil; on other architectures the loop
// body is empty.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A byte sent at one speed and read at another: never a line end or a
// prompt, so a garbled reply cannot pass for an answer.
char Garble(char c) { return static_cast<char>(0x80 | ((static_cast<uint8_t>(c) * 37 + 11) & 0x7F)); }

// The action's name as written to the log next to each reply.
const char* ActionName(Action::Kind kind) {
  switch (kind) {
    case Action::Kind::kNatural: return "natural";
    case Action::Kind::kReply: return "reply";
    case Action::Kind::kSilence: return "silence";
    case Action::Kind::kGarbage: return "garbage";
    case Action::Kind::kFlood: return "flood";
    case Action::Kind::kHangUp: return "hang_up";
  }
  return "?";
}

// What the engine can take from a reply: NULs dropped, up to the first
// ">"; none without one.
std::optional<std::string> VisibleReply(const std::string& after_echo) {
  // "O\0K\r>" gives "OK\r>", and bytes after the first '>' are dropped; a reply without any '>'
  // gives none, which Commit counts as unanswered.
  std::string text;
  for (char c : after_echo) {
    if (c == '\0') continue;
    text.push_back(c);
    if (c == '>') return text;
  }
  return std::nullopt;
}

// A symlink at `path` to `target`; an existing symlink is replaced,
// anything else there is left alone.
bool PointLink(const std::string& path, const std::string& target, std::string* error) {
  struct stat st{};
  // lstat looks at the link itself, not its target, so an existing file or device at `path` is
  // never replaced.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = path + " exists and is not a symlink";
      return false;
    }
    unlink(path.c_str());
  }
  if (symlink(target.c_str(), path.c_str()) != 0) {
    *error = "cannot link " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Only a symlink is removed, and an empty path is skipped.
void RemoveLink(const std::string& path) {
  struct stat st{};
  if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(path.c_str());
}

}  // namespace

struct AdapterSimulator::Impl {
  // The behaviour takes its own copy of the profile, so version changes stay inside the simulator.
  Impl(const SimulatorOptions& o, std::unique_ptr<SimLink> l)
      : options(o), link(std::move(l)), behaviour(o.profile), player(o.scenario) {}

  void Run();
  bool HandleCommand(const std::string& command, Clock::time_point first_byte);
  void Emit(const std::string& bytes);
  void Flood(int flood_ms);
  void Announce();
  std::string Noise(int count, bool printable);
  // `exact`: the last stretch is waited out awake, so a late timer
  // cannot hold back bytes that are due.
  void SleepUntil(Clock::time_point deadline, bool exact = false);
  bool StopRequested();
  int OwnBaud(int host_baud);
  int OwnBaudLocked(int host_baud) const;
  int HostBaud();
  void ForgetHostBaud() { host_baud_known = false; }
  void RefreshBaud();
  void Notify();
  void WriteImage();
  microseconds WireTime(size_t bytes);
  // Power-cycles the device once the other end has left after a finished
  // download; false when the run ends instead (stop, idle, no new line).
  bool Restart(Clock::time_point last_input);

  SimulatorOptions options;
  std::unique_ptr<SimLink> link;
  // Nonzero only for the TCP line; Stop removes the link path only when it is 0.
  int port = 0;
  // A fresh line for a restart, and the device path it gives (pty).
  std::function<std::unique_ptr<SimLink>(std::string* device_path, std::string* error)> reopen;

  // Shared with the caller's threads, under `mutex`.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Counts changes; WaitFor compares it against the value it last saw, so that it wakes on any
  // change at all.
  uint64_t events = 0;
  bool stop_requested = false;
  bool hold_away = false;  // a restarted device stays away until released
  // Cleared when Run returns, whatever the reason.
  bool running = true;
  AdapterBehaviour behaviour;
  std::vector<std::string> commands;
  SimulatorStats stats;
  // The speed the device speaks at, or 0 when the other end reports no speed.
  int current_baud = 0;
  std::string device_path;
  int restarts = 0;
  // False from the moment a restart hangs up until the fresh line is open.
  bool device_up = true;

  // The simulator thread's own.
  ScenarioPlayer player;
  SimLog log;
  // Bytes of a command whose "\r" has not yet come.
  std::string pending;
  int records_answered = 0;
  bool restart_armed = false;  // a download finished; the restart waits for the other end to leave
  uint32_t noise_state = 0x2545F491u;
  // When the wire is next free, shared by both directions, so one transfer's wire time starts only
  // after the previous one's ends.
  Clock::time_point wire_free{};
  // Sleep time since the command was ready, left out of its processing time.
  microseconds slept{0};
  microseconds late{0};  // how far the last sleep overshot its deadline
  // The other end's speed as last read; a chunk, a sleep and the speed
  // switch read it again. Each read is a system call on the way to a reply.
  int host_baud = 0;
  bool host_baud_known = false;

  std::unique_ptr<Thread> thread;
  std::mutex stop_mutex;  // serialises Stop
  bool stopped = false;
};

// Callers hold `mutex`.
void AdapterSimulator::Impl::Notify() {
  ++events;
  changed.notify_all();
}

bool AdapterSimulator::Impl::StopRequested() {
  std::lock_guard<std::mutex> lock(mutex);
  return stop_requested;
}

// The sleep waits on `changed` so that Stop can cut it short. With `exact`, the timed wait ends
// 100 us early and the rest is spun: for a deadline 1000 us away, it waits about 900 us and spins
// to 1000. A plain wait that wakes at 1030 sets `late` to 30 us, which Emit takes back.
void AdapterSimulator::Impl::SleepUntil(Clock::time_point deadline, bool exact) {
  const Clock::time_point before = Clock::now();
  late = microseconds(0);
  if (deadline <= before) return;
  // The other end may change its speed while this thread sleeps.
  ForgetHostBaud();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, exact ? deadline - kWakeGuard : deadline, [&] { return stop_requested; });
    if (exact && !stop_requested) {
      lock.unlock();
      while (Clock::now() < deadline) CpuRelax();
    }
  }
  const Clock::time_point after = Clock::now();
  slept += std::chrono::duration_cast<microseconds>(after - before);
  late = after > deadline ? std::chrono::duration_cast<microseconds>(after - deadline) : microseconds(0);
}

// For example, host 115200 with the module fixed at 2000000 gives 2000000; that differs from the
// host's speed, so bytes are garbled. Host 0 gives 0 whatever is fixed.
int AdapterSimulator::Impl::OwnBaudLocked(int host_baud) const {
  const int fixed = behaviour.FixedBaud();
  return host_baud == 0 ? 0 : (fixed != 0 ? fixed : host_baud);
}

int AdapterSimulator::Impl::OwnBaud(int host_baud) {
  std::lock_guard<std::mutex> lock(mutex);
  return OwnBaudLocked(host_baud);
}

// Cached until ForgetHostBaud, because each read of the line's speed costs a system call.
int AdapterSimulator::Impl::HostBaud() {
  if (!host_baud_known) {
    host_baud = link->HostBaud();
    host_baud_known = true;
  }
  return host_baud;
}

// OwnBaud takes and releases the lock before this one is taken. Waiters are woken only when the
// speed actually changed.
void AdapterSimulator::Impl::RefreshBaud() {
  const int own = OwnBaud(HostBaud());
  std::lock_guard<std::mutex> lock(mutex);
  if (own != current_baud) {
    current_baud = own;
    Notify();
  }
}

// The scenario's wire_baud, when set, wins over the current speed; with no speed at all, no time
// is taken.
microseconds AdapterSimulator::Impl::WireTime(size_t bytes) {
  if (!options.scenario.throttle) return microseconds(0);
  int baud = options.scenario.wire_baud;
  if (baud <= 0) {
    std::lock_guard<std::mutex> lock(mutex);
    baud = current_baud;
  }
  if (baud <= 0) return microseconds(0);
  // Ten bit times per byte: start bit, eight data bits, stop bit.
  return microseconds(static_cast<int64_t>(bytes) * 10 * 1000000 / baud);
}

// A linear congruential step whose top byte is used. Printable bytes fall in 0x21 to 0x7E, and
// NUL, CR, LF and '>' are drawn again, so noise never ends a line or passes for a prompt.
std::string AdapterSimulator::Impl::Noise(int count, bool printable) {
  std::string bytes;
  bytes.reserve(static_cast<size_t>(count));
  while (static_cast<int>(bytes.size()) < count) {
    noise_state = noise_state * 1664525u + 1013904223u;
    const auto b = static_cast<uint8_t>(noise_state >> 24);
    const char c = static_cast<char>(printable ? 0x21 + b % 0x5E : b);
    if (c == '\0' || c == '\r' || c == '\n' || c == '>') continue;
    bytes.push_back(c);
  }
  return bytes;
}

// The bytes leave at the end of their wire time, counted from the moment the wire is free. With
// the wire already free, `late` 30 us and a wire time of 500 us, they leave 470 us from now.
void AdapterSimulator::Impl::Emit(const std::string& bytes) {
  if (bytes.empty()) return;
  const microseconds wire = WireTime(bytes.size());
  if (wire.count() > 0) {
    // A late wake-up is the machine's, not the line's: the bytes go out
    // as if the sleep before them had ended on time.
    const Clock::time_point end = std::max(Clock::now() - late, wire_free) + wire;
    SleepUntil(end, true);
    wire_free = end;
    std::lock_guard<std::mutex> lock(mutex);
    stats.wire_us_total += wire.count();
  }
  const int host = HostBaud();
  std::string out = bytes;
  // A device at another speed than the host's garbles every byte it sends.
  if (host != 0 && OwnBaud(host) != host) {
    for (char& c : out) c = Garble(c);
  }
  link->Send(reinterpret_cast<const uint8_t*>(out.data()), static_cast<int>(out.size()));
  std::lock_guard<std::mutex> lock(mutex);
  stats.bytes_out += static_cast<int64_t>(out.size());
}

void AdapterSimulator::Impl::Flood(int flood_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(flood_ms);
  while (Clock::now() < end && !StopRequested()) {
    const std::string chunk = Noise(kFloodChunkBytes, true);
    Emit(chunk);
    log.Bytes("flood", chunk);
    SleepUntil(std::min(end, Clock::now() + std::chrono::milliseconds(kFloodPauseMs)));
  }
}

// The speed is switched first, so the announcement is timed and garbled at 2000000.
void AdapterSimulator::Impl::Announce() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    behaviour.SwitchSpeed();
  }
  log.Value("baud", "baud", AdapterBehaviour::kModuleBaud);
  ForgetHostBaud();
  RefreshBaud();
  // The module has switched; it speaks once the other end follows, and
  // garbled (Emit) when it does not in time.
  const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kAnnounceWaitMs);
  // The line's speed is read afresh each millisecond here, bypassing the cache, until the host
  // follows, reports no speed, 4 s pass or a stop comes.
  while (link->HostBaud() != 0 && link->HostBaud() != AdapterBehaviour::kModuleBaud && Clock::now() < give_up &&
         !StopRequested()) {
    SleepUntil(Clock::now() + std::chrono::milliseconds(1));
  }
  ForgetHostBaud();
  RefreshBaud();
  Emit(kAnnouncement);
  log.Bytes("announce", kAnnouncement);
}

bool AdapterSimulator::Impl::HandleCommand(const std::string& command, Clock::time_point first_byte) {
  // `command` ends with its "\r"; `text` does not. The function gives false only after hanging up,
  // which ends Run's loop.
  const std::string text = command.substr(0, command.size() - 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(command);
    ++stats.commands;
    Notify();
  }
  const microseconds wire_in = WireTime(command.size());
  if (wire_in.count() > 0) {
    // The command counts as arrived one wire time after its first byte or after the wire was last
    // freed, whichever is later.
    const Clock::time_point arrived = std::max(first_byte, wire_free) + wire_in;
    SleepUntil(arrived);
    wire_free = arrived;
    std::lock_guard<std::mutex> lock(mutex);
    stats.wire_us_total += wire_in.count();
  }
  const Clock::time_point ready = Clock::now();
  slept = microseconds(0);

  const Action action = player.Next(text);
  const bool record = AdapterBehaviour::IsRecordCommand(text);
  const int hang_up_after = options.scenario.hang_up_after_records;
  // With hang_up_after_records 0, the first record command hangs up. Otherwise the count is of
  // record commands already answered.
  if (action.kind == Action::Kind::kHangUp || (record && hang_up_after >= 0 && records_answered >= hang_up_after)) {
    // Bytes not yet read by the other end die with the line, so the drop
    // comes instead of an answer rather than after one.
    log.Bytes("command", command);
    log.Value("hang_up", "records", records_answered);
    link->HangUp();
    return false;
  }

  bool echo = false;
  bool announce = false;
  std::string body;
  bool prompt = false;
  {
    // Echo and answer are taken before Commit, so they reflect the state from before the command.
    std::lock_guard<std::mutex> lock(mutex);
    echo = behaviour.EchoFor(text);
    switch (action.kind) {
      case Action::Kind::kNatural: {
        const AdapterBehaviour::Answer answer = behaviour.NaturalAnswer(text);
        body = answer.body;
        prompt = action.prompt.value_or(answer.prompt);
        announce = answer.announce;
        break;
      }
      case Action::Kind::kReply:
        body = action.text;
        prompt = action.prompt.value_or(true);
        break;
      case Action::Kind::kGarbage:
        break;
      default:
        break;
    }
  }
  // Done outside the lock: Noise touches only this thread's state.
  if (action.kind == Action::Kind::kGarbage) {
    body = Noise(action.count, false);
    prompt = action.prompt.value_or(false);
  }

  std::string after_echo = body;
  if (prompt) after_echo += kPrompt;
  // With nul_every 2, "OK\r>" becomes "OK\0\r>\0".
  if (action.nul_every > 0) {
    std::string spread;
    for (size_t i = 0; i < after_echo.size(); ++i) {
      spread.push_back(after_echo[i]);
      if ((i + 1) % static_cast<size_t>(action.nul_every) == 0) spread.push_back('\0');
    }
    after_echo = std::move(spread);
  }
  const bool silent = action.kind == Action::Kind::kSilence;
  const bool flood = action.kind == Action::Kind::kFlood;
  // Silence and flood leave the engine without a prompt, so Commit takes them as unanswered.
  const std::optional<std::string> visible = silent || flood ? std::nullopt : VisibleReply(after_echo);
  int finished_before = 0;
  int finished_after = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Comparing the count before and after Commit tells whether this command finished a download.
    finished_before = behaviour.DownloadsFinished();
    behaviour.Commit(text, action.kind == Action::Kind::kNatural, visible);
    finished_after = behaviour.DownloadsFinished();
    Notify();
  }

  std::string sent;
  if (!silent && options.scenario.reply_delay_ms > 0) {
    SleepUntil(Clock::now() + std::chrono::milliseconds(options.scenario.reply_delay_ms));
  }
  if (!silent) {
    const int delay_ms = options.scenario.processing_delay_ms + action.delay_ms;
    if (echo) sent = command;
    // With a delay or a flood, the echo goes out first. A flood then replaces the body, which is
    // never sent.
    if (delay_ms > 0 || flood) {
      Emit(sent);
      if (delay_ms > 0) SleepUntil(Clock::now() + std::chrono::milliseconds(delay_ms));
      if (flood) Flood(action.flood_ms);
      if (!flood) Emit(after_echo);
    } else {
      Emit(sent + after_echo);  // one write: nothing to wait for in between
    }
    // `sent` is only what went out, for the log.
    if (!flood) sent += after_echo;
  }
  {
    // Processing time is the time since the command was ready, less the sleeps counted in `slept`.
    const int64_t own_us = std::chrono::duration_cast<microseconds>(Clock::now() - ready - slept).count();
    std::lock_guard<std::mutex> lock(mutex);
    stats.processing_us_total += own_us;
    stats.processing_us_max = std::max(stats.processing_us_max, own_us);
    Notify();
  }

  log.Bytes("command", command);
  log.Bytes("reply", sent, ActionName(action.kind));
  // The announcement follows the reply, so the "OK\r" has already left at the old speed.
  if (announce) Announce();
  RefreshBaud();
  if (finished_after != finished_before) {
    log.Value("download_finished", "records", static_cast<int64_t>(behaviour.Records().size()));
    WriteImage();
    if (options.scenario.restart.after_download) {
      restart_armed = true;
      // Any earlier leave is cleared here, so the restart waits for one that comes after this
      // point.
      link->TakePeerLeft();  // a user that left before this download counts no more
    }
  }
  // Counted after the check above, so the limit is reached on the next record command.
  if (record) ++records_answered;
  return true;
}

void AdapterSimulator::Impl::Run() {
  // Throttled sleeps are a few hundred microseconds; the default slack of
  // 50 us per wake-up would show in the wire time.
  if (options.scenario.throttle) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Clock::time_point last_input = Clock::now();
  Clock::time_point first_byte{};
  uint8_t buffer[4096];
  bool go_on = true;
  while (go_on && !StopRequested()) {
    // A negative count means the line is gone and ends the run; 0 is a quiet poll.
    const int n = link->Receive(buffer, sizeof buffer, kPollMs);
    ForgetHostBaud();
    if (n < 0) {
      log.Value("line_gone", "commands", stats.commands);
      break;
    }
    const Clock::time_point now = Clock::now();
    if (n == 0) {
      // A restart starts only on a quiet turn, once the other end has left.
      if (restart_armed && link->TakePeerLeft()) {
        if (!Restart(last_input)) break;
        last_input = Clock::now();
        continue;
      }
      RefreshBaud();
      // Idle is measured from the last bytes received, and the idle check runs only on quiet
      // turns.
      if (options.idle_timeout_ms > 0 && now - last_input >= std::chrono::milliseconds(options.idle_timeout_ms)) {
        log.Value("idle", "ms", options.idle_timeout_ms);
        break;
      }
      continue;
    }
    last_input = now;
    const int host = HostBaud();
    bool garbled = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // When the speeds differ, incoming bytes are garbled too, so commands sent at the wrong
      // speed never match.
      const int own = OwnBaudLocked(host);
      garbled = host != 0 && own != host;
      current_baud = own;
      stats.bytes_in += n;
      Notify();
    }
    for (int i = 0; i < n && go_on; ++i) {
      const char c = garbled ? Garble(static_cast<char>(buffer[i])) : static_cast<char>(buffer[i]);
      // A command's first byte is timed at the receive of the chunk that carried it.
      if (pending.empty()) first_byte = now;
      pending.push_back(c);
      if (c == '\r') {
        const std::string command = std::move(pending);
        pending.clear();
        go_on = HandleCommand(command, first_byte);
      } else if (pending.size() > kMaxCommandBytes) {
        pending.erase(0, pending.size() - kMaxCommandBytes);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  running = false;
  Notify();
}

// kNever leaves the device away until a stop or the idle timeout, counted from the last input, and
// then ends the run. Otherwise it sleeps down_ms, waits while HoldAway holds it, reopens the line,
// repoints the link and power-cycles the behaviour.
bool AdapterSimulator::Impl::Restart(Clock::time_point last_input) {
  const RestartPlan& plan = options.scenario.restart;
  const bool never = plan.comes_back == RestartPlan::ComesBack::kNever;
  restart_armed = false;
  // The stable name goes first, so whoever finds it finds a live device.
  RemoveLink(options.link_path);
  link->HangUp();
  // A half-read command from the old line must not run on into the new one.
  pending.clear();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++restarts;
    device_up = false;
    device_path.clear();
    Notify();
  }
  log.Value("restart_down", "down_ms", never ? -1 : plan.down_ms);
  if (never) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto stopping = [&] { return stop_requested; };
    if (options.idle_timeout_ms > 0) {
      if (!changed.wait_until(lock, last_input + std::chrono::milliseconds(options.idle_timeout_ms), stopping)) {
        lock.unlock();
        log.Value("idle", "ms", options.idle_timeout_ms);
      }
    } else {
      changed.wait(lock, stopping);
    }
    return false;
  }
  // Stop cuts this sleep short; the check after the hold wait then ends the run.
  SleepUntil(Clock::now() + std::chrono::milliseconds(plan.down_ms));
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !hold_away || stop_requested; });
  }
  if (StopRequested()) return false;

  std::string path;
  std::string error;
  std::unique_ptr<SimLink> fresh = reopen(&path, &error);
  if (!fresh) {
    log.Bytes("restart_failed", error);
    return false;
  }
  link = std::move(fresh);
  // A failure to repoint the link is logged only: the device comes up regardless, at `path`.
  if (!path.empty() && !options.link_path.empty() && !PointLink(options.link_path, path, &error)) {
    log.Bytes("restart_failed", error);
  }
  std::string identity;
  {
    std::lock_guard<std::mutex> lock(mutex);
    behaviour.PowerCycle(plan.comes_back == RestartPlan::ComesBack::kOld);
    identity = behaviour.Identity();
    device_path = path;
    device_up = true;
    Notify();
  }
  log.Bytes("restart_up", identity);
  ForgetHostBaud();
  RefreshBaud();
  return true;
}

// One upper or lower case hex line per record, whichever EncodeHex gives, each ending in CRLF. A
// file that cannot be opened is skipped without a word.
void AdapterSimulator::Impl::WriteImage() {
  if (options.image_out_path.empty()) return;
  std::vector<std::vector<uint8_t>> records;
  {
    std::lock_guard<std::mutex> lock(mutex);
    records = behaviour.Records();
  }
  std::FILE* file = std::fopen(options.image_out_path.c_str(), "wb");
  if (!file) return;
  for (const auto& record : records) {
    const std::string line = record_codec::EncodeHex(record) + "\r\n";
    std::fwrite(line.data(), 1, line.size(), file);
  }
  std::fclose(file);
}

AdapterSimulator::AdapterSimulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl* self = impl_.get();
  // The speed is read before the thread starts, so CurrentBaud holds a value from the beginning.
  self->RefreshBaud();
  self->thread = std::make_unique<Thread>([self] { self->Run(); });
}

AdapterSimulator::~AdapterSimulator() { Stop(); }

namespace {

// An empty log path means no log, which is not a failure.
bool OpenLog(AdapterSimulator::Impl& impl, std::string* error) {
  return impl.options.log_path.empty() || impl.log.Open(impl.options.log_path, error);
}

}  // namespace

std::unique_ptr<AdapterSimulator> AdapterSimulator::StartPty(const SimulatorOptions& options, std::string* error) {
  std::string ignored;
  // A null `error` is pointed at a local string, so the failure paths below can always write to
  // it.
  if (!error) error = &ignored;
  std::unique_ptr<PtyLink> link = PtyLink::Open(error);
  if (!link) return nullptr;
  const std::string path = link->DevicePath();
  auto impl = std::make_unique<Impl>(options, std::move(link));
  impl->device_path = path;
  // Each restart opens a new pty, whose path may differ; it is passed back so the stable link can
  // follow it.
  impl->reopen = [](std::string* device_path, std::string* error) -> std::unique_ptr<SimLink> {
    std::unique_ptr<PtyLink> fresh = PtyLink::Open(error);
    if (fresh) *device_path = fresh->DevicePath();
    return fresh;
  };
  if (!OpenLog(*impl, error)) return nullptr;
  if (!options.link_path.empty() && !PointLink(options.link_path, path, error)) return nullptr;
  return std::unique_ptr<AdapterSimulator>(new AdapterSimulator(std::move(impl)));
}

std::unique_ptr<AdapterSimulator> AdapterSimulator::StartTcp(const SimulatorOptions& options, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::unique_ptr<TcpLink> link = TcpLink::Open(error);
  if (!link) return nullptr;
  const int port = link->LocalPort();
  auto impl = std::make_unique<Impl>(options, std::move(link));
  impl->port = port;
  // A restart listens again on the same port, so the other end reconnects to the same address.
  impl->reopen = [port](std::string*, std::string* error) -> std::unique_ptr<SimLink> {
    return TcpLink::Open(error, port);
  };
  if (!OpenLog(*impl, error)) return nullptr;
  return std::unique_ptr<AdapterSimulator>(new AdapterSimulator(std::move(impl)));
}

std::unique_ptr<AdapterSimulator> AdapterSimulator::StartOnSocket(const SimulatorOptions& options, int fd,
                                                                 std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto impl = std::make_unique<Impl>(options, std::make_unique<SocketLink>(fd));
  if (!OpenLog(*impl, error)) return nullptr;
  return std::unique_ptr<AdapterSimulator>(new AdapterSimulator(std::move(impl)));
}

void AdapterSimulator::Stop() {
  // `stop_mutex` makes a second Stop, from the destructor or another thread, return at once after
  // the first has finished.
  std::lock_guard<std::mutex> stop_lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop_requested = true;
    impl_->Notify();
  }
  impl_->thread->Join();
  // Only the pty and socket lines remove the link; RemoveLink skips an empty path.
  if (impl_->port == 0) RemoveLink(impl_->options.link_path);
  impl_->link->HangUp();
  impl_->WriteImage();
  impl_->log.Value("stop", "commands", impl_->stats.commands);
  impl_->stopped = true;
}

std::string AdapterSimulator::DevicePath() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->device_path;
}

int AdapterSimulator::Port() const { return impl_->port; }
const std::string& AdapterSimulator::LinkPath() const { return impl_->options.link_path; }

// TCP gives a target on the loopback address and the port; otherwise the device path at the given
// speed.
std::string AdapterSimulator::PortSpec(int baud) const {
  if (impl_->port != 0) return TcpTarget("127.0.0.1", std::to_string(impl_->port)).Spec();
  return SerialTarget(DevicePath(), std::to_string(baud)).Spec();
}

int AdapterSimulator::Restarts() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->restarts;
}

void AdapterSimulator::HoldAway(bool hold) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->hold_away = hold;
  // Wakes the restart's wait, so it checks the hold again.
  impl_->changed.notify_all();
}

bool AdapterSimulator::DeviceUp() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A device whose thread has ended counts as down.
  return impl_->device_up && impl_->running;
}

bool AdapterSimulator::Running() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->running;
}

std::vector<std::string> AdapterSimulator::Commands() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->commands;
}

std::vector<std::vector<uint8_t>> AdapterSimulator::ReceivedRecords() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->behaviour.Records();
}

// The records joined in the order they were taken.
std::vector<uint8_t> AdapterSimulator::ReceivedImage() const {
  std::vector<uint8_t> image;
  for (const auto& record : ReceivedRecords()) image.insert(image.end(), record.begin(), record.end());
  return image;
}

int AdapterSimulator::DownloadsFinished() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->behaviour.DownloadsFinished();
}

int AdapterSimulator::CurrentBaud() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->current_baud;
}

std::string AdapterSimulator::ReportedElmVersion() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->behaviour.ElmVersion();
}

std::string AdapterSimulator::Identity() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->behaviour.Identity();
}

SimulatorStats AdapterSimulator::Stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
}

// The condition is checked without `mutex`, since it may call accessors that lock it. `events` is
// read before each check, so a change that comes between the check and the wait is not missed; on
// time-out the condition is checked once more.
bool AdapterSimulator::WaitFor(const std::function<bool()>& condition, int timeout_ms) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(impl_->mutex);
  for (;;) {
    const uint64_t seen = impl_->events;
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->events != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

bool AdapterSimulator::WaitForCommands(size_t count, int timeout_ms) const {
  return WaitFor([&] { return Commands().size() >= count; }, timeout_ms);
}

bool AdapterSimulator::WaitStopped(int timeout_ms) const {
  return WaitFor([&] { return !Running(); }, timeout_ms);
}

}  // namespace qtravix::sim
