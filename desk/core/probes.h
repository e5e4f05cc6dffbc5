// Probes of the engine inside the backend: Clash API figures, delay, and the test-game check.
#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <utility>

#include "bridge.h"

namespace desk {

// GET CLASH_API+path directly with the engine API's secret (learnt from the backend's "/api/clash_secret" and
// asked again after a 401): the decoded answer, or nothing on any failure.
std::optional<QJsonValue> _clash_get(const QString& path, double timeout_s = 2);
// ("uploadTotal", "downloadTotal") from /connections, or a pair of nothings.
std::pair<std::optional<qint64>, std::optional<qint64>> _clash_traffic_totals();
// Up to three outbound names from /proxies, in answer order ("wg-server"/"ss-out" preferred).
QStringList _clash_proxy_names();
// Delay in ms: Clash delay probes, then a proxied request, then a TCP connect to 2080; or nothing.
std::optional<int> _clash_delay();
// One GET of CHAN_URL through http://127.0.0.1:2080 reading one byte: elapsed ms; a time-out gives
// the elapsed ms clamped to 1..99999; other failures nothing.
std::optional<int> _proxy_request_delay(double timeout_s = 4);
// The same through an explicit proxy and URL (tests).
std::optional<int> proxy_request_delay_via(const QString& proxy, const QString& url, double timeout_s);
// The number shown for a delay: 0 for nothing or garbage, never negative.
int _display_delay_ms(const QVariant& value);
int _display_delay_ms(std::optional<int> value);
// Running test-game processes (local test mode, Windows tasklist); empty elsewhere.
QStringList _test_games_running();
// Whether a finished `tasklist /FI "IMAGENAME eq <process>" /NH` run lists the process.
bool tasklist_shows(const CompletedProcess& run, const QString& process);

}  // namespace desk
