#pragma once
#include <string>
#include <string_view>

#include "PortSettings.h"

namespace qtravix {

constexpr char kSerialKind[] = "com";
constexpr char kTcpKind[] = "tcp";
constexpr char kBluetoothKind[] = "bt";

// What a port specification names: its kind and the kind's address.
// A port specification is "KIND|ADDRESS"; each kind reads and writes its
// ADDRESS with its own grammar, and this is the one place that does. For
// "com" the address is "DEVICE:RATE", for "tcp" "HOST:PORT": cut at every
// ":", the first two pieces taken and the rest ignored, nothing validated. For
// "bt" the address has colons of its own: "AA:BB:CC:DD:EE:FF", exactly 17
// characters, then nothing or ":" and the RFCOMM channel.
struct PortTarget {
  std::string kind;     // "com", "tcp", "bt"
  std::string address;  // the device name, the IPv4 address, the Bluetooth address
  std::string value;    // the line speed, the TCP port, the channel (decimal texts; none for BlueZ's choice)

  // The port specification, as the engine's Open takes it.
  std::string Spec() const;
  // The settings the port of the kind is made from.
  PortSettings Settings() const;
  // Whether Spec() reads back as this target: false when the address or
  // value holds a character the kind's grammar cuts at.
  bool FitsSpec() const;

  bool operator==(const PortTarget&) const = default;
};

PortTarget SerialTarget(std::string device, std::string rate);
PortTarget TcpTarget(std::string host, std::string port);
PortTarget BluetoothTarget(std::string address, std::string channel = {});

// Takes a port specification apart. False on a parameter error: fewer
// than two pieces at "|", a kind that is not known (case counts), or an
// address its kind's grammar refuses (for "com" and "tcp": no ":").
// Pieces after the second at "|" are ignored.
bool ParsePortTarget(std::string_view port_spec, PortTarget& target);

// Reads the ADDRESS of `kind` alone (the text after "KIND|"), by the
// kind's grammar; false as for ParsePortTarget.
bool ParseTargetAddress(std::string_view kind, std::string_view address, PortTarget& target);

// A port specification as the engine needs it: the kind and its settings.
struct PortSpec {
  std::string kind;
  PortSettings settings;
};

// ParsePortTarget, with the settings made.
bool ParsePortSpec(std::string_view port_spec, PortSpec& out);

}  // namespace qtravix
