#include "latency_graph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cstdlib>

#include "i18n.h"

namespace zdesk {

LatencyStats latency_stats(const DelaySamples& samples) {
  LatencyStats s;
  s.samples = static_cast<int>(samples.size());
  int lost = 0, steps = 0;
  qint64 change = 0;
  std::optional<qint64> previous;
  for (const auto& d : samples) {
    if (!d) {
      ++lost;
      continue;
    }
    if (previous) {
      change += std::llabs(*d - *previous);
      ++steps;
    }
    previous = d;
    s.last = d;
  }
  if (steps > 0) s.jitter_ms = change / steps;
  if (s.samples > 0) s.loss_percent = (lost * 100 + s.samples / 2) / s.samples;
  return s;
}

QString latency_stats_text(const LatencyStats& s) {
  const QString jitter = s.jitter_ms ? QStringLiteral("%1ms").arg(*s.jitter_ms) : QStringLiteral("--");
  const QString loss = s.samples > 0 ? QStringLiteral("%1%").arg(s.loss_percent) : QStringLiteral("--");
  return Zt::tr("抖动 %1 · 丢包 %2").arg(jitter, loss);
}

LatencyGraph::LatencyGraph(QWidget* parent) : QWidget(parent) {
  setObjectName("latencyGraph");
  setFixedHeight(34);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LatencyGraph::add_sample(std::optional<qint64> delay_ms) {
  _samples.push_back(delay_ms);
  while (_samples.size() > kKeep) _samples.pop_front();
  update();
}

void LatencyGraph::clear() {
  _samples.clear();
  update();
}

// Newest on the right; the scale follows the largest delay shown (at least 100 ms); a failed probe is a red tick.
void LatencyGraph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#151a22"));
  p.drawRoundedRect(rect(), 6, 6);
  if (_samples.empty()) return;
  qint64 top = 100;
  for (const auto& d : _samples) top = std::max(top, d.value_or(0));
  const double step = static_cast<double>(width() - 8) / static_cast<double>(kKeep - 1);
  const double x0 = width() - 4 - step * static_cast<double>(_samples.size() - 1);
  const double h = height() - 8;
  QPainterPath line;
  bool open = false;
  for (std::size_t i = 0; i < _samples.size(); ++i) {
    const double x = x0 + step * static_cast<double>(i);
    if (!_samples[i]) {
      p.setPen(QPen(QColor("#ff5b66"), 1.5));
      p.drawLine(QPointF(x, 4), QPointF(x, height() - 4));
      open = false;
      continue;
    }
    const double y = 4 + h - h * static_cast<double>(*_samples[i]) / static_cast<double>(top);
    if (open) {
      line.lineTo(x, y);
    } else {
      line.moveTo(x, y);
      open = true;
    }
  }
  p.setPen(QPen(QColor("#25d680"), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawPath(line);
}

}  // namespace zdesk
