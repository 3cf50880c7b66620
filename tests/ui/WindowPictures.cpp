// Takes the README's pictures of the window in use: in the middle of an
// update against the simulator (throttled to its line's speed), and with
// the file line refusing a file. scripts/screenshot runs it on its
// virtual X server: window-update.png and window-refused.png in the folder
// given.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <string>

#include "AdapterSimulator.h"
#include "ImageBuilder.h"
#include "MainDialog.h"
#include "PortPage.h"
#include "SerialEnumeration.h"
#include "TemporarySettings.h"

using namespace qtravix;

namespace {

bool Save(QWidget& window, const QString& path) {
  QApplication::processEvents();
  if (!window.grab().save(path)) {
    std::fprintf(stderr, "window-pictures: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("window-pictures: %s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString(argv[1]) : QString("docs");
  TemporarySettings settings;  // the user's own choices stay untouched
  QTemporaryDir folder;

  sim::AdapterImageOptions image_options;
  image_options.recordCount = 400;
  const std::string image = folder.filePath("qTravix_TE_V2.2.31.txt").toStdString();
  image_options.modelName = "Zolt01";
  const std::string refused = folder.filePath("old-model.txt").toStdString();
  if (!sim::WriteImageFile(refused, sim::BuildAdapterImage(image_options).bytes)) return 1;
  image_options.modelName = "KRS5181";
  if (!sim::WriteImageFile(image, sim::BuildAdapterImage(image_options).bytes)) return 1;

  sim::SimulatorOptions options;
  options.scenario.throttle = true;
  std::string error;
  auto simulator = sim::AdapterSimulator::StartPty(options, &error);
  if (!simulator) {
    std::fprintf(stderr, "window-pictures: %s\n", error.c_str());
    return 1;
  }
  const std::string device = simulator->DevicePath();
  MainDialog dialog(TheFirmwareUpdater(), [device] { return std::vector<std::string>{device}; });
  dialog.SetProcessExit([](int) {});
  dialog.show();
  auto* path = dialog.findChild<QLineEdit*>("1004");

  path->setText(QString::fromStdString(refused));
  if (!Save(dialog, QDir(out).filePath("window-refused.png"))) return 1;

  dialog.findChild<QRadioButton*>("1001")->click();
  dialog.findChild<PortPage*>("130")->findChild<QComboBox*>("1011")->setCurrentText("57600");
  path->setText(QString::fromStdString(image));
  auto* bar = dialog.findChild<QProgressBar*>("1013");
  int result = 1;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    // Mid-download, with a few seconds behind it for the estimate.
    if (bar->value() < 45) return;
    watch.stop();
    result = Save(dialog, QDir(out).filePath("window-update.png")) ? 0 : 1;
    // The update ends by itself; the picture is taken.
    std::fflush(stdout);
    std::_Exit(result);
  });
  watch.start(50);
  dialog.findChild<QPushButton*>("1006")->click();
  return app.exec() == 0 ? result : 1;
}
