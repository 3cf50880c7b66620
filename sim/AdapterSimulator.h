#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Profile.h"
#include "Scenario.h"

namespace qtravix::sim {

struct SimulatorOptions {
  Profile profile = Profile::Adapter(2);
  Scenario scenario;
  std::string log_path;        // one JSON object per line; empty: no log
  std::string image_out_path;  // the received image as hex lines; empty: none
  int idle_timeout_ms = 0;     // stops after this long without a received byte; 0: never
  // Pseudo-terminal: a symlink here to the device, as a stable by-id name:
  // gone while the device is away after a restart, then pointing to its
  // new pty; removed at Stop. An existing symlink is replaced; anything
  // else there fails the start. Empty: none.
  std::string link_path;
};

// Figures the simulator keeps about itself. Processing time is its own
// work per command, from the command's last byte to its answer's write,
// without scripted delays and wire time.
struct SimulatorStats {
  int64_t commands = 0;
  int64_t bytes_in = 0;
  int64_t bytes_out = 0;
  int64_t processing_us_total = 0;
  int64_t processing_us_max = 0;
  int64_t wire_us_total = 0;  // slept by throttling
};

// Plays the adapter (or the KRS518 module) on a pseudo-terminal or a TCP
// port on 127.0.0.1, on a thread of its own. All public operations are
// safe from any thread.
//
// The received image: for an adapter, every record of every block the
// adapter took, in order, as 68 bytes with the device type byte restored
// from the check byte (the command carries bytes 1 to 67 only) - so it
// equals the file's records decoded from hex, record for record, up to the
// last one sent (an odd last record never travels). The all-zero end
// record is not part of it. For the module, every line it took, decoded
// (count, data, check byte), in order; the trailer never travels. A new
// "ZQUPDT03\r" or "ZQDLKRS518\r" starts a new image.
//
// A block counts as taken when the engine must have taken it: pack 1 and
// pack 2 acknowledged with a prompt-ended reply within their first four
// sends (a reply without a prompt is a failed exchange the engine repeats
// up to three times). A record that the engine sends again after such a
// failure is therefore never counted twice.
class AdapterSimulator {
 public:
  // A pseudo-terminal pair; DevicePath() is the side the engine opens. It
  // may be closed and opened again as often as needed: the simulator keeps
  // its side open (and its state) until it stops; only a hang-up, scripted
  // or at Stop, or a restart takes the device away. nullptr and a message
  // in `error` on failure.
  static std::unique_ptr<AdapterSimulator> StartPty(const SimulatorOptions& options, std::string* error);
  // A TCP server on 127.0.0.1 at a port the system picks (Port()). One
  // client at a time; a new client replaces the old one.
  static std::unique_ptr<AdapterSimulator> StartTcp(const SimulatorOptions& options, std::string* error);

  // One end of a connected stream socket, which it takes over: the other
  // end is handed to the engine's port (as BlueZ hands over a Bluetooth
  // link). No line speed, as on TCP. nullptr and `error` on failure.
  static std::unique_ptr<AdapterSimulator> StartOnSocket(const SimulatorOptions& options, int fd,
                                                          std::string* error);

  ~AdapterSimulator();
  AdapterSimulator(const AdapterSimulator&) = delete;
  AdapterSimulator& operator=(const AdapterSimulator&) = delete;

  // "/dev/pts/N", a new one after each restart; empty for TCP and while
  // the device is away.
  std::string DevicePath() const;
  int Port() const;                // TCP port, the same after restarts; 0 for a pseudo-terminal
  const std::string& LinkPath() const;  // SimulatorOptions::link_path
  // "com|/dev/pts/N:<baud>" or "tcp|127.0.0.1:<port>", ready for Open.
  std::string PortSpec(int baud = 115200) const;

  // Stops serving, joins the thread and writes the image file. Idempotent.
  void Stop();
  // False once stopped: by Stop, the idle time-out, a hang-up or a fatal
  // error of the line.
  bool Running() const;

  std::vector<std::string> Commands() const;  // exact bytes, each with its "\r"
  std::vector<std::vector<uint8_t>> ReceivedRecords() const;
  std::vector<uint8_t> ReceivedImage() const;  // ReceivedRecords() joined
  int DownloadsFinished() const;  // "ZQFL\r" or "ZQDLED\r" answered "OK"
  // The device's own line speed (it follows the other end's, except the
  // module's 2000000 after its switch); 0 on TCP. Seen within ~10 ms.
  int CurrentBaud() const;
  std::string ReportedElmVersion() const;
  std::string Identity() const;   // the ZQI answer as it stands now
  SimulatorStats Stats() const;

  // Restarts (RestartPlan in the scenario): how many times the device went
  // away, and whether it is there now (false while away, for good after a
  // restart that never comes back, and once stopped).
  int Restarts() const;
  bool DeviceUp() const;
  // While held, a restarted device stays away past its down time, until
  // released: a test can be sure that whoever waits for it saw it go.
  void HoldAway(bool hold);

  // Waits until `condition` holds, testing it again after every event
  // (command, reply, restart, stop); the condition may call the getters
  // above.
  // False when the time-out passes first.
  bool WaitFor(const std::function<bool()>& condition, int timeout_ms) const;
  bool WaitForCommands(size_t count, int timeout_ms) const;
  bool WaitStopped(int timeout_ms) const;

  struct Impl;

 private:
  explicit AdapterSimulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qtravix::sim
