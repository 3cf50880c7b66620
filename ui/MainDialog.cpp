/*
 * Runs the updater's main window: radio buttons pick a device type, each with its own PortPage in
 * a stacked widget, and one firmware path serves all three types. Only one job runs at a time,
 * tracked by job_: update, check or the post-update verify. Each job runs on a worker Thread. The
 * updater reports from that thread through OnText and OnProgress, which pass closures to
 * CallOnUiThread. CallOnUiThread queues the work, posts RunUiCalls to the UI thread and blocks the
 * worker until the work has run or teardown begins. A timer refreshes the port lists, and
 * Bluetooth lookups run on a thread of their own. Choices are restored at construction and saved
 * when a job starts and on closing.
 */
#include "MainDialog.h"

#include <QAction>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "AboutDialog.h"
#include "FirmwareFileLine.h"
#include "OpenFailure.h"
#include "PortFactory.h"
#include "PortPage.h"
#include "PortTarget.h"
#include "SerialEnumeration.h"
#include "UpdateStatus.h"
#include "WindowMemory.h"

namespace qtravix {

namespace {

constexpr char kCaption[] = "qTravixFwUpdater v" QTRAVIX_VERSION;
constexpr char kAboutEntry[] = "&About qTravixFwUpdater...";
constexpr char kFirmwareFilter[] = "Firmware File (*.*)";
constexpr char kCloseQuestion[] =
    "An update is running. Closing now can leave the adapter unusable until it is updated again. "
    "Close anyway?";
constexpr char kDefaultAddress[] = "192.168.0.10";
constexpr char kDefaultIpPort[] = "35000";
constexpr int kProgressMinimum = 0;
constexpr int kProgressMaximum = 100;
// Exit code used when the user insists on closing while an update writes.
constexpr int kExitDuringUpdate = 0;
constexpr char kOutcomeFinished[] = "Update finished.";
constexpr char kOutcomeFailed[] = "Update failed.";
// %1 is the first failure report, trimmed.
constexpr char kOutcomeFailedWith[] = "Update failed: %1";
constexpr char kOutcomeCheck[] = "Check: %1";
// Period of the port and Bluetooth refresh. SetPortWatchInterval can change it after construction.
constexpr int kPortWatchMs = 2000;

constexpr char kCheckButton[] = "Check adapter";
constexpr char kVerifyButton[] = "Verify adapter";
constexpr char kStopWaitingButton[] = "Stop waiting";
// The wait must begin before the adapter goes away: one that is already
// back cannot be told from one that never restarted.
constexpr char kVerifyOffer[] = "To verify the new firmware, press \"Verify adapter\", then power the adapter off and on again.";
// %1 is the number of seconds still left to wait.
constexpr char kVerifyWaiting[] = "Power the adapter off and on again: waiting %1 s for it to come back";
constexpr char kVerifyStopping[] = "Stopping the wait...";

// Pixel sizes at a common font size; the layouts grow them when the font
// needs more.
constexpr int kUpdateButtonWidth = 120;
constexpr int kUpdateButtonHeight = 48;
constexpr int kOutputWidth = 420;
constexpr int kOutputHeight = 230;

// The icon in the sizes desktops ask for.
QIcon ProgramIcon() {
  QIcon icon;
  // Six resource images, e.g. ":/qtravix-fwupdater-16.png" for size 16.
  for (int size : {16, 24, 32, 48, 64, 128}) icon.addFile(QString(":/qtravix-fwupdater-%1.png").arg(size));
  return icon;
}

bool AskCloseDuringUpdate(QWidget* parent) {
  // No is the default button, so Enter or Escape keeps the update running.
  return QMessageBox::question(parent, kCaption, kCloseQuestion, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

// The one local file a drag carries, or empty.
QString DraggedFile(const QMimeData* data) {
  // Null data, no URLs, or two or more URLs give an empty result. A single remote URL also gives
  // empty.
  if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
  const QUrl url = data->urls().front();
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

// The reports end their lines in "\r\n"; the box wants one break per line.
QString ToBoxLines(QString text) {
  // Pairs go first so that "\r\n" becomes one break, not two. For example, "a\r\nb\rc" becomes
  // "a\nb\nc".
  text.replace("\r\n", "\n");
  text.replace('\r', '\n');
  return text;
}

// The system's ports, or the stand-in's paths as they are.
MainDialog::PortSources SourcesOf(MainDialog::PortEnumerator enumerate_ports,
                                  MainDialog::BluetoothLister list_bluetooth) {
  MainDialog::PortSources sources;
  sources.bluetooth = std::move(list_bluetooth);
  // With no port enumerator, serial stays empty and the constructor falls back to the system's
  // ports.
  if (!enumerate_ports) return sources;
  sources.serial = [paths = std::move(enumerate_ports)] {
    std::vector<SerialPortDetails> ports;
    // Each listed path becomes a port of kind kExtra with only its path set.
    for (auto& path : paths()) {
      ports.emplace_back();
      ports.back().path = std::move(path);
      ports.back().kind = SerialPortKind::kExtra;
    }
    return ports;
  };
  if (!sources.bluetooth) sources.bluetooth = [] { return BluetoothListing{}; };
  return sources;
}

}  // namespace

MainDialog::MainDialog(FirmwareUpdater& updater, PortEnumerator enumerate_ports, QWidget* parent,
                       BluetoothLister list_bluetooth)
    : MainDialog(updater, SourcesOf(std::move(enumerate_ports), std::move(list_bluetooth)), parent) {}

MainDialog::MainDialog(FirmwareUpdater& updater, PortSources sources, QWidget* parent)
    : QDialog(parent),
      updater_(updater),
      enumerate_ports_(std::move(sources.serial)),
      list_bluetooth_(std::move(sources.bluetooth)),
      icon_(ProgramIcon()) {
  // Empty sources mean the system's own serial ports and Bluetooth devices.
  if (!enumerate_ports_) enumerate_ports_ = [] { return EnumerateSerialPortDetails(); };
  if (!list_bluetooth_) list_bluetooth_ = [] { return qtravix::ListBluetoothDevices(); };
  setWindowTitle(kCaption);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowIcon(icon_);
  BuildControls();

  about_ = new QAction(kAboutEntry, this);
  about_->setShortcut(Qt::Key_F1);
  connect(about_, &QAction::triggered, this, &MainDialog::OnAbout);
  addAction(about_);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // From here on, the updater's reports come to this window's OnText and OnProgress.
  updater_.Init(static_cast<ReportListener*>(this), DecodeReport);
  // Ports are listed before choices are restored, because restoring selects among the listed
  // ports. The click in RestoreChoices then shows the matching page.
  FillPortPages();
  RestoreChoices();
  update_->setFocus();
  // Some room beyond the least, so the bar beside the status line is not squeezed.
  resize(sizeHint().width() + status_->minimumWidth() / 2, sizeHint().height());

  setAcceptDrops(true);
  // Each timeout calls OnPortWatch, which refreshes the lists and starts a Bluetooth lookup.
  port_watch_ = new QTimer(this);
  port_watch_->setInterval(kPortWatchMs);
  connect(port_watch_, &QTimer::timeout, this, &MainDialog::OnPortWatch);
  port_watch_->start();
}

MainDialog::~MainDialog() {
  {
    // The flag is set under the mutex that CallOnUiThread waits on. The notify then frees any
    // worker blocked there, since the UI thread will not run its work any more.
    std::lock_guard<std::mutex> guard(ui_calls_mutex_);
    tearing_down_ = true;
  }
  ui_calls_done_.notify_all();
  // The running job is told to stop before its thread is released.
  updater_.RequestCancel();
  stop_verify_ = true;
  // The threads are released last, once nothing they could wait on still holds them.
  worker_.reset();
  bluetooth_look_.reset();
}

void MainDialog::BuildControls() {
  auto* device_type = new QGroupBox("Device Type", this);
  bt_ = new QRadioButton("BT", device_type);
  bt_->setObjectName("1000");
  usb_ = new QRadioButton("USB", device_type);
  usb_->setObjectName("1001");
  wifi_ = new QRadioButton("WIFI", device_type);
  wifi_->setObjectName("1002");
  auto* device_layout = new QVBoxLayout(device_type);
  device_layout->addWidget(bt_);
  device_layout->addWidget(usb_);
  device_layout->addWidget(wifi_);
  device_layout->addStretch();
  // toggled fires both for the button that loses the check and for the one that gains it. Only the
  // gaining one switches the page.
  connect(bt_, &QRadioButton::toggled, this, [this](bool on) { if (on) OnDeviceTypeBt(); });
  connect(usb_, &QRadioButton::toggled, this, [this](bool on) { if (on) OnDeviceTypeUsb(); });
  connect(wifi_, &QRadioButton::toggled, this, [this](bool on) { if (on) OnDeviceTypeWifi(); });

  comm_port_ = new QGroupBox("Comm Port", this);
  comm_port_->setObjectName("1003");
  pages_ = new QStackedWidget(comm_port_);
  bt_page_ = new PortPage(PortPage::Kind::kSerial, "129", *this);
  // Only the BT page also lists Bluetooth devices, next to the serial ports.
  bt_page_->ListBluetoothToo();
  usb_page_ = new PortPage(PortPage::Kind::kSerial, "130", *this);
  wifi_page_ = new PortPage(PortPage::Kind::kWifi, "131", *this);
  for (PortPage* page : {bt_page_, usb_page_, wifi_page_}) {
    // Zero margins let each page sit flush inside the Comm Port box.
    page->layout()->setContentsMargins(0, 0, 0, 0);
    pages_->addWidget(page);
  }
  auto* comm_layout = new QVBoxLayout(comm_port_);
  comm_layout->addWidget(pages_);

  auto* firmware = new QGroupBox("Firmware", this);
  path_ = new QLineEdit(firmware);
  path_->setObjectName("1004");
  path_->setAccessibleName("Path:");
  auto* path_label = new QLabel("Path:", firmware);
  path_label->setBuddy(path_);
  browse_ = new QPushButton("Browse...", firmware);
  browse_->setObjectName("1005");
  browse_->setAutoDefault(false);
  // The field takes drops through the window, as a whole file path.
  path_->setAcceptDrops(false);
  file_line_ = new QLabel(firmware);
  file_line_->setObjectName("file-line");
  file_line_->setWordWrap(true);
  // Plain text, so a file name or reason containing markup characters shows as written.
  file_line_->setTextFormat(Qt::PlainText);
  file_line_->setAccessibleName("Firmware file");
  // Neither takes Enter from "Update": no auto-default.
  check_ = new QPushButton(kCheckButton, firmware);
  check_->setObjectName("check");
  check_->setAccessibleDescription("Identify the adapter and check the firmware file against it, without writing");
  check_->setAutoDefault(false);
  connect(check_, &QPushButton::clicked, this, &MainDialog::OnCheckClicked);
  auto* file_buttons = new QHBoxLayout;
  file_buttons->addStretch();
  file_buttons->addWidget(browse_);
  file_buttons->addWidget(check_);
  auto* firmware_layout = new QGridLayout(firmware);
  firmware_layout->addWidget(path_label, 0, 0);
  firmware_layout->addWidget(path_, 0, 1);
  firmware_layout->addWidget(file_line_, 1, 0, 1, 2);
  firmware_layout->addLayout(file_buttons, 2, 0, 1, 2);
  connect(browse_, &QPushButton::clicked, this, &MainDialog::OnBrowseClicked);
  connect(path_, &QLineEdit::textChanged, this, &MainDialog::OnPathChanged);

  update_ = new QPushButton("Update", this);
  update_->setObjectName("1006");
  // Enter anywhere without its own default action starts an update.
  update_->setDefault(true);
  update_->setMinimumSize(kUpdateButtonWidth, kUpdateButtonHeight);
  connect(update_, &QPushButton::clicked, this, &MainDialog::OnUpdateClicked);

  verify_line_ = new QLabel(this);
  verify_line_->setObjectName("verify-line");
  verify_line_->setWordWrap(true);
  verify_line_->setTextFormat(Qt::PlainText);
  verify_line_->setAccessibleName("Verification");
  verify_ = new QPushButton(kVerifyButton, this);
  verify_->setObjectName("verify");
  verify_->setAccessibleDescription("Wait for the updated adapter to come back and compare its firmware version");
  verify_->setAutoDefault(false);
  connect(verify_, &QPushButton::clicked, this, &MainDialog::OnVerifyClicked);
  // The verify row stays hidden until EndUpdate offers it.
  verify_line_->hide();
  verify_->hide();

  auto* output_box = new QGroupBox("Output:", this);
  output_ = new QPlainTextEdit(output_box);
  output_->setObjectName("1007");
  output_->setAccessibleName("Output:");
  output_->setLineWrapMode(QPlainTextEdit::NoWrap);
  output_->setTabChangesFocus(true);
  output_->setMinimumSize(kOutputWidth, kOutputHeight);
  // Both the box and its viewport refuse drops, so a file dropped there reaches the window's
  // dropEvent.
  output_->setAcceptDrops(false);
  output_->viewport()->setAcceptDrops(false);
  clear_ = new QPushButton("Clear", output_box);
  clear_->setObjectName("1008");
  clear_->setAutoDefault(false);
  auto* output_layout = new QVBoxLayout(output_box);
  output_layout->addWidget(output_, 1);
  output_layout->addWidget(clear_, 0, Qt::AlignRight);
  connect(clear_, &QPushButton::clicked, this, &MainDialog::OnClearClicked);

  progress_ = new QProgressBar(this);
  progress_->setObjectName("1013");
  progress_->setAccessibleName("Progress");
  progress_->setRange(kProgressMinimum, kProgressMaximum);
  progress_->setValue(kProgressMinimum);
  status_ = new UpdateStatus(this);
  status_->setObjectName("update-status");
  status_->setAccessibleName("Update status");

  // A line of text, not a label: it names no field, and stays out of the
  // keyboard's way.
  outcome_ = new QLineEdit(this);
  outcome_->setObjectName("outcome");
  outcome_->setAccessibleName("Outcome");
  outcome_->setReadOnly(true);
  outcome_->setFrame(false);
  outcome_->setFocusPolicy(Qt::NoFocus);

  auto* top_left = new QHBoxLayout;
  top_left->addWidget(device_type);
  top_left->addWidget(comm_port_, 1);
  auto* verify_row = new QHBoxLayout;
  verify_row->addWidget(verify_line_, 1);
  verify_row->addWidget(verify_);
  auto* left = new QVBoxLayout;
  left->addLayout(top_left);
  left->addWidget(firmware);
  left->addStretch();
  left->addWidget(update_, 0, Qt::AlignHCenter);
  left->addLayout(verify_row);
  auto* bar_row = new QHBoxLayout;
  bar_row->addWidget(progress_, 1);
  bar_row->addWidget(status_);
  auto* right = new QVBoxLayout;
  right->addWidget(output_box, 1);
  right->addLayout(bar_row);
  right->addWidget(outcome_);
  auto* root = new QHBoxLayout(this);
  root->addLayout(left);
  // The report takes whatever room the window is given.
  root->addLayout(right, 1);
  // The window may grow but can never shrink below its contents' minimum size.
  root->setSizeConstraint(QLayout::SetMinimumSize);

  // Keyboard order follows the layout: left column top to bottom, then the report.
  QWidget* order[] = {bt_, usb_, wifi_, pages_, path_, browse_, check_, update_, verify_, output_, clear_};
  // Consecutive pairs are chained: 11 widgets give 10 setTabOrder calls.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

std::vector<SerialPortDetails> MainDialog::EnumerateSerialPorts() const { return enumerate_ports_(); }

BluetoothListing MainDialog::ListBluetoothDevices() const { return list_bluetooth_(); }

void MainDialog::SetPortWatchInterval(int ms) { port_watch_->setInterval(ms); }

void MainDialog::SetCloseQuestion(CloseQuestion ask) { ask_close_ = std::move(ask); }

void MainDialog::SetProcessExit(ProcessExit exit) { exit_process_ = std::move(exit); }

void MainDialog::FillPortPages() {
  const std::vector<SerialPortDetails> ports = EnumerateSerialPorts();
  bluetooth_now_ = ListBluetoothDevices();
  // Both serial pages get the same enumeration, taken once.
  bt_page_->SetPorts(ports);
  bt_page_->AddBluetoothDevices(bluetooth_now_);
  usb_page_->SetPorts(ports);
  bt_page_->SetBaudRates();
  usb_page_->SetBaudRates();
  // The defaults that RestoreChoices may replace.
  wifi_page_->SetAddress(kDefaultAddress, kDefaultIpPort);
}

void MainDialog::RestoreChoices() {
  const RememberedChoices choices = LoadRememberedChoices();
  bt_page_->SelectPortIdentity(choices.bt_port);
  usb_page_->SelectPortIdentity(choices.usb_port);
  bt_page_->SelectBaudRate(choices.bt_baud);
  usb_page_->SelectBaudRate(choices.usb_baud);
  // The defaults stay unless at least one part of the address was remembered.
  if (!choices.ip_address.isEmpty() || !choices.ip_port.isEmpty()) {
    wifi_page_->SetAddress(choices.ip_address, choices.ip_port);
  }
  firmware_folder_ = choices.firmware_folder;
  // Anything other than "USB" or "WIFI", including an empty value, selects BT. click() is used so
  // that toggled fires and shows the page.
  QRadioButton* device_type = choices.device_type == "USB" ? usb_ : choices.device_type == "WIFI" ? wifi_ : bt_;
  device_type->click();
}

void MainDialog::SaveChoices() {
  RememberedChoices choices;
  // Written in the same words that RestoreChoices reads back.
  choices.device_type = bt_->isChecked() ? "BT" : usb_->isChecked() ? "USB" : "WIFI";
  choices.bt_port = bt_page_->SelectedPortIdentity();
  choices.usb_port = usb_page_->SelectedPortIdentity();
  choices.bt_baud = bt_page_->BaudRate();
  choices.usb_baud = usb_page_->BaudRate();
  choices.ip_address = wifi_page_->Address();
  choices.ip_port = wifi_page_->IpPort();
  choices.firmware_folder = firmware_folder_;
  SaveRememberedChoices(choices);
}

void MainDialog::OnPathChanged(const QString& path) {
  const QString line = DescribeFirmwareFile(path);
  file_line_->setText(line);
  path_->setAccessibleDescription(line);
  const QFileInfo file(path);
  // The folder is remembered only for an existing file. Browse starts there next time.
  if (!path.isEmpty() && file.isFile()) firmware_folder_ = file.absolutePath();
}

void MainDialog::OnPortWatch() {
  FollowPorts();
  // The Bluetooth service may take its time to answer: asked on a thread of
  // its own, one question at a time, its answer taken on the next look.
  if (bluetooth_looking_) return;
  // The previous lookup has already posted its answer, so releasing its thread waits at most for
  // it to return.
  bluetooth_look_.reset();
  bluetooth_looking_ = true;
  bluetooth_look_ = std::make_unique<Thread>([this] {
    BluetoothListing listing = ListBluetoothDevices();
    {
      std::lock_guard<std::mutex> guard(ui_calls_mutex_);
      bluetooth_looked_ = std::move(listing);
    }
    // Safe while the window lives: its destructor joins this thread first.
    QMetaObject::invokeMethod(this, "TakeBluetoothLook", Qt::QueuedConnection);
  });
  // A thread that failed to start leaves the flag clear, so the next tick tries again.
  if (!bluetooth_look_->Started()) bluetooth_looking_ = false;
}

void MainDialog::TakeBluetoothLook() {
  BluetoothListing listing;
  {
    std::lock_guard<std::mutex> guard(ui_calls_mutex_);
    listing = std::move(bluetooth_looked_);
  }
  bluetooth_looking_ = false;
  // An unchanged listing leaves the pages as they are.
  if (listing.devices == bluetooth_now_.devices && listing.reason == bluetooth_now_.reason) return;
  bluetooth_now_ = std::move(listing);
  FollowPorts();
}

void MainDialog::FollowPorts() {
  // During a job the lists are not to change; an open list would close
  // under the user's hand.
  if (job_ != Job::kNone || bt_page_->PortListOpen() || usb_page_->PortListOpen()) return;
  const std::vector<SerialPortDetails> ports = EnumerateSerialPorts();
  bt_page_->FollowPorts(ports, bluetooth_now_);
  usb_page_->FollowPorts(ports, bluetooth_now_);
}

void MainDialog::dragEnterEvent(QDragEnterEvent* event) {
  // Drops are accepted only while the path field is enabled (no job) and the drag carries one
  // local file.
  if (path_->isEnabled() && !DraggedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainDialog::dropEvent(QDropEvent* event) {
  const QString file = DraggedFile(event->mimeData());
  if (!path_->isEnabled() || file.isEmpty()) return;
  // On Windows, for example, the slashes become backslashes, as a typed path would have.
  path_->setText(QDir::toNativeSeparators(file));
  event->acceptProposedAction();
}

void MainDialog::ShowPage(PortPage* page) { pages_->setCurrentWidget(page); }

PortPage* MainDialog::CurrentPage() const {
  // BT, then USB, then WIFI, the same order SaveChoices uses.
  return bt_->isChecked() ? bt_page_ : usb_->isChecked() ? usb_page_ : wifi_page_;
}

void MainDialog::OnDeviceTypeBt() { ShowPage(bt_page_); }

void MainDialog::OnDeviceTypeUsb() { ShowPage(usb_page_); }

void MainDialog::OnDeviceTypeWifi() { ShowPage(wifi_page_); }

void MainDialog::OnBrowseClicked() {
  const QString file = QFileDialog::getOpenFileName(this, QString(), firmware_folder_, kFirmwareFilter);
  // A cancelled dialog returns empty and leaves the path as it was.
  if (!file.isEmpty()) path_->setText(file);
}

bool MainDialog::ChosenTarget(std::string& port_spec, std::string& path) {
  // encodeName gives the file name in the local 8-bit encoding that the updater takes.
  path = QFile::encodeName(path_->text()).toStdString();
  if (path.empty()) return false;
  PortPage* page = CurrentPage();
  // PortSpec fills port_spec. When it returns false, no job starts.
  if (!page->PortSpec(port_spec)) return false;
  // Nothing is connected to an address that cannot be one.
  if (const std::string problem = page->AddressProblem(); !problem.empty()) {
    AppendOutput(QString::fromStdString(problem + "\n"), true);
    return false;
  }
  return true;
}

int MainDialog::OpenSlot(const std::string& port_spec, const std::string& path) {
  const int slot = updater_.Open(port_spec, path);
  // A negative slot means the port or file did not open.
  if (slot >= 0) return slot;
  // The cause after the report, in the port's own words.
  const OpenFailure& failure = updater_.LastOpenFailure();
  // The cause is reported only when one was recorded.
  if (failure.Failed()) {
    AppendOutput(QString::fromStdString("cannot open " + failure.target + ": " + DescribeOpenFailure(failure) + "\n"),
                 true);
  }
  return slot;
}

bool MainDialog::StartWorker(std::function<void()> work) {
  worker_.reset();  // no job runs, so the last worker is past its final call
  worker_ = std::make_unique<Thread>(std::move(work));
  // On failure, worker_ is left null and the caller ends the job itself.
  if (worker_->Started()) return true;
  worker_.reset();
  return false;
}

void MainDialog::OnUpdateClicked() {
  if (job_ != Job::kNone) return;
  std::string port_spec;
  std::string path;
  if (!ChosenTarget(port_spec, path)) return;

  // Saved before the job starts, so the choices are kept even if the update fails.
  SaveChoices();
  job_ = Job::kUpdate;
  SetInputsEnabled(false);
  verify_line_->hide();
  verify_->hide();
  progress_->setRange(kProgressMinimum, kProgressMaximum);
  progress_->setValue(kProgressMinimum);
  // Both are filled by OnText from the reports. EndUpdate reads them to word the outcome.
  first_failure_.clear();
  download_finished_ = false;
  outcome_->clear();
  status_->Start();
  PortPage* page = CurrentPage();
  // Remembers the adapter and the version its image names, for a later verify.
  updated_ = UpdatedAdapter{page, page->SelectedPortIdentity(), port_spec, ExpectedVersion(path)};

  const int slot = OpenSlot(port_spec, path);
  if (slot < 0) {
    // With both flags cleared, the outcome reads "Update failed." and no verify is offered.
    EndUpdate();
    return;
  }
  const bool started = StartWorker([this, slot] {
    updater_.Run(slot);
    // The slot is closed on the worker, before its last call into the window.
    updater_.Close(slot);
    // The last call into the window: once the job has ended the UI thread
    // may join this thread.
    CallOnUiThread([this] { EndUpdate(); });
  });
  if (!started) {
    // The worker never ran, so the slot is closed here instead.
    updater_.Close(slot);
    EndUpdate();
  }
}

void MainDialog::EndUpdate() {
  if (!first_failure_.isEmpty()) {
    // The first failure report wins, e.g. "Update failed: no answer".
    outcome_->setText(QString(kOutcomeFailedWith).arg(first_failure_));
  } else {
    outcome_->setText(download_finished_ ? kOutcomeFinished : kOutcomeFailed);
  }
  // Only an adapter that took the whole image and whose image names its
  // version can be judged after its power cycle.
  if (download_finished_ && first_failure_.isEmpty() && !updated_.expected_version.empty()) {
    verify_line_->setText(kVerifyOffer);
    verify_line_->show();
    verify_->setText(kVerifyButton);
    verify_->show();
  }
  EndJob();
}

void MainDialog::OnCheckClicked() {
  if (job_ != Job::kNone) return;
  std::string port_spec;
  std::string path;
  if (!ChosenTarget(port_spec, path)) return;

  SaveChoices();
  job_ = Job::kCheck;
  SetInputsEnabled(false);
  verify_line_->hide();
  verify_->hide();
  outcome_->clear();
  const int slot = OpenSlot(port_spec, path);
  // Ends as "Check: the port did not open", both in the output and in the outcome line.
  if (slot < 0) {
    CheckResult result;
    result.text = "the port did not open";
    EndCheck(result);
    return;
  }
  const bool started = StartWorker([this, slot] {
    CheckResult result;
    updater_.Check(slot, result);
    updater_.Close(slot);
    // The result is copied into the closure, because the worker's own copy ends with this lambda.
    CallOnUiThread([this, result] { EndCheck(result); });
  });
  if (!started) {
    updater_.Close(slot);
    CheckResult result;
    result.text = "the check could not start";
    EndCheck(result);
  }
}

void MainDialog::EndCheck(const CheckResult& result) {
  const QString text = QString::fromStdString(result.text);
  AppendOutput(text + "\n", true);
  outcome_->setText(QString(kOutcomeCheck).arg(text));
  EndJob();
}

// Builds the function that the verify wait calls for each attempt to reach the adapter again.
PortOpener MainDialog::ReopenerOf(const UpdatedAdapter& adapter) const {
  PortSpec spec;
  const bool parsed = ParsePortSpec(adapter.port_spec, spec);
  // An unparsable spec gives an opener that always returns null, so every attempt fails.
  if (!parsed) return [] { return std::unique_ptr<Port>(); };
  auto open = [](const std::string& kind, const PortSettings& settings) -> std::unique_ptr<Port> {
    bool ok = false;
    OpenFailure failure;
    std::unique_ptr<Port> port = CreatePort(kind, settings, ok, failure);
    // Why an attempt failed is dropped: null only means not reachable yet.
    return ok ? std::move(port) : nullptr;
  };
  // Other kinds, or a serial port with no identity, reopen the same settings each time.
  if (spec.kind != kSerialKind || adapter.identity.isEmpty()) {
    return [open, spec] { return open(spec.kind, spec.settings); };
  }
  // A USB adapter may come back under another name: found again by its
  // identity on every attempt.
  PortTarget target;
  ParsePortTarget(adapter.port_spec, target);
  return [open, enumerate = enumerate_ports_, identity = adapter.identity.toStdString(),
          rate = target.value]() -> std::unique_ptr<Port> {
    for (const SerialPortDetails& port : enumerate()) {
      // The adapter is matched by stable name, so a new path under the same identity still counts.
      if (port.StableName() != identity) continue;
      const PortTarget now = SerialTarget(port.path, rate);
      // A port that no longer fits a spec at the saved rate fails this attempt.
      return now.FitsSpec() ? open(now.kind, now.Settings()) : nullptr;
    }
    // The adapter is not listed yet, so this attempt gives null.
    return nullptr;
  };
}

void MainDialog::OnVerifyClicked() {
  if (job_ == Job::kVerify) {
    // A second press during the wait asks the worker to stop. The button is disabled until
    // EndVerify so the stop is not pressed twice.
    stop_verify_ = true;
    verify_->setEnabled(false);
    verify_line_->setText(kVerifyStopping);
    return;
  }
  // The verify starts only when no job runs and the image named a version, as EndUpdate requires
  // before it offers one.
  if (job_ != Job::kNone || updated_.expected_version.empty()) return;
  job_ = Job::kVerify;
  stop_verify_ = false;
  SetInputsEnabled(false);
  verify_->setText(kStopWaitingButton);
  verify_->setEnabled(true);
  verify_->setFocus();
  verify_line_->setText(QString(kVerifyWaiting).arg(verify_seconds_));
  AppendOutput(QString("power the adapter off and on again; waiting up to %1 s for it to come back\n")
                   .arg(verify_seconds_),
               true);

  // The worker gets its own copies of these and reads none of updated_.
  const PortOpener open = ReopenerOf(updated_);
  const std::string expected = updated_.expected_version;
  const int seconds = verify_seconds_;
  const bool started = StartWorker([this, open, expected, seconds] {
    VerifyWatch watch;
    watch.stop = [this] { return stop_verify_.load(); };
    watch.waiting = [this](int seconds_left) {
      CallOnUiThread([this, seconds_left] {
        // Once a stop is asked, the countdown no longer overwrites "Stopping the wait...".
        if (!stop_verify_) verify_line_->setText(QString(kVerifyWaiting).arg(seconds_left));
      });
    };
    const VerifyOutcome outcome = WaitForUpdatedAdapter(open, expected, seconds, watch);
    CallOnUiThread([this, outcome] { EndVerify(outcome); });
  });
  if (!started) {
    VerifyOutcome outcome;
    // A worker that could not start is reported as an interrupted wait.
    outcome.result = VerifyOutcome::Result::kInterrupted;
    EndVerify(outcome);
  }
}

void MainDialog::EndVerify(const VerifyOutcome& outcome) {
  const QString text = QString::fromStdString(DescribeVerifyOutcome(outcome));
  AppendOutput(text + "\n", true);
  outcome_->setText(text);
  // The same text goes to the output, the outcome line and the verify line.
  verify_line_->setText(text);
  // Another try stays open: the adapter may simply have needed longer.
  verify_->setText(kVerifyButton);
  EndJob();
}

void MainDialog::EndJob() {
  // job_ is cleared first, because SetInputsEnabled enables verify_ only when no verify runs.
  job_ = Job::kNone;
  status_->Stop();
  SetInputsEnabled(true);
  // Disabling "Update" moved the focus on to the report box, where Enter
  // would type instead of starting the next update.
  update_->setFocus();
  if (close_when_idle_) {
    // After the worker's last call has returned, so that closing may join it.
    QTimer::singleShot(0, this, [this] { CloseInOrder(); });
  }
}

// An empty text with append false replaces the whole report.
void MainDialog::OnClearClicked() { AppendOutput(QString(), false); }

void MainDialog::OnAbout() {
  AboutDialog about(icon_, this);
  // Modal: exec returns when the box is closed.
  about.exec();
}

void MainDialog::OnText(const TextReport& report) {
  // The text is the engine's only for this call: copy it before leaving
  // the worker's hands.
  const QString text = QString::fromLocal8Bit(report.text);
  TextReport kept = report;
  kept.text = nullptr;
  CallOnUiThread([this, text, kept] {
    // Only the first failure is kept, trimmed. For example, "  no answer\r\n" becomes "no answer".
    if (kept.failure && first_failure_.isEmpty()) first_failure_ = text.trimmed();
    if (kept.id == ReportId::kDownloadFinished) download_finished_ = true;
    // The flags are set even once the window is hidden, so the outcome stays right while closing.
    if (!isVisible()) return;
    AppendOutput(text, true);
    status_->OnText(kept);
  });
}

void MainDialog::OnProgress(int value) {
  // For example, 120 shows as 100 and -5 as 0.
  const int percent = std::clamp(value, kProgressMinimum, kProgressMaximum);
  CallOnUiThread([this, percent] {
    if (!isVisible()) return;
    progress_->setValue(percent);
    status_->OnProgress(percent);
  });
}

void MainDialog::AppendOutput(const QString& text, bool append) {
  QTextDocument* document = output_->document();
  if (append) {
    // Not undoable: the user's undo must not take reports away.
    document->setUndoRedoEnabled(false);
    // Moving to the end first means the user's cursor or selection never decides where a report
    // lands.
    output_->moveCursor(QTextCursor::End);
    output_->textCursor().insertText(ToBoxLines(text));
    document->setUndoRedoEnabled(true);
  } else {
    // Replacing the text clears everything, including the undo history.
    output_->setPlainText(ToBoxLines(text));
  }
  output_->moveCursor(QTextCursor::End);
  output_->ensureCursorVisible();
}

void MainDialog::SetInputsEnabled(bool enabled) {
  for (QWidget* control :
       {static_cast<QWidget*>(bt_), static_cast<QWidget*>(usb_), static_cast<QWidget*>(wifi_),
        static_cast<QWidget*>(path_), static_cast<QWidget*>(browse_), static_cast<QWidget*>(check_)}) {
    control->setEnabled(enabled);
  }
  // While it waits, the verification's button is the way to stop it.
  if (job_ != Job::kVerify) verify_->setEnabled(enabled);
  bt_page_->SetInputsEnabled(enabled);
  usb_page_->SetInputsEnabled(enabled);
  wifi_page_->SetInputsEnabled(enabled);
  update_->setEnabled(enabled);  // last: it marks the window idle
}

// Does nothing, so accepting never closes the window. Every close goes through reject.
void MainDialog::accept() {}

void MainDialog::reject() {
  // Reached through Escape or the window's close button.
  if (job_ == Job::kCheck || job_ == Job::kVerify) {
    // Nothing is being written: stop, and close once the job has ended.
    close_when_idle_ = true;
    stop_verify_ = true;
    updater_.RequestCancel();
    return;
  }
  if (job_ == Job::kUpdate) {
    if (!(ask_close_ ? ask_close_(this) : AskCloseDuringUpdate(this))) return;
    // The update may have ended while the question was open.
    if (job_ == Job::kUpdate) {
      if (exit_process_) {
        // A ProcessExit set by SetProcessExit receives the exit code instead.
        exit_process_(kExitDuringUpdate);
      } else {
        // std::_Exit ends the process at once, without destructors or joining the worker.
        std::_Exit(kExitDuringUpdate);
      }
      return;
    }
  }
  // Reached with no job, or after the update ended while the question was open.
  CloseInOrder();
}

void MainDialog::CloseInOrder() {
  // Cleared first, so a later EndJob does not schedule another close.
  close_when_idle_ = false;
  SaveChoices();
  updater_.RequestCancel();
  // The worker has made its last call by now, so releasing it can finish.
  worker_.reset();
  QDialog::reject();
}

void MainDialog::CallOnUiThread(std::function<void()> work) {
  if (QThread::currentThread() == thread()) {
    // On the UI thread the work runs at once. Queuing it would make the thread wait on itself.
    work();
    return;
  }
  std::unique_lock<std::mutex> lock(ui_calls_mutex_);
  // After teardown the work is dropped, and the caller returns without waiting.
  if (tearing_down_) return;
  ui_calls_.push_back(std::move(work));
  // The ticket counts this call among all those posted. For example, ticket 5 returns once
  // ui_calls_run_ reaches 5.
  const uint64_t ticket = ++ui_calls_posted_;
  // Every post queues one RunUiCalls. A later one may find the queue already emptied, and the loop
  // then does nothing.
  QMetaObject::invokeMethod(this, "RunUiCalls", Qt::QueuedConnection);
  ui_calls_done_.wait(lock, [&] { return ui_calls_run_ >= ticket || tearing_down_; });
}

void MainDialog::RunUiCalls() {
  std::unique_lock<std::mutex> lock(ui_calls_mutex_);
  while (!ui_calls_.empty()) {
    std::function<void()> work = std::move(ui_calls_.front());
    ui_calls_.pop_front();
    // The mutex is released while the work runs, so other workers can queue theirs meanwhile.
    lock.unlock();
    work();
    lock.lock();
    // The count rises after each work item, waking every caller whose ticket it has now reached.
    ++ui_calls_run_;
    ui_calls_done_.notify_all();
  }
}

}  // namespace qtravix
