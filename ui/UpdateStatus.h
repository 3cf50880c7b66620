#pragma once
#include <QElapsedTimer>
#include <QLabel>
#include <cstdint>
#include <optional>

class QTimer;

namespace qtravix {

struct TextReport;

// The time a download still needs, from the progress it has made since it
// began, at the rate it has kept so far.
class TimeLeftEstimate {
 public:
  void Reset();
  // A progress report at `elapsed_ms` since the update started.
  void Add(int percent, int64_t elapsed_ms);
  // At `elapsed_ms`; none before the download has made a step, and once
  // it has ended.
  std::optional<int64_t> RemainingMs(int64_t elapsed_ms) const;

 private:
  std::optional<int> first_percent_;
  int64_t first_ms_ = 0;
  int last_percent_ = -1;
  int64_t last_ms_ = 0;
};

// The line beside the progress bar: the stage of the update, the time it
// has taken and, while it downloads, about how long it still needs. UI
// thread only; the window hands it the reports it shows.
class UpdateStatus : public QLabel {
  Q_OBJECT

 public:
  explicit UpdateStatus(QWidget* parent = nullptr);

  void Start();
  void OnText(const TextReport& report);
  void OnProgress(int percent);
  void Stop();

  // The stage alone, without the times.
  QString Stage() const { return stage_; }

 signals:
  void stageChanged(const QString& stage);

 private:
  void SetStage(const QString& stage);
  void Show();

  QTimer* ticker_ = nullptr;
  QElapsedTimer clock_;
  TimeLeftEstimate estimate_;
  QString stage_;
  bool failed_ = false;
  bool running_ = false;
};

}  // namespace qtravix
