#pragma once
#include <QDialog>
#include <QIcon>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdapterVerify.h"
#include "Bluetooth.h"
#include "FirmwareUpdater.h"
#include "ReportListener.h"
#include "SerialEnumeration.h"
#include "Thread.h"

class QAction;
class QGroupBox;
class QLabel;
class QTimer;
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
class UpdateStatus;

// The program's window: device type, connection pages, firmware path,
// Update, the report box and the progress bar; besides, "Check adapter" and
// the verification after an update. Runs one job (update, check or
// verification) at a time: Open on the UI thread, then the job and Close
// on a worker thread.
//
// Threads: everything runs on the UI thread except OnText, OnProgress and
// the jobs' work, which the worker calls; they reach the controls only
// through CallOnUiThread, which waits until the UI thread has done the
// work. The UI thread joins a worker only while no job runs, and the
// worker ends its job in its last call, so a join never waits for a
// worker that still needs the UI thread.
class MainDialog : public QDialog, private ReportListener {
  Q_OBJECT

 public:
  using PortEnumerator = std::function<std::vector<std::string>()>;
  using BluetoothLister = std::function<BluetoothListing()>;
  // Asked when the window is closed during an update; true closes.
  using CloseQuestion = std::function<bool(QWidget* parent)>;
  // Ends the process at once with the given code.
  using ProcessExit = std::function<void(int code)>;

  // The ports with what the system knows about them.
  using PortDetailsEnumerator = std::function<std::vector<SerialPortDetails>()>;

  // Where the port lists come from. The serial ports are enumerated again
  // on every look (also on a worker thread, while a verification finds the
  // adapter again); the Bluetooth lister runs off the UI thread once the
  // window shows, so both must be safe to call from any thread.
  struct PortSources {
    PortDetailsEnumerator serial;  // the system's when empty
    BluetoothLister bluetooth;     // the system's when empty
  };

  // Without an enumerator the system's serial ports are listed, each with
  // its description, and the BT page lists the system's paired Bluetooth
  // adapters too. An enumerator stands in for the system: its paths are
  // listed as they are, and the BT page lists the adapters of
  // `list_bluetooth`, none without it.
  explicit MainDialog(FirmwareUpdater& updater = TheFirmwareUpdater(), PortEnumerator enumerate_ports = {},
                      QWidget* parent = nullptr, BluetoothLister list_bluetooth = {});
  MainDialog(FirmwareUpdater& updater, PortSources sources, QWidget* parent = nullptr);
  ~MainDialog() override;

  // Replace the question and the end of the process (tests); an empty
  // function restores the window's own.
  void SetCloseQuestion(CloseQuestion ask);
  void SetProcessExit(ProcessExit exit);

  // The serial port list, for the pages.
  std::vector<SerialPortDetails> EnumerateSerialPorts() const;
  // The paired Bluetooth adapters, for the BT page.
  BluetoothListing ListBluetoothDevices() const;

  // How often the port lists are read again to follow devices that come
  // and go (2 s unless set).
  void SetPortWatchInterval(int ms);
  // How long a verification waits for the adapter to come back (120 s
  // unless set).
  void SetVerifySeconds(int seconds) { verify_seconds_ = seconds; }

  // Enter never closes the window.
  void accept() override;
  // The close box and Escape.
  void reject() override;

 protected:
  // A firmware file dropped anywhere on the window becomes the path.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  enum class Job { kNone, kUpdate, kCheck, kVerify };

  // What the last update went to, for its verification.
  struct UpdatedAdapter {
    PortPage* page = nullptr;
    QString identity;  // of the serial or Bluetooth port; empty for WIFI
    std::string port_spec;
    std::string expected_version;
  };

  void BuildControls();
  void FillPortPages();
  void ShowPage(PortPage* page);
  PortPage* CurrentPage() const;
  void OnDeviceTypeBt();
  void OnDeviceTypeUsb();
  void OnDeviceTypeWifi();
  void OnBrowseClicked();
  void OnUpdateClicked();
  void OnCheckClicked();
  void OnVerifyClicked();
  void OnClearClicked();
  void OnAbout();
  void OnPathChanged(const QString& path);
  void OnPortWatch();
  void FollowPorts();
  void AppendOutput(const QString& text, bool append);
  void SetInputsEnabled(bool enabled);
  // The port specification and image path of the choices, or false (with
  // the reason in the report box when there is one to give).
  bool ChosenTarget(std::string& port_spec, std::string& path);
  // Opens the slot for a job; on failure the cause goes to the report box
  // and the job ends.
  int OpenSlot(const std::string& port_spec, const std::string& path);
  // Runs `work` on a new worker; false (and the job ended) when no thread
  // starts.
  bool StartWorker(std::function<void()> work);
  // The end of an update, on the UI thread: its outcome shown, the inputs
  // enabled, the keyboard back on "Update" for the next one.
  void EndUpdate();
  void EndCheck(const CheckResult& result);
  void EndVerify(const VerifyOutcome& outcome);
  void EndJob();
  PortOpener ReopenerOf(const UpdatedAdapter& adapter) const;
  void RestoreChoices();
  void SaveChoices();
  void CloseInOrder();

  // The engine's reports, on the worker.
  void OnText(const TextReport& report) override;
  void OnProgress(int percent) override;

  // Runs `work` on the UI thread and waits for it; on the UI thread itself
  // it runs at once. Gives up, without running it, once the window is
  // being destroyed.
  void CallOnUiThread(std::function<void()> work);
  // The UI thread's side: runs the calls handed over so far. Reached by
  // name through the event queue, so that nothing but the lock carries
  // data between the threads (the sanitizer does not see into Qt's queue).
  Q_INVOKABLE void RunUiCalls();
  // The Bluetooth listing that the look's thread left under the lock.
  Q_INVOKABLE void TakeBluetoothLook();

  FirmwareUpdater& updater_;
  PortDetailsEnumerator enumerate_ports_;
  BluetoothLister list_bluetooth_;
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
  QLineEdit* outcome_ = nullptr;      // how the last job ended
  QAction* about_ = nullptr;
  QLabel* file_line_ = nullptr;       // what the file at the path is
  QPushButton* check_ = nullptr;      // "Check adapter"
  QLabel* verify_line_ = nullptr;     // the offer to verify, the countdown, the verdict
  QPushButton* verify_ = nullptr;     // "Verify adapter", "Stop waiting" while it waits
  UpdateStatus* status_ = nullptr;    // stage and times beside the bar
  QTimer* port_watch_ = nullptr;
  QString firmware_folder_;

  PortPage* bt_page_ = nullptr;
  PortPage* usb_page_ = nullptr;
  PortPage* wifi_page_ = nullptr;

  std::unique_ptr<Thread> worker_;
  Job job_ = Job::kNone;            // UI thread only
  bool close_when_idle_ = false;    // the window was closed during a check or verification
  std::atomic<bool> stop_verify_{false};
  int verify_seconds_ = 120;
  UpdatedAdapter updated_;

  // The Bluetooth listing of the last look; a new look runs on its own
  // thread, one at a time.
  BluetoothListing bluetooth_now_;
  std::unique_ptr<Thread> bluetooth_look_;
  bool bluetooth_looking_ = false;

  // What the engine's reports said of the running update; UI thread only.
  QString first_failure_;
  bool download_finished_ = false;

  std::mutex ui_calls_mutex_;
  std::condition_variable ui_calls_done_;
  // Under ui_calls_mutex_: the calls waiting for the UI thread, how many
  // were handed over and how many have run.
  std::deque<std::function<void()>> ui_calls_;
  uint64_t ui_calls_posted_ = 0;
  uint64_t ui_calls_run_ = 0;
  BluetoothListing bluetooth_looked_;
  bool tearing_down_ = false;
};

}  // namespace qtravix
