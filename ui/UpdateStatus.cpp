#include "UpdateStatus.h"

#include <QTimer>

#include "ReportCatalogue.h"
#include "ReportListener.h"

namespace qtravix {

namespace {

constexpr int kTickMs = 1000;
// The downloads spread their records or lines over 90 points from their
// start (ProgressStep); the last one reaches this.
constexpr int kLastDownloadPercent = kProgressDownloadStarted + 90;

const char* StageOf(int percent) {
  if (percent >= kProgressFinished) return "Finished";
  if (percent >= kProgressDownloadEnded) return "Ending the download";
  if (percent >= kProgressDownloadStarted) return "Downloading";
  if (percent >= kProgressDeviceReady) return "Preparing the download";
  if (percent >= kProgressDeviceAnswered) return "Checking the adapter";
  if (percent >= kProgressImageRead) return "Asking the adapter";
  if (percent >= kProgressStarted) return "Reading the file";
  return "Connecting";
}

QString Clock(int64_t ms) {
  const int64_t seconds = ms / 1000;
  return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

}  // namespace

void TimeLeftEstimate::Reset() { *this = TimeLeftEstimate(); }

void TimeLeftEstimate::Add(int percent, int64_t elapsed_ms) {
  if (percent < kProgressDownloadStarted || percent <= last_percent_) return;
  // The moment a value is first reached is where the download stood then;
  // repeats of it say nothing new.
  if (!first_percent_) {
    first_percent_ = percent;
    first_ms_ = elapsed_ms;
  }
  last_percent_ = percent;
  last_ms_ = elapsed_ms;
}

std::optional<int64_t> TimeLeftEstimate::RemainingMs(int64_t elapsed_ms) const {
  if (!first_percent_ || last_percent_ <= *first_percent_ || last_percent_ >= kLastDownloadPercent) {
    return std::nullopt;
  }
  const double ms_per_percent =
      static_cast<double>(last_ms_ - first_ms_) / static_cast<double>(last_percent_ - *first_percent_);
  const double left_at_last = ms_per_percent * (kLastDownloadPercent - last_percent_);
  const double left = left_at_last - static_cast<double>(elapsed_ms - last_ms_);
  return static_cast<int64_t>(left > 0 ? left : 0);
}

UpdateStatus::UpdateStatus(QWidget* parent) : QLabel(parent), ticker_(new QTimer(this)) {
  ticker_->setInterval(kTickMs);
  connect(ticker_, &QTimer::timeout, this, &UpdateStatus::Show);
  // Wide enough for the line of a download, so that the bar beside it
  // keeps its size while it runs.
  setMinimumWidth(fontMetrics().horizontalAdvance("Downloading, 00:00, about 00:00 left"));
}

void UpdateStatus::Start() {
  clock_.start();
  estimate_.Reset();
  failed_ = false;
  stage_.clear();
  SetStage(StageOf(0));
  running_ = true;
  ticker_->start();
  Show();
}

void UpdateStatus::OnText(const TextReport& report) {
  if (!running_ || !report.failure) return;
  failed_ = true;
  SetStage("Failed");
  Show();
}

void UpdateStatus::OnProgress(int percent) {
  if (!running_) return;
  estimate_.Add(percent, clock_.elapsed());
  if (!failed_) SetStage(StageOf(percent));
  Show();
}

void UpdateStatus::Stop() {
  if (!running_) return;
  Show();
  running_ = false;
  ticker_->stop();
}

void UpdateStatus::SetStage(const QString& stage) {
  if (stage == stage_) return;
  stage_ = stage;
  emit stageChanged(stage_);
}

void UpdateStatus::Show() {
  const int64_t elapsed = clock_.elapsed();
  QString line = stage_ + ", " + Clock(elapsed);
  if (const auto left = estimate_.RemainingMs(elapsed); left && !failed_) {
    // Rounded up: "0:00 left" while it still runs would be wrong.
    line += ", about " + Clock(*left + 999) + " left";
  }
  setText(line);
}

}  // namespace qtravix
