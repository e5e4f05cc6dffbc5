// The Windows proxy switch over the per-user Internet settings ("ProxyEnable", "ProxyServer", "ProxyOverride").
// Platform-neutral: the registry sits behind InternetSettings, so the same logic is tested here with a fake.
#include "log.h"
#include "sysproxy.h"

namespace desk {

namespace {

// The three settings travel together in one InternetSettingsValues, where an empty optional stands
// for a value that is absent, as distinct from one that is present but empty.
class WindowsSwitch : public ProxySwitch {
 public:
  explicit WindowsSwitch(std::shared_ptr<InternetSettings> settings) : settings_(std::move(settings)) {}

  QString name() const override { return "windows"; }

  std::optional<QString> read() override {
    InternetSettingsValues v;
    QString error;
    // An absent enable value also compares unequal to 1 and so counts as off. A failed read gives
    // the same empty result as a disabled proxy.
    if (!settings_->read(v, error) || v.enable != 1 || !v.server) return std::nullopt;
    return *v.server;
  }

  ProxyOutcome set_on(const QString& server, const QString& bypass) override {
    ProxyOutcome out = write({1, server, bypass});
    if (out) log_msg(QString("系统代理: 已开启 -> %1").arg(server));
    return out;
  }

  // The server value is deleted rather than left in place, so that a browser cannot keep using 127.0.0.1:2080
  // after the backend is gone; the bypass list stays.
  ProxyOutcome set_off() override {
    InternetSettingsValues v;
    QString error;
    // A failed read doesn't stop the switching off. The values are reset in case some were filled
    // in before the failure, and the bypass list is then written as absent.
    if (!settings_->read(v, error)) v = {};
    ProxyOutcome out = write({0, std::nullopt, v.bypass});
    if (out) log_msg("系统代理: 已关闭");
    return out;
  }

  std::optional<QJsonObject> snapshot() override {
    InternetSettingsValues v;
    QString error;
    if (!settings_->read(v, error)) return std::nullopt;
    // Null records that a value was absent, which "" could not, and restore() turns it back into
    // an empty optional.
    auto text = [](const std::optional<QString>& s) { return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null); };
    return QJsonObject{{"ProxyEnable", v.enable ? QJsonValue(*v.enable) : QJsonValue(QJsonValue::Null)},
                       {"ProxyServer", text(v.server)},
                       {"ProxyOverride", text(v.bypass)}};
  }

  bool valid_snapshot(const QJsonObject& saved) const override {
    if (saved.size() != 3) return false;
    const QJsonValue enable = saved.value("ProxyEnable");
    // The number must be whole and fit 32 unsigned bits. For 1.5, toInteger() falls back to 0, the
    // comparison fails and the snapshot is refused.
    const bool enable_ok =
        enable.isNull() || (enable.isDouble() && enable.toDouble() >= 0 && enable.toDouble() <= 0xffffffffu &&
                            enable.toDouble() == static_cast<double>(enable.toInteger()));
    auto text_ok = [&](const char* key) {
      const QJsonValue v = saved.value(key);
      return v.isNull() || v.isString();
    };
    // Together with the size check, this leaves room for exactly these three keys and no foreign
    // one.
    return saved.contains("ProxyEnable") && saved.contains("ProxyServer") && saved.contains("ProxyOverride") &&
           enable_ok && text_ok("ProxyServer") && text_ok("ProxyOverride");
  }

  ProxyOutcome restore(const QJsonObject& saved) override {
    if (!valid_snapshot(saved)) return {false, "原设置记录无效"};
    auto text = [&](const char* key) {
      const QJsonValue v = saved.value(key);
      return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    const QJsonValue enable = saved.value("ProxyEnable");
    // The value is carried as qint64 because the upper end of the accepted range, 0xffffffff,
    // doesn't fit an int.
    return write({enable.isNull() ? std::nullopt : std::optional<qint64>(enable.toInteger()), text("ProxyServer"),
                  text("ProxyOverride")});
  }

 private:
  // Failures are logged here for set_on(), set_off() and restore() alike, so the callers log only
  // their successes.
  ProxyOutcome write(const InternetSettingsValues& v) {
    QString error;
    if (settings_->write(v, error)) return {true, {}};
    log_msg(QString("系统代理设置失败: %1").arg(error));
    return {false, error};
  }

  std::shared_ptr<InternetSettings> settings_;
};

}  // namespace

std::shared_ptr<ProxySwitch> make_windows_switch(std::shared_ptr<InternetSettings> settings) {
  return std::make_shared<WindowsSwitch>(std::move(settings));
}

}  // namespace desk
