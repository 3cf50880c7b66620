/*
 * Gives Bluetooth ports on Windows that never open, each carrying a reason that points the user to
 * the paired adapter's COM port instead. Read and Write succeed only for a count of zero, and the
 * other calls do nothing or report failure. LastOpenFailure turns the stored reason into an
 * OpenFailure at the Bluetooth step.
 */
#include "BluetoothPort.h"

#include "Bluetooth.h"

namespace qtravix {

namespace {

// Windows gives a paired adapter a COM port of its own: the serial port
// reaches it.
constexpr char kUseComPort[] =
    "Bluetooth connections are not available on Windows: a paired adapter has a COM port there";

}  // namespace

struct BluetoothPort::Impl {
  std::string reason = kUseComPort;
};

// The settings are ignored and `ok` is set to false, so a caller that checks it never uses this
// port.
BluetoothPort::BluetoothPort(const PortSettings&, bool& ok) : impl_(std::make_unique<Impl>()) { ok = false; }

BluetoothPort::BluetoothPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The socket argument is not used; the result is the same closed port with the default reason.
std::unique_ptr<BluetoothPort> BluetoothPort::FromConnectedSocket(int) {
  return std::unique_ptr<BluetoothPort>(new BluetoothPort(std::make_unique<Impl>()));
}

BluetoothPort::~BluetoothPort() = default;

void BluetoothPort::Close() {}
// Moving zero bytes counts as success; any other count fails, and so does Write.
bool BluetoothPort::Read(void*, int32_t count, int32_t) { return count == 0; }
bool BluetoothPort::Write(const void*, int32_t count, int32_t) { return count == 0; }
void BluetoothPort::Purge() {}
int32_t BluetoothPort::Available() { return 0; }
bool BluetoothPort::IsOpen() { return false; }
bool BluetoothPort::Reopen() { return false; }
Port* BluetoothPort::Accept(const PortSettings&, int32_t) { return nullptr; }
int32_t BluetoothPort::SetBaud(int32_t) { return 1; }
const std::string& BluetoothPort::FailureReason() const { return impl_->reason; }

BluetoothListing ListBluetoothDevices() {
  BluetoothListing listing;
  listing.reason = "Bluetooth listing is not available on Windows: paired adapters have COM ports there";
  return listing;
}

OpenFailure BluetoothPort::LastOpenFailure() const {
  // An empty reason gives a default OpenFailure; the reason from Impl's default is never empty.
  if (FailureReason().empty()) return {};
  OpenFailure failure;
  failure.step = OpenFailure::Step::kBluetooth;
  failure.words = FailureReason();
  return failure;
}

}  // namespace qtravix
