// Sends that change or copy messages the server already has: an edit of an own message, forwards
// to another chat and copies into the Saved chat. None of them stages anything; the server's copies
// are merged when they come back. Forwards and saves carry a client id, so a request whose
// connection was lost is safe to repeat.

#include "state/sends_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "engine/clock.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/store_binding.h"

#include <QPointer>

namespace doz {

QCoro::Task<> SendsState::edit(ChatMessage message, QString text)
{
    // Only an own message the server already has.
    if (message.fromBot || message.pending)
        co_return;
    QPointer<AppState> app(&_app);
    const SessionGuard guard = _app.guard(SessionGuard::account);
    const qint64 chat = message.botId;
    const qint64 id = message.id;
    auto routed = _app.origins()._routedAt<ChatMessage>(
        chat, [chat, id, text](Api &api) -> QCoro::Task<ChatMessage> { return api.edit(chat, id, text); });
    const std::pair<ChatMessage, QString> edited = co_await routed;
    // An answer for an ended session (sign-out, another account) must not reach the new one's store.
    if (!app || !guard)
        co_return;
    _app.storeBinding()._confirmStoreHome(chat, edited.second);
    _app.chatsState()._upsert(edited.first, true, edited.second);
}

QCoro::Task<ForwardReply> SendsState::_keyedRetry(std::optional<QString> clientId,
                                                  std::function<QCoro::Task<ForwardReply>()> request)
{
    const SessionGuard guard = _app.guard();
    for (int repeats = 0;; ++repeats) {
        std::optional<ForwardReply> reply;
        try {
            auto task = request();
            ForwardReply got = co_await task;
            reply = std::move(got);
        } catch (const ApiException &e) {
            // Only a lost connection is repeated, and only when the client id makes it safe.
            const bool again = e.status == 0 && clientId && repeats < kKeyedAttempts - 1 && guard;
            if (!again)
                throw;
        }
        if (reply)
            co_return std::move(*reply);
        auto pause = sleepFor(kKeyedPauseMs);
        co_await pause;
    }
}

namespace {

QList<qint64> idsOf(const QList<ChatMessage> &messages)
{
    QList<qint64> ids;
    ids.reserve(messages.size());
    for (const ChatMessage &message : messages)
        ids.append(message.id);
    return ids;
}

} // namespace

QCoro::Task<ForwardReply> SendsState::forwardTo(qint64 targetChatId, QList<ChatMessage> messages, QString clientId)
{
    if (messages.isEmpty())
        co_return ForwardReply{};
    QPointer<AppState> app(&_app);
    const SessionGuard guard = _app.guard(SessionGuard::account);
    const QList<qint64> ids = idsOf(messages);
    const qint64 from = messages.first().botId;
    Api *api = _app.api; // the own server client, whatever the target's home
    auto keyed = _keyedRetry(clientId, [api, targetChatId, from, ids, clientId]() -> QCoro::Task<ForwardReply> {
        if (isGroupChat(targetChatId))
            return api->forwardToGroup(targetChatId, from, ids, clientId);
        return api->forward(targetChatId, from, ids, clientId);
    });
    ForwardReply reply = co_await keyed;
    if (app && guard)
        _mergeCopies(reply);
    co_return reply;
}

QCoro::Task<ForwardReply> SendsState::saveToSavedReply(QList<ChatMessage> messages, std::optional<QString> clientId)
{
    if (messages.isEmpty())
        co_return ForwardReply{};
    QPointer<AppState> app(&_app);
    const SessionGuard guard = _app.guard(SessionGuard::account);
    const qint64 from = messages.first().botId;
    const QList<qint64> ids = idsOf(messages);
    if (!clientId && _app.api->isPerson(from))
        clientId = Api::newClientId();
    Api *api = _app.api;
    auto keyed = _keyedRetry(clientId, [api, from, ids, clientId]() -> QCoro::Task<ForwardReply> {
        return api->saveToSaved(from, ids, clientId);
    });
    ForwardReply reply = co_await keyed;
    if (app && guard)
        _mergeCopies(reply);
    co_return reply;
}

void SendsState::_mergeCopies(const ForwardReply &reply)
{
    // Forwards and saves go through the own origin, which made the copies.
    for (const ChatMessage &message : reply.messages)
        _app.chatsState()._sent(message, QString());
    if (!reply.messages.isEmpty())
        _app.notifyListeners();
}

} // namespace doz
