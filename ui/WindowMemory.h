#pragma once
#include <QString>

namespace qtravix {

// The choices the window keeps from one start to the next, in the user's
// settings (an INI file on every platform, so that tests can move it with
// QSettings::setPath). An empty text is one that was never stored.
struct RememberedChoices {
  QString device_type;  // "BT", "USB", "WIFI"
  // The ports by their identity; a port that is not there at the next start
  // is shown as missing.
  QString bt_port;
  QString usb_port;
  QString bt_baud;
  QString usb_baud;
  QString ip_address;
  QString ip_port;
  QString firmware_folder;  // where the last firmware file was
};

RememberedChoices LoadRememberedChoices();
void SaveRememberedChoices(const RememberedChoices& choices);

}  // namespace qtravix
