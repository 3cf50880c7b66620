/*
 * Writes the simulator's JSON-lines log, each line stamped with milliseconds since the SimLog was
 * constructed. Bytes and Value do nothing until Open succeeds, so callers can log without checking
 * whether a log file was asked for.
 */
#include "SimLog.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "RecordCodec.h"

namespace qtravix::sim {

SimLog::SimLog() : start_(std::chrono::steady_clock::now()) {}

SimLog::~SimLog() {
  if (file_) std::fclose(file_);
}

bool SimLog::Open(const std::string& path, std::string* error) {
  // "wb" truncates any file already at the path.
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Each byte is read as a Latin-1 code point: 0x00 to 0x7F stay single bytes, and 0xE9 becomes 0xC3
// 0xA9 (0xC0|3, then 0x80|0x29).
std::string SimLog::Latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return text;
}

void SimLog::Bytes(std::string_view event, std::string_view bytes, std::string_view action) {
  if (!file_) return;
  // ordered_json keeps insertion order, so every line starts with "ms" and "event".
  nlohmann::ordered_json line;
  line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  line["event"] = event;
  if (!action.empty()) line["action"] = action;
  line["text"] = Latin1ToUtf8(bytes);
  line["hex"] = record_codec::EncodeHex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  WriteLine(line.dump());
}

void SimLog::Value(std::string_view event, std::string_view key, int64_t value) {
  if (!file_) return;
  nlohmann::ordered_json line;
  line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  line["event"] = event;
  line[std::string(key)] = value;
  WriteLine(line.dump());
}

void SimLog::WriteLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  // Flushing after each line keeps the log complete up to the last event, even if the process is
  // killed.
  std::fflush(file_);
}

}  // namespace qtravix::sim
