// The last minutes of delay as a small line graph, with jitter and loss beside it. The samples come from the
// status poll (one every poll while connected, nothing for a failed probe); the figures are a pure function of
// them, tested as a table.
#pragma once

#include <QWidget>
#include <deque>
#include <optional>

namespace zdesk {

using DelaySamples = std::deque<std::optional<qint64>>;

struct LatencyStats {
  int samples = 0;                  // probes in the window
  std::optional<qint64> last;       // the newest measured delay
  std::optional<qint64> jitter_ms;  // mean change between consecutive measured delays; nothing below two
  int loss_percent = 0;             // failed probes of all probes
};
LatencyStats latency_stats(const DelaySamples& samples);
// "抖动 4ms · 丢包 0%", with "--" for what was not measured.
QString latency_stats_text(const LatencyStats& stats);

class LatencyGraph : public QWidget {
  Q_OBJECT

 public:
  // Three minutes of the 2-second poll.
  static constexpr std::size_t kKeep = 90;
  explicit LatencyGraph(QWidget* parent = nullptr);

  void add_sample(std::optional<qint64> delay_ms);
  void clear();
  const DelaySamples& samples() const { return _samples; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  DelaySamples _samples;
};

}  // namespace zdesk
