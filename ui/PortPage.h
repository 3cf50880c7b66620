#pragma once
#include <QString>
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
  bool ListsBluetooth() const { return lists_bluetooth_; }
  void AddBluetoothDevices(const BluetoothListing& listing);
  void SetBaudRates();
  void OnRefreshClicked();

  // The selected port by its stable identity (the by-id link of a serial
  // device when it has one, else its path; a Bluetooth adapter's
  // address); empty when none is selected.
  QString SelectedPortIdentity() const;
  // Selects the port with this identity. One that is not listed is added
  // as missing and selected, so a remembered port is never silently
  // replaced by another.
  void SelectPortIdentity(const QString& identity);
  // The list read again without the user asking: it changes only when the
  // ports did, and the selection stays with its port (shown as missing
  // once the port has gone). `bluetooth` counts on the BT page only.
  void FollowPorts(const std::vector<SerialPortDetails>& ports, const BluetoothListing& bluetooth);
  bool PortListOpen() const;

  QString BaudRate() const;
  // Ignored when the text is not in the list.
  void SelectBaudRate(const QString& rate);

  // WIFI page.
  void SetAddress(const QString& address, const QString& port);
  QString Address() const;
  QString IpPort() const;

  // The port specification of the page's choice; false when the choice is
  // incomplete (no port or no baud rate selected). A Bluetooth adapter
  // gives "bt|" and its address: the baud rate has no meaning on its link.
  // A missing port is given by its identity, so that opening it says why
  // it is not there.
  bool PortSpec(std::string& port_spec) const;
  // WIFI page: why its address and port cannot be connected to (neither an
  // address nor a name that resolves, or a port outside 1 to 65535); empty
  // when they can, and on the serial pages.
  std::string AddressProblem() const;

  void SetInputsEnabled(bool enabled);

 private:
  struct PortEntry {
    QString text;
    QString path;               // a serial device's
    QString bluetooth_address;  // a Bluetooth adapter's
    QString identity;
    bool missing = false;
    bool operator==(const PortEntry&) const = default;
  };
  std::vector<PortEntry> EntriesOf(const std::vector<SerialPortDetails>& ports,
                                   const BluetoothListing* bluetooth) const;
  std::vector<PortEntry> ListedEntries() const;
  void AddEntry(const PortEntry& entry);
  static PortEntry MissingEntry(const QString& identity);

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
