// What the window does beyond starting updates: it remembers the choices,
// takes dropped files, says what a file is, follows ports that come and
// go, tells the stage and times of an update, and can be resized.
#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "FirmwareImage.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "MainDialog.h"
#include "NullPort.h"
#include "PortPage.h"
#include "ReportCatalogue.h"
#include "TemporarySettings.h"
#include "WindowControls.h"
#include "UpdateStatus.h"

using namespace qtravix;

namespace {

constexpr int kWaitMs = 30000;  // a safety net only; every wait ends on an event

// The engine's front with a procedure the test scripts, over a port that
// needs no device.
class ScriptedUpdater : public FirmwareUpdater {
 public:
  ScriptedUpdater() {
    SetPortFactory([](const std::string&, const PortSettings&, bool& ok, OpenFailure&) {
      ok = true;
      return std::unique_ptr<Port>(new NullPort);
    });
  }
  int Open(const std::string& port_spec, const std::string& path) override {
    port_specs.push_back(port_spec);
    return FirmwareUpdater::Open(port_spec, path);
  }
  int Run(int) override {
    if (script) script(*this);
    return kRunFinished;
  }
  std::function<void(ScriptedUpdater&)> script;  // written while no worker runs
  std::vector<std::string> port_specs;
};

struct Window : WindowControls<Window> {
  explicit Window(std::vector<std::string> port_names = {"/dev/a", "/dev/b", "/dev/c"})
      : ports(std::move(port_names)), dialog(updater, [this] { return ports; }) {
    dialog.SetProcessExit([](int) {});
    dialog.show();
  }
  QComboBox* PortList(const char* page) { return PageControl<QComboBox>(page, "1009"); }
  QString Path() { return Control<QLineEdit>("1004")->text(); }
  QString FileLine() { return Control<QLabel>("file-line")->text(); }
  bool Idle() { return Control("1006")->isEnabled(); }

  ScriptedUpdater updater;
  std::vector<std::string> ports;
  MainDialog dialog;
};

QStringList Items(QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

// A drag that ends in a drop over `target`, delivered to the window as the
// window system delivers it; true when the window took it.
bool DropOn(QWidget* window, QWidget* target, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPointF at = target->mapTo(window, target->rect().center());
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window->windowHandle(), &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window->windowHandle(), &drop);
  return drop.isAccepted();
}

std::string WriteImage(const QTemporaryDir& folder, const char* name, const std::string& bytes) {
  const std::string path = folder.filePath(name).toStdString();
  if (!sim::WriteImageFile(path, bytes)) qFatal("cannot write %s", path.c_str());
  return path;
}

}  // namespace

class MainDialogFeaturesTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { settings_.Forget(); }
  void choicesComeBackAfterARestart();
  void droppedFileBecomesThePath();
  void fileLineSaysWhatTheFileIs_data();
  void fileLineSaysWhatTheFileIs();
  void portListsFollowDevices();
  void stagesOfAnUpdate_data();
  void stagesOfAnUpdate();
  void timeLeftOnASteadyDownload();
  void outputTakesTheRoom();

 private:
  TemporarySettings settings_;
};

void MainDialogFeaturesTest::choicesComeBackAfterARestart() {
  QTemporaryDir folder;
  const std::string file = WriteImage(folder, "fw.txt", sim::BuildAdapterImage({}).bytes);
  {
    Window w;
    w.PortList("129")->setCurrentIndex(1);
    w.PageControl<QComboBox>("129", "1011")->setCurrentText("9600");
    w.PortList("130")->setCurrentIndex(2);
    w.PageControl<QComboBox>("130", "1011")->setCurrentText("115200");
    w.PageControl<QLineEdit>("131", "1011")->setText("127.0.0.5");
    w.PageControl<QLineEdit>("131", "1012")->setText("36000");
    w.Control<QRadioButton>("1001")->click();
    w.Control<QLineEdit>("1004")->setText(QString::fromStdString(file));
    w.dialog.close();
  }
  // /dev/b has gone meanwhile: shown as missing and still chosen, and an
  // update names it, not the port now at its place.
  Window w({"/dev/a", "/dev/c"});
  QVERIFY(w.Control<QRadioButton>("1001")->isChecked());
  QVERIFY(w.dialog.findChild<PortPage*>("130")->isVisible());
  QCOMPARE(Items(w.PortList("129")), QStringList({"/dev/a", "/dev/c", "/dev/b (missing)"}));
  QCOMPARE(w.PortList("129")->currentIndex(), 2);
  QCOMPARE(w.PageControl<QComboBox>("129", "1011")->currentText(), QString("9600"));
  QCOMPARE(Items(w.PortList("130")), QStringList({"/dev/a", "/dev/c"}));
  QCOMPARE(w.PortList("130")->currentText(), QString("/dev/c"));
  QCOMPARE(w.PageControl<QComboBox>("130", "1011")->currentText(), QString("115200"));
  QCOMPARE(w.PageControl<QLineEdit>("131", "1011")->text(), QString("127.0.0.5"));
  QCOMPARE(w.PageControl<QLineEdit>("131", "1012")->text(), QString("36000"));
  QVERIFY(w.Path().isEmpty());

  // "Browse..." starts in the folder of the last file.
  QString browsed_in;
  OnNextModal([&](QWidget* modal) {
    if (auto* files = qobject_cast<QFileDialog*>(modal)) browsed_in = files->directory().absolutePath();
    modal->close();
  });
  w.Control<QPushButton>("1005")->click();
  QCOMPARE(browsed_in, QFileInfo(QString::fromStdString(file)).absolutePath());

  w.Control<QRadioButton>("1000")->click();
  w.Control<QLineEdit>("1004")->setText(QString::fromStdString(file));
  w.Control<QPushButton>("1006")->click();
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  QCOMPARE(w.updater.port_specs, std::vector<std::string>{"com|/dev/b:9600"});
}

void MainDialogFeaturesTest::droppedFileBecomesThePath() {
  QTemporaryDir folder;
  const std::string file = WriteImage(folder, "dropped.txt", sim::BuildAdapterImage({}).bytes);
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file));
  Window w;
  // Anywhere: on the report box as on the window itself.
  QVERIFY(QTest::qWaitForWindowExposed(&w.dialog));
  QVERIFY(DropOn(&w.dialog, w.Control<QPlainTextEdit>("1007")->viewport(), {url}));
  QCOMPARE(w.Path(), QString::fromStdString(file));
  QVERIFY2(w.FileLine().startsWith("Adapter image, KRS5181"), qPrintable(w.FileLine()));
  QVERIFY(w.Control<QPlainTextEdit>("1007")->toPlainText().isEmpty());

  // Two files, or a file that is not local, are not a firmware file.
  w.Control<QLineEdit>("1004")->clear();
  QVERIFY(!DropOn(&w.dialog, w.Control("1006"), {url, url}));
  QVERIFY(!DropOn(&w.dialog, w.Control("1004"), {QUrl("https://example.invalid/fw.txt")}));
  QVERIFY(w.Path().isEmpty());
  QVERIFY(w.FileLine().isEmpty());
  QVERIFY(DropOn(&w.dialog, w.Control("1004"), {url}));
  QCOMPARE(w.Path(), QString::fromStdString(file));
}

void MainDialogFeaturesTest::fileLineSaysWhatTheFileIs_data() {
  QTest::addColumn<QString>("image");  // "adapter", "module", "tiny", "none"
  QTest::addColumn<QString>("model");
  QTest::addColumn<QString>("version");
  QTest::addColumn<int>("fault");   // -1 none, else an ImageFault
  QTest::addColumn<int>("record");  // where the fault is; 0 the header record
  QTest::addColumn<QString>("expected");

  const QString valid = "Adapter image, KRS5181 (model index 2), qTravix_TE_V2.2.31 (version number 2231), "
                        "product QT-TE-0001";
  const QString te = "qTravix_TE_V2.2.31";
  QTest::newRow("adapter") << "adapter" << "KRS5181" << te << -1 << 0 << valid;
  QTest::newRow("module") << "module" << "" << "" << -1 << 0
                          << "Module image, KRS5183 (model index 5), product QT-KRS518-0001";
  QTest::newRow("too small") << "tiny" << "" << "" << -1 << 0 << "Refused: the file has 20 bytes, fewer than 138";
  QTest::newRow("bad header record") << "adapter" << "KRS5181" << te << int(sim::ImageFault::kWrongCheckByte) << 0
                                     << "Refused: not a firmware image: a record has a wrong length, a character "
                                        "that is not a hex digit, a wrong check byte, or the header record a "
                                        "wrong sum";
  // Named as `qtravix-flash info` and the update's reports name it.
  QTest::newRow("bad record after the header")
      << "adapter" << "KRS5181" << te << int(sim::ImageFault::kWrongCheckByte) << 5
      << "Adapter image, refused: record 5 (counted from 0): wrong check byte";
  QTest::newRow("unknown model") << "adapter" << "KRS9999" << te << -1 << 0
                                 << "Adapter image, refused: the model name is not in the model table";
  QTest::newRow("model no adapter takes") << "adapter" << "Zolt01" << te << -1 << 0
                                          << "Adapter image, refused: model index 4 is not an adapter the update "
                                             "takes (1 to 3)";
  QTest::newRow("no version") << "adapter" << "KRS5181" << "qTravix_TE_2.2.31" << -1 << 0
                              << "Adapter image, refused: the version text holds no \"V\"";
  QTest::newRow("no such file") << "none" << "" << "" << -1 << 0 << "Cannot be used: the file cannot be read";
}

void MainDialogFeaturesTest::fileLineSaysWhatTheFileIs() {
  QFETCH(QString, image);
  QFETCH(QString, model);
  QFETCH(QString, version);
  QFETCH(int, fault);
  QFETCH(int, record);
  QFETCH(QString, expected);
  QTemporaryDir folder;
  std::string path = folder.filePath("missing.txt").toStdString();
  if (image == "adapter") {
    sim::AdapterImageOptions options;
    options.modelName = model.toStdString();
    options.versionText = version.toStdString();
    if (fault >= 0) options.faults.push_back({sim::ImageFault(fault), record, 0});
    path = WriteImage(folder, "fw.txt", sim::BuildAdapterImage(options).bytes);
  } else if (image == "module") {
    path = WriteImage(folder, "fw.txt", sim::BuildModuleImage({}).bytes);
  } else if (image == "tiny") {
    path = WriteImage(folder, "fw.txt", std::string(20, '0'));
  }
  Window w;
  // Typed, as a path is typed: the line follows each change.
  w.Control<QLineEdit>("1004")->setText(QString::fromStdString(path) + "x");
  QTest::keyClick(w.Control("1004"), Qt::Key_Backspace);
  QCOMPARE(w.Path(), QString::fromStdString(path));
  QCOMPARE(w.FileLine(), expected);
  // A screen reader on the path field hears it too.
  QCOMPARE(w.Control("1004")->accessibleDescription(), expected);
  w.Control<QLineEdit>("1004")->clear();
  QVERIFY(w.FileLine().isEmpty());
}

void MainDialogFeaturesTest::portListsFollowDevices() {
  Window w;
  w.dialog.SetPortWatchInterval(20);
  w.PortList("129")->setCurrentIndex(1);  // /dev/b
  w.PortList("130")->setCurrentIndex(-1);
  const struct {
    std::vector<std::string> now;
    QStringList bt_list;
    QString bt_selected;
    QStringList usb_list;
    int usb_selected;
  } steps[] = {
      // Plugged in before it: the selection stays with /dev/b, not with its place.
      {{"/dev/x", "/dev/a", "/dev/b", "/dev/c"}, {"/dev/x", "/dev/a", "/dev/b", "/dev/c"}, "/dev/b",
       {"/dev/x", "/dev/a", "/dev/b", "/dev/c"}, 0},
      // Unplugged: shown as missing, not replaced by another port.
      {{"/dev/x", "/dev/c"}, {"/dev/x", "/dev/c", "/dev/b (missing)"}, "/dev/b (missing)", {"/dev/x", "/dev/c"}, 0},
      // Back again: chosen as it is.
      {{"/dev/c", "/dev/b"}, {"/dev/c", "/dev/b"}, "/dev/b", {"/dev/c", "/dev/b", "/dev/x (missing)"}, 2},
  };
  for (const auto& step : steps) {
    w.ports = step.now;
    QTRY_COMPARE_WITH_TIMEOUT(Items(w.PortList("129")), step.bt_list, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(Items(w.PortList("130")), step.usb_list, kWaitMs);
    QCOMPARE(w.PortList("129")->currentText(), step.bt_selected);
    // USB had no choice: it takes its first port, /dev/x, and keeps it.
    QCOMPARE(w.PortList("130")->currentIndex(), step.usb_selected);
    QCOMPARE(w.PageControl<QComboBox>("129", "1011")->currentText(), QString("38400"));
  }
}

void MainDialogFeaturesTest::stagesOfAnUpdate_data() {
  QTest::addColumn<QStringList>("reports");  // a number is a progress report, anything else a text
  QTest::addColumn<QStringList>("stages");
  const QStringList opening = {"Connecting", "Reading the file", "Asking the adapter", "Checking the adapter"};
  QTest::newRow("finished") << QStringList{"1", "2", "3", "4", "5", "40", "Change the baud rate to 2Mbps!\r\n",
                                           "99", "File download finished!\r\n", "100"}
                            << opening + QStringList{"Preparing the download", "Downloading", "Ending the download",
                                                     "Finished"};
  QTest::newRow("failed in the download")
      << QStringList{"1", "2", "3", "4", "5", "41", CatalogueText(ReportId::kStartDownloadFailed), "99"}
      << opening + QStringList{"Preparing the download", "Downloading", "Failed"};
  // A version refusal carries no failure mark and is a failure all the same.
  QTest::newRow("version refused") << QStringList{"1", "2", "3", CatalogueText(ReportId::kUpgradeFirstTe)}
                                   << opening + QStringList{"Failed"};
}

void MainDialogFeaturesTest::stagesOfAnUpdate() {
  QFETCH(QStringList, reports);
  QFETCH(QStringList, stages);
  Window w;
  auto* status = w.Control<UpdateStatus>("update-status");
  QStringList seen;
  connect(status, &UpdateStatus::stageChanged, this, [&](const QString& stage) { seen << stage; });
  w.updater.script = [reports](ScriptedUpdater& u) {
    for (const QString& report : reports) {
      bool number = false;
      const int percent = report.toInt(&number);
      if (number) {
        u.ReportProgress(percent);
      } else {
        u.ReportText(report.toStdString().c_str());
      }
    }
  };
  w.Control<QLineEdit>("1004")->setText("/tmp/fw.bin");
  w.Control<QPushButton>("1006")->click();
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  // "Port is opened!" came first and changed nothing.
  QCOMPARE(seen, stages);
  QVERIFY2(status->text().startsWith(stages.back() + ", 0:"), qPrintable(status->text()));
  QVERIFY2(!status->text().contains("left"), qPrintable(status->text()));
}

void MainDialogFeaturesTest::timeLeftOnASteadyDownload() {
  // 1000 records, two per block, about 50 ms a block with the jitter a
  // loaded line has; progress as the download reports it.
  constexpr int kRecords = 1000;
  constexpr int64_t kBlockMs = 50;
  const double step = ProgressStep(kRecords);
  std::vector<std::pair<int64_t, int>> reports;  // elapsed ms, percent
  int64_t now = 300;                              // the opening steps
  for (int sent = 2; sent <= kRecords; sent += 2) {
    const int64_t jitter[] = {-15, 5, 20, -10, 0, 12, -7};
    now += kBlockMs + jitter[(sent / 2) % 7];
    reports.emplace_back(now, ProgressAfter(sent, step));
  }
  const int64_t end = now;

  TimeLeftEstimate estimate;
  estimate.Add(kProgressStarted, 0);
  estimate.Add(kProgressDeviceReady, 250);
  QVERIFY(!estimate.RemainingMs(250));
  int judged = 0;
  for (const auto& [at, percent] : reports) {
    estimate.Add(percent, at);
    const auto left = estimate.RemainingMs(at);
    if (percent >= kProgressDownloadStarted + 90) {  // the last record is in
      QVERIFY(!left);
      continue;
    }
    if (percent < 10) continue;  // the first steps say little
    QVERIFY(left);
    const int64_t truth = end - at;
    QVERIFY2(std::abs(*left - truth) <= truth / 10 + 500,
             qPrintable(QString("at %1 ms (%2%): estimated %3 ms, %4 ms left").arg(at).arg(percent).arg(*left).arg(truth)));
    ++judged;
  }
  QVERIFY(judged > 100);
  // Between reports the estimate runs down with the clock, never below 0.
  TimeLeftEstimate between;
  between.Add(5, 1000);
  between.Add(15, 2000);  // 100 ms a percent, 80 percent to go: 8000 ms left at 2000
  QCOMPARE(*between.RemainingMs(2000), int64_t(8000));
  QCOMPARE(*between.RemainingMs(3000), int64_t(7000));
  QCOMPARE(*between.RemainingMs(20000), int64_t(0));
}

void MainDialogFeaturesTest::outputTakesTheRoom() {
  Window w;
  QVERIFY(QTest::qWaitForWindowExposed(&w.dialog));
  auto* output = w.Control("1007");
  auto* path = w.Control("1004");
  const QSize box = output->size();
  const int path_width = path->width();
  w.dialog.resize(w.dialog.width() + 300, w.dialog.height() + 200);
  QTRY_COMPARE_WITH_TIMEOUT(output->width(), box.width() + 300, kWaitMs);
  QCOMPARE(output->height(), box.height() + 200);
  QCOMPARE(path->width(), path_width);
}

QTEST_MAIN(MainDialogFeaturesTest)
#include "MainDialogFeaturesTest.moc"
