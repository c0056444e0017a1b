// Read marks and the chat change numbers: the one operation that applies read marks and unread
// counts, and the live edits and removals of chats that older fetched data must not undo.

#include "state/chats_state.h"

#include "api/api.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state_fields.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"

#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <tuple>

namespace doz {

void ChatsState::_sawReads(qint64 chatId, const ReadState &read)
{
    _summaryChanged(chatId);
    _app.storeBinding()._scheduleCacheWrite();
    Fields &s = _s();
    const auto marks = [&s, chatId] {
        return std::tuple(s._readIds.value(chatId, -1), s._peerReadIds.value(chatId, -1), s._unread.value(chatId, -1));
    };
    const auto before = marks();
    s._readIds.insert(chatId, std::max(s._readIds.value(chatId), read.readId));
    // A group's seen mark tells who read what, which the account may only learn with group files
    // and its own receipts on.
    const bool seenShown = !isGroupChat(chatId)
                           || (_app.user() && _app.user()->features.groupFiles && _app.current().readReceipts());
    if (seenShown)
        s._peerReadIds.insert(chatId, std::max(s._peerReadIds.value(chatId), read.botReadId));
    else
        s._peerReadIds.insert(chatId, 0);
    s._unread.insert(chatId, read.unread);
    _tellUnreadTotal();
    if (marks() != before)
        emit readsChanged(chatId);
}

void ChatsState::_tellUnreadTotal()
{
    emit unreadTotalChanged(int(std::clamp<qint64>(totalUnread(), 0, std::numeric_limits<int>::max())));
}

bool ChatsState::readInFlight(qint64 chatId) const
{
    return _s().readsInFlight.contains(chatId);
}

QCoro::Task<> ChatsState::markRead(qint64 chatId, qint64 upTo)
{
    if (isSaved(chatId))
        co_return;
    _app.live().forgetNotification(QStringLiteral("chat:") + QString::number(chatId));
    const auto window = _s()._windows.constFind(chatId);
    if (unread(chatId) == 0 || window == _s()._windows.cend() || window->isEmpty())
        co_return;
    // One request per chat: the check after it ends sends again.
    if (_s().readsInFlight.contains(chatId))
        co_return;
    if (readId(chatId) >= upTo || _app.chatList().readSent(chatId) >= upTo)
        co_return;
    qint64 lastIncoming = 0;
    for (const ChatMessage &message : *window)
        if (message.fromBot && !message.pending)
            lastIncoming = std::max(lastIncoming, message.id);
    _s().readsInFlight.insert(chatId);
    const SessionGuard guard = _app.guard();
    try {
        auto request = _app.origins().apiFor(chatId).markRead(chatId, upTo);
        const ReadState answer = co_await std::move(request);
        if (guard) {
            _app.chatList().noteReadSent(chatId, upTo);
            // An answer older than what this device already knows leaves the count it has.
            const qint64 count = answer.readId < readId(chatId) ? unread(chatId) : answer.unread;
            _sawReads(chatId, ReadState{answer.readId, answer.botReadId, count});
            // Incoming messages that came while the request ran are still unread.
            const QList<ChatMessage> now = _s()._windows.value(chatId);
            const bool arrived = std::any_of(now.cbegin(), now.cend(), [lastIncoming](const ChatMessage &m) {
                return m.fromBot && !m.pending && m.id > lastIncoming;
            });
            if (arrived) {
                const qint64 mark = readId(chatId);
                int newer = 0;
                for (const ChatMessage &message : now) {
                    if (newer >= kArrivedCountCap)
                        break;
                    if (message.fromBot && !message.pending && message.id > upTo && message.id > mark)
                        ++newer;
                }
                if (unread(chatId) < newer)
                    _sawReads(chatId, ReadState{0, 0, newer});
            }
            const auto count0 = _s()._unread.constFind(chatId);
            if (count0 != _s()._unread.cend() && *count0 == 0)
                _app.live()._clearNotifications({chatId});
        }
    } catch (...) {
        // Not reported: the next check tries again.
    }
    if (!guard)
        co_return;
    _s().readsInFlight.remove(chatId);
    _app.notifyListeners();
}

void ChatsState::_chatEdited(qint64 chatId)
{
    _summaryChanged(chatId);
    _s()._removedAt.remove(chatId);
    _lists().goneChats.remove(chatId);
    _leaving.remove(chatId);
    _s()._editedAt.insert(chatId, ++_chatChanges);
}

void ChatsState::_chatRemoved(qint64 chatId)
{
    _app.live()._endVoiceChatFor(chatId);
    _s()._editedAt.remove(chatId);
    _s()._removedAt.insert(chatId, ++_chatChanges);
}

std::optional<qint64> ChatsState::editedAt(qint64 chatId) const
{
    const auto found = _s()._editedAt.constFind(chatId);
    return found == _s()._editedAt.cend() ? std::nullopt : std::optional<qint64>(*found);
}

std::optional<qint64> ChatsState::removedAt(qint64 chatId) const
{
    const auto found = _s()._removedAt.constFind(chatId);
    return found == _s()._removedAt.cend() ? std::nullopt : std::optional<qint64>(*found);
}

} // namespace doz
