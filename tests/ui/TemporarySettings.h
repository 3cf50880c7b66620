#pragma once
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

// The window's remembered choices go to a folder of the test's own, never
// to the user's settings; Forget starts every test from none.
class TemporarySettings {
 public:
  TemporarySettings() {
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder_.path());
  }
  void Forget() {
    QSettings(QSettings::IniFormat, QSettings::UserScope, "qTravix", "qTravixFwUpdater").clear();
  }

 private:
  QTemporaryDir folder_;
};
