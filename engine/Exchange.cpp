#include "Exchange.h"

#include <cstring>


namespace qtravix {

namespace {

// How one reading primitive collects its reply. They differ only in these.
struct ReplyRules {
  char stored_end;             // stored and counted, then the reply ends
  bool cr_ends = false;        // "\r" ends the reply, neither stored nor counted
  bool drop_cr = false;
  bool drop_lf = false;
  int count_extra = 0;         // added to the characters stored in the result
  int read_failure = -1;       // the result when a byte does not arrive
  std::string_view echo = {};  // removed once the received text first contains it
  const EngineClock* clock = nullptr;  // with a budget for the whole reading
  uint32_t start = 0;
  int32_t budget_ms = 0;
};

// The one bounded reader: the reply starts empty and stays NUL-terminated,
// a NUL is never stored (the next byte would overwrite it), nothing past
// the buffer is written and nothing after the reply's end is consumed.
int ReadReply(Port& port, std::span<char> reply, int32_t byte_timeout_ms, const ReplyRules& rules) {
  if (reply.empty()) return kExchangeTimeout;
  const size_t capacity = reply.size() - 1;
  const char echo_end = rules.echo.empty() ? '\0' : rules.echo.back();
  size_t pos = 0;
  reply[0] = '\0';
  auto end_with = [&](int result) {
    reply[pos] = '\0';
    return result;
  };
  for (;;) {
    // Judged once per byte, so by the cheap clock.
    if (rules.clock && rules.clock->BudgetSpent(rules.start, rules.budget_ms)) return end_with(kExchangeTimeout);
    char byte;
    if (!port.Read(&byte, 1, byte_timeout_ms)) return end_with(rules.read_failure);
    if (byte == '\0' || (byte == '\r' && rules.drop_cr) || (byte == '\n' && rules.drop_lf)) continue;
    if (byte == '\r' && rules.cr_ends) return end_with(static_cast<int>(pos) + rules.count_extra);
    if (pos >= capacity) return end_with(kExchangeTimeout);
    reply[pos++] = byte;
    // The echo is complete when the received text first contains the
    // command, which can only happen at the byte just stored.
    if (byte == echo_end && pos >= rules.echo.size() &&
        std::memcmp(reply.data() + pos - rules.echo.size(), rules.echo.data(), rules.echo.size()) == 0) {
      pos = 0;
      reply[0] = '\0';
      continue;
    }
    if (byte == rules.stored_end) return end_with(static_cast<int>(pos) + rules.count_extra);
  }
}

int ExchangeUntil(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
                  int32_t send_timeout_ms, char end, const EngineClock& clock) {
  const uint32_t start = clock.Now();
  if (!reply.empty()) reply[0] = '\0';
  if (command.empty() || reply.empty()) return kExchangeTimeout;
  port.Purge();
  if (!port.Write(command.data(), static_cast<int32_t>(command.size()), send_timeout_ms)) {
    return kExchangeSendError;
  }
  ReplyRules rules{.stored_end = end, .read_failure = kExchangeNoByte, .echo = command};
  rules.clock = &clock;
  rules.start = start;
  rules.budget_ms = reply_timeout_ms;
  return ReadReply(port, reply, reply_timeout_ms, rules);
}

}  // namespace

int Exchange(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
             int32_t send_timeout_ms, EngineClock clock) {
  return ExchangeUntil(port, command, reply, reply_timeout_ms, send_timeout_ms, '>', clock);
}

int ExchangeLine(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
                 int32_t send_timeout_ms, EngineClock clock) {
  return ExchangeUntil(port, command, reply, reply_timeout_ms, send_timeout_ms, '\r', clock);
}

int SendCommand(Port& port, std::string_view command, int32_t send_timeout_ms) {
  if (command.empty()) return -1;
  port.Purge();
  return port.Write(command.data(), static_cast<int32_t>(command.size()), send_timeout_ms) ? 0 : -1;
}

int ReadUntilPrompt(Port& port, std::span<char> reply, int32_t timeout_ms) {
  return ReadReply(port, reply, timeout_ms, ReplyRules{.stored_end = '>', .drop_cr = true, .drop_lf = true});
}

int ReadLine(Port& port, std::span<char> reply, int32_t timeout_ms) {
  return ReadReply(port, reply, timeout_ms,
                   ReplyRules{.stored_end = '>', .cr_ends = true, .drop_lf = true, .count_extra = 1});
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
