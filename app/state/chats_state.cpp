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

QCoro::Task<> ChatsState::refreshChats(std::optional<QString> only)
{
    auto check = _app.guard(SessionGuard::account);
    if (only && !only->isEmpty()) {
        auto node = _refreshNode(*only);
        co_await node;
        co_return;
    }
    bool failed = false;
    QList<ChatSummary> rows;
    try {
        auto fetch = _app.api->chats();
        rows = co_await fetch;
    } catch (...) {
        failed = true;
    }
    if (!check)
        co_return;
    if (failed) {
        _app.sync()._syncFor(QString()).failed(QStringLiteral("chats"), [this] { return refreshChats(); });
        co_return;
    }
    _app.sync()._syncFor(QString()).succeeded(QStringLiteral("chats"));
    for (const ChatSummary &row : rows)
        _sawReads(row.chat.id, row.read);
    setChats(std::move(rows));
    _app.notifyListeners();
}

QCoro::Task<> ChatsState::_refreshNode(QString origin)
{
    // Only the origin's own bookkeeping for now: its rows join the list with the routing of chats
    // to their homes.
    auto check = _app.guard(SessionGuard::account);
    bool failed = false;
    try {
        auto fetch = _app.origins()._node(origin).chats();
        co_await fetch;
    } catch (...) {
        failed = true;
    }
    if (!check)
        co_return;
    ServerSync &sync = _app.sync()._syncFor(origin);
    if (failed)
        sync.failed(QStringLiteral("chats"), [this, origin] { return refreshChats(origin); });
    else
        sync.succeeded(QStringLiteral("chats"));
}

} // namespace doz
