/*
 * Looks bots up, carries a bot's renaming or deletion into the chats and the store, and sends
 * button presses by way of the origins. Records that are found go into the chats' book through
 * learnPartner; loadMemberCommands fills the same book for a group's bot members by calling
 * findBot. The _lookups table keeps those member look-ups from repeating: members are marked
 * before the first request, and the marks are amended as requests fail.
 */
#include "state/bots_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/accounts_state.h"
#include "state/chat_gone.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_guard.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

#include <QList>
#include <QPointer>

namespace doz {

QCoro::Task<BotInfo> BotsState::findBot(QString username)
{
    // An answer that arrives in another session is not this session's to keep.
    const SessionGuard guard = _app.guard();
    auto find = _app.api->findBot(std::move(username));
    BotInfo bot = co_await find;
    // The guard decides only about the book; the caller gets the record either way.
    if (guard)
        _app.chatsState().learnPartner(bot);
    co_return bot;
}

void BotsState::botRenamed(const BotInfo &bot)
{
    _app.chatsState().learnPartner(bot);
    // The lambda captures nothing and takes the app as a parameter: a coroutine copies its
    // parameters into its frame, while captures would go with the temporary lambda.
    detach(
        [](QPointer<AppState> app) -> QCoro::Task<> {
            try {
                auto lists = app->chatsState().refreshChats();
                co_await lists;
            } catch (...) {
                // The lists come with the sync's next round.
            }
        }(QPointer<AppState>(&_app)),
        "chat lists after a bot rename");
    _app.notifyListeners();
}

void BotsState::botDeleted(qint64 chatId)
{
    ChatsState &chats = _app.chatsState();
    chats._chatRemoved(chatId);
    chats._tellGone(ChatGone{.id = chatId, .isGroup = false, .reason = QString(), .silent = true});
    _app.storeBinding()._scheduleCacheWrite();
    _app.storeBinding().recorder().dropChat(chatId);
    // The chat's queued voice messages and the clip held for review go with it.
    if (_seams) {
        _seams->seam(QStringLiteral("voiceQueue.dropChat %1").arg(chatId));
        _seams->seam(QStringLiteral("voiceSession.takeHeld %1").arg(chatId));
    }
    emit chats.botChatDeleted(chatId);
    chats._forgetPinsAndWindow(chatId);
    chats._groupDropped(chatId);
    chats._tellUnreadTotal();
    _app.notifyListeners();
}

QCoro::Task<> BotsState::press(ChatMessage message, ChatButton button)
{
    // Only absent data stops the press; data that is present but empty is still sent.
    if (!button.callbackData)
        co_return;
    QPointer<AppState> app(&_app);
    const qint64 chat = message.botId;
    const qint64 id = message.id;
    const QString data = *button.callbackData;
    try {
        // The press has no result of its own, so the lambda returns true to give the routed call a
        // value.
        auto routed = _app.origins()._routedAt<bool>(chat, [chat, id, data](Api &api) -> QCoro::Task<bool> {
            auto call = api.pressButton(chat, id, data);
            co_await call;
            co_return true;
        });
        co_await routed;
    } catch (const ApiException &e) {
        // The app may have gone during the wait, so the weak pointer is checked before the signal;
        // the exception is passed on in both cases.
        if (app && e.status == 403 && e.code == QLatin1String("consent_required"))
            emit consentRefused(chat);
        throw;
    }
}

bool BotsState::_due(qint64 memberId, bool opening) const
{
    if (_app.chatsState().bots().contains(memberId))
        return false;
    const auto seen = _lookups.constFind(memberId);
    if (seen == _lookups.constEnd())
        return true;
    // Nothing recorded: running now, or answered "not found" for good.
    if (!seen->has_value())
        return false;
    // A failure recorded at 12:00:00 makes the member due again from 12:00:30, or at once when the
    // group is being opened.
    return opening || (*seen)->msecsTo(_app._clock()) >= kMemberRetryMs;
}

QCoro::Task<> BotsState::loadMemberCommands(qint64 groupChatId, bool opening)
{
    const ChatBots &book = _app.chatsState().bots();
    if (!book.contains(groupChatId))
        co_return;
    QList<Member> due;
    for (const Member &member : book.value(groupChatId).botMembers())
        if (_due(member.id, opening))
            due.append(member);
    if (due.isEmpty())
        co_return;
    // Marked before the first request, so that the calls every change makes do not repeat them.
    for (const Member &member : due)
        _lookups.insert(member.id, std::nullopt);
    QPointer<AppState> app(&_app);
    bool found = false;
    // The members are asked one after another, and a failure is kept to its own member, so the
    // rest are still looked up.
    for (const Member &member : due) {
        try {
            auto find = findBot(member.username);
            co_await find;
            found = true;
        } catch (const ApiException &e) {
            if (!app)
                co_return;
            // A 404 leaves the empty mark in place, which _due reads as not to be asked again;
            // another status replaces it with the time of the failure.
            if (e.status != 404)
                _lookups.insert(member.id, _app._clock());
        } catch (...) {
            if (!app)
                co_return;
            _lookups.insert(member.id, _app._clock());
        }
        // Checked after the wait and before the next round, which would touch this object again.
        if (!app)
            co_return;
    }
    if (found)
        _app.notifyListeners();
}

} // namespace doz
