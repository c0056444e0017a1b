#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz::host {

// The desktop's notification service as the host uses it. Answers are the
// channel's values.
class NotificationLayer {
public:
    virtual ~NotificationLayer();

    // "notDetermined", "granted", "provisional" or "denied".
    virtual QCoro::Task<QString> status() = 0;
    // {"alerts": bool, "badge": bool}
    virtual QCoro::Task<QVariantMap> style() = 0;
    virtual QCoro::Task<bool> request() = 0;
    virtual QCoro::Task<bool> post(QString id, QString title, QString body, bool silent,
                                   std::optional<QString> image) = 0;
    virtual void forget(const QString &id) = 0;
    virtual void forgetAll() = 0;
    // Ids of this application's notifications still shown.
    virtual QStringList delivered() const = 0;
    // The reply, answer and decline texts follow the host's language.
    virtual void registerActions(const QString &language) = 0;
};

// What the host answers when the desktop runs no notification service: nothing
// is ever allowed, posted or shown.
class NoNotificationService final : public NotificationLayer {
public:
    QCoro::Task<QString> status() override;
    QCoro::Task<QVariantMap> style() override;
    QCoro::Task<bool> request() override;
    QCoro::Task<bool> post(QString id, QString title, QString body, bool silent, std::optional<QString> image) override;
    void forget(const QString &) override {}
    void forgetAll() override {}
    QStringList delivered() const override { return {}; }
    void registerActions(const QString &) override {}
};

} // namespace doz::host
