#include "state/chats_state.h"

#include "api/api.h"
#include "state/chat_list_state.h"
#include "state/origins_state.h"
#include "sync/sync_state.h"
#include "state/session_data.h"
#include "state/state.h"

namespace doz {

ChatsFields &ChatsState::_s()
{
    return _app._session().chats;
}

const ChatsFields &ChatsState::_s() const
{
    return _app.sessionData().chats;
}

const QList<ChatSummary> &ChatsState::chats() const
{
    return _s()._chats;
}

void ChatsState::setChats(QList<ChatSummary> chats)
{
    _s()._chats = std::move(chats);
    _app.chatList()._memo().clear();
}

QList<ChatMessage> ChatsState::window(qint64 chatId) const
{
    return _s()._windows.value(chatId);
}

bool ChatsState::hasWindow(qint64 chatId) const
{
    return _s()._windows.contains(chatId);
}

qint64 ChatsState::unread(qint64 chatId) const
{
    return _s()._unread.value(chatId);
}

qint64 ChatsState::readId(qint64 chatId) const
{
    return _s()._readIds.value(chatId);
}

qint64 ChatsState::peerReadId(qint64 chatId) const
{
    return _s()._peerReadIds.value(chatId);
}

qint64 ChatsState::totalUnread() const
{
    qint64 total = 0;
    for (qint64 count : _s()._unread)
        total += count;
    return total;
}

bool ChatsState::isSaved(qint64 chatId) const
{
    return _app.user() && _app.user()->id == chatId;
}

} // namespace doz
