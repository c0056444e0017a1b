#pragma once

// The notification permission as the state keeps it: the status and alert style last read from the
// host, and the one-time question whether to allow notifications, raised by the first incoming
// message of a session while the permission is undetermined. It outlives sessions: a sign-out only
// takes the question down and lets the next session ask again.

#include "desktop/mac_bridge.h"
#include "state/concern.h"

#include <QObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class NotifyState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit NotifyState(AppState &app) : StateConcern(app) {}

    // "notDetermined", "granted", "provisional" or "denied"; none until the first read.
    const std::optional<QString> &permissionStatus() const { return _status; }
    // Read with a "granted" status only; none otherwise.
    const std::optional<NotifyStyle> &alertStyle() const { return _style; }
    // The home screen is to ask whether to allow notifications.
    bool askNotify() const { return _askNotify; }
    // Raised by each sign-out; a permission read that comes back after one is dropped.
    int notifyAskRound() const { return _notifyAskRound; }

    // Reads the status (and with "granted" the style) again and notifies; a failed read changes
    // nothing.
    QCoro::Task<> refreshNotifyStatus();
    // The settings card's button: asks the desktop for the permission, then reads it again.
    QCoro::Task<> askNotifyPermission();
    // The answer to the home screen's question.
    QCoro::Task<> allowNotify(bool allow);
    // Opens the desktop's notification settings; nothing where no settings program is found.
    void openNotifySettings() const;
    // Whether the desktop has a notification settings program this client can open.
    static bool canOpenNotifySettings();

    // After each incoming live message: the first one of a session with notifications on asks the
    // host once whether the permission is still undetermined.
    QCoro::Task<> _maybeAskNotify();
    // Sign-out: the question comes down, the check may run again, late reads are dropped.
    void _signedOut();

private:
    std::optional<QString> _status;
    std::optional<NotifyStyle> _style;
    bool _askNotify = false;
    bool _notifyAsked = false;
    int _notifyAskRound = 0;
};

} // namespace doz
