// Read marks and the chat change numbers: the one operation that applies read marks and unread
// counts, and the live edits and removals of chats that older fetched data must not undo.

#include "state/chats_state.h"

#include "state/live_events.h"
#include "state/session_data.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"

#include <QtGlobal>

#include <algorithm>
#include <limits>

namespace doz {

void ChatsState::_sawReads(qint64 chatId, const ReadState &read)
{
    _summaryChanged(chatId);
    _app.storeBinding()._scheduleCacheWrite();
    ChatsFields &s = _s();
    s._readIds.insert(chatId, std::max(s._readIds.value(chatId), read.readId));
    // A group's seen mark tells who read what, which the account may only learn with group files
    // and its own receipts on.
    const bool seenShown = !isGroupChat(chatId)
                           || (_app.user() && _app.user()->features.groupFiles
                               && _app.sessionData().session._readReceipts);
    if (seenShown)
        s._peerReadIds.insert(chatId, std::max(s._peerReadIds.value(chatId), read.botReadId));
    else
        s._peerReadIds.insert(chatId, 0);
    s._unread.insert(chatId, read.unread);
    const qint64 total = totalUnread();
    _app.session().showUnreadInTab(int(std::clamp<qint64>(total, 0, std::numeric_limits<int>::max())));
}

void ChatsState::_chatEdited(qint64 chatId)
{
    _summaryChanged(chatId);
    _s()._removedAt.remove(chatId);
    _app._session().lists._goneChats.remove(chatId);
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
