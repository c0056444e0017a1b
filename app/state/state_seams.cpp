// Steps that entering and leaving a session call in parts of the client that are not bound yet:
// pending texts and owed drafts, voice, notifications and the unread badge, the update check, the
// storage summary, preferences, the chat list and the live events. Each does the least a session
// needs until its own part lands and fills it.

#include "state/state.h"

#include "api/api.h"

namespace doz {

QCoro::Task<> AppState::_showPendingTexts(qint64)
{
    co_return;
}

QCoro::Task<> AppState::_sendOwed()
{
    co_return;
}

void AppState::_cancelPendingSends()
{
}

QCoro::Task<> AppState::_forgetVoice()
{
    co_return;
}

QCoro::Task<> AppState::forgetAllNotifications()
{
    co_return;
}

void AppState::showUnreadInTab(int)
{
}

QCoro::Task<> AppState::checkForUpdate()
{
    ++updateChecks;
    co_return;
}

QCoro::Task<> AppState::loadStorage()
{
    ++storageLoads;
    co_return;
}

QCoro::Task<> AppState::loadPrefs()
{
    auto check = guard(SessionGuard::account);
    auto fetch = api->prefs();
    Prefs prefs = co_await fetch;
    if (!check)
        co_return;
    setPrefs(std::move(prefs));
    _prefsLoaded = true;
    notifyListeners();
}

QCoro::Task<> AppState::refreshChats()
{
    auto check = guard(SessionGuard::account);
    bool failed = false;
    QList<ChatSummary> rows;
    try {
        auto fetch = api->chats();
        rows = co_await fetch;
    } catch (...) {
        failed = true;
    }
    if (!check)
        co_return;
    if (failed) {
        _syncFor(QString()).failed(QStringLiteral("chats"), [this] { return refreshChats(); });
        co_return;
    }
    _syncFor(QString()).succeeded(QStringLiteral("chats"));
    for (const ChatSummary &row : rows)
        _sawReads(row.chat.id, row.read);
    setChats(std::move(rows));
    notifyListeners();
}

void AppState::_sawReads(qint64 chatId, const ReadState &read)
{
    _readIds.insert(chatId, read.readId);
    _unread.insert(chatId, read.unread);
}

void AppState::onEvent(const QJsonObject &)
{
}

void AppState::onOriginSocket(const QString &origin, bool up)
{
    if (!origin.isEmpty())
        return;
    _socketUp = up;
    if (up)
        _socketWasUp = true;
}

void AppState::_socketSuspect(const QString &origin, bool suspect)
{
    if (suspect)
        _socketsSuspect.insert(origin);
    else
        _socketsSuspect.remove(origin);
}

} // namespace doz
