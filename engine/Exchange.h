#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "EngineClock.h"
#include "Port.h"

namespace qtravix {

// Results of the exchange primitives; zero or more is a count of
// characters.
enum ExchangeResult : int {
  // Empty command, the reply time-out used up, a byte that did not arrive
  // (the reading primitives), or a reply that does not fit its buffer.
  kExchangeTimeout = -1,
  kExchangeSendError = -2,  // Write of the command failed
  kExchangeNoByte = -3,     // a Read of Exchange/ExchangeLine failed
};

constexpr int32_t kCommandTimeoutMs = 2000;  // common send and reply budget
constexpr size_t kProcedureReplySize = 2048;  // the procedure's one reply buffer
constexpr size_t kStepReplySize = 256;        // each protocol step's own buffer
constexpr int kPrefixLimit = 255;             // SkipPrefix limit used by every caller

// Every reading primitive starts the reply text empty, so a reply never
// holds text of an earlier call, and keeps it NUL-terminated on every
// path. A reply that would not fit (the buffer's size less one for the
// terminator) ends the reading with kExchangeTimeout; nothing is written
// past the buffer. Bytes are read one per Read, and nothing after the
// character that ends the reply is consumed.

// Purges, sends the command within send_timeout_ms, drops the adapter's
// echo (detected when the whole command has arrived) and collects the
// answer up to and including ">". The reply time-out bounds the whole
// call, purge and send included (by `clock`), and each single Read.
int Exchange(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
             int32_t send_timeout_ms, EngineClock clock = {});
// Exchange whose answer ends at the first "\r" (stored and counted).
int ExchangeLine(Port& port, std::string_view command, std::span<char> reply, int32_t reply_timeout_ms,
                 int32_t send_timeout_ms, EngineClock clock = {});
// Purges and sends; 0 when sent, -1 when empty or the Write failed.
int SendCommand(Port& port, std::string_view command, int32_t send_timeout_ms);
// Reads up to and including ">", dropping CR and LF; each byte awaited at
// most timeout_ms, no overall limit. Returns the characters stored or -1.
int ReadUntilPrompt(Port& port, std::span<char> reply, int32_t timeout_ms);
// Reads one line: ends at "\r" (not stored) or after ">" (stored); LF
// dropped. Returns the characters stored plus one, or -1.
int ReadLine(Port& port, std::span<char> reply, int32_t timeout_ms);

// The position in `text` just after the part it has in common with
// `prefix`, comparing at most `limit` characters (none when limit <= 0).
const char* SkipPrefix(const char* text, const char* prefix, int limit);
inline char* SkipPrefix(char* text, const char* prefix, int limit) {
  return const_cast<char*>(SkipPrefix(static_cast<const char*>(text), prefix, limit));
}
// Removes every `c` from the NUL-terminated text in place.
void RemoveChar(char* text, char c);

}  // namespace qtravix
