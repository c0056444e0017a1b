// The one merge of every message that reaches the state object: the chat's loaded window (or the
// newer messages held aside while the window shows older history), the device store, and the
// chat's row in the chat list or the Saved chat's summary.

#include "state/chats_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "store/store_recorder.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

// Window order: confirmed messages by id, then staged ones by date.
bool windowBefore(const ChatMessage &a, const ChatMessage &b)
{
    // Exactly one of the two is staged here, so a goes first just when it is the confirmed one,
    // whatever the ids and dates say.
    if (a.pending != b.pending)
        return !a.pending;
    if (a.pending)
        return a.date < b.date;
    return a.id < b.id;
}

qint64 editDateOf(const ChatMessage &message)
{
    // An unedited message counts as 0, so a copy with a positive edit date ranks as newer than one
    // without.
    return message.editDate.value_or(0);
}

qsizetype indexOfId(const QList<ChatMessage> &window, qint64 id)
{
    for (qsizetype i = 0; i < window.size(); ++i) {
        if (window[i].id == id)
            return i;
    }
    return -1;
}

} // namespace

void ChatsState::_upsert(const ChatMessage &original, bool isEdit, std::optional<QString> src)
{
    Fields &s = _s();
    const qint64 chat = original.botId;
    // Noted ahead of the deleted check, so the chat counts as a person even when the message
    // itself is dropped.
    if (original.isPerson)
        _app.api->people->insert(chat);
    const StoreBinding::Keys &deletedKeys = _app.storeBinding().deletedKeys();
    if (deletedKeys.contains({chat, original.id}))
        return; // a deleted message never comes back

    // The copy lets a quote of a deleted message be swapped for a deleted mark first, so the
    // recorder, the window and the summary all get that version.
    ChatMessage message = original;
    if (message.reply && !message.reply->hidden && deletedKeys.contains({chat, message.reply->id}))
        message.reply = ReplyRef::makeDeleted(message.reply->id);

    StoreBinding &binding = _app.storeBinding();
    // The same message delivered twice (a live event and the difference) is recorded once.
    const bool known = _holdsSame(message);
    // Recording needs a source, a confirmed message and a real store. The known flag must be
    // worked out before the window changes, because afterwards _holdsSame would find the message
    // just put in. It compares whole messages, so a changed copy under the same id is recorded
    // again.
    if (src && !message.pending && !known && !dynamic_cast<store::NoDeviceStore *>(binding._store.get()))
        binding.recorder().put(chat, *src, message.toJson(), message.date.toMSecsSinceEpoch());

    auto found = s._windows.find(chat);
    if (found != s._windows.end()) {
        const qsizetype at = indexOfId(*found, message.id);
        // If the window's copy was edited at 200 and this one at 100, the merge stops before the
        // summary is touched. Equal dates pass, and the incoming copy replaces the one in the
        // window.
        if (at >= 0 && editDateOf((*found)[at]) > editDateOf(message))
            return; // an older copy never replaces a newer edit
    } else {
        found = s._windows.insert(chat, {});
    }
    QList<ChatMessage> &window = *found;

    // The messages that quote an edited one show its new text too.
    QList<qint64> touched;
    if (isEdit) {
        for (ChatMessage &quoting : window) {
            // Hidden and deleted quotes keep their state: rebuilding them from the edited message
            // would bring its text back into view.
            if (!quoting.reply || quoting.reply->id != message.id || quoting.reply->hidden || quoting.reply->deleted)
                continue;
            // An edit that carries no sender keeps the name the quote already shows.
            const QString name = message.from ? message.from->name : quoting.reply->name;
            quoting.reply = ReplyRef::fromMessage(message, name);
            touched.append(quoting.id);
        }
    }

    const qsizetype at = indexOfId(window, message.id);
    const bool saved = isSaved(chat);
    // The window shows older history, so adding a newer message would leave an unseen gap in it.
    // Messages already in the window are still updated in place, and staged ones still go in.
    if (at < 0 && !message.pending && s._hasNewer.value(chat)) {
        auto &held = s._heldNewer[chat];
        const bool heldBefore = held.contains(message.id);
        // A repeat of a held id overwrites the entry and takes a fresh, higher number from the
        // running count.
        held.insert(message.id, {++s._heldCount, message});
        // For the Saved chat this flag decides whether the message is counted, so an edit or a
        // message already held must not set it.
        const bool moveToTop = saved ? (!isEdit && !heldBefore) : true;
        _summarise(message, moveToTop);
        return;
    }
    if (at < 0) {
        // In at its sorted place: live messages nearly always belong at the end.
        const auto place = std::upper_bound(window.begin(), window.end(), message, windowBefore);
        // The search relies on the window being sorted. With ids 5 and 9 and one staged message,
        // id 7 lands between 5 and 9, and id 12 lands after 9 but before the staged one. A staged
        // message with an equal date goes after the earlier one.
        window.insert(place, message);
    } else {
        window[at] = message;
    }
    const bool isNew = at < 0;
    if (isNew && !touched.isEmpty())
        emit messagesChanged(chat, MessageChange{MessageChange::Kind::updated, touched});
    // An edit of message 7 in the window, quoted by 9 and 12, goes out as one update for 9, 12 and
    // 7. If 7 is not in the window, the quotes were announced just above and 7 follows as added.
    touched.append(message.id);
    emit messagesChanged(chat, MessageChange{isNew ? MessageChange::Kind::added : MessageChange::Kind::updated,
                                             isNew ? QList<qint64>{message.id} : touched});
    _summarise(message, saved ? isNew && !isEdit : isNew);
    binding._scheduleCacheWrite();
}

// Brings the chat's summary in line with one merged message. For the Saved chat moveToTop means
// "may be counted"; for others it lets an existing row rise to the top of the list.
void ChatsState::_summarise(const ChatMessage &message, bool moveToTop)
{
    Fields &s = _s();
    const qint64 chat = message.botId;
    if (isSaved(chat)) {
        ++s._savedGeneration;
        _summaryChanged(chat);
        // The loaded summary already covers ids up to the mark that _tookSaved raises. With the
        // mark at 40, a first sight of message 38 adds nothing, while 41 with a file of 2000 bytes
        // adds 1 to the count and 2000 to the bytes.
        const bool counted = moveToTop && !message.pending && message.id > s._savedCountedUpTo;
        SavedInfo info = s._savedInfo.value_or(SavedInfo{});
        if (counted) {
            info.count += 1;
            info.bytes += message.file ? message.file->size : 0;
        }
        const std::optional<ChatMessage> &last = info.lastMessage;
        // An equal id passes, so an edit of the last message shows. Between confirmed messages a
        // lower id leaves the last one alone; staged ones skip the id comparison.
        if (!last || last->pending || message.pending || message.id >= last->id)
            info.lastMessage = message;
        s._savedInfo = std::move(info);
        emit summaryChanged(chat);
        return;
    }

    // A chat list refresh or a difference already running must not undo this.
    _chatEdited(chat);
    qsizetype row = -1;
    for (qsizetype i = 0; i < s._chats.size(); ++i) {
        if (s._chats[i].chat.id == chat) {
            row = i;
            break;
        }
    }
    // No row yet: a chat found in bots gets one at the top at once, whatever moveToTop says, while
    // an unknown chat has to wait for a list refresh.
    if (row < 0) {
        const auto known = s.bots.constFind(chat);
        if (known == s.bots.cend()) {
            if (!_restoredStaged(message))
                _refreshChatsSoon();
        } else {
            ChatSummary added;
            added.chat = *known;
            added.lastMessage = message;
            s._chats.prepend(std::move(added));
            if (known->isPerson && known->person && known->person->partial)
                _refreshChatsSoon();
        }
    } else {
        ChatSummary &current = s._chats[row];
        const bool older = current.lastMessage && !message.pending && message.id < current.lastMessage->id;
        if (!older) {
            // Must be set before the move: current refers to a place in the list, which holds
            // another chat's row afterwards.
            current.lastMessage = message;
            if (moveToTop && row > 0)
                s._chats.move(row, 0);
        }
    }
    emit summaryChanged(chat);
}

void ChatsState::_sent(const ChatMessage &message, const QString &home)
{
    // Sending marks the chat read up to the new message and sets its unread count to 0. The 0 for
    // the other side's mark cannot lower it, as _sawReads keeps the larger value.
    _sawReads(message.botId, ReadState{message.id, 0, 0});
    _upsert(message, false, home);
}

void ChatsState::_summaryChanged(qint64 chatId)
{
    _app.storeBinding()._summaryChanged(chatId);
}

std::optional<ChatMessage> ChatsState::_withoutRecalled(qint64 chatId, const std::optional<ChatMessage> &message) const
{
    const StoreBinding::Keys &deletedKeys = _app.storeBinding().deletedKeys();
    if (!message || !deletedKeys.contains({chatId, message->id}))
        return message;
    const auto window = _s()._windows.constFind(chatId);
    if (window == _s()._windows.cend())
        return std::nullopt;
    for (auto it = window->crbegin(); it != window->crend(); ++it) {
        if (!deletedKeys.contains({chatId, it->id}))
            return *it;
    }
    return std::nullopt;
}

qint64 ChatsState::_newestKnown(qint64 chatId) const
{
    qint64 newest = 0;
    const auto consider = [&newest](const ChatMessage &message) {
        if (!message.pending)
            newest = std::max(newest, message.id);
    };
    // Read through a const view, so asking about a chat with no window does not create an empty
    // one.
    for (const ChatMessage &message : std::as_const(_s()._windows)[chatId])
        consider(message);
    if (isSaved(chatId)) {
        if (_s()._savedInfo && _s()._savedInfo->lastMessage)
            consider(*_s()._savedInfo->lastMessage);
    } else {
        for (const ChatSummary &row : _s()._chats) {
            if (row.chat.id == chatId && row.lastMessage)
                consider(*row.lastMessage);
        }
    }
    for (const auto &held : _s()._heldNewer.value(chatId))
        consider(held.second);
    // 0 means that no confirmed message of the chat is known.
    return newest;
}

const std::optional<SavedInfo> &ChatsState::saved() const
{
    return _s()._savedInfo;
}

qint64 ChatsState::savedGeneration() const
{
    return _s()._savedGeneration;
}

qint64 ChatsState::savedCountedUpTo() const
{
    return _s()._savedCountedUpTo;
}

void ChatsState::_tookSaved(const std::optional<SavedInfo> &info)
{
    Fields &s = _s();
    s._savedInfo = info;
    // The mark rises but is not lowered here, even when the new summary is empty or ends at a
    // smaller id.
    if (info && info->lastMessage && !info->lastMessage->pending && info->lastMessage->id > s._savedCountedUpTo)
        s._savedCountedUpTo = info->lastMessage->id;
}

void ChatsState::_savedChanged()
{
    ++_s()._savedGeneration;
}

void ChatsState::_refreshChatsSoon()
{
    if (_s()._refreshAsked)
        return;
    _s()._refreshAsked = true;
    ++listRefreshes;
    // Every message of an unknown chat asks; one refresh at the end of the turn answers them all.
    QMetaObject::invokeMethod(QCoreApplication::instance(), _app.guarded([this] {
        // Cleared before the refresh starts, so a message from an unknown chat that arrives while
        // it runs can ask for another.
        _s()._refreshAsked = false;
        detach(refreshChats(), "chat list refresh");
    }),
                              Qt::QueuedConnection);
}

bool ChatsState::_holdsSame(const ChatMessage &message) const
{
    const qint64 chat = message.botId;
    // Looked up in place: a copy of the window would detach it.
    const auto window = _s()._windows.constFind(chat);
    if (window != _s()._windows.cend()) {
        for (const ChatMessage &held : *window) {
            // An id found in the window settles the answer; the held messages are looked at just
            // when the window lacks it.
            if (held.id == message.id)
                return held == message;
        }
    }
    const auto newer = _s()._heldNewer.constFind(chat);
    if (newer == _s()._heldNewer.cend())
        return false;
    const auto entry = newer->constFind(message.id);
    return entry != newer->cend() && entry->second == message;
}

bool ChatsState::_restoredStaged(const ChatMessage &) const
{
    return false;
}

} // namespace doz
