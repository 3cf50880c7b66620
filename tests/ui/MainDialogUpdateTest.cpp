// Whole updates from the window: the real engine against the adapter
// simulator, over a pseudo-terminal that the port list offers through
// QTRAVIX_EXTRA_PORTS, and over loopback TCP from the WIFI page.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "MainDialog.h"
#include "PortPage.h"
#include "ReportListener.h"
#include "SerialEnumeration.h"
#include "TemporarySettings.h"

using namespace qtravix;

namespace {

// Each wait below polls the update button until it is enabled again, so this one-minute bound is
// reached only when an update never ends.
constexpr int kWaitMs = 60000;  // a safety net only; the wait ends when the window is idle again

// The real engine; every report is written down on its way to the window,
// so the test can hold the window's controls against the stream.
class RecordingUpdater : public FirmwareUpdater {
 public:
  // One report as the decoder delivered it. A text report keeps its text with percent 0, and a
  // progress report keeps its percent with empty text, so is_text tells which field counts.
  struct Report {
    bool is_text;
    std::string text;
    int percent;
  };

  // Keeps the window's pointer and callback, then registers itself with the base engine in their
  // place, so every report passes through Forward first. Forward uses both fields, so Init must
  // come before any report.
  void Init(void* user, ReportCallback callback) override {
    window_ = user;
    window_callback_ = callback;
    FirmwareUpdater::Init(this, &RecordingUpdater::Forward);
  }

  // Returns a copy taken under the recorder's lock, so the test can walk it while reports may
  // still be appended elsewhere.
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> guard(recorder_.mutex);
    return recorder_.reports;
  }

 private:
  // Appends decoded reports in arrival order. The mutex guards the vector because Forward records
  // into it while the test reads it through Reports.
  struct Recorder : ReportListener {
    void OnText(const TextReport& report) override {
      std::lock_guard<std::mutex> guard(mutex);
      reports.push_back({true, report.text, 0});
    }
    void OnProgress(int percent) override {
      std::lock_guard<std::mutex> guard(mutex);
      reports.push_back({false, "", percent});
    }
    std::mutex mutex;
    std::vector<Report> reports;
  };

  // Written down as the engine's decoder reads it, passed on untouched.
  static void Forward(void* user, int kind, intptr_t value) {
    // user is the RecordingUpdater handed to the base Init, not the window. The report is decoded
    // into the recorder first and then forwarded with the window's own pointer, so the window gets
    // the same kind and value it would get without the recorder.
    auto* self = static_cast<RecordingUpdater*>(user);
    DecodeReport(static_cast<ReportListener*>(&self->recorder_), kind, value);
    self->window_callback_(self->window_, kind, value);
  }

  // Both are set by Init and stay null until then.
  void* window_ = nullptr;
  ReportCallback window_callback_ = nullptr;
  Recorder recorder_;
};

}  // namespace

// Each slot builds its own image file, simulator and dialog. Only the settings outlive a slot, and
// init clears them.
class MainDialogUpdateTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt runs init before every slot and every data row, so no dialog starts with choices remembered
  // from an earlier one.
  void init() { settings_.Forget(); }
  void updateAgainstTheSimulator_data();
  void updateAgainstTheSimulator();
  void keyboardAloneRunsOneUpdateAfterAnother();
  void outcomeLineTellsHowTheUpdateEnded_data();
  void outcomeLineTellsHowTheUpdateEnded();

 private:
  // Redirects the settings to a temporary folder for as long as the test object lives.
  TemporarySettings settings_;
};

namespace {

// The WIFI page pointed at a loopback port, and the firmware path.
void ChooseTcpTarget(MainDialog& dialog, int port, const std::string& firmware) {
  // click() emits the button's signals, so the dialog switches pages as it would for a user. A
  // plain setChecked is not the same.
  dialog.findChild<QRadioButton*>("1002")->click();
  auto* page = dialog.findChild<PortPage*>("131");
  page->findChild<QLineEdit*>("1011")->setText("127.0.0.1");
  page->findChild<QLineEdit*>("1012")->setText(QString::number(port));
  dialog.findChild<QLineEdit*>("1004")->setText(QString::fromStdString(firmware));
}

// A loopback port that nobody listens on any more.
int ClosedLoopbackPort() {
  std::string error;
  // Starts a simulator only to learn a free port. gone is destroyed on return, so nothing listens
  // there any more. A failed start gives 0.
  const auto gone = sim::AdapterSimulator::StartTcp(sim::SimulatorOptions{}, &error);
  return gone ? gone->Port() : 0;
}

}  // namespace

void MainDialogUpdateTest::keyboardAloneRunsOneUpdateAfterAnother() {
  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  const sim::BuiltImage image = sim::BuildAdapterImage(sim::AdapterImageOptions{});
  const std::string path = folder.filePath("firmware.bin").toStdString();
  QVERIFY(sim::WriteImageFile(path, image.bytes));
  std::string error;
  std::unique_ptr<sim::AdapterSimulator> simulator = sim::AdapterSimulator::StartTcp(sim::SimulatorOptions{}, &error);
  QVERIFY2(simulator, error.c_str());

  RecordingUpdater updater;
  // The port list given is empty, so only the TCP page can reach the simulator.
  MainDialog dialog(updater, [] { return std::vector<std::string>{}; });
  dialog.show();
  // Key clicks go to the focus widget, which needs the window to be active.
  QVERIFY(QTest::qWaitForWindowActive(&dialog));
  ChooseTcpTarget(dialog, simulator->Port(), path);
  auto* update = dialog.findChild<QPushButton*>("1006");
  auto* outcome = dialog.findChild<QLineEdit*>("outcome");
  // Each round checks that focus is still on this button, so a finished update must leave focus
  // where it was.
  update->setFocus();

  for (int round = 1; round <= 2; ++round) {
    QCOMPARE(QApplication::focusWidget(), update);
    // Return goes to whichever widget holds focus. The update counts as started only if the button
    // is disabled straight after.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY2(!update->isEnabled(), "Enter started no update");
    // In round 2 this proves that the first round's outcome text was cleared when the new update
    // began.
    QVERIFY(outcome->text().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), kWaitMs);
    // The simulator counts completed downloads across rounds: 1 after the first round, 2 after the
    // second.
    QCOMPARE(simulator->DownloadsFinished(), round);
    QCOMPARE(outcome->text(), QString("Update finished."));
  }
  QCOMPARE(QApplication::focusWidget(), update);
  // The log keeps both rounds' text, so the finish line must appear twice and the log is not reset
  // between updates.
  QCOMPARE(dialog.findChild<QPlainTextEdit*>("1007")->toPlainText().count("File download finished!\n"), 2);
}

void MainDialogUpdateTest::outcomeLineTellsHowTheUpdateEnded_data() {
  QTest::addColumn<QString>("model");  // of the image; the simulated adapter is a KRS5181
  QTest::addColumn<bool>("listening");
  QTest::addColumn<QString>("outcome");
  // The rows cover three endings. A matching model finishes, a model the simulated adapter does
  // not take fails with its refusal text, and a port with no listener fails before any transfer.
  QTest::newRow("finished") << "KRS5181" << true << "Update finished.";
  QTest::newRow("refused by the adapter")
      << "KRS5183" << true << "Update failed: **Failed** The upgrade file does not match the device model!";
  QTest::newRow("port not opened") << "KRS5181" << false << "Update failed: **Failed** Port connection error!";
}

void MainDialogUpdateTest::outcomeLineTellsHowTheUpdateEnded() {
  QFETCH(QString, model);
  QFETCH(bool, listening);
  QFETCH(QString, outcome);
  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  sim::AdapterImageOptions image_options;
  image_options.modelName = model.toStdString();
  // Only the refused row sets a product id; the other rows keep the builder's default.
  if (model == "KRS5183") image_options.productId = "QT-SN-0001";
  const sim::BuiltImage image = sim::BuildAdapterImage(image_options);
  const std::string path = folder.filePath("firmware.bin").toStdString();
  QVERIFY(sim::WriteImageFile(path, image.bytes));
  std::string error;
  std::unique_ptr<sim::AdapterSimulator> simulator = sim::AdapterSimulator::StartTcp(sim::SimulatorOptions{}, &error);
  QVERIFY2(simulator, error.c_str());

  RecordingUpdater updater;
  MainDialog dialog(updater, [] { return std::vector<std::string>{}; });
  dialog.show();
  // When listening is false, the dialog is pointed at a port that was just closed, so opening
  // fails.
  ChooseTcpTarget(dialog, listening ? simulator->Port() : ClosedLoopbackPort(), path);
  auto* update = dialog.findChild<QPushButton*>("1006");
  auto* bar = dialog.findChild<QProgressBar*>("1013");
  QTest::mouseClick(update, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), kWaitMs);

  QCOMPARE(dialog.findChild<QLineEdit*>("outcome")->text(), outcome);
  // The bar stays where the update left it.
  int last = 0;
  // last ends as the percent of the final progress report, or 0 when none came.
  for (const auto& report : updater.Reports()) {
    if (!report.is_text) last = report.percent;
  }
  // Whether the update finished or failed, the bar must still show that last percent, neither
  // reset nor filled.
  QCOMPARE(bar->value(), last);
  // Once a connection was made, the engine must have reported at least 3 percent, both in the
  // finished row and in the refused row.
  if (listening) QVERIFY(last >= 3);
}

void MainDialogUpdateTest::updateAgainstTheSimulator_data() {
  QTest::addColumn<bool>("tcp");
  QTest::newRow("USB page, pseudo-terminal") << false;
  QTest::newRow("WIFI page, loopback TCP") << true;
}

void MainDialogUpdateTest::updateAgainstTheSimulator() {
  QFETCH(bool, tcp);
  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  const sim::BuiltImage image = sim::BuildAdapterImage(sim::AdapterImageOptions{});
  const std::string path = folder.filePath("firmware.bin").toStdString();
  QVERIFY(sim::WriteImageFile(path, image.bytes));

  std::string error;
  sim::SimulatorOptions options;  // the adapter this image is built for
  std::unique_ptr<sim::AdapterSimulator> simulator =
      tcp ? sim::AdapterSimulator::StartTcp(options, &error) : sim::AdapterSimulator::StartPty(options, &error);
  QVERIFY2(simulator, error.c_str());
  const QString device = QString::fromStdString(simulator->DevicePath());
  // The variable holds a space-separated list. A made-up entry comes first, and the real
  // pseudo-terminal must still be found as the last combo entry below.
  if (!tcp) qputenv(kExtraPortsVariable, "/dev/qtravix-not-this-one " + device.toUtf8());

  RecordingUpdater updater;
  MainDialog dialog(updater);  // the system's own port list, plus the extra ports
  // The variable is unset straight after construction and the device is still found below, so the
  // list is read while the dialog is built. Unsetting it keeps it from reaching later tests.
  qunsetenv(kExtraPortsVariable);
  dialog.show();
  auto* output = dialog.findChild<QPlainTextEdit*>("1007");
  auto* bar = dialog.findChild<QProgressBar*>("1013");
  auto* update = dialog.findChild<QPushButton*>("1006");
  std::vector<int> bar_positions;
  // QProgressBar emits valueChanged only when the value changes. Repeated percents are therefore
  // dropped from the reports before the two are compared.
  connect(bar, &QProgressBar::valueChanged, this, [&](int value) { bar_positions.push_back(value); });

  if (tcp) {
    dialog.findChild<QRadioButton*>("1002")->click();
    auto* page = dialog.findChild<PortPage*>("131");
    page->findChild<QLineEdit*>("1011")->setText("127.0.0.1");
    page->findChild<QLineEdit*>("1012")->setText(QString::number(simulator->Port()));
  } else {
    dialog.findChild<QRadioButton*>("1001")->click();
    auto* ports = dialog.findChild<PortPage*>("130")->findChild<QComboBox*>("1009");
    const int index = ports->findText(device);
    QVERIFY2(index >= 0, qPrintable(device));
    QCOMPARE(index, ports->count() - 1);  // extra ports come after the system's
    ports->setCurrentIndex(index);
    dialog.findChild<PortPage*>("130")->findChild<QComboBox*>("1011")->setCurrentText("115200");
  }
  dialog.findChild<QLineEdit*>("1004")->setText(QString::fromStdString(path));
  QTest::mouseClick(update, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(update->isEnabled(), kWaitMs);

  // The box holds every text, in order and unchanged but for the line
  // ends; the bar went through every position, in order.
  QString texts;
  std::vector<int> positions;
  for (const auto& report : updater.Reports()) {
    // The engine's text may end lines with CR LF. It is compared after turning those into LF, the
    // only line end the box is expected to hold.
    if (report.is_text) texts += QString::fromStdString(report.text).replace("\r\n", "\n");
    // A percent is kept only when it differs from the one before it, to match the bar's signal.
    if (!report.is_text && (positions.empty() || positions.back() != report.percent)) {
      positions.push_back(report.percent);
    }
  }
  QCOMPARE(output->toPlainText(), texts);
  QVERIFY2(texts.startsWith("Port is opened!\n"), qPrintable(texts));
  QVERIFY2(texts.endsWith("File download finished!\n"), qPrintable(texts));
  QCOMPARE(bar_positions, positions);
  QCOMPARE(bar->value(), 100);
  // Every named control must be enabled again once the run is over. Unnamed helper widgets inside
  // controls are skipped.
  for (QWidget* control : dialog.findChildren<QWidget*>()) {
    if (!control->objectName().isEmpty()) QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
  }
  QCOMPARE(updater.SlotPort(0), nullptr);

  // And the adapter has the whole image.
  QCOMPARE(simulator->DownloadsFinished(), 1);
  // One received record per line of the built image, so the whole image arrived and no line
  // arrived twice.
  QCOMPARE(simulator->ReceivedRecords().size(), image.lines.size());
}

QTEST_MAIN(MainDialogUpdateTest)
#include "MainDialogUpdateTest.moc"
