// The whole update procedure in a session of its own against an adapter
// whose every answer comes from the fuzz input (see UpdateFuzzInput.h).
// Whatever the adapter says, the run must end, report consistently and
// send the image's records or lines in order, never skipping one.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FirmwareUpdater.h"
#include "FuzzClock.h"
#include "ReplyPort.h"
#include "UpdateProcedure.h"
#include "UpdateFuzzInput.h"

namespace {

using namespace qtravix;
using qtravix::fuzz::ReplyPort;

constexpr size_t kMaxCommandLength = 255;
// Every repetition of the procedure is bounded; this is far above what
// the longest input can make it send.
constexpr size_t kMaxWrites = 100000;

// FUZZ_UPDATE_TRACE=1 prints every command and report of a run, for
// reading a finding.
const bool kTrace = std::getenv("FUZZ_UPDATE_TRACE") != nullptr;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_update: %s\n", what);
  std::abort();
}

std::string Visible(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Image {
  std::string path;
  bool module = false;
  std::vector<std::string> commands;  // what carries each record or line, in order
};

// The images as files, once per process, removed at exit.
const std::vector<Image>& Images() {
  static std::vector<Image> images;
  static std::string directory;
  if (!images.empty()) return images;
  char pattern[] = "/tmp/fuzz_update.XXXXXX";
  Require(::mkdtemp(pattern) != nullptr, "cannot make a directory for the images");
  directory = pattern;
  std::atexit([] { std::filesystem::remove_all(directory); });
  for (int index = 0; index < fuzz::kUpdateFuzzImages; ++index) {
    const sim::BuiltImage built = fuzz::UpdateFuzzImage(index);
    Image image;
    image.path = directory + "/image" + std::to_string(index) + ".hex";
    image.module = fuzz::UpdateFuzzProfile(index).module;
    Require(sim::WriteImageFile(image.path, built.bytes), "cannot write an image");
    if (image.module) {
      // The trailer never travels.
      for (size_t i = 0; i + 1 < built.lines.size(); ++i) image.commands.push_back("ZQDLDT" + Upper(built.lines[i]) + "\r");
    } else {
      // Neither does an odd last record.
      for (size_t i = 0; i < built.lines.size() / 2 * 2; ++i) {
        image.commands.push_back("ZQBL" + Upper(built.lines[i].substr(2)) + "\r");
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

struct Reports : ReportListener {
  std::vector<TextReport> texts;  // their texts are in `kept`
  std::vector<std::string> kept;
  std::vector<int> progress;
  std::vector<bool> is_text;  // the order of both kinds

  void OnText(const TextReport& report) override {
    Require(report.text != nullptr, "a null report text");
    kept.emplace_back(report.text);
    texts.push_back(report);
    texts.back().text = nullptr;  // the engine's only for the call
    if (kTrace) std::fprintf(stderr, "report %s\n", Visible(report.text).c_str());
    is_text.push_back(true);
  }
  void OnProgress(int percent) override {
    progress.push_back(percent);
    if (kTrace) std::fprintf(stderr, "progress %d\n", percent);
    is_text.push_back(false);
  }
};

// The first sends of record (or line) commands follow the image from its
// start: a command may be sent again, but none is skipped or reordered.
size_t CheckOrder(const Image& image, const std::vector<std::string>& writes, const char* prefix) {
  size_t next = 0;  // the image's commands sent so far
  for (const std::string& command : writes) {
    if (command.rfind(prefix, 0) != 0) continue;
    const auto sent = std::find(image.commands.begin(), image.commands.begin() + next, command);
    if (sent != image.commands.begin() + next) continue;  // a repeat
    if (next < image.commands.size() && command == image.commands[next]) {
      ++next;
      continue;
    }
    // Only the all-zero end record may be something else.
    Require(!image.module && command.size() == 139 && command.compare(4, 4, "FFF1") == 0 &&
                command.find_first_not_of('0', 8) == 137,
            "a record or line sent that is not the image's next one");
  }
  return next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<Image>& images = Images();
  const Image& image = images[data[0] & fuzz::kImageMask];
  const bool set_baud_fails = (data[0] & fuzz::kSetBaudFailsFlag) != 0;

  ReplyPort port(data + 1, size - 1, set_baud_fails);
  if (kTrace) port.on_write = [](const std::string& command) { std::fprintf(stderr, "write %s\n", Visible(command).c_str()); };
  Reports reports;
  EngineState state;
  fuzz::FuzzClock clock;
  UpdateSession session(port, state, reports, {}, EngineClock(clock));
  const int result = RunUpdateProcedure(session, image.path);

  Require(result == kRunFinished || result == kRunFailed, "Run gave an unknown result");
  for (const std::string& text : reports.kept) {
    Require(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0, "a report text without its line end");
  }
  for (size_t i = 0; i < reports.progress.size(); ++i) {
    Require(reports.progress[i] >= 1 && reports.progress[i] <= 100, "progress outside 1..100");
    Require(i == 0 || reports.progress[i] >= reports.progress[i - 1], "progress went back");
  }
  const bool finished_text = std::any_of(reports.texts.begin(), reports.texts.end(),
                                         [](const TextReport& r) { return r.id == ReportId::kDownloadFinished; });
  Require(finished_text == (result == kRunFinished), "the finished report and Run's result disagree");
  if (result == kRunFinished) {
    Require(!reports.is_text.empty() && !reports.is_text.back() && reports.progress.back() == 100,
            "a finished run that does not end at 100");
  }

  Require(port.writes.size() <= kMaxWrites, "too many commands");
  for (const std::string& command : port.writes) {
    Require(!command.empty() && command.back() == '\r', "a command that does not end in CR");
    Require(command.size() <= kMaxCommandLength, "a command longer than 255 characters");
  }
  const size_t sent = CheckOrder(image, port.writes, image.module ? "ZQDLDT" : "ZQBL");
  // An adapter download that finished ("ZQFL" only ends that one) sent
  // every record, except that a last block that failed four times is left
  // to the adapter's answer to the stop; that block's failures were
  // reported. A module may end early after refusing a line and still
  // finish.
  const bool adapter_path = std::count(port.writes.begin(), port.writes.end(), "ZQFL\r") > 0;
  if (result == kRunFinished && adapter_path && sent < image.commands.size()) {
    const size_t last_block = image.commands.size() - 2;
    Require(sent >= last_block, "a finished adapter update that left records out");
    const bool reported = std::any_of(reports.texts.begin(), reports.texts.end(), [&](const TextReport& r) {
      return r.failure && CatalogueEntry(r.id).at_line && r.line == static_cast<int>(last_block);
    });
    Require(reported, "a last block left out without a failure report");
  }
  return 0;
}
