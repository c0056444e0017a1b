#pragma once

// The client's desktop notifications as the host receives them: posts with the avatar picture,
// withdrawals of one or all, and the permission. Posts and withdrawals go through one chain, so the
// host gets them in the order the client issued them (a withdrawal never overtakes the post it
// withdraws); the permission calls go around it.

#include "desktop/mac_bridge.h"

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// How long a post waits for its picture before it goes without one.
inline constexpr qint64 kNotifyPictureMs = 4'000;

struct NotifyExtras {
    // The account or chat whose newest avatar key the picture shows (the given key when the app
    // has seen none for it); none: the given key.
    std::optional<qint64> avatarId;
    QString avatarKey;
    std::function<void()> onClick;
    bool silent = false;
};

// Posts a notification; none as id gives a "note:" id. The posted flag; never fails.
QCoro::Task<bool> notifyMessage(QString title, QString body, std::optional<QString> id, NotifyExtras extras = {});
// Withdraws the notification of that id; done once the host has answered (or the call failed).
QCoro::Task<> forgetNotification(QString id);
QCoro::Task<> forgetAllNotifications();

QCoro::Task<QString> notifyPermission();
QCoro::Task<NotifyStyle> notifyStyle();
QCoro::Task<bool> requestNotifyPermission();

// The picture file of a call notification (as a post's picture is found).
QCoro::Task<std::optional<QString>> callPicture(QString avatarKey, std::optional<qint64> id);

// Runs the job once every job queued before it has finished, either way; the caller gets the job's
// own failure, the chain goes on.
QCoro::Task<> _inOrder(std::function<QCoro::Task<>()> job);

} // namespace doz
