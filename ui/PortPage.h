#pragma once
#include <QWidget>
#include <string>
#include <vector>

#include "Bluetooth.h"
#include "SerialEnumeration.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace qtravix {

class MainDialog;

// One connection page of the main window: the serial page (port list,
// baud list, "Refresh") of BT and USB, or the WIFI page (address and
// port). UI thread only.
class PortPage : public QWidget {
  Q_OBJECT

 public:
  enum class Kind { kSerial, kWifi };

  // `id` becomes the object name. The page asks `dialog` for the serial
  // port list; the widget parent is wherever the dialog places it.
  PortPage(Kind kind, const char* id, MainDialog& dialog, QWidget* parent = nullptr);

  Kind PageKind() const { return kind_; }

  // Serial pages.
  // Each port shows as its label ("ttyUSB0 - FT232R USB UART (0403:6001)")
  // and stands for its path in the port specification.
  void SetPorts(const std::vector<SerialPortDetails>& ports);
  // The BT page: after the serial devices, the paired Bluetooth adapters
  // by name ("OBDII (00:1D:A5:68:98:8B)"), also on Refresh. Without any,
  // the list's tool tip says why.
  void ListBluetoothToo() { lists_bluetooth_ = true; }
  void AddBluetoothDevices(const BluetoothListing& listing);
  void SetBaudRates();
  void OnRefreshClicked();

  // WIFI page.
  void SetAddress(const QString& address, const QString& port);

  // The port specification of the page's choice; false when the choice is
  // incomplete (no port or no baud rate selected). A Bluetooth adapter
  // gives "bt|" and its address: the baud rate has no meaning on its link.
  bool PortSpec(std::string& port_spec) const;
  // WIFI page: why its address and port cannot be connected to (neither an
  // address nor a name that resolves, or a port outside 1 to 65535); empty
  // when they can, and on the serial pages.
  std::string AddressProblem() const;

  void SetInputsEnabled(bool enabled);

 private:
  Kind kind_;
  bool lists_bluetooth_ = false;
  MainDialog& dialog_;
  QComboBox* port_list_ = nullptr;     // 1009
  QPushButton* refresh_ = nullptr;     // 1010
  QComboBox* baud_list_ = nullptr;     // 1011
  QLineEdit* address_ = nullptr;       // 1011
  QLineEdit* ip_port_ = nullptr;       // 1012
};

}  // namespace qtravix
