/*
 * Holds one table of kinds, each with a reader and a writer for its address text and a maker for
 * its settings; every public function finds the kind in kKinds and hands the work to that entry.
 * Parsing splits "KIND|ADDRESS" at "|", and the chosen reader fills a fresh target that replaces
 * the caller's only on success. FitsSpec checks the round trip: Spec written and read back must
 * give an equal target.
 */
#include "PortTarget.h"

#include <vector>

#include "Bluetooth.h"

namespace qtravix {

namespace {

// "ADDRESS:VALUE" of "com" and "tcp": cut at every ":", extra pieces
// ignored, empty pieces allowed.
bool ReadPair(std::string_view text, PortTarget& target) {
  const std::vector<std::string> pieces = Split(text, ":");
  // A single piece means there was no colon: "COM3" fails, while "COM3:" gives an empty value.
  if (pieces.size() < 2) return false;
  target.address = pieces[0];
  target.value = pieces[1];
  return true;
}

std::string WritePair(const PortTarget& target) { return target.address + ":" + target.value; }

PortSettings SerialSettings(const PortTarget& target) {
  return {{"mode", "direct"}, {"name", target.address}, {"baud", target.value}};
}

PortSettings TcpSettings(const PortTarget& target) {
  return {{"mode", "client"}, {"remote_ip", target.address}, {"remote_port", target.value}};
}

// "AA:BB:CC:DD:EE:FF[:CHANNEL]": the address is its first 17 characters.
bool ReadBluetooth(std::string_view text, PortTarget& target) {
  // Text shorter than the address fails; the address characters themselves are not checked here.
  if (text.size() < kBluetoothAddressLength) return false;
  const std::string_view rest = text.substr(kBluetoothAddressLength);
  if (!rest.empty() && rest[0] != ':') return false;
  target.address = text.substr(0, kBluetoothAddressLength);
  // Only the piece after the first colon past the address is kept, so "AA:BB:CC:DD:EE:FF:3:x"
  // gives channel "3"; a trailing ":" gives an empty channel.
  target.value = rest.empty() ? std::string() : Split(rest.substr(1), ":")[0];
  return true;
}

std::string WriteBluetooth(const PortTarget& target) {
  return target.value.empty() ? target.address : target.address + ":" + target.value;
}

PortSettings BluetoothSettings(const PortTarget& target) {
  PortSettings settings{{"mode", "client"}, {"address", target.address}};
  // An empty channel leaves the key out instead of setting it to empty text.
  if (!target.value.empty()) settings["channel"] = target.value;
  return settings;
}

// One entry per kind: its address grammar both ways and its settings.
struct KindGrammar {
  std::string_view kind;
  bool (*read)(std::string_view address, PortTarget& target);
  std::string (*write)(const PortTarget& target);
  PortSettings (*settings)(const PortTarget& target);
};

constexpr KindGrammar kKinds[] = {
    {kSerialKind, ReadPair, WritePair, SerialSettings},
    {kTcpKind, ReadPair, WritePair, TcpSettings},
    {kBluetoothKind, ReadBluetooth, WriteBluetooth, BluetoothSettings},
};

const KindGrammar* FindKind(std::string_view kind) {
  for (const KindGrammar& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

}  // namespace

std::string PortTarget::Spec() const {
  const KindGrammar* grammar = FindKind(kind);
  // An unknown kind writes its raw address, so the text still shows something but does not parse
  // back.
  return kind + "|" + (grammar ? grammar->write(*this) : address);
}

PortSettings PortTarget::Settings() const {
  const KindGrammar* grammar = FindKind(kind);
  return grammar ? grammar->settings(*this) : PortSettings{};
}

bool PortTarget::FitsSpec() const {
  PortTarget back;
  // For example, TCP host "a:b" with port "80" writes "tcp|a:b:80", which reads back as address
  // "a" and value "b", so the two targets differ.
  return ParsePortTarget(Spec(), back) && back == *this;
}

PortTarget SerialTarget(std::string device, std::string rate) {
  return {kSerialKind, std::move(device), std::move(rate)};
}

PortTarget TcpTarget(std::string host, std::string port) { return {kTcpKind, std::move(host), std::move(port)}; }

PortTarget BluetoothTarget(std::string address, std::string channel) {
  return {kBluetoothKind, std::move(address), std::move(channel)};
}

bool ParseTargetAddress(std::string_view kind, std::string_view address, PortTarget& target) {
  const KindGrammar* grammar = FindKind(kind);
  if (!grammar) return false;
  PortTarget read;
  // The kind is set before reading so the result carries it; the caller's target stays untouched
  // if the reader refuses.
  read.kind = kind;
  if (!grammar->read(address, read)) return false;
  target = std::move(read);
  return true;
}

bool ParsePortTarget(std::string_view port_spec, PortTarget& target) {
  // Pieces after the second are ignored, so "tcp|h:1|x" parses like "tcp|h:1".
  const std::vector<std::string> pieces = Split(port_spec, "|");
  if (pieces.size() < 2) return false;
  return ParseTargetAddress(pieces[0], pieces[1], target);
}

bool ParsePortSpec(std::string_view port_spec, PortSpec& out) {
  PortTarget target;
  if (!ParsePortTarget(port_spec, target)) return false;
  out.kind = target.kind;
  out.settings = target.Settings();
  return true;
}

}  // namespace qtravix
