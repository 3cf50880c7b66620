/*
 * Builds traffic log lines and appends them to one stream. LogData turns bytes into upper-case hex
 * and LogEvent takes text as it is; both pass through Line, which adds time stamp, label, length
 * and suffix, and then through Put, which writes and flushes. Without a stream every call gives
 * -1.
 */
#include "LogFile.h"

#include <cstdint>
#include <cstdio>

#include "LogPlatform.h"

namespace qtravix {

namespace {

// With label "[tx]", length 2, body "0AFF" and an empty suffix, this gives
// "[time:T][tx][len:2]0AFF" and a newline.
std::string Line(std::string_view label, int32_t length, std::string_view body, std::string_view suffix) {
  std::string line = "[time:" + LogFile::TimeStamp() + "]";
  line.append(label);
  line += "[len:" + std::to_string(length) + "]";
  line.append(body);
  line.append(suffix);
  line += '\n';
  return line;
}

}  // namespace

LogFile::LogFile(const std::string& path) {
  if (!path.empty()) stream_ = OpenForAppend(path);
}

LogFile::~LogFile() {
  if (stream_ != nullptr) std::fclose(stream_);
}

std::string LogFile::TimeStamp() {
  const LocalTime t = LocalTimeNow();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond);
  return text;
}

int LogFile::LogData(const void* data, int32_t count, std::string_view label, std::string_view suffix) {
  // A count of 0 with null data is allowed and logs an empty body; a negative count, or null data
  // with bytes to read, gives -1.
  if (stream_ == nullptr || count < 0 || (count > 0 && data == nullptr)) return -1;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string hex;
  hex.reserve(static_cast<size_t>(count) * 2);
  for (int32_t i = 0; i < count; ++i) {
    // The high nibble comes first, so byte 0x3C becomes "3C".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return Put(Line(label, count, hex, suffix));
}

int LogFile::LogEvent(std::string_view text, std::string_view label, std::string_view suffix) {
  if (stream_ == nullptr) return -1;
  return Put(Line(label, static_cast<int32_t>(text.size()), text, suffix));
}

int LogFile::LogText(std::string_view text) {
  if (stream_ == nullptr) return -1;
  return Put(std::string(text));
}

// One write for the whole line, then flush at once.
int LogFile::Put(const std::string& text) {
  // Empty text writes nothing but still flushes, and gives 0 on success.
  if (text.empty()) return std::fflush(stream_) == 0 ? 0 : -1;
  const size_t written = std::fwrite(text.data(), 1, text.size(), stream_);
  // A short write or a failed flush gives -1, even though some characters may already be in the
  // file.
  if (std::fflush(stream_) != 0 || written != text.size()) return -1;
  return static_cast<int>(written);
}

}  // namespace qtravix
