/*
 * Loads and stores the window's remembered choices in a per-user INI store. One table pairs each
 * settings key with a RememberedChoices field by member pointer, and both load and save walk it,
 * so the keys read and written stay the same set.
 */
#include "WindowMemory.h"

#include <QSettings>

namespace qtravix {

namespace {

constexpr char kOrganisation[] = "qTravix";
constexpr char kApplication[] = "qTravixFwUpdater";

// A RememberedChoices field without a row in kKeys is neither loaded nor saved.
struct Key {
  const char* name;
  QString RememberedChoices::*field;
};

constexpr Key kKeys[] = {
    {"device_type", &RememberedChoices::device_type},
    {"bt_port", &RememberedChoices::bt_port},
    {"usb_port", &RememberedChoices::usb_port},
    {"bt_baud", &RememberedChoices::bt_baud},
    {"usb_baud", &RememberedChoices::usb_baud},
    {"ip_address", &RememberedChoices::ip_address},
    {"ip_port", &RememberedChoices::ip_port},
    {"firmware_folder", &RememberedChoices::firmware_folder},
};

QSettings Store() { return QSettings(QSettings::IniFormat, QSettings::UserScope, kOrganisation, kApplication); }

}  // namespace

RememberedChoices LoadRememberedChoices() {
  const QSettings store = Store();
  RememberedChoices choices;
  // A key that was never stored gives an invalid QVariant, whose text is empty, matching the rule
  // that empty means never stored.
  for (const Key& key : kKeys) choices.*key.field = store.value(key.name).toString();
  return choices;
}

void SaveRememberedChoices(const RememberedChoices& choices) {
  QSettings store = Store();
  // Empty texts are written too, so a cleared choice is stored as empty rather than left at its
  // old value.
  for (const Key& key : kKeys) store.setValue(key.name, choices.*key.field);
}

}  // namespace qtravix
