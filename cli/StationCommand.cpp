/*
 * Runs many adapter updates at once from one firmware image. The image is read once for its hash
 * and version, then each named port, TCP address or pattern match gets a slot with its own thread.
 * Each unit in a slot runs this program twice as a child, `identify` and then `update --json`;
 * UpdateStream reads the update's stdout lines, Display shows them, JudgeUnit gives the verdict
 * and a record line is appended. The main thread wakes every tick to count Ctrl-C, rescan patterns
 * in loop mode and redraw, and leaves once every slot is done. Display's public methods all hold
 * one mutex, and the Station's counters are atomics that are read after Join.
 */
#include "StationCommand.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ImageVerdict.h"
#include "Platform.h"
#include "Sha256.h"
#include "StationPlatform.h"
#include "StationUnit.h"

namespace qtravix::cli {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// With kRescanTicks at 5, loop mode rescans the patterns every 500 ms.
constexpr auto kTick = std::chrono::milliseconds(100);
// How often a waiting slot checks whether its adapter came or went, and whether the station is
// stopping.
constexpr auto kPresencePoll = std::chrono::milliseconds(250);
constexpr int kRescanTicks = 5;
// An identify child that exits with this status and gives no identify event is taken to lack the
// command.
constexpr int kExitUsage = 2;

// Whole seconds as minutes:seconds, with the minutes unbounded: 125 s gives "2:05" and 3725 s
// gives "62:05".
std::string Elapsed(Clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  char text[48];  // room for any count the type holds
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

// Joins whichever of the three keys hold strings, in this order and separated by spaces, so
// {"model_name":"A","product_id":"7"} gives "A 7"; anything that is not an object gives "".
std::string IdentityText(const Json& identity) {
  if (!identity.is_object()) return {};
  std::string text;
  for (const char* key : {"model_name", "firmware_version", "product_id"}) {
    const auto found = identity.find(key);
    if (found != identity.end() && found->is_string()) text += (text.empty() ? "" : " ") + found->get<std::string>();
  }
  return text;
}

// What the person at the station sees: one live row per port on a
// terminal, plain lines otherwise, or JSON lines.
class Display {
 public:
  // kRows redraws a block of rows in place with ANSI cursor moves, kLines prints one line per
  // notable event, and kJson writes one object per line.
  enum class Mode { kRows, kLines, kJson };

  Display(Mode mode, std::FILE* out, std::FILE* err) : mode_(mode), out_(out), err_(err) {}

  // A port that already has a row gets that row's index back, so two slots on the same port share
  // one row; rows are only appended, so indexes stay valid.
  int AddRow(const std::string& port) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].port == port) return static_cast<int>(i);
    }
    Row row;
    row.port = port;
    rows_.push_back(row);
    return static_cast<int>(rows_.size()) - 1;
  }

  // Outcome and elapsed are kept, so in rows mode the last unit's result stays visible next to
  // "waiting".
  void Waiting(int index) {
    std::lock_guard<std::mutex> guard(mutex_);
    Row& row = rows_[index];
    row.running = false;
    row.stage = "waiting for an adapter";
    row.percent = -1;
    row.identity.clear();
    if (mode_ == Mode::kJson) Emit(Json{{"type", "waiting"}, {"port", row.port}});
    if (mode_ == Mode::kLines) Line(row.port + ": waiting for an adapter");
  }

  // The whole row is replaced and only the port is kept, which drops the previous unit's outcome
  // and time.
  void UnitStarted(int index, const std::string& time) {
    std::lock_guard<std::mutex> guard(mutex_);
    Row& row = rows_[index];
    const std::string port = row.port;
    row = Row();
    row.port = port;
    row.running = true;
    row.started = Clock::now();
    row.stage = "identifying";
    if (mode_ == Mode::kJson) Emit(Json{{"type", "unit_start"}, {"port", row.port}, {"time", time}});
    if (mode_ == Mode::kLines) Line(row.port + ": unit started");
  }

  // JSON mode prints nothing here; the identity reaches JSON output only inside the unit_end
  // object.
  void Identity(int index, const Json& identity) {
    std::lock_guard<std::mutex> guard(mutex_);
    Row& row = rows_[index];
    row.identity = IdentityText(identity);
    if (mode_ == Mode::kLines && !row.identity.empty()) Line(row.port + ": " + row.identity);
  }

  // In JSON mode, "port" is put first and any "port" field from the child is skipped, so the
  // station's port always wins; in lines mode only text events print, and they show only their
  // last line.
  void Event(int index, const Json& event, const UpdateStream& stream) {
    std::lock_guard<std::mutex> guard(mutex_);
    Row& row = rows_[index];
    row.stage = stream.Stage();
    row.percent = stream.Percent();
    if (mode_ == Mode::kJson) {
      Json tagged{{"port", row.port}};
      for (auto item = event.begin(); item != event.end(); ++item) {
        if (item.key() != "port") tagged[item.key()] = item.value();
      }
      Emit(tagged);
    } else if (mode_ == Mode::kLines && event.value("type", "") == "text") {
      Line(row.port + ": " + stream.Stage());
    }
  }

  // Elapsed is measured on the steady clock from UnitStarted; a failure text replaces the stage so
  // that it stays on the row.
  void UnitEnded(int index, const UnitRecord& record) {
    std::lock_guard<std::mutex> guard(mutex_);
    Row& row = rows_[index];
    row.running = false;
    row.outcome = record.verdict.outcome;
    row.elapsed = Clock::now() - row.started;
    if (record.verdict.failure) row.stage = *record.verdict.failure;
    if (mode_ == Mode::kJson) {
      Json end{{"type", "unit_end"}};
      end.update(RecordObject(record));
      Emit(end);
    }
    if (mode_ == Mode::kLines) {
      Line(row.port + ": " + row.outcome + " in " + Elapsed(row.elapsed) +
           (record.verdict.failure ? ": " + *record.verdict.failure : ""));
    }
  }

  // Outside rows mode a notice goes to err, which keeps out free of anything but JSON objects or
  // unit lines.
  void Notice(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (mode_ == Mode::kRows) {
      Line(text);
    } else {
      std::fprintf(err_, "qtravix-flash: %s\n", text.c_str());
      std::fflush(err_);
    }
  }

  // per_hour counts every unit, failed ones included: 12 units in 1800 s gives 24.0; zero seconds
  // gives 0.
  void Summary(int finished, int failed, int not_verified, double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    const int units = finished + failed + not_verified;
    const double per_hour = seconds > 0.0 ? units * 3600.0 / seconds : 0.0;
    if (mode_ == Mode::kJson) {
      Emit(Json{{"type", "summary"}, {"finished", finished}, {"failed", failed}, {"not_verified", not_verified},
                {"seconds", seconds}, {"per_hour", per_hour}});
      return;
    }
    char text[160];
    std::snprintf(text, sizeof text, "units: %d finished, %d failed, %d not verified in %s, %.1f per hour", finished,
                  failed, not_verified, Elapsed(std::chrono::milliseconds(static_cast<long long>(seconds * 1000))).c_str(),
                  per_hour);
    Line(text);
  }

  // Redraws the rows, so that the elapsed times move.
  void Tick() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (mode_ == Mode::kRows) Redraw();
  }

 private:
  // percent -1 means nothing is shown; elapsed holds the final duration once the unit has ended.
  struct Row {
    std::string port;
    std::string identity;
    std::string stage;
    int percent = -1;
    bool running = false;
    Clock::time_point started{};
    Clock::duration elapsed{};
    std::string outcome;
  };

  // The replace handler keeps invalid UTF-8 in a child's text from making dump throw; flushing
  // each line lets a reader act on every event as it comes.
  void Emit(const Json& object) {
    std::fputs((object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n").c_str(), out_);
    std::fflush(out_);
  }

  // A plain line; on a terminal above the rows, which are drawn again.
  void Line(const std::string& text) {
    if (mode_ == Mode::kRows) {
      Erase();
      std::fprintf(out_, "%s\n", text.c_str());
      Redraw();
    } else {
      std::fprintf(out_, "%s\n", text.c_str());
      std::fflush(out_);
    }
  }

  // Every row ends with a newline, so the cursor goes up drawn_ lines to the first row, and then
  // everything below it is erased.
  void Erase() {
    if (drawn_ > 0) std::fprintf(out_, "\033[%dA", drawn_);
    std::fputs("\r\033[J", out_);
    drawn_ = 0;
  }

  void Redraw() {
    Erase();
    // A row that wrapped would throw the count of lines to go back up.
    // 80 when the terminal does not say.
    const int columns = TerminalColumns(out_) > 0 ? TerminalColumns(out_) : 80;
    // One column is left free and at least 20 are used: 80 columns give rows of at most 79
    // characters.
    const size_t width = static_cast<size_t>(std::max(columns - 1, 20));
    for (const Row& row : rows_) {
      // A running row shows live time, an ended row its final time, and a row that never ran shows
      // nothing.
      const std::string elapsed = row.running ? Elapsed(Clock::now() - row.started)
                                              : (row.outcome.empty() ? "" : Elapsed(row.elapsed));
      const std::string percent = row.percent >= 0 ? std::to_string(row.percent) + "%" : "";
      char text[512];
      // Fixed columns of port 24, identity 16 (cut), percent 4, elapsed 6 and outcome 12 (blank
      // while running), then the stage.
      std::snprintf(text, sizeof text, "%-24s %-16.16s %4s %6s %-12s %s", Tail(row.port, 24).c_str(),
                    row.identity.c_str(), percent.c_str(), elapsed.c_str(), row.running ? "" : row.outcome.c_str(),
                    row.stage.c_str());
      std::string line = text;
      if (line.size() > width) line.resize(width);
      std::fprintf(out_, "%s\n", line.c_str());
    }
    // Each row is exactly one line, because it was cut below the terminal width, so this is the
    // count Erase must go back up.
    drawn_ = static_cast<int>(rows_.size());
    std::fflush(out_);
  }

  // The end of a long device name tells the ports apart.
  static std::string Tail(const std::string& text, size_t width) {
    if (text.size() <= width) return text;
    return "..." + text.substr(text.size() - (width - 3));
  }

  Mode mode_;
  std::FILE* out_;
  std::FILE* err_;
  std::mutex mutex_;
  std::vector<Row> rows_;
  int drawn_ = 0;
};

// For TCP, port keeps the whole "HOST:PORT" text as the user gave it, and host and tcp_port are
// split from it.
struct Target {
  std::string port;  // device path, or HOST:PORT
  bool tcp = false;
  std::string host;
  int tcp_port = 0;
};

// version stays empty when the image header has no version text.
struct ImageFacts {
  std::string path;
  std::string name;
  std::string sha256;
  std::optional<std::string> version;
};

// Owns the slots and their threads; the options, image and display it refers to must outlive it,
// and the destructor joins every thread.
class Station {
 public:
  Station(const StationOptions& options, const ImageFacts& image, Display& display)
      : options_(options), image_(image), display_(display), self_(SelfExecutable()), host_(HostName()) {}

  ~Station() { Join(); }

  // The slot lives on the heap in a list, so the raw pointer the thread captures stays valid while
  // more slots are added.
  void Add(const Target& target) {
    auto slot = std::make_unique<Slot>();
    slot->target = target;
    slot->row = display_.AddRow(target.port);
    Slot* raw = slot.get();
    slots_.push_back(std::move(slot));
    raw->thread = std::thread([this, raw] {
      SlotMain(*raw);
      // Set only after SlotMain returns; AllDone on the main thread polls it.
      raw->done = true;
    });
  }

  // Also true when there are no slots, so a run without loop and with no targets ends at the first
  // tick.
  bool AllDone() const {
    for (const auto& slot : slots_) {
      if (!slot->done) return false;
    }
    return true;
  }

  // Running units carry on; waiting slots and slots between units return within one presence poll.
  void Stop() { stopping_ = true; }
  // Also interrupts each slot's running child, and any child the slot would start after this.
  void Cancel() {
    stopping_ = true;
    for (auto& slot : slots_) slot->control.Interrupt();
  }

  void Join() {
    for (auto& slot : slots_) {
      if (slot->thread.joinable()) slot->thread.join();
    }
  }

  int Finished() const { return finished_; }
  int Failed() const { return failed_; }
  int NotVerified() const { return not_verified_; }

 private:
  struct Slot {
    Target target;
    int row = 0;
    ChildControl control;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  bool Present(const Target& target) const {
    return target.tcp ? TcpAccepting(target.host, target.tcp_port) : PathPresent(target.port);
  }

  // False when the station stops first.
  template <typename Condition>
  bool WaitUntil(Condition condition) const {
    for (;;) {
      if (stopping_) return false;
      if (condition()) return true;
      std::this_thread::sleep_for(kPresencePoll);
    }
  }

  // In loop mode a slot waits for the adapter, runs one unit and then waits for it to go away, so
  // an adapter still plugged in is not flashed twice; without loop it runs one unit at once, with
  // no presence check.
  void SlotMain(Slot& slot) {
    for (;;) {
      if (stopping_) return;
      if (options_.loop) {
        display_.Waiting(slot.row);
        if (!WaitUntil([&] { return Present(slot.target); })) return;
      }
      RunUnit(slot);
      if (!options_.loop) return;
      if (!WaitUntil([&] { return !Present(slot.target); })) return;
    }
  }

  // A TCP target passes its whole HOST:PORT text; a serial one adds the baud rate.
  std::vector<std::string> TargetArgs(const Target& target) const {
    if (target.tcp) return {"--tcp", target.port};
    return {"--port", target.port, "--baud", options_.baud};
  }

  // Lines that are not JSON objects are ignored; the last identify event wins, and the result is
  // null when there was none.
  Json Identify(Slot& slot) {
    std::vector<std::string> args = {self_, "identify", "--json"};
    const auto target = TargetArgs(slot.target);
    args.insert(args.end(), target.begin(), target.end());
    Json identity;
    const ChildEnd end = RunChild(args, slot.control, [&](const std::string& line) {
      Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event.value("type", "") == "identify") identity = event;
    });
    // A program without the command says so as a usage error; later units
    // need not ask again.
    if (end.started && end.status == kExitUsage && identity.is_null()) identify_available_ = false;
    return identity;
  }

  // The record line is appended before UnitEnded, so the file already holds the unit by the time
  // the display reports its end.
  void RunUnit(Slot& slot) {
    UnitRecord record;
    record.start = std::chrono::system_clock::now();
    record.host = host_;
    record.port = slot.target.port;
    // A serial port is recorded under its stable link name when there is one; a TCP target uses
    // its address text.
    record.path = slot.target.tcp ? slot.target.port : StablePath(slot.target.port);
    record.image = image_.name;
    record.sha256 = image_.sha256;
    record.image_version = image_.version;
    display_.UnitStarted(slot.row, IsoUtc(record.start));

    // The identity stays null when identify is known to be missing.
    if (identify_available_) record.identity = Identify(slot);
    display_.Identity(slot.row, record.identity);

    std::vector<std::string> args = {self_, "update", "--json"};
    if (options_.verify) args.push_back("--verify");
    const auto target = TargetArgs(slot.target);
    args.insert(args.end(), target.begin(), target.end());
    args.push_back(image_.path);
    UpdateStream stream;
    const ChildEnd end = RunChild(args, slot.control, [&](const std::string& line) {
      Json event;
      if (stream.Take(line, event)) display_.Event(slot.row, event, stream);
    });
    // When the child never started, kChildNotStarted and its start error take the place of a
    // status and stderr.
    record.verdict = JudgeUnit(end.started ? end.status : kChildNotStarted, options_.verify, stream,
                               end.started ? end.stderr_text : end.error);
    record.end = std::chrono::system_clock::now();

    // A record that cannot be written only gives a notice; the unit is still counted and shown.
    if (!options_.record.empty()) {
      std::string error;
      if (!AppendLineDurably(options_.record, RecordLine(record), error)) {
        display_.Notice("cannot write the record " + options_.record + ": " + error);
      }
    }
    // "verified" and "finished" both count as finished.
    if (record.verdict.outcome == "failed") {
      ++failed_;
    } else if (record.verdict.outcome == "not verified") {
      ++not_verified_;
    } else {
      ++finished_;
    }
    display_.UnitEnded(slot.row, record);
  }

  const StationOptions& options_;
  const ImageFacts& image_;
  Display& display_;
  const std::string self_;
  const std::string host_;
  // Add, AllDone, Cancel and Join are all called from the main thread.
  std::list<std::unique_ptr<Slot>> slots_;  // touched by the main thread only
  std::atomic<bool> stopping_{false};
  // Starts true; Identify clears it from any slot thread.
  std::atomic<bool> identify_available_{true};
  std::atomic<int> finished_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> not_verified_{0};
};

Target TcpTarget(const std::string& text) {
  Target target;
  target.port = text;
  target.tcp = true;
  const size_t colon = text.rfind(':');
  target.host = text.substr(0, colon);
  target.tcp_port = std::stoi(text.substr(colon + 1));
  return target;
}

Target SerialTarget(const std::string& path) {
  Target target;
  target.port = path;
  return target;
}

// Reads the whole file into memory; false when it cannot be opened or a read fails. The name is
// the part after the last slash or backslash.
bool ReadImage(const std::string& path, ImageFacts& facts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  facts.path = path;
  const size_t slash = path.find_last_of("/\\");
  facts.name = slash == std::string::npos ? path : path.substr(slash + 1);
  facts.sha256 = Sha256Hex(bytes);
  // The image is judged only for its header's version text.
  const ImageVerdict verdict =
      JudgeImage(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  if (!verdict.header.versionText.empty()) facts.version = verdict.header.versionText;
  return true;
}

}  // namespace

// Returns kSucceeded only when at least one unit finished and none failed or went unverified.
Outcome RunStationCommand(const StationOptions& options, std::FILE* out, std::FILE* err) {
  if (!StationAvailable()) {
    std::fputs("qtravix-flash: station is not available on this system yet\n", err);
    return Outcome::kFailed;
  }
  ImageFacts image;
  if (!ReadImage(options.firmware, image)) {
    std::fprintf(err, "qtravix-flash: cannot read %s\n", options.firmware.c_str());
    return Outcome::kFailed;
  }
  KeepRunningWithoutReader();
  // From here on Ctrl-C is counted instead of ending the process, which is what lets the loop
  // below stop in two steps.
  CountInterrupts();
  // JSON when asked for, live rows on a terminal, plain lines otherwise.
  const Display::Mode mode =
      options.json ? Display::Mode::kJson : (IsTerminal(out) ? Display::Mode::kRows : Display::Mode::kLines);
  Display display(mode, out, err);
  const auto started = Clock::now();

  Station station(options, image, display);
  for (const auto& port : options.ports) station.Add(SerialTarget(port));
  for (const auto& address : options.tcp) station.Add(TcpTarget(address));
  std::set<std::string> matched;
  // Only paths matched for the first time get a slot; matched never shrinks, so a device that
  // leaves and comes back keeps its old slot, which waits for it in loop mode.
  const auto rescan = [&] {
    for (const auto& pattern : options.patterns) {
      for (const auto& path : MatchPaths(pattern)) {
        if (matched.insert(path).second) station.Add(SerialTarget(path));
      }
    }
  };
  rescan();
  // In loop mode devices may still appear later, so the notice is given only without loop.
  if (!options.loop && matched.empty() && options.ports.empty() && options.tcp.empty()) {
    display.Notice("no device matches the patterns given");
  }

  int seen_interrupts = 0;
  for (int tick = 0;; ++tick) {
    const int interrupts = Interrupts();
    // Comparing with seen_interrupts makes each step happen once; two Ctrl-C between ticks run
    // both steps in the same tick.
    if (interrupts >= 1 && seen_interrupts == 0) {
      display.Notice("stopping: the running units finish; Ctrl-C again cancels them");
      station.Stop();
    }
    if (interrupts >= 2 && seen_interrupts < 2) {
      display.Notice("cancelling the running units");
      station.Cancel();
    }
    seen_interrupts = interrupts;
    // Runs on ticks 0, 5, 10 and so on, tick 0 included; paths found again add nothing because of
    // matched.
    if (options.loop && seen_interrupts == 0 && tick % kRescanTicks == 0) rescan();
    display.Tick();
    // Without loop the run ends once all slots are done; in loop mode slots never finish on their
    // own, so it ends only after a Ctrl-C.
    if (station.AllDone() && (!options.loop || seen_interrupts > 0)) break;
    std::this_thread::sleep_for(kTick);
  }
  // Every slot has finished, so this only reaps the threads before the counters are read.
  station.Join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  display.Summary(station.Finished(), station.Failed(), station.NotVerified(), seconds);
  const bool all_good = station.Failed() == 0 && station.NotVerified() == 0 && station.Finished() > 0;
  return all_good ? Outcome::kSucceeded : Outcome::kFailed;
}

}  // namespace qtravix::cli
