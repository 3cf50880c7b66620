/*
 * Qt Test suite that drives MainDialog through its widgets, found by numeric object names, against
 * a FirmwareUpdater subclass whose update run is a script set by the test. Window bundles the
 * dialog with the scripted engine, the port and Bluetooth listings the dialog asks for, and close
 * and exit hooks that record calls instead of showing a box or ending the process. Tests that must
 * look at the window mid-update hold the script in a Gate: the worker blocks in Wait, the UI
 * thread polls Waiting through QTRY, checks the widgets, then calls Open to let the script finish.
 * Settings are forgotten before each test, and again inside loops, so a port remembered by an
 * earlier window cannot change the defaults. Tests that need a real open failure use pseudo
 * terminals, an flock and a spawned sleep process.
 */
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceHolders.h"
#include "FirmwareUpdater.h"
#include "NullPort.h"
#include "MainDialog.h"
#include "PortPage.h"
#include "TemporarySettings.h"
#include "WindowControls.h"

using namespace qtravix;

namespace {

// Used as the QTRY timeout throughout and for the device-holder poll in failedOpenShowsItsCause.
constexpr int kWaitMs = 30000;  // a safety net only; every wait ends on an event

// Holds the worker until the test lets it go.
class Gate {
 public:
  // Opening on destruction releases a worker still blocked in Wait when a failed check returns
  // from the test early. Each test declares its Gate after its Window, so the Gate is destroyed
  // first and the worker is already released when the window goes.
  ~Gate() { Open(); }
  // waiting_ is set under the lock before the wait, and the condition_variable wait releases the
  // mutex while blocked, so Waiting() on the UI thread can see true for as long as the worker is
  // held. The predicate returns at once if Open came first and also covers spurious wakeups.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.wait(lock, [this] { return open_; });
    waiting_ = false;
  }
  // Polled from the UI thread by QTRY until the worker has reached Wait.
  bool Waiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_;
  }
  // open_ is never reset, so a Gate holds only once; a second hold needs a new Gate, as in the
  // second update of updateDisablesInputsAndShowsReportsInOrder.
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // True only between the start and the return of Wait.
  bool waiting_ = false;
  bool open_ = false;
};

// The real engine front (slots, Open, Close, reports) with an update
// procedure that the test scripts, so that it can be held mid-update.
class ScriptedUpdater : public FirmwareUpdater {
 public:
  // Without real ports, every spec opens through a factory that sets ok and hands back a NullPort,
  // so Open succeeds with no device behind it. With real ports the base factory stays in place,
  // and failures come from the actual device paths.
  explicit ScriptedUpdater(bool real_ports) {
    if (!real_ports) {
      SetPortFactory([](const std::string&, const PortSettings&, bool& ok, OpenFailure&) {
        ok = true;
        return std::unique_ptr<Port>(new NullPort);
      });
    }
  }
  // Keeps the window's user pointer and callback so RawReport can send report kinds the typed
  // helpers do not offer. It still forwards to the base Init so ReportText and ReportProgress
  // reach the window too.
  void Init(void* user, ReportCallback callback) override {
    user_ = user;
    callback_ = callback;
    FirmwareUpdater::Init(user, callback);
  }
  // Records each spec in call order before delegating. An empty port_specs after a click means the
  // dialog never tried to connect.
  int Open(const std::string& port_spec, const std::string& path) override {
    port_specs.push_back(port_spec);
    return FirmwareUpdater::Open(port_spec, path);
  }
  // The argument is ignored. Without a script the run ends at once; either way kRunFinished is
  // returned.
  int Run(int) override {
    if (script) script(*this);
    return kRunFinished;
  }
  // A report of any kind, straight into the window's callback.
  void RawReport(int kind, intptr_t value) { callback_(user_, kind, value); }

  // The script captures test locals by reference, so it must not outlive them; it is only replaced
  // while the window is idle.
  std::function<void(ScriptedUpdater&)> script;  // written while no worker runs
  std::vector<std::string> port_specs;       // UI thread

 private:
  void* user_ = nullptr;
  ReportCallback callback_ = nullptr;
};

// The order matters: tests pick by index, so index 2 is /dev/rfcomm0 in updateBuildsThePortSpec.
const std::vector<std::string> kSomePorts = {"/dev/ttyBT0", "/dev/ttyUSB0", "/dev/rfcomm0"};
// Tests index into this order: 2 is the default 38400, 4 is 115200, 5 is 230400 and 6 is 256000.
const QStringList kBaudRates = {"9600",   "19200",  "38400",   "57600",   "115200",  "230400", "256000",
                                "460800", "500000", "1000000", "2000000", "4000000", "8000000"};

// Returns the item texts in order; an empty list gives an empty QStringList, which equals ToQt of
// an empty vector.
QStringList Items(QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

QStringList ToQt(const std::vector<std::string>& names) {
  QStringList out;
  for (const auto& n : names) out << QString::fromStdString(n);
  return out;
}

// The window with its engine, its port list and the close seams.
struct Window : WindowControls<Window> {
  // Members are built in declaration order, so the dialog comes last, after the updater, ports and
  // Bluetooth data its lambdas read. The port lambda returns a copy of ports on each call, so a
  // test can change ports and press Refresh to make the dialog see the new list.
  explicit Window(std::vector<std::string> port_names = kSomePorts, bool real_ports = false,
                  BluetoothListing paired = {})
      : updater(real_ports),
        ports(std::move(port_names)),
        bluetooth(std::move(paired)),
        dialog(updater, [this] { return ports; }, nullptr, [this] {
          // The window asks again from a thread of its own.
          std::lock_guard<std::mutex> guard(bluetooth_mutex);
          return bluetooth;
        }) {
    // Closing then shows no modal. It only counts the question and answers close_answer, which is
    // false until a test sets it.
    dialog.SetCloseQuestion([this](QWidget*) {
      ++asked;
      return close_answer;
    });
    // Exit codes are recorded instead of ending the process, so the test can check a Yes answer
    // and keep running.
    dialog.SetProcessExit([this](int code) { exits.push_back(code); });
    // Shown, so that isVisible checks, focus and keyboard input behave as in use.
    dialog.show();
  }

  // Pages are named 129, 130 and 131; the radios 1000, 1001 and 1002 show them in that order (BT,
  // USB, WIFI).
  PortPage* Page(const char* id) { return dialog.findChild<PortPage*>(id); }
  QString Output() { return Control<QPlainTextEdit>("1007")->toPlainText(); }
  int Progress() { return Control<QProgressBar>("1013")->value(); }
  // The Update button's enabled state is the sign that no update runs; it is in
  // kDisabledDuringUpdate.
  bool Idle() { return Control("1006")->isEnabled(); }
  void SetPath(const QString& path) { Control<QLineEdit>("1004")->setText(path); }
  void ClickUpdate() { QTest::mouseClick(Control("1006"), Qt::LeftButton); }

  // "page/id" of every numbered control that is disabled, sorted.
  QStringList Disabled() {
    // Keeps only widgets whose object name parses as an integer and skips the pages themselves, so
    // a disabled page never shows up, only its numbered children. For example, the BT port list
    // becomes "129/1009". Sorting makes the result comparable with kDisabledDuringUpdate.
    QStringList out;
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
      bool numbered = false;
      w->objectName().toInt(&numbered);
      if (!numbered || qobject_cast<PortPage*>(w) || w->isEnabled()) continue;
      auto* page = qobject_cast<PortPage*>(w->parentWidget());
      out << (page ? page->objectName() + "/" : QString()) + w->objectName();
    }
    out.sort();
    return out;
  }

  ScriptedUpdater updater;
  std::vector<std::string> ports;
  std::mutex bluetooth_mutex;
  // Guarded by bluetooth_mutex because the dialog reads it from a thread of its own.
  BluetoothListing bluetooth;  // under bluetooth_mutex once the window is there
  MainDialog dialog;
  // Counts each close question; together with exits it shows whether a close asked and whether it
  // ended the process.
  int asked = 0;
  bool close_answer = false;
  std::vector<int> exits;
};

// Sorted in string order to match Disabled(). Every input is here, but Output (1007), Clear (1008)
// and the progress bar (1013) are not, so clearing mid-update stays possible. The WIFI page has
// only 1011 and 1012.
const QStringList kDisabledDuringUpdate = {"1000",     "1001",     "1002",     "1004",     "1005",
                                           "1006",     "129/1009", "129/1010", "129/1011", "130/1009",
                                           "130/1010", "130/1011", "131/1011", "131/1012"};

}  // namespace

// Qt Test runs each private slot as a test, in declaration order, and calls init before each one.
class MainDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test starts with forgotten settings, so port and baud defaults are those of a first
  // start.
  void init() { settings_.Forget(); }
  void initialState();
  void pageSwitchingKeepsHiddenPages();
  void incompleteChoiceDoesNothing();
  void updateBuildsThePortSpec();
  void updateDisablesInputsAndShowsReportsInOrder();
  void failingOpenLeavesItsTextAndReenables();
  void wifiAddressIsCheckedBeforeAnyConnection();
  void failedOpenShowsItsCause();
  void refreshKeepsPositionAndTouchesOnlyItsPage();
  void btPageListsPairedAdaptersByName();
  void closeDuringUpdateAsksAndNoKeepsItRunning();
  void aboutBox();
  void accessibleNamesAndKeyboard();

 private:
  TemporarySettings settings_;
};

void MainDialogTest::initialState() {
  Window w;
  QCOMPARE(w.dialog.windowTitle(), QString("qTravixFwUpdater v3.1"));
  QVERIFY(!(w.dialog.windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(w.dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
  QVERIFY(!w.dialog.windowIcon().isNull());
  // Minimum below maximum in both directions means the window can be resized both ways, while the
  // maximize button stays off.
  QVERIFY(w.dialog.minimumSize().width() < w.dialog.maximumSize().width());
  QVERIFY(w.dialog.minimumSize().height() < w.dialog.maximumSize().height());

  const std::pair<const char*, const char*> buttons[] = {{"1000", "BT"},      {"1001", "USB"},
                                                         {"1002", "WIFI"},    {"1005", "Browse..."},
                                                         {"1006", "Update"},  {"1008", "Clear"}};
  for (const auto& [id, text] : buttons) QCOMPARE(w.Control<QAbstractButton>(id)->text(), QString(text));
  QCOMPARE(w.PageControl<QPushButton>("129", "1010")->text(), QString("Refresh"));
  QCOMPARE(w.PageControl<QPushButton>("130", "1010")->text(), QString("Refresh"));
  QStringList groups;
  for (auto* g : w.dialog.findChildren<QGroupBox*>()) groups << g->title();
  groups.sort();
  QCOMPARE(groups, QStringList({"Comm Port", "Device Type", "Firmware", "Output:"}));
  QCOMPARE(w.Control<QGroupBox>("1003")->title(), QString("Comm Port"));
  QCOMPARE(w.Control<QPushButton>("1006")->isDefault(), true);

  QVERIFY(w.Control<QRadioButton>("1000")->isChecked());
  // At start the BT radio is checked and only its page is visible.
  QVERIFY(w.Page("129")->isVisible());
  QVERIFY(!w.Page("130")->isVisible());
  QVERIFY(!w.Page("131")->isVisible());
  for (const char* page : {"129", "130"}) {
    QCOMPARE(Items(w.PageControl<QComboBox>(page, "1009")), ToQt(kSomePorts));
    QCOMPARE(w.PageControl<QComboBox>(page, "1009")->currentIndex(), 0);
    QCOMPARE(Items(w.PageControl<QComboBox>(page, "1011")), kBaudRates);
    QCOMPARE(w.PageControl<QComboBox>(page, "1011")->currentText(), QString("38400"));
  }
  QCOMPARE(w.PageControl<QLineEdit>("131", "1011")->text(), QString("192.168.0.10"));
  QCOMPARE(w.PageControl<QLineEdit>("131", "1012")->text(), QString("35000"));

  QVERIFY(w.Control<QLineEdit>("1004")->text().isEmpty());
  QVERIFY(w.Output().isEmpty());
  QVERIFY(!w.Control<QPlainTextEdit>("1007")->isReadOnly());
  QCOMPARE(w.Control<QProgressBar>("1013")->minimum(), 0);
  QCOMPARE(w.Control<QProgressBar>("1013")->maximum(), 100);
  QCOMPARE(w.Progress(), 0);
  // Nothing is disabled before any update.
  QVERIFY(w.Disabled().isEmpty());

  // Focus is only reported once the window is active; the Update button, the default button, has
  // it at start.
  QVERIFY(QTest::qWaitForWindowActive(&w.dialog));
  QCOMPARE(QApplication::focusWidget(), w.Control("1006"));
}

void MainDialogTest::pageSwitchingKeepsHiddenPages() {
  Window w;
  w.PageControl<QComboBox>("129", "1009")->setCurrentIndex(2);
  w.PageControl<QComboBox>("129", "1011")->setCurrentIndex(5);
  const struct {
    const char* radio;
    const char* shown;
  } steps[] = {{"1001", "130"}, {"1002", "131"}, {"1000", "129"}, {"1002", "131"}, {"1001", "130"}};
  for (const auto& step : steps) {
    QTest::mouseClick(w.Control(step.radio), Qt::LeftButton);
    QVERIFY(w.Control<QRadioButton>(step.radio)->isChecked());
    for (const char* page : {"129", "130", "131"}) {
      QCOMPARE(w.Page(page)->isVisible(), QString(page) == step.shown);
    }
    // Each time the WIFI page shows, its address is set, so the final check covers a value typed
    // on a page that was hidden and shown again.
    if (QString(step.shown) == "131") w.PageControl<QLineEdit>("131", "1011")->setText("127.0.0.7");
  }
  int checked = 0;
  for (const char* radio : {"1000", "1001", "1002"}) checked += w.Control<QRadioButton>(radio)->isChecked();
  QCOMPARE(checked, 1);
  QCOMPARE(w.PageControl<QComboBox>("129", "1009")->currentIndex(), 2);
  QCOMPARE(w.PageControl<QComboBox>("129", "1011")->currentIndex(), 5);
  // The USB page was never touched, so its baud stays at index 2, the default 38400.
  QCOMPARE(w.PageControl<QComboBox>("130", "1011")->currentIndex(), 2);
  QCOMPARE(w.PageControl<QLineEdit>("131", "1011")->text(), QString("127.0.0.7"));
}

void MainDialogTest::incompleteChoiceDoesNothing() {
  const struct {
    const char* name;
    std::vector<std::string> ports;
    const char* radio;
    const char* path;
    std::function<void(Window&)> prepare;
  } cases[] = {
      {"empty path, BT", kSomePorts, "1000", "", {}},
      {"empty path, USB", kSomePorts, "1001", "", {}},
      {"empty path, WIFI", kSomePorts, "1002", "", {}},
      {"no ports, BT", {}, "1000", "/tmp/fw.bin", {}},
      {"no ports, USB", {}, "1001", "/tmp/fw.bin", {}},
      {"no baud rate, BT", kSomePorts, "1000", "/tmp/fw.bin",
       [](Window& w) { w.PageControl<QComboBox>("129", "1011")->setCurrentIndex(-1); }},
      {"no port selected, USB", kSomePorts, "1001", "/tmp/fw.bin",
       [](Window& w) { w.PageControl<QComboBox>("130", "1009")->setCurrentIndex(-1); }},
  };
  // Each case gets a fresh Window, so no selection carries over from the previous case.
  for (const auto& c : cases) {
    Window w(c.ports);
    // With no ports, the lists have no current index (-1) rather than an empty entry.
    if (c.ports.empty()) {
      QCOMPARE(w.PageControl<QComboBox>("129", "1009")->count(), 0);
      QCOMPARE(w.PageControl<QComboBox>("129", "1009")->currentIndex(), -1);
      QCOMPARE(w.PageControl<QComboBox>("130", "1009")->currentIndex(), -1);
    }
    w.Control<QRadioButton>(c.radio)->click();
    w.SetPath(c.path);
    if (c.prepare) c.prepare(w);
    w.ClickUpdate();
    // An incomplete choice must stop before Open, write nothing and disable nothing. QVERIFY2
    // names the failing case.
    QVERIFY2(w.updater.port_specs.empty(), c.name);
    QVERIFY2(w.Output().isEmpty(), c.name);
    QVERIFY2(w.Disabled().isEmpty(), c.name);
  }
}

void MainDialogTest::btPageListsPairedAdaptersByName() {
  // A paired adapter is listed only on the BT page, after the serial ports, as "name (address)".
  Window w(kSomePorts, false, {{{"00:1D:A5:68:98:8B", "OBDII", false}}, ""});
  auto* bt_list = w.PageControl<QComboBox>("129", "1009");
  QCOMPARE(Items(bt_list), ToQt(kSomePorts) << "OBDII (00:1D:A5:68:98:8B)");
  QCOMPARE(Items(w.PageControl<QComboBox>("130", "1009")), ToQt(kSomePorts));

  // The radio link has no line speed: the port specification carries the address alone.
  bt_list->setCurrentIndex(3);
  w.SetPath("/tmp/fw.bin");
  w.ClickUpdate();
  QCOMPARE(w.updater.port_specs, std::vector<std::string>{"bt|00:1D:A5:68:98:8B"});
  // The run finishes on the worker, so the test waits for idle before changing the listing.
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);

  // Gone on Refresh: the list says why, and the position falls back.
  {
    std::lock_guard<std::mutex> guard(w.bluetooth_mutex);
    // An empty device list with a reason: the list falls back to serial ports, and the reason
    // becomes its tooltip.
    w.bluetooth = {{}, "the Bluetooth adapter is switched off"};
  }
  QTest::mouseClick(w.PageControl("129", "1010"), Qt::LeftButton);
  QCOMPARE(Items(bt_list), ToQt(kSomePorts));
  // Index 3 no longer exists after the refresh, so the selection falls back to 0, as in the
  // shrinking case of refreshKeepsPositionAndTouchesOnlyItsPage.
  QCOMPARE(bt_list->currentIndex(), 0);
  QCOMPARE(bt_list->toolTip(), QString("the Bluetooth adapter is switched off"));

  // Without serial devices a paired adapter is the first choice.
  settings_.Forget();
  Window only_bluetooth({}, false, {{{"00:1D:A5:68:98:8B", "OBDII", true}}, ""});
  QCOMPARE(only_bluetooth.PageControl<QComboBox>("129", "1009")->currentIndex(), 0);
  // The USB page lists no adapters, so with no serial ports it has no current index.
  QCOMPARE(only_bluetooth.PageControl<QComboBox>("130", "1009")->currentIndex(), -1);
}

void MainDialogTest::updateBuildsThePortSpec() {
  const struct {
    const char* radio;
    std::function<void(Window&)> prepare;
    std::string expected;
  } cases[] = {
      {"1000", {}, "com|/dev/ttyBT0:38400"},
      {"1001",
       [](Window& w) {
         w.PageControl<QComboBox>("130", "1009")->setCurrentIndex(2);
         w.PageControl<QComboBox>("130", "1011")->setCurrentIndex(4);
       },
       "com|/dev/rfcomm0:115200"},
      // The list shows what the port is; the port specification carries its path.
      {"1001",
       [](Window& w) {
         SerialPortDetails adapter;
         adapter.path = "/dev/ttyUSB0";
         adapter.kind = SerialPortKind::kUsbSerial;
         adapter.vendor_id = "0403";
         adapter.product_id = "6001";
         adapter.product = "FT232R USB UART";
         SerialPortDetails extra;
         extra.path = "/dev/pts/7";
         extra.kind = SerialPortKind::kExtra;
         w.dialog.findChild<PortPage*>("130")->SetPorts({extra, adapter});
         auto* list = w.PageControl<QComboBox>("130", "1009");
         QCOMPARE(Items(list), QStringList({"/dev/pts/7", "ttyUSB0 - FT232R USB UART (0403:6001)"}));
         list->setCurrentIndex(1);
       },
       "com|/dev/ttyUSB0:38400"},
      {"1002",
       [](Window& w) {
         w.PageControl<QLineEdit>("131", "1011")->setText("127.0.0.1");
         w.PageControl<QLineEdit>("131", "1012")->setText("35001");
       },
       "tcp|127.0.0.1:35001"},
      // A name goes to the engine as typed; the port resolves it.
      {"1002",
       [](Window& w) {
         w.PageControl<QLineEdit>("131", "1011")->setText("localhost");
         w.PageControl<QLineEdit>("131", "1012")->setText("35001");
       },
       "tcp|localhost:35001"},
  };
  for (const auto& c : cases) {
    // Checked without waiting: Open has run on the UI thread before the key click returns.
    settings_.Forget();  // each case as at a first start: the last one's port is remembered
    Window w;
    w.Control<QRadioButton>(c.radio)->click();
    if (c.prepare) c.prepare(w);
    // Typed and started from the keyboard: Enter in the path presses "Update".
    QTest::keyClicks(w.Control("1004"), "/tmp/fw.bin");
    QTest::keyClick(w.Control("1004"), Qt::Key_Return);
    // Serial pages give "com|path:baud" and the WIFI page gives "tcp|host:port". The first case
    // uses index 0, /dev/ttyBT0, at the default 38400; the second uses index 2, rfcomm0, at index
    // 4, 115200.
    QCOMPARE(w.updater.port_specs, std::vector<std::string>{c.expected});
    QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
    QVERIFY(w.dialog.isVisible());
    // Read after idle: the typed firmware path reached the engine's slot 0 unchanged.
    QCOMPARE(w.updater.SlotPath(0), std::string("/tmp/fw.bin"));
  }
}

void MainDialogTest::updateDisablesInputsAndShowsReportsInOrder() {
  Window w;
  Gate held;
  // Passed as the value of report kinds 2 and 3, neither of which may show text.
  static const char kJunk[] = "kind 3 is no text\r\n";
  // Reports are shown before the engine goes on: the box and the bar have
  // changed by the time each report call returns on the worker.
  std::atomic<int> box_changes{0}, bar_changes{0}, box_seen{-1}, bar_seen{-1};
  QObject::connect(w.Control<QPlainTextEdit>("1007"), &QPlainTextEdit::textChanged, [&] { ++box_changes; });
  QObject::connect(w.Control<QProgressBar>("1013"), &QProgressBar::valueChanged, [&] { ++bar_changes; });
  w.updater.script = [&](ScriptedUpdater& u) {
    // Snapshots taken right before each report, so the differences count only the changes made
    // during that call.
    const int box_before = box_changes, bar_before = bar_changes;
    u.ReportText("Step one\r\n");
    box_seen = box_changes - box_before;
    u.ReportProgress(40);
    bar_seen = bar_changes - bar_before;
    u.RawReport(2, 90);
    u.RawReport(2, reinterpret_cast<intptr_t>(kJunk));
    u.RawReport(3, reinterpret_cast<intptr_t>(kJunk));
    held.Wait();
    u.ReportText("After clear\r\nand a second line\r\n");
    u.ReportProgress(100);
  };
  w.SetPath("/tmp/fw.bin");
  w.ClickUpdate();
  QTRY_VERIFY_WITH_TIMEOUT(held.Waiting(), kWaitMs);
  // Everything reported before the hold has been shown, and kinds 2 and 3 changed nothing.
  QCOMPARE(w.Output(), QString("Port is opened!\nStep one\n"));
  QCOMPARE(w.Progress(), 40);
  QVERIFY(box_seen > 0);
  QVERIFY(bar_seen > 0);
  QCOMPARE(w.Disabled(), kDisabledDuringUpdate);

  // Clear works while the update is held, because 1008 is not disabled.
  QTest::mouseClick(w.Control("1008"), Qt::LeftButton);
  QVERIFY(w.Output().isEmpty());
  held.Open();
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  // Only the text reported after the clear remains.
  QCOMPARE(w.Output(), QString("After clear\nand a second line\n"));
  QCOMPARE(w.Progress(), 100);
  QVERIFY(w.Disabled().isEmpty());
  QCOMPARE(w.updater.SlotPort(0), nullptr);  // the worker closed the slot

  // A second update: the bar starts again at 0, the report follows the text.
  Gate second;
  w.updater.script = [&second](ScriptedUpdater& u) {
    second.Wait();
    u.ReportText("Second\r\n");
  };
  w.ClickUpdate();
  QTRY_VERIFY_WITH_TIMEOUT(second.Waiting(), kWaitMs);
  // Held before any report, so 0 here shows the bar was reset when the second update started.
  QCOMPARE(w.Progress(), 0);
  QCOMPARE(w.Disabled(), kDisabledDuringUpdate);
  second.Open();
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  // Output is not cleared between runs; the second run's text is appended.
  QCOMPARE(w.Output(), QString("After clear\nand a second line\nPort is opened!\nSecond\n"));
  QCOMPARE(w.updater.port_specs.size(), size_t(2));
}

void MainDialogTest::failingOpenLeavesItsTextAndReenables() {
  // A real open of a path that does not exist, through the base port factory.
  Window w({"/dev/qtravix-no-such-port"}, /*real_ports=*/true);
  w.Control<QPlainTextEdit>("1007")->setPlainText("earlier text");
  w.SetPath("/tmp/fw.bin");
  w.ClickUpdate();
  // The failure text is appended right after the existing text with no newline in between, and is
  // there as soon as the click returns.
  QCOMPARE(w.Output(), QString("earlier text**Failed** Port connection error!\n"
                               "cannot open /dev/qtravix-no-such-port: no such device\n"));
  QCOMPARE(w.Progress(), 0);
  QVERIFY(w.Disabled().isEmpty());
  QCOMPARE(w.updater.SlotPort(0), nullptr);
}

// The WIFI page's address and port are judged before anything is
// opened: a bad one is named in the box and nothing is connected.
void MainDialogTest::wifiAddressIsCheckedBeforeAnyConnection() {
  const struct {
    const char* address;
    const char* port;
    const char* said;
  } cases[] = {
      {"", "", "the adapter's address is empty\n"},
      {"999.1.1.1", "35000", "the address '999.1.1.1' is not an IPv4 address (four numbers from 0 to 255)\n"},
      {"not a host", "35000", "the address 'not a host' is neither an IPv4 address nor a host name\n"},
      {"localhost", "70000", "the TCP port must be a whole number from 1 to 65535, not '70000'\n"},
      {"127.0.0.1", "abc", "the TCP port must be a whole number from 1 to 65535, not 'abc'\n"},
      {"127.0.0.1", "0", "the TCP port must be a whole number from 1 to 65535, not '0'\n"},
  };
  // A fresh window per case; with both fields empty (the first case), only the address is named,
  // so the address is judged first.
  for (const auto& c : cases) {
    Window w;
    w.Control<QRadioButton>("1002")->click();
    w.PageControl<QLineEdit>("131", "1011")->setText(c.address);
    w.PageControl<QLineEdit>("131", "1012")->setText(c.port);
    w.SetPath("/tmp/fw.bin");
    w.ClickUpdate();
    // A rejected address or port never reaches Open.
    QVERIFY2(w.updater.port_specs.empty(), c.address);
    QCOMPARE(w.Output(), QString(c.said));
    QVERIFY(w.Disabled().isEmpty());
  }
}

// Why the port did not open follows the report, in the port's own words.
void MainDialogTest::failedOpenShowsItsCause() {
  int master = -1, slave = -1;
  char locked[256] = {};
  // The slave is opened again by name and locked with a non-blocking exclusive flock, so the
  // device looks held by another program.
  QVERIFY(::openpty(&master, &slave, locked, nullptr, nullptr) == 0);
  const int holder = ::open(locked, O_RDWR | O_NOCTTY | O_CLOEXEC);
  QVERIFY(holder >= 0);
  QVERIFY(::flock(holder, LOCK_EX | LOCK_NB) == 0);  // as another program holding the device

  int other_master = -1, other_slave = -1;
  char opened[256] = {};
  // A second terminal is held open, unlocked, by a spawned sleep whose standard input is the slave
  // path.
  QVERIFY(::openpty(&other_master, &other_slave, opened, nullptr, nullptr) == 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, opened, O_RDWR | O_NOCTTY, 0);
  char sleep_name[] = "sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t child = 0;
  QVERIFY(::posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ) == 0);
  ::posix_spawn_file_actions_destroy(&actions);
  // Ended on every way out of the test, a failed check's included.
  struct Reaper {
    pid_t pid;
    ~Reaper() { End(); }
    void End() {
      // The comma operator kills and then reaps. pid is set to 0 so the destructor does nothing
      // after an explicit End.
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  } reaper{child};
  // posix_spawnp may return before the child has opened the device, so the test waits until the
  // device shows a holder.
  QTRY_VERIFY_WITH_TIMEOUT(!FindDeviceHolders(opened).empty(), kWaitMs);

  const struct {
    std::string device;
    std::string cause;
  } cases[] = {
      {"/dev/qtravix-no-such-port", "no such device"},
      {locked, "device busy: another program is using it"},
      {opened, "device busy: sleep (pid " + std::to_string(child) + ") has it open"},
  };
  for (const auto& c : cases) {
    // Forgotten per case, so the previous case's device is not remembered as the choice.
    settings_.Forget();
    Window w({c.device}, /*real_ports=*/true);
    w.SetPath("/tmp/fw.bin");
    w.ClickUpdate();
    QCOMPARE(w.Output(), QString::fromStdString("**Failed** Port connection error!\ncannot open " + c.device + ": " +
                                                c.cause + "\n"));
    QVERIFY(w.Disabled().isEmpty());
  }
  // The child is killed before the descriptors are closed.
  reaper.End();
  for (int fd : {holder, master, slave, other_master, other_slave}) ::close(fd);
}

void MainDialogTest::refreshKeepsPositionAndTouchesOnlyItsPage() {
  const struct {
    std::vector<std::string> before;
    int selected;
    std::vector<std::string> after;
    int expected;
  } cases[] = {
      {{"/dev/a", "/dev/b", "/dev/c"}, 2, {"/dev/x", "/dev/a", "/dev/b", "/dev/c"}, 2},  // same index, other port
      {{"/dev/a", "/dev/b", "/dev/c"}, 2, {"/dev/a", "/dev/b"}, 0},
      {{}, -1, {"/dev/new"}, 0},
      {{"/dev/a", "/dev/b"}, 1, {}, -1},
      {{"/dev/a"}, 0, {"/dev/a", "/dev/a"}, 0},  // duplicates stay
  };
  for (const char* refreshed : {"129", "130"}) {
    const char* other = QString(refreshed) == "129" ? "130" : "129";
    for (const auto& c : cases) {
      Window w(c.before);
      auto* list = w.PageControl<QComboBox>(refreshed, "1009");
      list->setCurrentIndex(c.selected);
      // Index 6 is 256000; it must survive the refresh, as must the whole baud list.
      w.PageControl<QComboBox>(refreshed, "1011")->setCurrentIndex(6);
      w.PageControl<QComboBox>(other, "1009")->setCurrentIndex(c.before.empty() ? -1 : 0);
      // Changed only after the window exists, so the page that is not refreshed still shows
      // c.before.
      w.ports = c.after;
      w.PageControl<QPushButton>(refreshed, "1010")->click();
      QCOMPARE(Items(list), ToQt(c.after));
      QCOMPARE(list->currentIndex(), c.expected);
      QCOMPARE(w.PageControl<QComboBox>(refreshed, "1011")->currentIndex(), 6);
      QCOMPARE(Items(w.PageControl<QComboBox>(refreshed, "1011")), kBaudRates);
      QCOMPARE(Items(w.PageControl<QComboBox>(other, "1009")), ToQt(c.before));
    }
  }
}

void MainDialogTest::closeDuringUpdateAsksAndNoKeepsItRunning() {
  Window w;
  Gate held;
  w.updater.script = [&held](ScriptedUpdater& u) {
    held.Wait();
    u.ReportText("Still running\r\n");
    u.ReportProgress(100);
  };
  w.SetPath("/tmp/fw.bin");
  w.ClickUpdate();
  QTRY_VERIFY_WITH_TIMEOUT(held.Waiting(), kWaitMs);

  // The window's own question, answered No.
  w.dialog.SetCloseQuestion({});
  QString title, text;
  bool no_is_default = false;
  OnNextModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    // Any other modal is closed so the test cannot hang; the checks below then fail.
    if (!box) return modal->close(), void();
    title = box->windowTitle();
    text = box->text();
    no_is_default = box->defaultButton() == box->button(QMessageBox::No);
    box->button(QMessageBox::No)->click();
  });
  // close() returns only after the modal has been answered by the callback above.
  w.dialog.close();
  QCOMPARE(title, QString("qTravixFwUpdater v3.1"));
  QCOMPARE(text, QString("An update is running. Closing now can leave the adapter unusable until it is updated "
                         "again. Close anyway?"));
  QVERIFY(no_is_default);
  QVERIFY(w.dialog.isVisible());

  // Escape and the close box ask as well; No keeps the update, Yes ends the
  // process at once with 0.
  w.dialog.SetCloseQuestion([&w](QWidget*) {
    ++w.asked;
    return w.close_answer;
  });
  // Escape counts as a close: asked becomes 1, and the close below makes it 2.
  QTest::keyClick(&w.dialog, Qt::Key_Escape);
  w.dialog.close();
  QCOMPARE(w.asked, 2);
  QVERIFY(w.exits.empty());
  QVERIFY(w.dialog.isVisible());
  // Yes ends the process with 0; exits only records it, so the window and worker live on.
  w.close_answer = true;
  w.dialog.close();
  QCOMPARE(w.exits, std::vector<int>{0});

  held.Open();
  QTRY_VERIFY_WITH_TIMEOUT(w.Idle(), kWaitMs);
  QCOMPARE(w.Output(), QString("Port is opened!\nStill running\n"));
  QCOMPARE(w.Progress(), 100);

  // Idle: Enter and accept never close; a close asks nothing, sets the
  // cancel flag and ends the dialog.
  w.SetPath("");
  QTest::keyClick(&w.dialog, Qt::Key_Return);
  w.dialog.accept();
  QVERIFY(w.dialog.isVisible());
  QVERIFY(!w.updater.CancelRequested());
  w.dialog.close();
  QVERIFY(!w.dialog.isVisible());
  QCOMPARE(w.dialog.result(), int(QDialog::Rejected));
  QVERIFY(w.updater.CancelRequested());
  // Still 3, from the Yes above: the idle close asked nothing.
  QCOMPARE(w.asked, 3);
  QCOMPARE(w.exits, std::vector<int>{0});
}

void MainDialogTest::aboutBox() {
  Window w;
  QVERIFY(QTest::qWaitForWindowActive(&w.dialog));
  // The window's actions form its context menu, which holds one About entry.
  QCOMPARE(w.dialog.contextMenuPolicy(), Qt::ActionsContextMenu);
  QStringList entries;
  for (QAction* action : w.dialog.actions()) entries << action->text();
  QCOMPARE(entries, QStringList{"&About qTravixFwUpdater..."});

  QString title, ok_text;
  QStringList texts;
  bool has_icon = false, ok_default = false;
  OnNextModal([&](QWidget* modal) {
    title = modal->windowTitle();
    for (auto* label : modal->findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) has_icon = true;
      if (!label->text().isEmpty()) texts << label->text();
    }
    const auto buttons = modal->findChildren<QPushButton*>();
    // Anything but a single button is closed unread, so the checks below fail instead of hanging.
    if (buttons.size() != 1) return modal->close(), void();
    ok_text = buttons[0]->text();
    ok_default = buttons[0]->isDefault();
    buttons[0]->click();
  });
  // F1 opens the About box; the modal is handled inside this call.
  QTest::keyClick(&w.dialog, Qt::Key_F1);
  QCOMPARE(title, QString("About qTravixFwUpdater"));
  QCOMPARE(texts, QStringList{"qTravixFwUpdater Version 3.1"});
  QVERIFY(has_icon);
  QCOMPARE(ok_text, QString("OK"));
  QVERIFY(ok_default);
  QVERIFY(w.dialog.isVisible());
}

void MainDialogTest::accessibleNamesAndKeyboard() {
  Window w;
  const struct {
    const char* page;  // nullptr: the main window
    const char* id;
    const char* name;
  } controls[] = {
      {nullptr, "1000", "BT"},       {nullptr, "1001", "USB"},       {nullptr, "1002", "WIFI"},
      {nullptr, "1004", "Path:"},    {nullptr, "1005", "Browse..."}, {nullptr, "1006", "Update"},
      {nullptr, "1007", "Output:"},  {nullptr, "1008", "Clear"},     {nullptr, "1013", "Progress"},
      {"129", "1009", "Name:"},      {"129", "1011", "Baudrate:"},   {"129", "1010", "Refresh"},
      {"130", "1009", "Name:"},      {"130", "1011", "Baudrate:"},   {"130", "1010", "Refresh"},
      {"131", "1011", "IP Address:"}, {"131", "1012", "IP Port:"},
  };
  for (const auto& c : controls) {
    QWidget* widget = c.page ? w.PageControl(c.page, c.id) : w.Control(c.id);
    // Buttons carry their name as text, other controls as an accessible name.
    QCOMPARE(widget->accessibleName().isEmpty() ? widget->property("text").toString() : widget->accessibleName(),
             QString(c.name));
    // What a screen reader gets: the name, or for a drop-down list on Unix,
    // whose name is its value there, the label it is labelled by.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible);
    QString heard = accessible->text(QAccessible::Name);
    // For a combo box the label relation is used instead of the name; when several labels match,
    // the last one wins.
    if (qobject_cast<QComboBox*>(widget)) {
      heard.clear();
      for (const auto& [other, relation] : accessible->relations(QAccessible::Label)) {
        if (relation & QAccessible::Label) heard = other->text(QAccessible::Name);
      }
    }
    QCOMPARE(heard, QString(c.name));
  }
  // Every field's label is its buddy; the two status lines label nothing.
  for (auto* label : w.dialog.findChildren<QLabel*>()) {
    // The three status lines are the only labels without a buddy; they still need a name and must
    // never take focus.
    if (label->objectName() == "file-line" || label->objectName() == "update-status" ||
        label->objectName() == "verify-line") {
      QVERIFY(!label->accessibleName().isEmpty());
      QCOMPARE(label->focusPolicy(), Qt::NoFocus);
      continue;
    }
    QVERIFY2(label->buddy(), qPrintable(label->text()));
    // The buddy's accessible name must equal its label's text.
    QCOMPARE(label->buddy()->accessibleName(), label->text());
  }

  // Tab walks the layout: left column top to bottom, then the report.
  QVERIFY(QTest::qWaitForWindowActive(&w.dialog));
  w.Control("1000")->setFocus();
  QStringList order;
  // Eleven steps: ten distinct stops, then back to 1000, which shows the order wraps.
  for (int i = 0; i < 11; ++i) {
    QWidget* focus = QApplication::focusWidget();
    auto* page = focus ? qobject_cast<PortPage*>(focus->parentWidget()) : nullptr;
    order << (page ? page->objectName() + "/" : QString()) + (focus ? focus->objectName() : QString("none"));
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  QCOMPARE(order, QStringList({"1000", "129/1009", "129/1011", "129/1010", "1004", "1005", "check", "1006", "1007",
                               "1008", "1000"}));
}

// QTEST_MAIN supplies main and the application object the widgets need; the .moc include is needed
// because a Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(MainDialogTest)
#include "MainDialogTest.moc"
