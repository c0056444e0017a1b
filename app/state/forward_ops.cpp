/*
 * Keeps the forward operations in a map owned by the state, and sends a single forward or save.
 * The helpers put the messages in order, build the operation's id from them, and decide whether it
 * carries a client id. _run makes the request with that client id, and _sourceOf later reads the
 * same id back out of an arriving copy. Sorting comes first: operationId and operationKey take the
 * source chat from the first message of the list they get.
 */
#include "state/forward_ops.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "engine/clock.h"
#include "state/sends_state.h"
#include "state/state.h"

#include <algorithm>

namespace doz {

// The first call creates the map as a direct child of the state, and later calls find that child
// again.
ForwardOps &ForwardOps::of(AppState &state)
{
    if (auto *ops = state.findChild<ForwardOps *>(QString(), Qt::FindDirectChildrenOnly))
        return *ops;
    return *new ForwardOps(&state);
}

void ForwardOps::prune(const QDateTime &now)
{
    for (auto it = _ops.begin(); it != _ops.end();) {
        const ForwardOp &op = **it;
        // An operation with a request in flight stays however old it is, because a second
        // confirmation must still find it to join.
        const bool idle = !op.running || op.running->done();
        if (idle && op.createdAt.msecsTo(now) >= kPruneAfterMs)
            it = _ops.erase(it);
        else
            ++it;
    }
}

void ForwardOps::removeIf(const QString &id, const std::shared_ptr<ForwardOp> &op)
{
    const auto found = _ops.constFind(id);
    // Compares pointers, not contents: the id may by now hold a newer operation, which the holder
    // of an older one must not remove.
    if (found != _ops.cend() && *found == op)
        _ops.remove(id);
}

QList<ChatMessage> sortedForForward(QList<ChatMessage> messages)
{
    std::stable_sort(messages.begin(), messages.end(),
                     [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
    return messages;
}

QString operationId(qint64 account, qint64 target, const QList<ChatMessage> &sorted)
{
    // Account 7 forwarding messages 12 and 15 of chat 3 to chat 9 gives "7|9|3|12,15". The ids are
    // joined as they come, so an unsorted list would name a different operation. An empty list
    // gives source 0 and no ids.
    QStringList ids;
    ids.reserve(sorted.size());
    for (const ChatMessage &message : sorted)
        ids.append(QString::number(message.id));
    const qint64 source = sorted.isEmpty() ? 0 : sorted.first().botId;
    return QStringLiteral("%1|%2|%3|%4").arg(account).arg(target).arg(source).arg(ids.join(QLatin1Char(',')));
}

std::optional<QString> operationKey(AppState &state, qint64 target, const QList<ChatMessage> &sorted)
{
    const bool saved = state.user() && state.user()->id == target;
    const qint64 source = sorted.isEmpty() ? 0 : sorted.first().botId;
    if (saved && !state.api->isPerson(source))
        return std::nullopt;
    return Api::newClientId();
}

QDateTime forwardNow(const AppState &state)
{
    return state._clock ? state._clock() : Clock::current().now();
}

namespace forwarding {

QCoro::Task<ForwardDone> _run(AppState &state, qint64 target, QList<ChatMessage> messages,
                              std::optional<QString> clientId)
{
    const bool saved = state.user() && state.user()->id == target;
    // A save may go out without a client id, but the forward branch dereferences it, so it is
    // filled in here first.
    if (!saved && !clientId)
        clientId = Api::newClientId();
    ForwardDone done{.clientId = clientId};
    try {
        if (saved) {
            auto request = state.sends().saveToSavedReply(messages, clientId);
            done.reply = co_await std::move(request);
        } else {
            auto request = state.sends().forwardTo(target, messages, *clientId);
            done.reply = co_await std::move(request);
        }
    } catch (const ApiException &error) {
        // The originals were deleted meanwhile: there is nothing left to copy, and nothing to retry.
        if (error.status != 410 || error.code != QLatin1String("message_deleted"))
            throw;
        done.reply = ForwardReply{};
        done.gone = true;
    }
    co_return done;
}

std::optional<qint64> _sourceOf(const ChatMessage &message, qint64 target, qint64 sourceChat,
                                const std::optional<QString> &clientId, bool saved)
{
    if (saved || !clientId || message.botId != target || !message.clientId)
        return std::nullopt;
    // The closing colon keeps chat 5 from matching chat 55. With client id "abc" and source chat
    // 5, "abc:5:42" gives 42, while "abc:55:42" gives nothing.
    const QString prefix = *clientId + QLatin1Char(':') + QString::number(sourceChat) + QLatin1Char(':');
    if (!message.clientId->startsWith(prefix))
        return std::nullopt;
    bool ok = false;
    const qint64 id = message.clientId->mid(prefix.size()).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return id;
}

} // namespace forwarding

} // namespace doz
