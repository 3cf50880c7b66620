#include "MainDialog.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QFile>
#include <QDir>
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
#include "FirmwareFileLine.h"
#include "PortPage.h"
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
constexpr int kExitDuringUpdate = 0;
constexpr int kPortWatchMs = 2000;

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

// The one local file a drag carries, or empty.
QString DraggedFile(const QMimeData* data) {
  if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
  const QUrl url = data->urls().front();
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

// The reports end their lines in "\r\n"; the box wants one break per line.
QString ToBoxLines(QString text) {
  text.replace("\r\n", "\n");
  text.replace('\r', '\n');
  return text;
}

}  // namespace

MainDialog::MainDialog(FirmwareUpdater& updater, PortEnumerator enumerate_ports, QWidget* parent)
    : QDialog(parent),
      updater_(updater),
      enumerate_ports_(std::move(enumerate_ports)),
      icon_(ProgramIcon()) {
  if (!enumerate_ports_) enumerate_ports_ = [] { return qtravix::EnumerateSerialPorts(); };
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
  RestoreChoices();
  update_->setFocus();
  // Some room beyond the least, so the bar beside the status line is not squeezed.
  resize(sizeHint().width() + status_->minimumWidth() / 2, sizeHint().height());

  setAcceptDrops(true);
  port_watch_ = new QTimer(this);
  port_watch_->setInterval(kPortWatchMs);
  connect(port_watch_, &QTimer::timeout, this, &MainDialog::OnPortWatch);
  port_watch_->start();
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
  // The field takes drops through the window, as a whole file path.
  path_->setAcceptDrops(false);
  file_line_ = new QLabel(firmware);
  file_line_->setObjectName("file-line");
  file_line_->setWordWrap(true);
  file_line_->setTextFormat(Qt::PlainText);
  file_line_->setAccessibleDescription("What the firmware file is");
  auto* firmware_layout = new QGridLayout(firmware);
  firmware_layout->addWidget(path_label, 0, 0);
  firmware_layout->addWidget(path_, 0, 1);
  firmware_layout->addWidget(file_line_, 1, 0, 1, 2);
  firmware_layout->addWidget(browse_, 2, 1, Qt::AlignRight);
  connect(browse_, &QPushButton::clicked, this, &MainDialog::OnBrowseClicked);
  connect(path_, &QLineEdit::textChanged, this, &MainDialog::OnPathChanged);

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
  status_->setAccessibleDescription("Update progress");

  auto* top_left = new QHBoxLayout;
  top_left->addWidget(device_type);
  top_left->addWidget(comm_port_, 1);
  auto* left = new QVBoxLayout;
  left->addLayout(top_left);
  left->addWidget(firmware);
  left->addStretch();
  left->addWidget(update_, 0, Qt::AlignHCenter);
  auto* bar_row = new QHBoxLayout;
  bar_row->addWidget(progress_, 1);
  bar_row->addWidget(status_);
  auto* right = new QVBoxLayout;
  right->addWidget(output_box, 1);
  right->addLayout(bar_row);
  auto* root = new QHBoxLayout(this);
  root->addLayout(left);
  // The report takes whatever room the window is given.
  root->addLayout(right, 1);
  root->setSizeConstraint(QLayout::SetMinimumSize);

  // Keyboard order follows the layout: left column top to bottom, then the report.
  QWidget* order[] = {bt_, usb_, wifi_, pages_, path_, browse_, update_, output_, clear_};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

std::vector<std::string> MainDialog::EnumerateSerialPorts() const { return enumerate_ports_(); }

void MainDialog::SetPortWatchInterval(int ms) { port_watch_->setInterval(ms); }

void MainDialog::SetCloseQuestion(CloseQuestion ask) { ask_close_ = std::move(ask); }

void MainDialog::SetProcessExit(ProcessExit exit) { exit_process_ = std::move(exit); }

void MainDialog::FillPortPages() {
  const std::vector<std::string> names = EnumerateSerialPorts();
  bt_page_->SetPortNames(names);
  usb_page_->SetPortNames(names);
  bt_page_->SetBaudRates();
  usb_page_->SetBaudRates();
  wifi_page_->SetAddress(kDefaultAddress, kDefaultIpPort);
}

void MainDialog::RestoreChoices() {
  const RememberedChoices choices = LoadRememberedChoices();
  bt_page_->SelectPortIdentity(choices.bt_port);
  usb_page_->SelectPortIdentity(choices.usb_port);
  bt_page_->SelectBaudRate(choices.bt_baud);
  usb_page_->SelectBaudRate(choices.usb_baud);
  if (!choices.ip_address.isEmpty() || !choices.ip_port.isEmpty()) {
    wifi_page_->SetAddress(choices.ip_address, choices.ip_port);
  }
  firmware_folder_ = choices.firmware_folder;
  QRadioButton* device_type = choices.device_type == "USB" ? usb_ : choices.device_type == "WIFI" ? wifi_ : bt_;
  device_type->click();
}

void MainDialog::SaveChoices() {
  RememberedChoices choices;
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
  if (!path.isEmpty() && file.isFile()) firmware_folder_ = file.absolutePath();
}

void MainDialog::OnPortWatch() {
  // During an update the lists are not to change; an open list would close
  // under the user's hand.
  if (!update_->isEnabled() || bt_page_->PortListOpen() || usb_page_->PortListOpen()) return;
  const std::vector<std::string> names = EnumerateSerialPorts();
  bt_page_->FollowPorts(names);
  usb_page_->FollowPorts(names);
}

void MainDialog::dragEnterEvent(QDragEnterEvent* event) {
  if (path_->isEnabled() && !DraggedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainDialog::dropEvent(QDropEvent* event) {
  const QString file = DraggedFile(event->mimeData());
  if (!path_->isEnabled() || file.isEmpty()) return;
  path_->setText(QDir::toNativeSeparators(file));
  event->acceptProposedAction();
}

void MainDialog::ShowPage(PortPage* page) { pages_->setCurrentWidget(page); }

void MainDialog::OnDeviceTypeBt() { ShowPage(bt_page_); }

void MainDialog::OnDeviceTypeUsb() { ShowPage(usb_page_); }

void MainDialog::OnDeviceTypeWifi() { ShowPage(wifi_page_); }

void MainDialog::OnBrowseClicked() {
  const QString file = QFileDialog::getOpenFileName(this, QString(), firmware_folder_, kFirmwareFilter);
  if (!file.isEmpty()) path_->setText(file);
}

void MainDialog::OnUpdateClicked() {
  const std::string path = QFile::encodeName(path_->text()).toStdString();
  if (path.empty()) return;
  PortPage* page = bt_->isChecked() ? bt_page_ : usb_->isChecked() ? usb_page_ : wifi_page_;
  std::string port_spec;
  if (!page->PortSpec(port_spec)) return;

  SaveChoices();
  SetInputsEnabled(false);
  progress_->setRange(kProgressMinimum, kProgressMaximum);
  progress_->setValue(kProgressMinimum);
  status_->Start();

  const int slot = updater_.Open(port_spec, path);
  if (slot < 0) {
    SetInputsEnabled(true);
    return;
  }
  worker_.reset();  // "Update" was enabled, so the last worker is past its final call
  context_.slot = slot;
  context_.window = this;
  worker_ = std::make_unique<Thread>(&MainDialog::UpdateWorkerMain, &context_);
  if (!worker_->Started()) {
    worker_.reset();
    updater_.Close(slot);
    SetInputsEnabled(true);
  }
}

void MainDialog::UpdateWorkerMain(void* context) {
  auto* ctx = static_cast<WorkerContext*>(context);
  MainDialog* window = ctx->window;
  window->updater_.Run(ctx->slot);
  window->updater_.Close(ctx->slot);
  // The last call into the window: once "Update" is enabled the UI thread
  // may join this thread.
  window->CallOnUiThread([window] { window->SetInputsEnabled(true); });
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
  TextReport kept = report;
  kept.text = nullptr;
  CallOnUiThread([this, text, kept] {
    if (!isVisible()) return;
    AppendOutput(text, true);
    status_->OnText(kept);
  });
}

void MainDialog::OnProgress(int value) {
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
  if (enabled) status_->Stop();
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
  SaveChoices();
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
