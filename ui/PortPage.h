#pragma once
#include <QWidget>
#include <string>
#include <vector>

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
  void SetPortNames(const std::vector<std::string>& names);
  void SetBaudRates();
  void OnRefreshClicked();

  // The selected port by its stable identity; empty when none is selected.
  QString SelectedPortIdentity() const;
  // Selects the port with this identity. One that is not listed is added
  // as missing and selected, so a remembered port is never silently
  // replaced by another.
  void SelectPortIdentity(const QString& identity);
  // The list read again without the user asking: it changes only when the
  // ports did, and the selection stays with its port (shown as missing
  // once the port has gone).
  void FollowPorts(const std::vector<std::string>& names);
  bool PortListOpen() const;

  QString BaudRate() const;
  // Ignored when the text is not in the list.
  void SelectBaudRate(const QString& rate);

  // WIFI page.
  void SetAddress(const QString& address, const QString& port);
  QString Address() const;
  QString IpPort() const;

  // The port specification of the page's choice; false when the choice is
  // incomplete (no port or no baud rate selected).
  bool PortSpec(std::string& port_spec) const;

  void SetInputsEnabled(bool enabled);

 private:
  struct PortEntry {
    QString text;
    QString identity;
    bool missing = false;
    bool operator==(const PortEntry&) const = default;
  };
  static std::vector<PortEntry> EntriesOf(const std::vector<std::string>& names);
  std::vector<PortEntry> ListedEntries() const;
  void SetEntries(const std::vector<PortEntry>& entries);
  void AddMissing(const QString& identity);

  Kind kind_;
  MainDialog& dialog_;
  QComboBox* port_list_ = nullptr;     // 1009
  QPushButton* refresh_ = nullptr;     // 1010
  QComboBox* baud_list_ = nullptr;     // 1011
  QLineEdit* address_ = nullptr;       // 1011
  QLineEdit* ip_port_ = nullptr;       // 1012
};

}  // namespace qtravix
