/*
 * Builds one connection page and turns its choice into a port specification. A serial page gets a
 * port list, a baud list and Refresh; a WIFI page gets two text fields, and the other kind's
 * widgets stay null, which is how most members tell the kinds apart. Each port-list item holds a
 * PortEntry: the path as plain item data, and the Bluetooth address, identity and missing flag in
 * roles of their own. EntriesOf builds entries from the enumerations, AddEntry writes them into
 * the list and ListedEntries reads them back, so FollowPorts can compare the two and leave an
 * unchanged list alone.
 */
#include "PortPage.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QPushButton>
#include <algorithm>

#include "MainDialog.h"
#include "PortTarget.h"
#include "TcpAddress.h"

namespace qtravix {

namespace {

constexpr const char* kBaudRates[] = {"9600",   "19200",  "38400",   "57600",   "115200",  "230400", "256000",
                                      "460800", "500000", "1000000", "2000000", "4000000", "8000000"};
// An index into kBaudRates, chosen by SetBaudRates after each refill, so reordering the table
// changes which rate is the default.
constexpr int kDefaultBaudIndex = 2;  // 38400
// Each text of a port spec is read as at most this many characters.
constexpr int kMaxFieldLength = 255;
// Wide enough for "/dev/ttyUSB10" without the page changing size.
constexpr int kPortListChars = 14;
// A paired Bluetooth adapter's entry carries its address here; a serial
// port's entry carries its path as the plain item data.
constexpr int kBluetoothAddressRole = Qt::UserRole + 1;
// The port's stable identity, and whether it is a remembered port that is
// not there now.
constexpr int kIdentityRole = Qt::UserRole + 2;
// Stored as a bool on every entry, so ListedEntries reads back the same value that
// PortEntry::missing held.
constexpr int kMissingRole = Qt::UserRole + 3;
// Appended to the identity by MissingEntry: a remembered "/dev/ttyUSB3" that is gone shows as
// "/dev/ttyUSB3 (missing)".
constexpr char kMissingMark[] = " (missing)";
constexpr char kMissingToolTip[] = "Not connected now";

// The field's label, named after it so screen readers find the field.
QLabel* Label(const QString& text, QWidget* field, QWidget* parent) {
  // The label gets a parent here; once added to the grid, the page's layout places it.
  auto* label = new QLabel(text, parent);
  label->setBuddy(field);
  field->setAccessibleName(text);
  return label;
}

}  // namespace

// Only the widgets of `kind` are created; the WIFI widgets stay null on a serial page and the
// serial widgets on a WIFI page.
PortPage::PortPage(Kind kind, const char* id, MainDialog& dialog, QWidget* parent)
    : QWidget(parent), kind_(kind), dialog_(dialog) {
  setObjectName(id);
  auto* grid = new QGridLayout(this);
  if (kind_ == Kind::kSerial) {
    port_list_ = new QComboBox(this);
    port_list_->setObjectName("1009");
    port_list_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_list_->setMinimumContentsLength(kPortListChars);
    baud_list_ = new QComboBox(this);
    baud_list_->setObjectName("1011");
    refresh_ = new QPushButton("Refresh", this);
    refresh_->setObjectName("1010");
    // Without this, Refresh could become the dialog's default button while it has focus, and Enter
    // would press it.
    refresh_->setAutoDefault(false);
    grid->addWidget(Label("Name:", port_list_, this), 0, 0);
    grid->addWidget(port_list_, 0, 1);
    grid->addWidget(Label("Baudrate:", baud_list_, this), 1, 0);
    grid->addWidget(baud_list_, 1, 1);
    grid->addWidget(refresh_, 2, 1, Qt::AlignRight);
    connect(refresh_, &QPushButton::clicked, this, &PortPage::OnRefreshClicked);
  } else {
    address_ = new QLineEdit(this);
    address_->setObjectName("1011");
    // Limits typing only; PortSpec and AddressProblem still cut the text to kMaxFieldLength
    // themselves.
    address_->setMaxLength(kMaxFieldLength);
    ip_port_ = new QLineEdit(this);
    ip_port_->setObjectName("1012");
    ip_port_->setMaxLength(kMaxFieldLength);
    grid->addWidget(Label("IP Address:", address_, this), 0, 0, 1, 2);
    grid->addWidget(address_, 1, 0, 1, 2);
    grid->addWidget(Label("IP Port:", ip_port_, this), 2, 0);
    grid->addWidget(ip_port_, 2, 1);
  }
  // The empty row below the last control takes the spare height, so the controls stay at the top.
  grid->setRowStretch(3, 1);
}

// The list is cleared, so Bluetooth and missing entries go too; the BT page needs
// AddBluetoothDevices afterwards, as OnRefreshClicked does.
void PortPage::SetPorts(const std::vector<SerialPortDetails>& ports) {
  if (!port_list_) return;
  port_list_->clear();
  for (const PortEntry& entry : EntriesOf(ports, nullptr)) AddEntry(entry);
  // The box keeps its width; the open list shows the labels whole.
  port_list_->view()->setMinimumWidth(port_list_->view()->sizeHintForColumn(0));
  // The position is kept, not the name: the same index may now be another port.
  port_list_->setCurrentIndex(ports.empty() ? -1 : 0);
}

// Appends after what is listed without clearing it. It selects the first entry only when nothing
// is selected: no serial ports and two adapters selects the first adapter.
void PortPage::AddBluetoothDevices(const BluetoothListing& listing) {
  if (!port_list_) return;
  for (const PortEntry& entry : EntriesOf({}, &listing)) AddEntry(entry);
  port_list_->setToolTip(listing.devices.empty() ? QString::fromStdString(listing.reason) : QString());
  port_list_->view()->setMinimumWidth(port_list_->view()->sizeHintForColumn(0));
  if (port_list_->currentIndex() < 0 && port_list_->count() > 0) port_list_->setCurrentIndex(0);
}

// Serial ports come first, then adapters; a null `bluetooth` skips the adapters. An adapter's
// identity is its address and it has no path, which sends PortSpec down its Bluetooth branch.
std::vector<PortPage::PortEntry> PortPage::EntriesOf(const std::vector<SerialPortDetails>& ports,
                                                     const BluetoothListing* bluetooth) const {
  std::vector<PortEntry> entries;
  for (const auto& port : ports) {
    PortEntry entry;
    entry.text = QString::fromStdString(port.Label());
    entry.path = QString::fromStdString(port.path);
    entry.identity = QString::fromStdString(port.StableName());
    entries.push_back(entry);
  }
  if (bluetooth) {
    for (const auto& device : bluetooth->devices) {
      PortEntry entry;
      entry.text = QString::fromStdString(BluetoothDeviceLabel(device));
      entry.bluetooth_address = QString::fromStdString(device.address);
      entry.identity = entry.bluetooth_address;
      entries.push_back(entry);
    }
  }
  return entries;
}

// The identity's form decides the kind. One that IsBluetoothAddress accepts becomes the adapter
// address; anything else becomes the path, so PortSpec gives the identity itself as the port.
PortPage::PortEntry PortPage::MissingEntry(const QString& identity) {
  PortEntry entry;
  entry.text = identity + kMissingMark;
  entry.identity = identity;
  entry.missing = true;
  if (IsBluetoothAddress(identity.toStdString())) {
    entry.bluetooth_address = identity;
  } else {
    entry.path = identity;
  }
  return entry;
}

// Empty item data reads back as an empty string, so an entry without a path or address compares
// equal to the one AddEntry was given.
std::vector<PortPage::PortEntry> PortPage::ListedEntries() const {
  std::vector<PortEntry> entries;
  for (int i = 0; i < port_list_->count(); ++i) {
    entries.push_back({port_list_->itemText(i), port_list_->itemData(i).toString(),
                       port_list_->itemData(i, kBluetoothAddressRole).toString(),
                       port_list_->itemData(i, kIdentityRole).toString(),
                       port_list_->itemData(i, kMissingRole).toBool()});
  }
  return entries;
}

// An empty path or address is not stored; it still reads back as empty.
void PortPage::AddEntry(const PortEntry& entry) {
  // The address rides along in a role of its own: it makes the port spec.
  port_list_->addItem(entry.text);
  const int index = port_list_->count() - 1;
  if (!entry.path.isEmpty()) port_list_->setItemData(index, entry.path);
  if (!entry.bluetooth_address.isEmpty()) port_list_->setItemData(index, entry.bluetooth_address, kBluetoothAddressRole);
  port_list_->setItemData(index, entry.identity, kIdentityRole);
  port_list_->setItemData(index, entry.missing, kMissingRole);
  if (entry.missing) port_list_->setItemData(index, kMissingToolTip, Qt::ToolTipRole);
}

// Also empty when the selected entry has no identity.
QString PortPage::SelectedPortIdentity() const {
  if (!port_list_ || port_list_->currentIndex() < 0) return {};
  return port_list_->currentData(kIdentityRole).toString();
}

// findData takes the first item whose identity matches; an empty identity changes nothing and
// selects nothing.
void PortPage::SelectPortIdentity(const QString& identity) {
  if (!port_list_ || identity.isEmpty()) return;
  int index = port_list_->findData(identity, kIdentityRole);
  if (index < 0) {
    AddEntry(MissingEntry(identity));
    index = port_list_->count() - 1;
  }
  port_list_->setCurrentIndex(index);
}

void PortPage::FollowPorts(const std::vector<SerialPortDetails>& ports, const BluetoothListing& bluetooth) {
  if (!port_list_) return;
  // Read before the rebuild, since clear() drops the selection.
  const QString selected = SelectedPortIdentity();
  // Only a page told to list Bluetooth uses `bluetooth`; the USB page ignores it.
  std::vector<PortEntry> entries = EntriesOf(ports, lists_bluetooth_ ? &bluetooth : nullptr);
  const bool present =
      std::any_of(entries.begin(), entries.end(), [&](const PortEntry& e) { return e.identity == selected; });
  // A selected port that has gone stays as a missing entry. If it was already missing and is still
  // absent, the same entry is made again, so the comparison below finds no change.
  if (!selected.isEmpty() && !present) entries.push_back(MissingEntry(selected));
  if (lists_bluetooth_) {
    port_list_->setToolTip(bluetooth.devices.empty() ? QString::fromStdString(bluetooth.reason) : QString());
  }
  // The tool tip is set before this return, so it follows the listing even when the entries are
  // the same.
  if (entries == ListedEntries()) return;
  port_list_->clear();
  for (const PortEntry& entry : entries) AddEntry(entry);
  port_list_->view()->setMinimumWidth(port_list_->view()->sizeHintForColumn(0));
  // A non-empty selection is always found: it is either among the entries or was appended as
  // missing. With none, the first entry is chosen, or -1 on an empty list.
  port_list_->setCurrentIndex(selected.isEmpty() ? (entries.empty() ? -1 : 0)
                                                 : port_list_->findData(selected, kIdentityRole));
}

bool PortPage::PortListOpen() const { return port_list_ && port_list_->view()->isVisible(); }

QString PortPage::BaudRate() const { return baud_list_ ? baud_list_->currentText() : QString(); }

void PortPage::SelectBaudRate(const QString& rate) {
  if (!baud_list_) return;
  const int index = baud_list_->findText(rate);
  if (index >= 0) baud_list_->setCurrentIndex(index);
}

void PortPage::SetBaudRates() {
  if (!baud_list_) return;
  baud_list_->clear();
  for (const char* rate : kBaudRates) baud_list_->addItem(rate);
  baud_list_->setCurrentIndex(kDefaultBaudIndex);
}

// The position is restored, not the port: with index 2 selected and only two entries after the
// refresh, the guard fails and SetPorts' choice of index 0 stands.
void PortPage::OnRefreshClicked() {
  if (!port_list_) return;
  const int selected = port_list_->currentIndex();
  SetPorts(dialog_.EnumerateSerialPorts());
  if (lists_bluetooth_) AddBluetoothDevices(dialog_.ListBluetoothDevices());
  if (selected >= 0 && selected < port_list_->count()) port_list_->setCurrentIndex(selected);
}

void PortPage::SetAddress(const QString& address, const QString& port) {
  if (!address_) return;
  address_->setText(address);
  ip_port_->setText(port);
}

QString PortPage::Address() const { return address_ ? address_->text() : QString(); }

QString PortPage::IpPort() const { return ip_port_ ? ip_port_->text() : QString(); }

// WIFI gives true even with empty fields; AddressProblem is what judges them. On a serial page an
// adapter address wins over the path, and the baud rate is left out of its specification.
bool PortPage::PortSpec(std::string& port_spec) const {
  if (kind_ == Kind::kWifi) {
    port_spec = TcpTarget(address_->text().left(kMaxFieldLength).toStdString(),
                          ip_port_->text().left(kMaxFieldLength).toStdString())
                    .Spec();
    return true;
  }
  const int port = port_list_->currentIndex();
  const int baud = baud_list_->currentIndex();
  // Either is -1 on an empty list or when nothing is selected.
  if (port < 0 || baud < 0) return false;
  const QString bluetooth_address = port_list_->itemData(port, kBluetoothAddressRole).toString();
  if (!bluetooth_address.isEmpty()) {
    port_spec = BluetoothTarget(bluetooth_address.toStdString()).Spec();
    return true;
  }
  port_spec = SerialTarget(port_list_->itemData(port).toString().left(kMaxFieldLength).toStdString(),
                           baud_list_->itemText(baud).left(kMaxFieldLength).toStdString())
                  .Spec();
  return true;
}

// The address and port are checked first; the name is resolved only when they pass. The dotted
// address and error code are not kept.
std::string PortPage::AddressProblem() const {
  if (kind_ != Kind::kWifi) return {};
  const std::string host = address_->text().left(kMaxFieldLength).toStdString();
  std::string problem = CheckTcpAddress(host, ip_port_->text().left(kMaxFieldLength).toStdString());
  std::string dotted;
  int error = 0;
  if (problem.empty() && !ResolveIpv4(host, dotted, error)) problem = "cannot resolve " + host;
  return problem;
}

// Null controls belong to the other kind of page, so only this page's own widgets change.
void PortPage::SetInputsEnabled(bool enabled) {
  for (QWidget* control : {static_cast<QWidget*>(port_list_), static_cast<QWidget*>(baud_list_),
                           static_cast<QWidget*>(refresh_), static_cast<QWidget*>(address_),
                           static_cast<QWidget*>(ip_port_)}) {
    if (control) control->setEnabled(enabled);
  }
}

}  // namespace qtravix
