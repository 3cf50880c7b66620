// What the window does with an adapter besides updating it, against the
// simulator: "Check adapter" writes nothing, and the verification after an
// update waits for the adapter's power cycle with a countdown and judges
// what comes back. Also the ports it remembers by their stable names.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdapterSimulator.h"
#include "FirmwareUpdater.h"
#include "ImageBuilder.h"
#include "MainDialog.h"
#include "PortFactory.h"
#include "PortPage.h"
#include "PortTarget.h"
#include "TemporarySettings.h"
#include "WindowControls.h"

using namespace qtravix;

namespace {

constexpr int kWaitMs = 60000;  // a safety net only; every wait ends on an event
using Texts = std::vector<std::string>;

std::string WriteImage(const QTemporaryDir& folder, const std::string& bytes) {
  const std::string path = folder.filePath("fw.txt").toStdString();
  if (!sim::WriteImageFile(path, bytes)) qFatal("cannot write %s", path.c_str());
  return path;
}

// The simulator's pseudo-terminal as the system would list a USB adapter:
// under its by-id name, whatever pty it has now; nothing while it is away.
MainDialog::PortDetailsEnumerator ListedAsUsb(const sim::AdapterSimulator& simulator) {
  return [&simulator] {
    std::vector<SerialPortDetails> ports;
    const std::string path = simulator.DevicePath();
    if (path.empty()) return ports;
    ports.emplace_back();
    ports.back().path = path;
    ports.back().kind = SerialPortKind::kUsbSerial;
    ports.back().by_id = simulator.LinkPath();
    return ports;
  };
}

// The simulator on a pseudo-terminal behind a stable link in `folder`, as
// a USB adapter sits behind its by-id name.
std::unique_ptr<sim::AdapterSimulator> StartBehindLink(const QTemporaryDir& folder, sim::SimulatorOptions options,
                                                       std::string* error) {
  options.link_path = folder.filePath("usb-qTravix_TE-if00-port0").toStdString();
  return sim::AdapterSimulator::StartPty(options, error);
}

struct Window : WindowControls<Window> {
  Window(MainDialog::PortDetailsEnumerator serial, MainDialog::BluetoothLister bluetooth = {})
      : dialog(updater, MainDialog::PortSources{std::move(serial),
                                                bluetooth ? std::move(bluetooth) : [] { return BluetoothListing{}; }}) {
    dialog.SetProcessExit([](int) {});
    dialog.show();
  }
  bool Idle() { return Control("1006")->isEnabled(); }
  QString Outcome() { return Control<QLineEdit>("outcome")->text(); }
  QString Output() { return Control<QPlainTextEdit>("1007")->toPlainText(); }
  QString VerifyLine() { return Control<QLabel>("verify-line")->text(); }
  void ChooseUsb(const std::string& firmware) {
    Control<QRadioButton>("1001")->click();
    Control<QLineEdit>("1004")->setText(QString::fromStdString(firmware));
  }
  void ChooseTcp(int port, const std::string& firmware) {
    Control<QRadioButton>("1002")->click();
    PageControl<QLineEdit>("131", "1011")->setText("127.0.0.1");
    PageControl<QLineEdit>("131", "1012")->setText(QString::number(port));
    Control<QLineEdit>("1004")->setText(QString::fromStdString(firmware));
  }

  FirmwareUpdater updater;
  MainDialog dialog;
};

// Every command the simulator got, once a marker sent after them on a
// fresh open of its device has arrived.
Texts SettledCommands(const sim::AdapterSimulator& simulator) {
  constexpr char kMarker[] = "ZQMARK\r";
  PortSpec spec;
  bool ok = false;
  OpenFailure failure;
  std::unique_ptr<Port> port;
  if (ParsePortSpec(simulator.PortSpec(), spec)) port = CreatePort(spec.kind, spec.settings, ok, failure);
  const bool sent = ok && port->Write(kMarker, sizeof kMarker - 1, 2000);
  simulator.WaitFor([&] { return sent && !simulator.Commands().empty() && simulator.Commands().back() == kMarker; },
                    10000);
  Texts commands = simulator.Commands();
  if (!commands.empty() && commands.back() == kMarker) commands.pop_back();
  return commands;
}

bool Writes(const std::string& command) {
  for (const char* writing : {"ZQUPDT03", "ZQDLKRS518", "ZQ DLBD", "ZQBL", "ZQDLDT", "ZQVADJ", "ZQ UCS_ATI"}) {
    if (command.rfind(writing, 0) == 0) return true;
  }
  return false;
}

}  // namespace

class MainDialogAdapterTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { settings_.Forget(); }
  void checkAdapterWritesNothing_data();
  void checkAdapterWritesNothing();
  void verifyAfterAnUpdate_data();
  void verifyAfterAnUpdate();
  void portsAreRememberedByTheirStableNames();
  void timeLeftDuringARealDownload();

 private:
  TemporarySettings settings_;
};

void MainDialogAdapterTest::checkAdapterWritesNothing_data() {
  QTest::addColumn<QString>("profile");  // "adapter", "other model", "module"
  QTest::addColumn<QString>("image");    // "adapter", "module"
  QTest::addColumn<QString>("said");

  QTest::newRow("accepted") << "adapter" << "adapter" << "would update qTravix TE from 2.2.29 to 2.2.31";
  QTest::newRow("another model") << "other model" << "adapter"
                                 << "**Failed** The upgrade file does not match the device model!";
  QTest::newRow("module") << "module" << "module" << "would send the module image to the KRS518 module";
}

void MainDialogAdapterTest::checkAdapterWritesNothing() {
  QFETCH(QString, profile);
  QFETCH(QString, image);
  QFETCH(QString, said);
  QTemporaryDir folder;
  const std::string firmware = WriteImage(
      folder, image == "module" ? sim::BuildModuleImage({}).bytes : sim::BuildAdapterImage({}).bytes);
  sim::SimulatorOptions options;
  options.profile = profile == "module"        ? sim::Profile::Module()
                    : profile == "other model" ? sim::Profile::Adapter(3)
                                               : sim::Profile::Adapter(2);
  std::string error;
  const auto simulator = StartBehindLink(folder, options, &error);
  QVERIFY2(simulator, error.c_str());

  Window w(ListedAsUsb(*simulator));
  w.ChooseUsb(firmware);
  QTest::mouseClick(w.Control("check"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);

  QCOMPARE(w.Outcome(), "Check: " + said);
  QVERIFY2(w.Output().endsWith(said + "\n"), qPrintable(w.Output()));
  const Texts commands = SettledCommands(*simulator);
  QVERIFY(!commands.empty());
  for (const std::string& command : commands) QVERIFY2(!Writes(command), command.c_str());
  QVERIFY(simulator->ReceivedRecords().empty());
  QCOMPARE(simulator->DownloadsFinished(), 0);
  // Nothing to verify after a check, and Enter still starts an update.
  QVERIFY(!w.Control("verify")->isVisible());
  QCOMPARE(QApplication::focusWidget(), w.Control("1006"));
  QVERIFY(w.Control<QPushButton>("1006")->isDefault());
}

void MainDialogAdapterTest::verifyAfterAnUpdate_data() {
  QTest::addColumn<bool>("tcp");
  QTest::addColumn<int>("comes_back");  // sim::RestartPlan::ComesBack
  QTest::addColumn<int>("seconds");
  QTest::addColumn<QString>("ending");  // "", "stop" (the button), "close" (the window)
  QTest::addColumn<QString>("verdict");

  using Back = sim::RestartPlan::ComesBack;
  QTest::newRow("new firmware, USB under another pty") << false << int(Back::kNew) << 60 << ""
                                                       << "verified: the adapter reports 2.2.31";
  QTest::newRow("new firmware, WIFI") << true << int(Back::kNew) << 60 << ""
                                      << "verified: the adapter reports 2.2.31";
  QTest::newRow("old firmware") << false << int(Back::kOld) << 60 << ""
                                << "not verified: the adapter still reports 2.2.29";
  QTest::newRow("never back") << false << int(Back::kNever) << 2 << ""
                              << "not verified: the adapter did not come back within 2 s";
  QTest::newRow("stopped by the user") << true << int(Back::kNever) << 60 << "stop"
                                       << "not verified: the wait was interrupted; the update itself finished";
  // Nothing is being written: the window stops waiting and closes, unasked.
  QTest::newRow("window closed") << true << int(Back::kNever) << 60 << "close"
                                 << "not verified: the wait was interrupted; the update itself finished";
}

void MainDialogAdapterTest::verifyAfterAnUpdate() {
  QFETCH(bool, tcp);
  QFETCH(int, comes_back);
  QFETCH(int, seconds);
  QFETCH(QString, ending);
  QFETCH(QString, verdict);
  QTemporaryDir folder;
  const std::string firmware = WriteImage(folder, sim::BuildAdapterImage({}).bytes);
  sim::SimulatorOptions options;
  options.scenario.restart.after_download = true;
  options.scenario.restart.down_ms = 300;
  options.scenario.restart.comes_back = sim::RestartPlan::ComesBack(comes_back);
  std::string error;
  const auto simulator =
      tcp ? sim::AdapterSimulator::StartTcp(options, &error) : StartBehindLink(folder, options, &error);
  QVERIFY2(simulator, error.c_str());
  // Back only once the wait has seen it gone, as after a power cycle
  // that the user starts once the window waits.
  simulator->HoldAway(true);

  Window w(ListedAsUsb(*simulator));
  w.dialog.SetVerifySeconds(seconds);
  if (tcp) {
    w.ChooseTcp(simulator->Port(), firmware);
  } else {
    w.ChooseUsb(firmware);
  }
  auto* verify = w.Control<QPushButton>("verify");
  QVERIFY(!verify->isVisible());
  QTest::mouseClick(w.Control("1006"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  QCOMPARE(w.Outcome(), QString("Update finished."));
  QVERIFY(verify->isVisible());
  QCOMPARE(verify->text(), QString("Verify adapter"));
  QCOMPARE(QApplication::focusWidget(), w.Control("1006"));
  // The window's own port has closed and the adapter has gone.
  QVERIFY(simulator->WaitFor([&] { return simulator->Restarts() == 1; }, kWaitMs));

  QTest::mouseClick(verify, Qt::LeftButton);
  // The countdown starts at once, the button stops the wait, and nothing
  // else can start meanwhile.
  QCOMPARE(w.VerifyLine(),
           QString("Power the adapter off and on again: waiting %1 s for it to come back").arg(seconds));
  QCOMPARE(verify->text(), QString("Stop waiting"));
  QVERIFY(verify->isEnabled());
  QVERIFY(!w.Control("1006")->isEnabled());
  QVERIFY(!w.Control("check")->isEnabled());
  // A second on, the wait has tried the port and found it gone.
  QTRY_VERIFY_WITH_TIMEOUT(w.VerifyLine().contains(QString("waiting %1 s").arg(seconds - 1)), kWaitMs);
  if (ending == "stop") QTest::mouseClick(verify, Qt::LeftButton);
  if (ending == "close") w.dialog.reject();
  simulator->HoldAway(false);
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  if (ending == "close") {
    QTRY_VERIFY_WITH_TIMEOUT(!w.dialog.isVisible(), kWaitMs);
    QCOMPARE(w.Outcome(), verdict);
    return;
  }

  QCOMPARE(w.Outcome(), verdict);
  QCOMPARE(w.VerifyLine(), verdict);
  QVERIFY2(w.Output().endsWith(verdict + "\n"), qPrintable(w.Output()));
  QCOMPARE(verify->text(), QString("Verify adapter"));
  QCOMPARE(simulator->DownloadsFinished(), 1);
  QCOMPARE(simulator->Restarts(), 1);
  QCOMPARE(QApplication::focusWidget(), w.Control("1006"));
}

void MainDialogAdapterTest::portsAreRememberedByTheirStableNames() {
  const std::string by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  const BluetoothDevice obd{"00:1D:A5:68:98:8B", "OBDII", false};
  const BluetoothDevice other{"AA:BB:CC:DD:EE:01", "Other", false};
  std::mutex mutex;  // the Bluetooth lister runs on a thread of its own
  std::vector<SerialPortDetails> serial;
  BluetoothListing bluetooth;
  auto set = [&](std::vector<SerialPortDetails> ports, BluetoothListing listing) {
    std::lock_guard<std::mutex> guard(mutex);
    serial = std::move(ports);
    bluetooth = std::move(listing);
  };
  auto usb_at = [&](const std::string& path) {
    SerialPortDetails port;
    port.path = path;
    port.kind = SerialPortKind::kUsbSerial;
    port.product = "FT232R USB UART";
    port.vendor_id = "0403";
    port.product_id = "6001";
    port.by_id = by_id;
    return port;
  };
  auto sources = [&] {
    return MainDialog::PortSources{[&] {
                                     std::lock_guard<std::mutex> guard(mutex);
                                     return serial;
                                   },
                                   [&] {
                                     std::lock_guard<std::mutex> guard(mutex);
                                     return bluetooth;
                                   }};
  };

  set({usb_at("/dev/ttyUSB0")}, {{obd, other}, ""});
  {
    FirmwareUpdater updater;
    MainDialog dialog(updater, sources());
    dialog.show();
    auto* bt_list = dialog.findChild<PortPage*>("129")->findChild<QComboBox*>("1009");
    bt_list->setCurrentIndex(1);  // OBDII, after the serial port
    dialog.findChild<QRadioButton*>("1001")->click();
    dialog.close();
  }

  // Next start: the USB adapter is ttyUSB1 now and chosen all the same;
  // the paired adapter is not paired any more and stays chosen, as missing.
  set({usb_at("/dev/ttyUSB1")}, {{other}, ""});
  FirmwareUpdater updater;
  MainDialog dialog(updater, sources());
  auto* bt_page = dialog.findChild<PortPage*>("129");
  auto* usb_page = dialog.findChild<PortPage*>("130");
  auto* bt_list = bt_page->findChild<QComboBox*>("1009");
  auto* usb_list = usb_page->findChild<QComboBox*>("1009");
  QVERIFY(dialog.findChild<QRadioButton*>("1001")->isChecked());
  QCOMPARE(usb_list->currentText(), QString("ttyUSB1 - FT232R USB UART (0403:6001)"));
  std::string spec;
  QVERIFY(usb_page->PortSpec(spec));
  QCOMPARE(spec, std::string("com|/dev/ttyUSB1:38400"));
  QCOMPARE(bt_list->currentText(), QString("00:1D:A5:68:98:8B (missing)"));
  QVERIFY(bt_page->PortSpec(spec));
  QCOMPARE(spec, std::string("bt|00:1D:A5:68:98:8B"));

  // Paired again while the window is open: found by itself, under its name, still chosen.
  dialog.SetPortWatchInterval(20);
  set({usb_at("/dev/ttyUSB1")}, {{obd, other}, ""});
  QTRY_COMPARE_WITH_TIMEOUT(bt_list->currentText(), QString("OBDII (00:1D:A5:68:98:8B)"), kWaitMs);
  QCOMPARE(bt_list->count(), 3);
  // Unplugged: missing under its stable name, not replaced.
  set({}, {{obd, other}, ""});
  QTRY_COMPARE_WITH_TIMEOUT(usb_list->currentText(), QString::fromStdString(by_id + " (missing)"), kWaitMs);
  QCOMPARE(usb_list->count(), 1);
}

// The estimate itself is judged on a series with known times (the features
// test); here, that the window shows one while the simulator downloads at
// its line's pace, and none once it has ended.
void MainDialogAdapterTest::timeLeftDuringARealDownload() {
  QTemporaryDir folder;
  sim::AdapterImageOptions image;
  image.recordCount = 200;
  const std::string firmware = WriteImage(folder, sim::BuildAdapterImage(image).bytes);
  sim::SimulatorOptions options;
  options.scenario.throttle = true;
  std::string error;
  const auto simulator = StartBehindLink(folder, options, &error);
  QVERIFY2(simulator, error.c_str());

  Window w(ListedAsUsb(*simulator));
  w.ChooseUsb(firmware);
  w.PageControl<QComboBox>("130", "1011")->setCurrentText("115200");
  auto* status = w.Control<QLabel>("update-status");
  QTest::mouseClick(w.Control("1006"), Qt::LeftButton);
  const QRegularExpression estimate("^Downloading, \\d+:\\d\\d, about (\\d+):(\\d\\d) left$");
  QTRY_VERIFY_WITH_TIMEOUT(estimate.match(status->text()).hasMatch() || w.Idle(), kWaitMs);
  const QRegularExpressionMatch seen = estimate.match(status->text());
  QVERIFY2(seen.hasMatch(), qPrintable(status->text()));
  // 200 records at 115200 baud: seconds, not hours.
  QVERIFY2(seen.captured(1).toInt() < 10, qPrintable(status->text()));
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  QCOMPARE(w.Outcome(), QString("Update finished."));
  QVERIFY2(status->text().startsWith("Finished, "), qPrintable(status->text()));
  QVERIFY2(!status->text().contains("left"), qPrintable(status->text()));
}

QTEST_MAIN(MainDialogAdapterTest)
#include "MainDialogAdapterTest.moc"
