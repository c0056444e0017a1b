#include "state/chats_state.h"

#include "api/api.h"
#include "state/origins_state.h"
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

QCoro::Task<> ChatsState::refreshChats()
{
    auto check = _app.guard(SessionGuard::account);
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
        _app.origins()._syncFor(QString()).failed(QStringLiteral("chats"), [this] { return refreshChats(); });
        co_return;
    }
    _app.origins()._syncFor(QString()).succeeded(QStringLiteral("chats"));
    for (const ChatSummary &row : rows)
        _sawReads(row.chat.id, row.read);
    setChats(std::move(rows));
    _app.notifyListeners();
}

void ChatsState::_sawReads(qint64 chatId, const ReadState &read)
{
    _s()._readIds.insert(chatId, read.readId);
    _s()._unread.insert(chatId, read.unread);
}

} // namespace doz
