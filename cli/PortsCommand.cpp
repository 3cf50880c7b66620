/*
 * Prints the serial ports and the paired Bluetooth devices as a JSON object, as a padded table
 * with latency notes, or as bare paths when no port is described. Column widths are measured over
 * the headings and every row before any line is written. RunPortsCommand feeds PrintPorts the live
 * enumeration and sends the Bluetooth note to stderr only when stderr is a terminal.
 */
#include "PortsCommand.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <string>

#include "Platform.h"

namespace qtravix::cli {

namespace {

constexpr size_t kColumns = 5;
constexpr const char* kHeadings[kColumns] = {"PATH", "DESCRIPTION", "VID:PID", "SERIAL", "BY-ID"};
constexpr const char* kColumnGap = "  ";

// Only kExtra ports lack descriptions. A single described port is enough to switch the text output
// to the table.
bool Described(const SerialPortDetails& port) { return port.kind != SerialPortKind::kExtra; }

std::array<std::string, kColumns> Columns(const SerialPortDetails& port) {
  // The column is empty without a vendor id; otherwise it holds the vendor and product ids joined
  // by a colon.
  const std::string ids = port.vendor_id.empty() ? std::string() : port.vendor_id + ":" + port.product_id;
  return {port.path, port.Description(), ids, port.serial, port.by_id};
}

void PrintTable(const std::vector<SerialPortDetails>& ports, std::ostream& out) {
  std::vector<std::array<std::string, kColumns>> rows;
  // The first row holds the headings, so they count toward the column widths.
  rows.push_back({});
  std::copy(std::begin(kHeadings), std::end(kHeadings), rows.back().begin());
  for (const auto& port : ports) rows.push_back(Columns(port));
  std::array<size_t, kColumns> width{};
  for (const auto& row : rows) {
    for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < kColumns; ++i) {
      if (i > 0) line += kColumnGap;
      line += row[i];
      // Each cell is padded to its column's width. In a column whose widest cell has 12
      // characters, a 4-character path gets 8 spaces.
      line.append(width[i] - row[i].size(), ' ');
    }
    // Trailing padding, from empty last columns, is trimmed. An all-space line becomes empty,
    // since npos + 1 wraps to 0.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  }
}

nlohmann::ordered_json DetailsJson(const SerialPortDetails& port) {
  nlohmann::ordered_json object;
  object["path"] = port.path;
  object["kind"] = SerialPortKindName(port.kind);
  object["description"] = port.Description();
  object["driver"] = port.driver;
  object["vendor_id"] = port.vendor_id;
  object["product_id"] = port.product_id;
  object["manufacturer"] = port.manufacturer;
  object["product"] = port.product;
  object["serial"] = port.serial;
  object["by_id"] = port.by_id;
  object["remote_address"] = port.remote_address;
  object["connected"] = port.connected;
  object["latency_timer_ms"] = port.latency_timer_ms;
  return object;
}

}  // namespace

Outcome PrintPorts(const PortsOptions& options, const std::vector<SerialPortDetails>& ports,
                   const BluetoothListing& bluetooth, std::ostream& out, std::ostream* notes) {
  const bool described = std::any_of(ports.begin(), ports.end(), Described);
  if (options.json) {
    nlohmann::ordered_json object;
    object["ports"] = nlohmann::ordered_json::array();
    for (const auto& port : ports) object["ports"].push_back(port.path);
    // "ports" is always present, even as an empty array. "details" appears only when some port is
    // described.
    if (described) {
      object["details"] = nlohmann::ordered_json::array();
      for (const auto& port : ports) object["details"].push_back(DetailsJson(port));
    }
    // The first push_back turns the missing key into an array, so "bluetooth" is absent when there
    // are no devices.
    for (const auto& device : bluetooth.devices) {
      object["bluetooth"].push_back(
          {{"kind", "bluetooth"}, {"name", device.name}, {"address", device.address}, {"connected", device.connected}});
    }
    out << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  } else if (described) {
    PrintTable(ports, out);
    // Once per device, though a list may name it twice.
    std::vector<std::string> noted;
    for (const auto& port : ports) {
      const std::string advice = LatencyAdvice(port.path, port.latency_timer_ms);
      if (advice.empty() || std::find(noted.begin(), noted.end(), port.path) != noted.end()) continue;
      noted.push_back(port.path);
      out << "note: " << advice << '\n';
    }
  } else {
    for (const auto& port : ports) out << port.path << '\n';
  }
  // The text forms list the Bluetooth devices after the ports; the JSON form already holds them.
  if (!options.json) {
    for (const auto& device : bluetooth.devices) {
      out << "bluetooth " << device.address << ' ' << device.name << (device.connected ? " (connected)" : "") << '\n';
    }
  }
  // The reason is written only when no device was found and a reason was given.
  if (notes && bluetooth.devices.empty() && !bluetooth.reason.empty()) {
    *notes << "no Bluetooth adapters: " << bluetooth.reason << '\n';
  }
  // No device is an answer, not a failure.
  return Outcome::kSucceeded;
}

Outcome RunPortsCommand(const PortsOptions& options, std::ostream& out) {
  // The reason is for a person: scripts read the list alone.
  std::ostream* notes = IsTerminal(stderr) ? &std::cerr : nullptr;
  return PrintPorts(options, EnumerateSerialPortDetails(), ListBluetoothDevices(), out, notes);
}

}  // namespace qtravix::cli
