#include "Exchange.h"

#include <cstring>

#include "Clock.h"

namespace qtravix {

namespace {

int ExchangeUntil(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
                  int32_t send_timeout_ms, char end) {
  const uint32_t start = TickCount();
  if (!reply.empty()) reply[0] = '\0';
  if (command.empty() || reply.empty()) return kExchangeTimeout;
  port.Purge();
  if (!port.Write(command.data(), static_cast<int32_t>(command.size()), send_timeout_ms)) {
    return kExchangeSendError;
  }
  const size_t capacity = reply.size() - 1;
  const char echo_end = command.back();
  size_t pos = 0;
  for (;;) {
    // Judged once per byte, so by the cheap clock.
    if (CoarseBudgetSpent(start, reply_timeout_ms)) {
      reply[pos] = '\0';
      return kExchangeTimeout;
    }
    char byte;
    if (!port.Read(&byte, 1, reply_timeout_ms)) {
      reply[pos] = '\0';
      return kExchangeNoByte;
    }
    // A NUL would be overwritten by the next byte: never stored.
    if (byte == '\0') continue;
    if (pos >= capacity) {
      reply[pos] = '\0';
      return kExchangeTimeout;
    }
    reply[pos++] = byte;
    // The echo is complete when the received text first contains the
    // command, which can only happen at the byte just stored.
    if (byte == echo_end && pos >= command.size() &&
        std::memcmp(reply.data() + pos - command.size(), command.data(), command.size()) == 0) {
      pos = 0;
      reply[0] = '\0';
      continue;
    }
    if (byte == end) {
      reply[pos] = '\0';
      return static_cast<int>(pos);
    }
  }
}

}  // namespace

int Exchange(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
             int32_t send_timeout_ms) {
  return ExchangeUntil(port, command, reply, reply_timeout_ms, send_timeout_ms, '>');
}

int ExchangeLine(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
                 int32_t send_timeout_ms) {
  return ExchangeUntil(port, command, reply, reply_timeout_ms, send_timeout_ms, '\r');
}

int SendCommand(Port& port, std::string_view command, int32_t send_timeout_ms) {
  if (command.empty()) return -1;
  port.Purge();
  return port.Write(command.data(), static_cast<int32_t>(command.size()), send_timeout_ms) ? 0 : -1;
}

int ReadUntilPrompt(Port& port, std::span<char> reply, int32_t timeout_ms) {
  if (reply.empty()) return -1;
  const size_t capacity = reply.size() - 1;
  size_t pos = 0;
  reply[0] = '\0';
  for (;;) {
    char byte;
    if (!port.Read(&byte, 1, timeout_ms)) {
      reply[pos] = '\0';
      return -1;
    }
    if (byte == '\r' || byte == '\n' || byte == '\0') continue;
    if (pos >= capacity) {
      reply[pos] = '\0';
      return -1;
    }
    reply[pos++] = byte;
    if (byte == '>') {
      reply[pos] = '\0';
      return static_cast<int>(pos);
    }
  }
}

int ReadLine(Port& port, std::span<char> reply, int32_t timeout_ms) {
  if (reply.empty()) return -1;
  const size_t capacity = reply.size() - 1;
  size_t pos = 0;
  reply[0] = '\0';
  for (;;) {
    char byte;
    if (!port.Read(&byte, 1, timeout_ms)) {
      reply[pos] = '\0';
      return -1;
    }
    if (byte == '\n' || byte == '\0') continue;
    if (byte == '\r') {
      reply[pos] = '\0';
      return static_cast<int>(pos) + 1;
    }
    if (pos >= capacity) {
      reply[pos] = '\0';
      return -1;
    }
    reply[pos++] = byte;
    if (byte == '>') {
      reply[pos] = '\0';
      return static_cast<int>(pos) + 1;
    }
  }
}

const char* SkipPrefix(const char* text, const char* prefix, int limit) {
  if (limit <= 0) return text;
  int i = 0;
  while (i < limit && prefix[i] != '\0' && text[i] != '\0' && text[i] == prefix[i]) ++i;
  return text + i;
}

void RemoveChar(char* text, char c) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in != c) *out++ = *in;
  }
  *out = '\0';
}

}  // namespace qtravix
