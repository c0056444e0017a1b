#pragma once

// Forwards as operations. One forward (the same messages of one chat, sent by the same account to
// the same chat) is one operation with one client id, so that a retry after a failure, a second
// confirmation after the dialog was closed during the request, or a confirmation from a second
// dialog never copies the messages twice, and a request still in flight is joined instead of sent
// again. The state keeps the operations for the life of the process.

#include "api/api_endpoints.h"
#include "base/await_gate.h"
#include "models/chat_message.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;

// What one run of a forward brought: the server's copies and the files it is still copying, and
// the client id the run sent. With gone set the originals had been deleted: nothing was copied.
struct ForwardDone {
    ForwardReply reply;
    std::optional<QString> clientId;
    bool gone = false;
};

// One forward operation.
struct ForwardOp {
    std::optional<QString> clientId; // sent by every attempt; made once, when the operation is made
    QDateTime createdAt;
    // The request in flight, which a second confirmation joins; none while idle.
    std::shared_ptr<SharedOutcome<ForwardDone>> running;
    // The confirmation dialog that last started or joined the request (its serial number).
    quint64 owner = 0;
};

// The state's map of forward operations, by operation id. It is a child of the state object, so
// it lives as long as the state.
class ForwardOps : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPruneAfterMs = 600'000;

    static ForwardOps &of(AppState &state);

    // Drops every operation without a request in flight that was made 600 s or more before now.
    void prune(const QDateTime &now);
    std::shared_ptr<ForwardOp> find(const QString &id) const { return _ops.value(id); }
    void insert(const QString &id, std::shared_ptr<ForwardOp> op) { _ops.insert(id, std::move(op)); }
    // Removes the entry only while it still holds that operation.
    void removeIf(const QString &id, const std::shared_ptr<ForwardOp> &op);
    qsizetype size() const { return _ops.size(); }

private:
    explicit ForwardOps(QObject *parent) : QObject(parent) {}
    QHash<QString, std::shared_ptr<ForwardOp>> _ops;
};

// The forward's messages ordered by id, ascending; every step of a forward uses this order.
QList<ChatMessage> sortedForForward(QList<ChatMessage> messages);

// "<account>|<target>|<source chat>|<ids ascending joined by ','>"; the source chat is the chat of
// the first message.
QString operationId(qint64 account, qint64 target, const QList<ChatMessage> &sorted);

// The client id of a new operation: none for a save into the Saved chat from a chat that is not a
// person chat, else a fresh one.
std::optional<QString> operationKey(AppState &state, qint64 target, const QList<ChatMessage> &sorted);

// The local time the state goes by.
QDateTime forwardNow(const AppState &state);

namespace forwarding {

// One request: a save when the target is the account's own id (the Saved chat), else a forward
// with the client id (a fresh one when none). A 410 "message_deleted" ends it as done with nothing
// copied (gone); every other failure passes on.
QCoro::Task<ForwardDone> _run(AppState &state, qint64 target, QList<ChatMessage> messages,
                              std::optional<QString> clientId);

// The source message id of a copy arriving in the target: its client id is "<forward's client
// id>:<source chat>:<source id>". None for copies into the Saved chat, without a client id, for
// another chat, or when the rest does not read as a number.
std::optional<qint64> _sourceOf(const ChatMessage &message, qint64 target, qint64 sourceChat,
                                const std::optional<QString> &clientId, bool saved);

} // namespace forwarding

} // namespace doz
