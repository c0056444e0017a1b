#pragma once

// The session part of the origins concern, shared by its sources.

#include "api/api.h"
#include "engine/clock.h"
#include "api/live_socket.h"
#include "state/origins_state.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

namespace doz {

struct OriginsState::Fields {
    QStringList _knownOrigins;    // node origins in the service's order; never ""
    QPointer<LiveSocket> _socket; // the home origin's live socket
    QStringList _watched;         // node origins, in the order of their first watch
    std::map<QString, std::unique_ptr<Api>> _nodeApis;
    QHash<QString, QPointer<LiveSocket>> _nodeSockets;
    QHash<qint64, QString> _homes; // "" is the home origin
    QSet<qint64> _multiHome;       // chats that more than one home lists
    Timer _ticketTimer;
    bool _socketStarted = false;
    bool _socketUp = false;
    bool _socketWasUp = false;
    QHash<QString, QDateTime> _downSince;
    QSet<QString> _socketsDown;
    QSet<QString> _socketsSuspect;
    bool _networkAway = false;
    // Origins ("" is the own one) whose socket started opening less than 3 s ago.
    QHash<QString, std::shared_ptr<Timer>> _openGrace;
    bool _transportFailed = false; // a request failed to reach its server since the last success
    bool _httpDown = false;
    bool _degraded = false;
    std::optional<QDateTime> _degradedAt;
    int _degradedRun = 0;
    bool _httpConfirmed = true; // a success came since the verdict last rose
    bool _outageWoken = false;  // the end of the present outage already woke what waits
    Timer _typingSweep;
};

} // namespace doz
