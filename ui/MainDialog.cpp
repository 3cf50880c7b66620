#include "MainDialog.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "AboutDialog.h"
#include "PortPage.h"
#include "OpenFailure.h"
#include "SerialEnumeration.h"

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
constexpr int kExitDuringUpdate = 0;
constexpr char kOutcomeFinished[] = "Update finished.";
constexpr char kOutcomeFailed[] = "Update failed.";
constexpr char kOutcomeFailedWith[] = "Update failed: %1";

// Pixel sizes at a common font size; the layouts grow them when the font
// needs more.
constexpr int kUpdateButtonWidth = 120;
constexpr int kUpdateButtonHeight = 48;
constexpr int kOutputWidth = 420;
constexpr int kOutputHeight = 230;

// The icon in the sizes desktops ask for.
QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128}) icon.addFile(QString(":/qtravix-fwupdater-%1.png").arg(size));
  return icon;
}

bool AskCloseDuringUpdate(QWidget* parent) {
  return QMessageBox::question(parent, kCaption, kCloseQuestion, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

// The reports end their lines in "\r\n"; the box wants one break per line.
QString ToBoxLines(QString text) {
  text.replace("\r\n", "\n");
  text.replace('\r', '\n');
  return text;
}

}  // namespace

MainDialog::MainDialog(FirmwareUpdater& updater, PortEnumerator enumerate_ports, QWidget* parent,
                       BluetoothLister list_bluetooth)
    : QDialog(parent),
      updater_(updater),
      list_bluetooth_(std::move(list_bluetooth)),
      icon_(ProgramIcon()) {
  const bool stand_in = static_cast<bool>(enumerate_ports);
  if (stand_in) {
    enumerate_ports_ = [paths = std::move(enumerate_ports)] {
      std::vector<SerialPortDetails> ports;
      for (auto& path : paths()) {
        ports.emplace_back();
        ports.back().path = std::move(path);
        ports.back().kind = SerialPortKind::kExtra;
      }
      return ports;
    };
  } else {
    enumerate_ports_ = [] { return EnumerateSerialPortDetails(); };
  }
  if (!list_bluetooth_) {
    if (stand_in)
      list_bluetooth_ = [] { return BluetoothListing{}; };
    else
      list_bluetooth_ = [] { return qtravix::ListBluetoothDevices(); };
  }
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

  updater_.Init(static_cast<ReportListener*>(this), DecodeReport);
  FillPortPages();
  bt_->click();
  update_->setFocus();
}

MainDialog::~MainDialog() {
  {
    std::lock_guard<std::mutex> guard(ui_calls_mutex_);
    tearing_down_ = true;
  }
  ui_calls_done_.notify_all();
  updater_.RequestCancel();
  worker_.reset();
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
  connect(bt_, &QRadioButton::toggled, this, [this](bool on) { if (on) OnDeviceTypeBt(); });
  connect(usb_, &QRadioButton::toggled, this, [this](bool on) { if (on) OnDeviceTypeUsb(); });
  connect(wifi_, &QRadioButton::toggled, this, [this](bool on) { if (on) OnDeviceTypeWifi(); });

  comm_port_ = new QGroupBox("Comm Port", this);
  comm_port_->setObjectName("1003");
  pages_ = new QStackedWidget(comm_port_);
  bt_page_ = new PortPage(PortPage::Kind::kSerial, "129", *this);
  bt_page_->ListBluetoothToo();
  usb_page_ = new PortPage(PortPage::Kind::kSerial, "130", *this);
  wifi_page_ = new PortPage(PortPage::Kind::kWifi, "131", *this);
  for (PortPage* page : {bt_page_, usb_page_, wifi_page_}) {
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
  auto* firmware_layout = new QGridLayout(firmware);
  firmware_layout->addWidget(path_label, 0, 0);
  firmware_layout->addWidget(path_, 0, 1);
  firmware_layout->addWidget(browse_, 1, 1, Qt::AlignRight);
  connect(browse_, &QPushButton::clicked, this, &MainDialog::OnBrowseClicked);

  update_ = new QPushButton("Update", this);
  update_->setObjectName("1006");
  update_->setDefault(true);
  update_->setMinimumSize(kUpdateButtonWidth, kUpdateButtonHeight);
  connect(update_, &QPushButton::clicked, this, &MainDialog::OnUpdateClicked);

  auto* output_box = new QGroupBox("Output:", this);
  output_ = new QPlainTextEdit(output_box);
  output_->setObjectName("1007");
  output_->setAccessibleName("Output:");
  output_->setLineWrapMode(QPlainTextEdit::NoWrap);
  output_->setTabChangesFocus(true);
  output_->setMinimumSize(kOutputWidth, kOutputHeight);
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
  auto* left = new QVBoxLayout;
  left->addLayout(top_left);
  left->addWidget(firmware);
  left->addStretch();
  left->addWidget(update_, 0, Qt::AlignHCenter);
  auto* right = new QVBoxLayout;
  right->addWidget(output_box, 1);
  right->addWidget(progress_);
  right->addWidget(outcome_);
  auto* root = new QHBoxLayout(this);
  root->addLayout(left);
  root->addLayout(right, 1);
  root->setSizeConstraint(QLayout::SetFixedSize);

  // Keyboard order follows the layout: left column top to bottom, then the report.
  QWidget* order[] = {bt_, usb_, wifi_, pages_, path_, browse_, update_, output_, clear_};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

std::vector<SerialPortDetails> MainDialog::EnumerateSerialPorts() const { return enumerate_ports_(); }

BluetoothListing MainDialog::ListBluetoothDevices() const { return list_bluetooth_(); }

void MainDialog::SetCloseQuestion(CloseQuestion ask) { ask_close_ = std::move(ask); }

void MainDialog::SetProcessExit(ProcessExit exit) { exit_process_ = std::move(exit); }

void MainDialog::FillPortPages() {
  const std::vector<SerialPortDetails> ports = EnumerateSerialPorts();
  bt_page_->SetPorts(ports);
  bt_page_->AddBluetoothDevices(ListBluetoothDevices());
  usb_page_->SetPorts(ports);
  bt_page_->SetBaudRates();
  usb_page_->SetBaudRates();
  wifi_page_->SetAddress(kDefaultAddress, kDefaultIpPort);
}

void MainDialog::ShowPage(PortPage* page) { pages_->setCurrentWidget(page); }

void MainDialog::OnDeviceTypeBt() { ShowPage(bt_page_); }

void MainDialog::OnDeviceTypeUsb() { ShowPage(usb_page_); }

void MainDialog::OnDeviceTypeWifi() { ShowPage(wifi_page_); }

void MainDialog::OnBrowseClicked() {
  const QString file = QFileDialog::getOpenFileName(this, QString(), QString(), kFirmwareFilter);
  if (!file.isEmpty()) path_->setText(file);
}

void MainDialog::OnUpdateClicked() {
  const std::string path = QFile::encodeName(path_->text()).toStdString();
  if (path.empty()) return;
  PortPage* page = bt_->isChecked() ? bt_page_ : usb_->isChecked() ? usb_page_ : wifi_page_;
  std::string port_spec;
  if (!page->PortSpec(port_spec)) return;
  // Nothing is connected to an address that cannot be one.
  if (const std::string problem = page->AddressProblem(); !problem.empty()) {
    AppendOutput(QString::fromStdString(problem + "\n"), true);
    return;
  }

  SetInputsEnabled(false);
  progress_->setRange(kProgressMinimum, kProgressMaximum);
  progress_->setValue(kProgressMinimum);
  first_failure_.clear();
  download_finished_ = false;
  outcome_->clear();

  const int slot = updater_.Open(port_spec, path);
  if (slot < 0) {
    // The cause after the report, in the port's own words.
    const OpenFailure& failure = updater_.LastOpenFailure();
    if (failure.Failed()) {
      AppendOutput(QString::fromStdString("cannot open " + failure.target + ": " + DescribeOpenFailure(failure) + "\n"),
                   true);
    }
    EndUpdate();
    return;
  }
  worker_.reset();  // "Update" was enabled, so the last worker is past its final call
  context_.slot = slot;
  context_.window = this;
  worker_ = std::make_unique<Thread>(&MainDialog::UpdateWorkerMain, &context_);
  if (!worker_->Started()) {
    worker_.reset();
    updater_.Close(slot);
    EndUpdate();
  }
}

void MainDialog::UpdateWorkerMain(void* context) {
  auto* ctx = static_cast<WorkerContext*>(context);
  MainDialog* window = ctx->window;
  window->updater_.Run(ctx->slot);
  window->updater_.Close(ctx->slot);
  // The last call into the window: once "Update" is enabled the UI thread
  // may join this thread.
  window->CallOnUiThread([window] { window->EndUpdate(); });
}

void MainDialog::EndUpdate() {
  if (!first_failure_.isEmpty()) {
    outcome_->setText(QString(kOutcomeFailedWith).arg(first_failure_));
  } else {
    outcome_->setText(download_finished_ ? kOutcomeFinished : kOutcomeFailed);
  }
  SetInputsEnabled(true);
  // Disabling "Update" moved the focus on to the report box, where Enter
  // would type instead of starting the next update.
  update_->setFocus();
}

void MainDialog::OnClearClicked() { AppendOutput(QString(), false); }

void MainDialog::OnAbout() {
  AboutDialog about(icon_, this);
  about.exec();
}

void MainDialog::OnText(const TextReport& report) {
  // The text is the engine's only for this call: copy it before leaving
  // the worker's hands.
  const QString text = QString::fromLocal8Bit(report.text);
  const bool failure = report.failure;
  const bool finished = report.id == ReportId::kDownloadFinished;
  CallOnUiThread([this, text, failure, finished] {
    if (failure && first_failure_.isEmpty()) first_failure_ = text.trimmed();
    if (finished) download_finished_ = true;
    if (isVisible()) AppendOutput(text, true);
  });
}

void MainDialog::OnProgress(int value) {
  const int percent = std::clamp(value, kProgressMinimum, kProgressMaximum);
  CallOnUiThread([this, percent] {
    if (isVisible()) progress_->setValue(percent);
  });
}

void MainDialog::AppendOutput(const QString& text, bool append) {
  QTextDocument* document = output_->document();
  if (append) {
    // Not undoable: the user's undo must not take reports away.
    document->setUndoRedoEnabled(false);
    output_->moveCursor(QTextCursor::End);
    output_->textCursor().insertText(ToBoxLines(text));
    document->setUndoRedoEnabled(true);
  } else {
    output_->setPlainText(ToBoxLines(text));
  }
  output_->moveCursor(QTextCursor::End);
  output_->ensureCursorVisible();
}

void MainDialog::SetInputsEnabled(bool enabled) {
  for (QWidget* control : {static_cast<QWidget*>(bt_), static_cast<QWidget*>(usb_), static_cast<QWidget*>(wifi_),
                           static_cast<QWidget*>(path_), static_cast<QWidget*>(browse_)}) {
    control->setEnabled(enabled);
  }
  bt_page_->SetInputsEnabled(enabled);
  usb_page_->SetInputsEnabled(enabled);
  wifi_page_->SetInputsEnabled(enabled);
  update_->setEnabled(enabled);  // last: it marks the window idle
}

void MainDialog::accept() {}

void MainDialog::reject() {
  if (!update_->isEnabled()) {
    if (!(ask_close_ ? ask_close_(this) : AskCloseDuringUpdate(this))) return;
    // The update may have ended while the question was open.
    if (!update_->isEnabled()) {
      if (exit_process_) {
        exit_process_(kExitDuringUpdate);
      } else {
        std::_Exit(kExitDuringUpdate);
      }
      return;
    }
  }
  CloseInOrder();
}

void MainDialog::CloseInOrder() {
  updater_.RequestCancel();
  worker_.reset();
  QDialog::reject();
}

void MainDialog::CallOnUiThread(std::function<void()> work) {
  if (QThread::currentThread() == thread()) {
    work();
    return;
  }
  auto done = std::make_shared<bool>(false);
  std::unique_lock<std::mutex> lock(ui_calls_mutex_);
  if (tearing_down_) return;
  QMetaObject::invokeMethod(
      this,
      [this, done, work = std::move(work)] {
        // Taking the lock once orders what the worker wrote before it
        // posted this call before the work, for threads and sanitizer alike.
        { std::lock_guard<std::mutex> handover(ui_calls_mutex_); }
        work();
        std::lock_guard<std::mutex> guard(ui_calls_mutex_);
        *done = true;
        ui_calls_done_.notify_all();
      },
      Qt::QueuedConnection);
  ui_calls_done_.wait(lock, [&] { return *done || tearing_down_; });
}

}  // namespace qtravix
