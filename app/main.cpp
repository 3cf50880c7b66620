#include <QApplication>

#include "FirmwareUpdater.h"
#include "MainDialog.h"

int main(int argc, char** argv) {
  // The engine exists before the window and outlives it.
  qtravix::FirmwareUpdater& updater = qtravix::TheFirmwareUpdater();
  QApplication app(argc, argv);
  QApplication::setApplicationName("qTravixFwUpdater");
  QApplication::setApplicationVersion(QTRAVIX_VERSION);
  qtravix::MainDialog window(updater);
  window.exec();
  return 0;
}
