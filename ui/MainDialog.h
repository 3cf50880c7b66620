#pragma once
#include <QDialog>
#include <QIcon>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FirmwareUpdater.h"
#include "ReportListener.h"
#include "Thread.h"

class QAction;
class QGroupBox;
class QLabel;
class QTimer;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace qtravix {

class PortPage;
class UpdateStatus;

// The program's window: device type, connection pages, firmware path,
// Update, the report box and the progress bar. Runs one update at a time:
// Open on the UI thread, then Run and Close on a worker thread.
//
// Threads: everything runs on the UI thread except OnText, OnProgress and
// UpdateWorkerMain, which the worker calls; they reach the controls only
// through CallOnUiThread, which waits until the UI thread has done the
// work. The UI thread joins a worker only while "Update" is enabled, and
// the worker enables it in its last call, so a join never waits for a
// worker that still needs the UI thread.
class MainDialog : public QDialog, private ReportListener {
  Q_OBJECT

 public:
  using PortEnumerator = std::function<std::vector<std::string>()>;
  // Asked when the window is closed during an update; true closes.
  using CloseQuestion = std::function<bool(QWidget* parent)>;
  // Ends the process at once with the given code.
  using ProcessExit = std::function<void(int code)>;

  // Without an enumerator the system's serial ports are listed.
  explicit MainDialog(FirmwareUpdater& updater = TheFirmwareUpdater(), PortEnumerator enumerate_ports = {},
                      QWidget* parent = nullptr);
  ~MainDialog() override;

  // Replace the question and the end of the process (tests); an empty
  // function restores the window's own.
  void SetCloseQuestion(CloseQuestion ask);
  void SetProcessExit(ProcessExit exit);

  // The serial port list, for the pages.
  std::vector<std::string> EnumerateSerialPorts() const;

  // How often the port lists are read again to follow devices that come
  // and go (2 s unless set).
  void SetPortWatchInterval(int ms);

  // Enter never closes the window.
  void accept() override;
  // The close box and Escape.
  void reject() override;

 protected:
  // A firmware file dropped anywhere on the window becomes the path.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  struct WorkerContext {
    int slot = -1;
    MainDialog* window = nullptr;
  };

  void BuildControls();
  void FillPortPages();
  void ShowPage(PortPage* page);
  void OnDeviceTypeBt();
  void OnDeviceTypeUsb();
  void OnDeviceTypeWifi();
  void OnBrowseClicked();
  void OnUpdateClicked();
  void OnClearClicked();
  void OnAbout();
  void AppendOutput(const QString& text, bool append);
  void SetInputsEnabled(bool enabled);
  void CloseInOrder();
  void RestoreChoices();
  void SaveChoices();
  void OnPathChanged(const QString& path);
  void OnPortWatch();

  // The engine's reports, on the worker.
  void OnText(const TextReport& report) override;
  void OnProgress(int percent) override;
  static void UpdateWorkerMain(void* context);

  // Runs `work` on the UI thread and waits for it; on the UI thread itself
  // it runs at once. Gives up, without running it, once the window is
  // being destroyed.
  void CallOnUiThread(std::function<void()> work);

  FirmwareUpdater& updater_;
  PortEnumerator enumerate_ports_;
  CloseQuestion ask_close_;
  ProcessExit exit_process_;
  QIcon icon_;

  QRadioButton* bt_ = nullptr;      // 1000
  QRadioButton* usb_ = nullptr;     // 1001
  QRadioButton* wifi_ = nullptr;    // 1002
  QGroupBox* comm_port_ = nullptr;  // 1003
  QStackedWidget* pages_ = nullptr;
  QLineEdit* path_ = nullptr;         // 1004
  QPushButton* browse_ = nullptr;     // 1005
  QPushButton* update_ = nullptr;     // 1006
  QPlainTextEdit* output_ = nullptr;  // 1007
  QPushButton* clear_ = nullptr;      // 1008
  QProgressBar* progress_ = nullptr;  // 1013
  QAction* about_ = nullptr;
  QLabel* file_line_ = nullptr;     // what the file at the path is
  UpdateStatus* status_ = nullptr;  // stage and times beside the bar
  QTimer* port_watch_ = nullptr;
  QString firmware_folder_;

  PortPage* bt_page_ = nullptr;
  PortPage* usb_page_ = nullptr;
  PortPage* wifi_page_ = nullptr;

  std::unique_ptr<Thread> worker_;
  WorkerContext context_;

  std::mutex ui_calls_mutex_;
  std::condition_variable ui_calls_done_;
  bool tearing_down_ = false;  // under ui_calls_mutex_
};

}  // namespace qtravix
