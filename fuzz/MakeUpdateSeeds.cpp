// Seeds for fuzz_update: normal and a few faulty updates against the
// simulator over a pseudo-terminal, each written down as the fuzz input
// that replays it (UpdateFuzzInput.h). Usage: fuzz_update_seeds DIRECTORY
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "PortFactory.h"
#include "UpdateFuzzInput.h"

namespace {

using namespace qtravix;

// Passes everything on and writes down each command with the bytes read
// after it.
class RecordingPort : public Port {
 public:
  // Takes ownership of the real port; every call is forwarded to it.
  explicit RecordingPort(std::unique_ptr<Port> inner) : inner_(std::move(inner)) {}

  // One command and everything read back before the next command was written.
  struct Turn {
    std::string command;
    std::string read;
    bool write_failed = false;
  };
  std::vector<Turn> turns;
  bool set_baud_failed = false;

  void Close() override { inner_->Close(); }
  // Reads append to the latest turn only; bytes read before any write are dropped, as the fuzz
  // input has no place for them.
  bool Read(void* buffer, int32_t count, int32_t timeout_ms) override {
    const bool ok = inner_->Read(buffer, count, timeout_ms);
    if (ok && !turns.empty()) turns.back().read.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return ok;
  }
  // Each write opens a turn, a failed one too, so the fuzz input gets one answer per command even
  // when Write fails.
  bool Write(const void* data, int32_t count, int32_t timeout_ms) override {
    const bool ok = inner_->Write(data, count, timeout_ms);
    turns.push_back({std::string(static_cast<const char*>(data), static_cast<size_t>(count)), {}, !ok});
    return ok;
  }
  void Purge() override { inner_->Purge(); }
  int32_t Available() override { return inner_->Available(); }
  bool IsOpen() override { return inner_->IsOpen(); }
  bool Reopen() override { return inner_->Reopen(); }
  Port* Accept(const PortSettings& settings, int32_t timeout_ms) override { return inner_->Accept(settings, timeout_ms); }
  int32_t SetBaud(int32_t baud) override {
    const int32_t result = inner_->SetBaud(baud);
    // Sticky: one failed SetBaud marks the whole run.
    set_baud_failed = set_baud_failed || result < 0;
    return result;
  }

 private:
  std::unique_ptr<Port> inner_;
};

// Builds the fuzz input: byte 0 holds the image index plus the SetBaud flag, then one answer per
// turn, separated by kAnswerSeparator, each a flags byte followed by the bytes read.
std::string Encode(int image, const RecordingPort& port) {
  std::string input(1, static_cast<char>(image | (port.set_baud_failed ? fuzz::kSetBaudFailsFlag : 0)));
  for (size_t i = 0; i < port.turns.size(); ++i) {
    const RecordingPort::Turn& turn = port.turns[i];
    if (i > 0) input.push_back(static_cast<char>(fuzz::kAnswerSeparator));
    uint8_t flags = turn.write_failed ? fuzz::kWriteFailsFlag : 0;
    std::string answer = turn.read;
    // When the reply starts with the command itself, the echo becomes kEchoFlag and is cut from
    // the answer, so the replay can rebuild it from whatever command the engine sends.
    if (answer.rfind(turn.command, 0) == 0) {
      flags |= fuzz::kEchoFlag;
      answer.erase(0, turn.command.size());
    }
    input.push_back(static_cast<char>(flags));
    input += answer;
  }
  return input;
}

// A simulator rule for `command` whose actions come from `replies` in order; an empty text leaves
// its action as default-constructed instead of a reply.
sim::Rule Replies(const std::string& command, const std::vector<std::string>& replies, int after) {
  sim::Rule rule;
  rule.command = command;
  rule.after = after;
  for (const std::string& text : replies) {
    sim::Action action;
    if (!text.empty()) {
      action.kind = sim::Action::Kind::kReply;
      action.text = text;
    }
    rule.actions.push_back(action);
  }
  return rule;
}

struct Seed {
  const char* name;
  int image;
  std::vector<sim::Rule> rules;
};

// Writes the image, starts a simulator on a pseudo-terminal with the image's profile and the
// seed's rules, runs one update through a recording port and saves the encoded recording under the
// seed's name.
bool MakeSeed(const Seed& seed, const std::filesystem::path& directory) {
  const std::filesystem::path image_path = directory / (std::string(seed.name) + ".image");
  if (!sim::WriteImageFile(image_path.string(), fuzz::UpdateFuzzImage(seed.image).bytes)) return false;
  sim::SimulatorOptions options;
  options.profile = fuzz::UpdateFuzzProfile(seed.image);
  options.scenario.rules = seed.rules;
  std::string error;
  auto simulator = sim::AdapterSimulator::StartPty(options, &error);
  if (!simulator) {
    std::fprintf(stderr, "fuzz_update_seeds: %s\n", error.c_str());
    return false;
  }
  RecordingPort* recorder = nullptr;
  FirmwareUpdater updater;
  // Wraps every port the updater opens; `recorder` keeps the latest one made.
  updater.SetPortFactory([&recorder](const std::string& kind, const PortSettings& settings, bool& ok,
                                     OpenFailure& failure) {
    auto port = std::make_unique<RecordingPort>(CreatePort(kind, settings, ok, failure));
    recorder = port.get();
    return std::unique_ptr<Port>(std::move(port));
  });
  const int slot = updater.Open(simulator->PortSpec(), image_path.string());
  // Fails when opening fails or the factory was never called, since then there is nothing
  // recorded.
  if (slot < 0 || recorder == nullptr) return false;
  // Run's result is ignored: a faulty update is recorded just like a good one.
  updater.Run(slot);
  // Encoded before Close, since `recorder` points at a port the updater holds.
  const std::string input = Encode(seed.image, *recorder);
  updater.Close(slot);
  simulator->Stop();
  // The image file goes: the fuzz target builds its own copies from the same index.
  std::filesystem::remove(image_path);
  std::ofstream out(directory / seed.name, std::ios::binary | std::ios::trunc);
  out << input;
  // False when writing the seed file failed.
  return static_cast<bool>(out);
}

}  // namespace

// Exit code 2 for a wrong argument count, 1 when any seed fails, 0 once all are written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path directory(argv[1]);
  std::filesystem::create_directories(directory);
  // Each seed names an image index of UpdateFuzzImage and the simulator rules that make its run
  // faulty.
  const std::vector<Seed> seeds = {
      {"adapter", 0, {}},
      {"adapter-repeats", 0, {Replies("ZQBL", {"RepPack\r", "", "", "RepBlock\r"}, 2)}},
      {"adapter-refused-record", 0, {Replies("ZQBL", {"ERR\r"}, 3)}},
      {"adapter-without-elm", 0, {Replies("ATI", {"?\r"}, 0)}},
      {"adapter-odd", 1, {}},
      {"adapter-transitional", 3, {}},
      {"module", 2, {}},
      {"module-err02", 2, {Replies("ZQDLDT", {"ERR02\r"}, 1)}},
  };
  for (const Seed& seed : seeds) {
    if (!MakeSeed(seed, directory)) {
      std::fprintf(stderr, "fuzz_update_seeds: %s failed\n", seed.name);
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", seeds.size(), directory.c_str());
  return 0;
}
