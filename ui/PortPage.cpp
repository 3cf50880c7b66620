#include "PortPage.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QPushButton>

#include "MainDialog.h"
#include "PortTarget.h"
#include "TcpAddress.h"

namespace qtravix {

namespace {

constexpr const char* kBaudRates[] = {"9600",   "19200",  "38400",   "57600",   "115200",  "230400", "256000",
                                      "460800", "500000", "1000000", "2000000", "4000000", "8000000"};
constexpr int kDefaultBaudIndex = 2;  // 38400
// Each text of a port spec is read as at most this many characters.
constexpr int kMaxFieldLength = 255;
// Wide enough for "/dev/ttyUSB10" without the page changing size.
constexpr int kPortListChars = 14;
// A paired Bluetooth adapter's entry carries its address here; a serial
// port's entry carries its path as the plain item data.
constexpr int kBluetoothAddressRole = Qt::UserRole + 1;

// The field's label, named after it so screen readers find the field.
QLabel* Label(const QString& text, QWidget* field, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(field);
  field->setAccessibleName(text);
  return label;
}

}  // namespace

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
    address_->setMaxLength(kMaxFieldLength);
    ip_port_ = new QLineEdit(this);
    ip_port_->setObjectName("1012");
    ip_port_->setMaxLength(kMaxFieldLength);
    grid->addWidget(Label("IP Address:", address_, this), 0, 0, 1, 2);
    grid->addWidget(address_, 1, 0, 1, 2);
    grid->addWidget(Label("IP Port:", ip_port_, this), 2, 0);
    grid->addWidget(ip_port_, 2, 1);
  }
  grid->setRowStretch(3, 1);
}

void PortPage::SetPorts(const std::vector<SerialPortDetails>& ports) {
  if (!port_list_) return;
  port_list_->clear();
  for (const auto& port : ports) {
    port_list_->addItem(QString::fromStdString(port.Label()), QString::fromStdString(port.path));
  }
  // The box keeps its width; the open list shows the labels whole.
  port_list_->view()->setMinimumWidth(port_list_->view()->sizeHintForColumn(0));
  // The position is kept, not the name: the same index may now be another port.
  port_list_->setCurrentIndex(ports.empty() ? -1 : 0);
}

void PortPage::AddBluetoothDevices(const BluetoothListing& listing) {
  if (!port_list_) return;
  // The address rides along in a role of its own: it makes the port spec.
  for (const auto& device : listing.devices) {
    port_list_->addItem(QString::fromStdString(BluetoothDeviceLabel(device)));
    port_list_->setItemData(port_list_->count() - 1, QString::fromStdString(device.address), kBluetoothAddressRole);
  }
  port_list_->setToolTip(listing.devices.empty() ? QString::fromStdString(listing.reason) : QString());
  if (port_list_->currentIndex() < 0 && port_list_->count() > 0) port_list_->setCurrentIndex(0);
}

void PortPage::SetBaudRates() {
  if (!baud_list_) return;
  baud_list_->clear();
  for (const char* rate : kBaudRates) baud_list_->addItem(rate);
  baud_list_->setCurrentIndex(kDefaultBaudIndex);
}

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

bool PortPage::PortSpec(std::string& port_spec) const {
  if (kind_ == Kind::kWifi) {
    port_spec = TcpTarget(address_->text().left(kMaxFieldLength).toStdString(),
                          ip_port_->text().left(kMaxFieldLength).toStdString())
                    .Spec();
    return true;
  }
  const int port = port_list_->currentIndex();
  const int baud = baud_list_->currentIndex();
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

std::string PortPage::AddressProblem() const {
  if (kind_ != Kind::kWifi) return {};
  const std::string host = address_->text().left(kMaxFieldLength).toStdString();
  std::string problem = CheckTcpAddress(host, ip_port_->text().left(kMaxFieldLength).toStdString());
  std::string dotted;
  int error = 0;
  if (problem.empty() && !ResolveIpv4(host, dotted, error)) problem = "cannot resolve " + host;
  return problem;
}

void PortPage::SetInputsEnabled(bool enabled) {
  for (QWidget* control : {static_cast<QWidget*>(port_list_), static_cast<QWidget*>(baud_list_),
                           static_cast<QWidget*>(refresh_), static_cast<QWidget*>(address_),
                           static_cast<QWidget*>(ip_port_)}) {
    if (control) control->setEnabled(enabled);
  }
}

}  // namespace qtravix
