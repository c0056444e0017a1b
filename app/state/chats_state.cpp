#include "state/chats_state.h"

#include "api/api.h"
#include "models/chat_file.h"
#include "models/chat_rows.h"
#include "state/chat_list_state.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/sync_state.h"
#include "state/chats_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

namespace doz {

ChatsState::Fields &ChatsState::_s()
{
    return _app.current().part<Fields>();
}

const ChatsState::Fields &ChatsState::_s() const
{
    return _app.current().part<Fields>();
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

const QList<ChatMessage> &ChatsState::window(qint64 chatId) const
{
    static const QList<ChatMessage> none;
    const auto found = _s()._windows.constFind(chatId);
    return found != _s()._windows.cend() ? *found : none;
}

bool ChatsState::hasWindow(qint64 chatId) const
{
    return _s()._windows.contains(chatId);
}

QList<qint64> ChatsState::windowChats() const
{
    return _s()._windows.keys();
}

bool ChatsState::windowLoaded(qint64 chatId) const
{
    return _s()._atStart.contains(chatId);
}

bool ChatsState::isAtStart(qint64 chatId) const
{
    return _s()._atStart.value(chatId);
}

bool ChatsState::hasNewer(qint64 chatId) const
{
    return _s()._hasNewer.value(chatId);
}

bool ChatsState::historyFailed(qint64 chatId) const
{
    return _s().historyFailed.contains(chatId);
}

bool ChatsState::olderOffline(qint64 chatId) const
{
    return _s().olderOffline.contains(chatId);
}

void ChatsState::putWindow(qint64 chatId, QList<ChatMessage> messages, bool atStart)
{
    _putWindow(chatId, std::move(messages));
    _s()._atStart.insert(chatId, atStart);
}

qint64 ChatsState::unread(qint64 chatId) const
{
    return _s()._unread.value(chatId);
}

const QHash<qint64, qint64> &ChatsState::unreadCounts() const
{
    return _s()._unread;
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

// ---- The book of chat partners --------------------------------------------------------------------

const ChatBots &ChatsState::bots() const
{
    return _s().bots;
}

void ChatsState::learnPartner(const BotInfo &partner)
{
    _s().bots.insert(partner.id, partner);
    emit partnerChanged(partner.id);
}

void ChatsState::_personChanged(const BotInfo &person)
{
    Fields &s = _s();
    s.bots.insert(person.id, person);
    const qsizetype at = rowOfChat(s._chats, person.id);
    if (at >= 0) {
        const ChatSummary old = s._chats[at];
        ChatSummary row;
        row.chat = person;
        row.lastMessage = old.lastMessage;
        row.read = old.read;
        row.clearedAt = old.clearedAt;
        s._chats[at] = row;
    }
    emit partnerChanged(person.id);
}

void ChatsState::_groupChanged(const BotInfo &group)
{
    Fields &s = _s();
    s.bots.insert(group.id, group);
    _chatEdited(group.id);
    const qsizetype at = rowOfChat(s._chats, group.id);
    if (at < 0) {
        ChatSummary row;
        row.chat = group;
        s._chats.prepend(row);
    } else {
        ChatSummary row = s._chats[at];
        row.chat = group;
        s._chats[at] = row;
    }
    emit partnerChanged(group.id);
}

void ChatsState::_groupDropped(qint64 chatId)
{
    Fields &s = _s();
    const qsizetype at = rowOfChat(s._chats, chatId);
    if (at >= 0)
        s._chats.removeAt(at);
    _dropWindow(chatId);
    s.bots.remove(chatId);
    s._unread.remove(chatId);
    emit partnerChanged(chatId);
}

void ChatsState::_groupGone(qint64 chatId, const QString &reason, bool here)
{
    _app.storeBinding()._scheduleCacheWrite();
    _app.storeBinding().recorder().dropChat(chatId);
    _chatRemoved(chatId);
    _tellLeft(chatId, reason, here);
    _groupDropped(chatId);
    _tellUnreadTotal();
    _app.notifyListeners();
}

void ChatsState::_dropBlocked(const QSet<qint64> &blocked)
{
    Fields &s = _s();
    const Api &api = *_app.api;
    s._chats.removeIf([&blocked](const ChatSummary &row) {
        return !row.chat.isGroup && !row.chat.isPerson && blocked.contains(row.chat.id);
    });
    for (qint64 id : blocked)
        if (!api.isPerson(id))
            s._unread.remove(id);
    // The Saved chat is no person chat here: its window is cleaned too.
    QList<qint64> cleaned;
    for (auto window = s._windows.begin(); window != s._windows.end(); ++window) {
        if (api.isPerson(window.key()))
            continue;
        if (window->removeIf(
                [&blocked](const ChatMessage &message) { return message.from && blocked.contains(message.from->id); }))
            cleaned.append(window.key());
    }
    for (const qint64 chat : std::as_const(cleaned))
        emit messagesChanged(chat, MessageChange{});
}

ChatsState::ChatsState(AppState &app) : StateConcern(app)
{
    // The notices the conversation holds on to belong to the session that raised them.
    connect(&app, &AppState::sessionReplaced, this, [this] {
        deletedMessages.setValue(std::nullopt);
        goneChats.setValue(std::nullopt);
    });
    _followOriginsForPins();
}

void ChatsState::_bindBook()
{
    _s().bots.bind(_app.api->people);
}

void ChatsState::_emptyBook()
{
    _s().bots.clear();
}

// ---- Changes to loaded messages that other parts make ---------------------------------------------

bool ChatsState::_dropStaged(const ChatMessage &message)
{
    const qint64 chat = message.botId;
    Fields &s = _s();
    std::optional<ChatMessage> removed;
    auto window = s._windows.find(chat);
    if (window != s._windows.end()) {
        for (qsizetype i = 0; i < window->size(); ++i) {
            if (window->at(i).id == message.id) {
                removed = window->takeAt(i);
                break;
            }
        }
    }
    if (isSaved(chat)) {
        auto held = s._heldNewer.find(chat);
        if (held != s._heldNewer.end()) {
            const auto entry = held->constFind(message.id);
            if (entry != held->cend()) {
                if (!removed)
                    removed = entry->second;
                held->erase(entry);
            }
        }
        if (!removed)
            return false;
        emit messagesChanged(chat, MessageChange{MessageChange::Kind::removed, {message.id}});
        ++s._savedGeneration;
        if (s._savedInfo) {
            SavedInfo info = *s._savedInfo;
            if (!message.pending) {
                info.count = std::max<qint64>(0, info.count - 1);
                info.bytes = std::max<qint64>(0, info.bytes - (message.file ? message.file->size : 0));
            }
            if (info.lastMessage && info.lastMessage->id == message.id) {
                const QList<ChatMessage> remaining = s._windows.value(chat);
                std::optional<ChatMessage> last = remaining.isEmpty() ? std::nullopt
                                                                      : std::optional<ChatMessage>(remaining.last());
                for (const auto &kept : s._heldNewer.value(chat)) {
                    if (!last || (!last->pending && last->id < kept.second.id))
                        last = kept.second;
                }
                info.lastMessage = last;
            }
            s._savedInfo = std::move(info);
        }
        return true;
    }
    if (!removed)
        return false;
    for (ChatSummary &row : s._chats) {
        if (row.chat.id == chat && row.lastMessage && row.lastMessage->id == message.id) {
            const QList<ChatMessage> &rest = *window;
            row.lastMessage = rest.isEmpty() ? std::nullopt : std::optional<ChatMessage>(rest.last());
        }
    }
    emit messagesChanged(chat, MessageChange{MessageChange::Kind::removed, {message.id}});
    emit summaryChanged(chat);
    return true;
}

QList<ChatFile> ChatsState::_markFilesGone(const QSet<QString> &fileIds)
{
    QList<ChatFile> marked;
    QHash<qint64, QList<qint64>> touched;
    for (auto window = _s()._windows.begin(); window != _s()._windows.end(); ++window) {
        for (ChatMessage &message : *window) {
            if (!message.file || !fileIds.contains(message.file->id))
                continue;
            message.file->gone = true;
            marked.append(*message.file);
            touched[window.key()].append(message.id);
        }
    }
    for (auto it = touched.cbegin(); it != touched.cend(); ++it)
        emit messagesChanged(it.key(), MessageChange{MessageChange::Kind::updated, it.value()});
    return marked;
}

void ChatsState::_removeVanished(qint64 chatId, const QSet<qint64> &messageIds)
{
    const auto window = _s()._windows.find(chatId);
    if (window != _s()._windows.end()
        && window->removeIf([&messageIds](const ChatMessage &message) { return messageIds.contains(message.id); }))
        emit messagesChanged(chatId, MessageChange{MessageChange::Kind::removed, messageIds.values()});
}

bool ChatsState::_markListened(qint64 chatId, qint64 messageId)
{
    bool changed = false;
    const auto listen = [&changed, messageId](ChatMessage &message) {
        if (message.id != messageId || !message.file || !message.file->voice || message.file->voice->listened)
            return;
        message.file->voice->listened = true;
        changed = true;
    };
    Fields &s = _s();
    auto window = s._windows.find(chatId);
    if (window != s._windows.end()) {
        for (ChatMessage &message : *window)
            listen(message);
    }
    auto held = s._heldNewer.find(chatId);
    if (held != s._heldNewer.end()) {
        auto entry = held->find(messageId);
        if (entry != held->end())
            listen(entry->second);
    }
    if (changed)
        emit messagesChanged(chatId, MessageChange{MessageChange::Kind::updated, {messageId}});
    return changed;
}

bool ChatsState::_setReaction(qint64 chatId, qint64 messageId, const QString &reaction)
{
    Fields &s = _s();
    auto held = s._heldNewer.find(chatId);
    if (held != s._heldNewer.end()) {
        auto entry = held->find(messageId);
        if (entry != held->end())
            entry->second.reaction = reaction;
    }
    auto window = s._windows.find(chatId);
    if (window == s._windows.end())
        return false;
    for (ChatMessage &message : *window) {
        if (message.id == messageId) {
            message.reaction = reaction;
            emit messagesChanged(chatId, MessageChange{MessageChange::Kind::updated, {messageId}});
            return true;
        }
    }
    return false;
}

bool ChatsState::_holdsConfirmed(const ChatMessage &message) const
{
    const Fields &s = _s();
    // Looked up in place: a copy of the window would detach it.
    const auto window = s._windows.constFind(message.botId);
    if (window != s._windows.cend()) {
        for (const ChatMessage &held : *window) {
            if (held.id == message.id && !held.pending)
                return true;
        }
    }
    return _holdsNewer(message.botId, message.id);
}

bool ChatsState::_holdsNewer(qint64 chatId, qint64 messageId) const
{
    const auto newer = _s()._heldNewer.constFind(chatId);
    return newer != _s()._heldNewer.cend() && newer->contains(messageId);
}

void ChatsState::_forgetGroupPeerReads()
{
    QHash<qint64, qint64> &marks = _s()._peerReadIds;
    for (auto it = marks.begin(); it != marks.end(); ++it) {
        if (!isGroupChat(it.key()))
            continue;
        it.value() = 0;
        _summaryChanged(it.key());
    }
}

} // namespace doz
