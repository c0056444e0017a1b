// What the chat list sends to the server: pin and mute, marking a whole chat read, and the reload
// of the Saved chat's summary.

#include "state/chat_list_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"

#include <QDateTime>

#include <exception>

namespace doz {

QCoro::Task<> ChatListState::setMute(qint64 chatId, QString mode)
{
    ChatPref pref = chatPref(chatId);
    pref.mute = mode;
    auto save = _savePref(chatId, QJsonObject{{QStringLiteral("mute"), mode}}, pref);
    co_await save;
}

QCoro::Task<> ChatListState::setPinned(qint64 chatId, bool pinned)
{
    ChatPref pref = chatPref(chatId);
    if (!pinned)
        pref.pinnedAt.reset();
    else if (!pref.pinnedAt)
        pref.pinnedAt = double(_app._clock().toMSecsSinceEpoch()) / 1000.0;
    auto save = _savePref(chatId, QJsonObject{{QStringLiteral("pinned"), pinned}}, pref);
    co_await save;
}

QCoro::Task<> ChatListState::_savePref(qint64 chatId, QJsonObject changes, ChatPref pref)
{
    auto check = _app.guard(SessionGuard::account);
    const QHash<qint64, ChatPref> &held = _app.preferences().prefs().chats;
    const std::optional<ChatPref> before = held.contains(chatId) ? std::optional(held.value(chatId)) : std::nullopt;
    Prefs shown = _app.preferences().prefs();
    shown.chats.insert(chatId, pref);
    _app.preferences().setPrefs(std::move(shown));
    _app.notifyListeners();

    std::optional<QString> notice;
    std::exception_ptr failure;
    try {
        auto save = _app.api->saveChatPref(chatId, changes);
        Prefs answer = co_await save;
        if (!check)
            co_return;
        _app.preferences()._takeServerPrefs(std::move(answer));
        _app.notifyListeners();
        co_return;
    } catch (const ApiException &error) {
        notice = error.message;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!check)
        co_return;
    // Only this chat's entry goes back, and only while it still shows this write: a write the
    // server accepted meanwhile (on this chat or another) stays as the server has it.
    Prefs restored = _app.preferences().prefs();
    if (restored.chats.value(chatId) == pref && restored.chats.contains(chatId)) {
        if (before)
            restored.chats.insert(chatId, *before);
        else
            restored.chats.remove(chatId);
        _app.preferences().setPrefs(std::move(restored));
    }
    if (notice)
        emit _app.notices(*notice);
    _app.notifyListeners();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> ChatListState::readAll(qint64 chatId)
{
    const QList<ChatSummary> &chats = _app.chatsState().chats();
    const auto row = std::find_if(chats.cbegin(), chats.cend(),
                                  [chatId](const ChatSummary &r) { return r.chat.id == chatId; });
    if (row == chats.cend() || !row->lastMessage)
        co_return;
    // A pending message has no server id yet: the read goes up to the newest confirmed one.
    const qint64 upTo = _app.chatsState()._newestKnown(chatId);
    if (upTo <= 0)
        co_return;
    auto check = _app.guard(SessionGuard::account);
    std::optional<QString> notice;
    try {
        auto mark = _app.origins().apiFor(chatId).markRead(chatId, upTo);
        const ReadState read = co_await mark;
        if (!check)
            co_return;
        _app.chatsState()._sawReads(chatId, read);
        _s().readSent.insert(chatId, upTo);
        const QHash<qint64, qint64> &unread = _app.chatsState().unreadCounts();
        if (unread.contains(chatId) && unread.value(chatId) == 0)
            emit chatReadToEnd(chatId);
    } catch (const ApiException &error) {
        notice = error.message;
    }
    if (!check)
        co_return;
    if (notice)
        emit _app.notices(*notice);
    _app.notifyListeners();
}

// --- The Saved chat's summary ------------------------------------------------------------------

qint64 ChatListState::savedAgain() const
{
    return _app.chatsState().savedGeneration();
}

qint64 ChatListState::savedLastId() const
{
    return _app.chatsState().savedCountedUpTo();
}

qint64 ChatListState::savedGen() const
{
    return _s().savedGen;
}

bool ChatListState::savedRunning() const
{
    return _s().savedRun != 0;
}

QCoro::Task<> ChatListState::loadSaved()
{
    if (!_app.user())
        co_return;
    const qint64 run = ++_s().savedGen;
    const qint64 again = savedAgain();
    auto check = _app.guard(SessionGuard::account);
    std::optional<SavedInfo> answer;
    try {
        auto fetch = _app.api->savedInfo();
        answer = co_await fetch;
    } catch (...) {
        // The summary held stays; the next reload tries again.
        co_return;
    }
    if (!check || _s().savedGen != run)
        co_return;
    if (savedAgain() != again) {
        // Saved messages changed while the answer was on its way: it may not count them.
        detach(loadSaved(), "saved summary");
        co_return;
    }
    _app.chatsState()._tookSaved(answer);
    const qint64 own = _app.user()->id;
    StoreBinding &binding = _app.storeBinding();
    if (!dynamic_cast<store::NoDeviceStore *>(&binding.deviceStore())) {
        const std::optional<ChatMessage> &last = answer->lastMessage;
        const ChatSummary row = binding._savedRow(last);
        binding.recorder().chatRow(own, last ? last->date.toMSecsSinceEpoch() : 0, row.toJson(), QString());
    }
    _app.notifyListeners();
}

void ChatListState::_loadSavedSoon()
{
    if (_s().savedRun) {
        // The running reload starts over when its answer comes.
        _app.chatsState()._savedChanged();
        return;
    }
    const quint64 run = ++_savedRuns;
    _s().savedRun = run;
    detach(_runSaved(run), "saved summary");
}

QCoro::Task<> ChatListState::_runSaved(quint64 run)
{
    auto check = _app.guard();
    auto load = loadSaved();
    co_await load;
    if (check && _s().savedRun == run)
        _s().savedRun = 0;
}

} // namespace doz
