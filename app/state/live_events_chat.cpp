// The live events of deletions and history clearing, reactions and listened voice messages, pins
// and plans, people, groups and removed chats, avatars and blocks, preferences, folders and
// drafts, bot callback answers, missed calls, share links, gone files and failed copies; and
// the person records they bring.

#include "state/live_events.h"

#include "api/api.h"
#include "api/api_endpoints.h"
#include "base/detach.h"
#include "models/chat_rows.h"
#include "models/json_read.h"
#include "models/user_settings.h"
#include "state/calls_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/people.h"
#include "state/folder_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/typing_state.h"
#include "state/voice_state.h"
#include "store/store_recorder.h"

#include <QJsonArray>
#include <QJsonValue>

namespace doz {

// The Saved chat's ids whose echo is awaited (forgotten 30 s after the deletion), the ids whose
// request runs and the ids echoed during it; for other chats the same by (chat, message) pair.
struct LiveEvents::DeletionFields {
    // An id can stay here after its request has ended, because _deletionEnded leaves this set
    // alone; a late echo is then still recognised.
    QSet<qint64> savedAwaited;
    // Filled by _deletionStarted, emptied by _deletionEnded or _dropDeletionMarks.
    QSet<qint64> savedRunning;
    // _messageDeleted adds an id only while savedRunning holds it.
    QSet<qint64> savedEchoed;
    // One timer serves the whole awaited set, not each id.
    Timer savedAwaitTimer;
    // Message ids are paired with their chat, so equal ids in two chats stay apart. The Saved sets
    // hold ids of a single chat and need no pair.
    QSet<std::pair<qint64, qint64>> running;
    QSet<std::pair<qint64, qint64>> echoed;
};

namespace {

// A list key: empty when absent or null, else it must be a list.
QJsonArray listKey(const QJsonObject &frame, const char *key)
{
    const QJsonValue value = frame.value(QLatin1StringView(key));
    if (value.isUndefined() || value.isNull())
        return {};
    if (!value.isArray())
        throw TypeError(QString::fromLatin1(key) + QStringLiteral(" is not a list"));
    return value.toArray();
}

} // namespace

void LiveEvents::_otherEvent(const QString &type, const QJsonObject &frame, const QString &from, bool stale)
{
    // _dispatch has already checked the origin for these types, so the branches only route.
    // Staleness is treated by type: chat_reload and reaction are dropped when stale, the deletions
    // receive the flag and skip only the unread count, and the rest ignore it.
    if (type == QLatin1String("typing")) {
        _app.typing().onTyping(frame);
        // Only typing by something other than a person reaches the voice chat; a frame without
        // "kind" counts as such.
        if (frame.value(QLatin1String("kind")) != QJsonValue(QStringLiteral("person")))
            _voiceChatBotTyping(json::strictInt(frame, "bot_id"), frame.value(QLatin1String("status")).toString());
    } else if (type == QLatin1String("share_alert") || type == QLatin1String("share_links_changed")) {
        _sharesEvent(frame);
    } else if (type == QLatin1String("files_gone")) {
        _app.files().onFilesGone(frame);
    } else if (type == QLatin1String("copy_failed")) {
        // A frame that does not parse is passed over without an error.
        if (const std::optional<CopyFailed> failed = CopyFailed::tryParse(frame))
            emit copyFailed(*failed);
    } else if (type == QLatin1String("pins")) {
        _pins(frame);
    } else if (type == QLatin1String("plan")) {
        _onPlanEvent(frame);
    } else if (type == QLatin1String("person")) {
        _person(frame);
    } else if (type == QLatin1String("group")) {
        _group(frame);
    } else if (type == QLatin1String("group_removed")) {
        _groupRemoved(frame);
    } else if (type == QLatin1String("voice_listened")) {
        _voiceListened(frame, from);
    } else if (type == QLatin1String("messages_deleted")) {
        _messagesDeleted(frame, from, stale);
    } else if (type == QLatin1String("chat_reload")) {
        const QJsonValue chat = frame.value(QLatin1String("bot_id"));
        if (json::isInt(chat) && !stale)
            _reloadPersonChat(chat.toInteger(), from);
    } else if (type == QLatin1String("chat_cleared")) {
        _chatCleared(frame, stale);
    } else if (type == QLatin1String("message_deleted")) {
        _messageDeleted(frame, from, stale);
    } else if (type == QLatin1String("reaction")) {
        if (!stale)
            _reaction(frame, from);
    } else if (type == QLatin1String("prefs")) {
        _prefs(frame);
    } else if (type == QLatin1String("folders")) {
        _folders(frame);
    } else if (type == QLatin1String("draft")) {
        _draft(frame);
    } else if (type == QLatin1String("avatar")) {
        _app._sawAvatar(json::strictInt(frame, "id"), json::tolerantText(frame.value(QLatin1String("avatar"))));
    } else if (type == QLatin1String("blocks")) {
        _blocks(frame);
    } else if (type == QLatin1String("callback_answer")) {
        const QString text = json::defaultedText(frame, "text");
        if (!text.isEmpty())
            emit _app.notices(text);
    }
}

// --- Missed calls ------------------------------------------------------------------------------

qint64 LiveEvents::missedCalls() const
{
    return _app.calls().missedCalls();
}

qint64 LiveEvents::missedRooms() const
{
    return _app.calls().missedRooms();
}

qint64 LiveEvents::callLogVersion() const
{
    return _app.calls().callLogVersion();
}

void LiveEvents::_missedCallCounts(const QJsonObject &frame)
{
    // Both counts start unset, so that noteMissed can tell "not in this frame" from 0. {"missed":
    // 2} gives calls 2, no room count and no new entry. The call count must be an integer, whereas
    // a room count of 2.5 is taken as 2.
    std::optional<qint64> calls;
    const QJsonValue missed = frame.value(QLatin1String("missed"));
    if (json::isInt(missed))
        calls = missed.toInteger();
    std::optional<qint64> rooms;
    const QJsonValue roomMissed = frame.value(QLatin1String("room_missed"));
    const bool roomCount = _roomCallsExist() && roomMissed.isDouble();
    if (roomCount)
        rooms = json::_int(roomMissed); // a fraction is dropped; a number beyond the integers counts as 0
    // A call record makes a new entry, and so does a room count alone, provided rooms exist for
    // the account.
    const bool newEntry = frame.value(QLatin1String("call")).isObject() || roomCount;
    _app.calls().noteMissed(calls, rooms, newEntry);
}

// --- Pins --------------------------------------------------------------------------------------

void LiveEvents::_pins(const QJsonObject &frame)
{
    const QJsonValue chatValue = frame.value(QLatin1String("bot_id"));
    if (!json::isInt(chatValue))
        return;
    const qint64 chat = chatValue.toInteger();
    // A pin load still on its way answers for an older number and applies nothing.
    ChatsState::_ask(_app.chatsState().pinAsks, chat);
    _app.chatsState().putPins(chat, PinSnapshot::fromJson(frame));
}

// --- People and groups -------------------------------------------------------------------------

void LiveEvents::_person(const QJsonObject &frame)
{
    const QJsonValue value = frame.value(QLatin1String("person"));
    if (!value.isObject() || !json::isInt(value.toObject().value(QLatin1String("id"))))
        return;
    const QJsonObject person = value.toObject();
    const qint64 id = person.value(QLatin1String("id")).toInteger();
    // The account's own record is not taken from this event, and neither is that of a person who
    // has no bot record and no row in the chat list.
    if (_app.user() && _app.user()->id == id)
        return;
    const ChatsState &chats = _app.chatsState();
    if (!chats.bots().contains(id) && rowOfChat(chats.chats(), id) < 0)
        return;
    _app.people()._personSeen(BotInfo::fromPerson(person), true);
}

void LiveEvents::_peerAnswered(qint64 chatId, std::optional<bool> needsUpdate)
{
    const ChatBots &bots = _app.chatsState().bots();
    const auto known = bots.constFind(chatId);
    // Chats without a person record and deleted people are left as they are.
    if (known == bots.cend() || !known->person || known->person->deleted)
        return;
    const PersonInfo person = *known->person;
    const bool flag = needsUpdate.value_or(person.needsUpdate);
    // Nothing would change, so no record is written. This keeps each further message to a known
    // person from passing through _personSeen again.
    if (!person.stranger && !person.partial && flag == person.needsUpdate)
        return;
    // The record is rebuilt through its JSON form with three keys replaced, so the other fields
    // that toJson writes carry over.
    QJsonObject answered = person.toJson();
    answered.insert(QStringLiteral("stranger"), false);
    answered.insert(QStringLiteral("partial"), false);
    answered.insert(QStringLiteral("needs_update"), flag);
    _app.people()._personSeen(BotInfo::fromPerson(answered), false);
}

void LiveEvents::_group(const QJsonObject &frame)
{
    _app.storeBinding()._scheduleCacheWrite();
    const QJsonValue value = frame.value(QLatin1String("group"));
    if (!value.isObject())
        throw TypeError(QStringLiteral("group is not an object"));
    // The group is parsed completely before _groupChanged, so a malformed one leaves the chats
    // untouched.
    const BotInfo group = BotInfo::fromGroup(value.toObject());
    _app.chatsState()._groupChanged(group);
    _app.notifyListeners();
}

void LiveEvents::_groupRemoved(const QJsonObject &frame)
{
    // Only a literal true counts for "here"; a missing key or any other value is false.
    _app.chatsState()._groupGone(json::strictInt(frame, "bot_id"),
                                 json::tolerantText(frame.value(QLatin1String("reason"))),
                                 frame.value(QLatin1String("here")) == QJsonValue(true));
}

// --- Messages: listened, deleted, cleared, reactions -------------------------------------------

void LiveEvents::_voiceListened(const QJsonObject &frame, const QString &from)
{
    const QJsonValue chat = frame.value(QLatin1String("bot_id"));
    const QJsonValue id = frame.value(QLatin1String("id"));
    if (!json::isInt(chat) || !json::isInt(id))
        return;
    // The store's recorder is told of every well-formed event, even when the chat holds no such
    // message or it was already marked; listeners are told only of a change.
    _app.storeBinding().recorder().voiceListened(chat.toInteger(), from, id.toInteger());
    if (_markListened(chat.toInteger(), id.toInteger()))
        _app.notifyListeners();
}

void LiveEvents::_messagesDeleted(const QJsonObject &frame, const QString &from, bool stale)
{
    const qint64 chat = json::strictInt(frame, "bot_id");
    ChatsState &chats = _app.chatsState();
    // The count is applied before the ids are checked, so it stays even when "ids" turns out not
    // to be a list and the frame ends in an exception.
    if (!stale && frame.contains(QLatin1String("unread")))
        chats._sawReads(chat, ReadState{0, 0, json::strictInt(frame, "unread")});
    const QJsonValue idsValue = frame.value(QLatin1String("ids"));
    if (!idsValue.isArray())
        throw TypeError(QStringLiteral("ids is not a list"));
    QList<qint64> ids;
    for (const QJsonValue &id : idsValue.toArray()) {
        // Entries that are not integers are skipped one by one: [5, "x", 7] deletes 5 and 7.
        if (json::isInt(id))
            ids.append(id.toInteger());
    }
    chats._applyDeleted(chat, ids, from);
}

void LiveEvents::_chatCleared(const QJsonObject &frame, bool stale)
{
    const qint64 chat = json::strictInt(frame, "bot_id");
    const qint64 upTo = json::strictInt(frame, "upto");
    // A repeated or older clearing does nothing: with 100 held, an upto of 80 or 100 ends here and
    // 120 goes on.
    if (upTo <= _app.chatsState().clearedUpTo(chat))
        return;
    ChatsState &chats = _app.chatsState();
    // The Saved chat's unread count is not taken from this event.
    if (!stale && frame.contains(QLatin1String("unread")) && !chats.isSaved(chat))
        chats._sawReads(chat, ReadState{0, 0, json::strictInt(frame, "unread")});
    chats._clearChatLocal(chat, upTo, _app._clock().toUTC());
}

void LiveEvents::_messageDeleted(const QJsonObject &frame, const QString &from, bool stale)
{
    const qint64 chat = json::strictInt(frame, "bot_id");
    const qint64 id = json::strictInt(frame, "id");
    ChatsState &chats = _app.chatsState();
    // Tells the echo of this device's deletion from a deletion made elsewhere. An id marked as
    // running is noted as echoed and left to the request, which collects it through
    // _deletionEnded; an unmarked id is applied at once.
    DeletionFields &deletions = _deletions();
    if (chats.isSaved(chat)) {
        // Everything up to the cleared mark is already gone.
        if (id <= _app.chatsState().clearedUpTo(chat))
            return;
        // The echo of this device's own deletion: its request applies it.
        if (deletions.savedAwaited.contains(id) || deletions.savedRunning.contains(id)) {
            deletions.savedAwaited.remove(id);
            // An id whose request has already ended is only taken off the awaited set. One still
            // running is also noted, so _deletionEnded can return it.
            if (deletions.savedRunning.contains(id))
                deletions.savedEchoed.insert(id);
            if (deletions.savedAwaited.isEmpty())
                deletions.savedAwaitTimer.cancel();
            return;
        }
    }
    // For chats other than Saved the count is taken even from an echo, because it comes before the
    // running check. A Saved echo has already returned above.
    if (!stale && frame.contains(QLatin1String("unread")))
        chats._sawReads(chat, ReadState{0, 0, json::strictInt(frame, "unread")});
    if (deletions.running.contains({chat, id})) {
        deletions.echoed.insert({chat, id});
        return;
    }
    chats._applyDeleted(chat, {id}, from);
}

void LiveEvents::_reaction(const QJsonObject &frame, const QString &from)
{
    const qint64 chat = json::strictInt(frame, "bot_id");
    const QString reaction = json::tolerantText(frame.value(QLatin1String("reaction")));
    const std::optional<qint64> id = json::intOrNone(frame.value(QLatin1String("id")));
    if (!id)
        return;
    // The recorder comes before _setReaction, so the store hears of a reaction even if the chat in
    // memory has nothing to change. When _setReaction returns false, the cache write and the
    // listeners are skipped.
    _app.storeBinding().recorder().reaction(chat, from, *id, reaction);
    if (!_app.chatsState()._setReaction(chat, *id, reaction))
        return;
    _app.storeBinding()._scheduleCacheWrite();
    _app.notifyListeners();
}

// --- Deletion bookkeeping ----------------------------------------------------------------------

LiveEvents::DeletionFields &LiveEvents::_deletions()
{
    // The marks belong to the current session, so they are looked up on each use; do not keep the
    // reference beyond a change of session.
    return _app.current().part<DeletionFields>();
}

const LiveEvents::DeletionFields &LiveEvents::_deletions() const
{
    return _app.current().part<DeletionFields>();
}

void LiveEvents::_awaitSavedEchoes(const QList<qint64> &ids)
{
    DeletionFields &deletions = _deletions();
    for (qint64 id : ids)
        deletions.savedAwaited.insert(id);
    // Each call gives the whole set a new 30 s: ids added at 0 s and at 20 s are all forgotten at
    // 50 s. The callback looks the set up when it fires and so holds no reference to it meanwhile.
    deletions.savedAwaitTimer.start(kSavedEchoWaitMs, [this] { _deletions().savedAwaited.clear(); });
}

const QSet<qint64> &LiveEvents::savedAwaited() const
{
    // A reference into the session's marks, which changes as echoes arrive; copy it to keep a
    // snapshot.
    return _deletions().savedAwaited;
}

void LiveEvents::_holdSavedAwaited(const QList<qint64> &ids)
{
    // Ids added while no timer runs do not expire by themselves. They leave through their echo,
    // one of the two removals below or a timer started later.
    for (qint64 id : ids)
        _deletions().savedAwaited.insert(id);
}

void LiveEvents::_unawaitSaved(const QList<qint64> &ids)
{
    for (qint64 id : ids)
        _deletions().savedAwaited.remove(id);
}

void LiveEvents::_unawaitSavedUpTo(qint64 upTo)
{
    // The bound is included, as in the cleared mark that _messageDeleted tests: with 50, the ids
    // 40 and 50 go and 51 stays.
    _deletions().savedAwaited.removeIf([upTo](qint64 id) { return id <= upTo; });
}

void LiveEvents::_forgetSavedEchoes(const QList<qint64> &ids)
{
    // Drops only the note that the echo came; the ids keep their running marks.
    for (qint64 id : ids)
        _deletions().savedEchoed.remove(id);
}

QList<qint64> LiveEvents::_echoedDuring(qint64 chatId, const QList<qint64> &ids) const
{
    const DeletionFields &deletions = _deletions();
    const bool saved = _app.chatsState().isSaved(chatId);
    QList<qint64> echoed;
    // Only looks, while _deletionEnded also removes the marks. The result follows the order of the
    // given ids, and an id given twice comes back twice.
    for (qint64 id : ids) {
        if (saved ? deletions.savedEchoed.contains(id) : deletions.echoed.contains({chatId, id}))
            echoed.append(id);
    }
    return echoed;
}

void LiveEvents::_dropDeletionMarks(qint64 chatId, const QList<qint64> &ids, bool saved)
{
    DeletionFields &deletions = _deletions();
    // The caller says whether this is the Saved chat; it is not looked up here. Echoes noted so
    // far are discarded, not returned as _deletionEnded does.
    if (!saved) {
        for (qint64 id : ids) {
            deletions.running.remove({chatId, id});
            deletions.echoed.remove({chatId, id});
        }
        return;
    }
    for (qint64 id : ids) {
        deletions.savedRunning.remove(id);
        deletions.savedEchoed.remove(id);
    }
    // The awaited ids themselves are not removed here, so the timer goes on while any of them is
    // left.
    if (deletions.savedAwaited.isEmpty())
        deletions.savedAwaitTimer.cancel();
}

QSet<std::pair<qint64, qint64>> LiveEvents::deletionsRunning() const
{
    return _deletions().running;
}

QSet<std::pair<qint64, qint64>> LiveEvents::deletionsEchoed() const
{
    return _deletions().echoed;
}

void LiveEvents::_deletionStarted(qint64 chatId, const QList<qint64> &ids)
{
    // Call this before the request can cause an echo: _messageDeleted applies an id at once if it
    // finds no mark for it.
    DeletionFields &deletions = _deletions();
    const bool saved = _app.chatsState().isSaved(chatId);
    for (qint64 id : ids) {
        if (saved)
            deletions.savedRunning.insert(id);
        else
            deletions.running.insert({chatId, id});
    }
}

QSet<qint64> LiveEvents::_deletionEnded(qint64 chatId, const QList<qint64> &ids)
{
    DeletionFields &deletions = _deletions();
    const bool saved = _app.chatsState().isSaved(chatId);
    QSet<qint64> echoed;
    // Running marks go for all given ids, and only those that were echoed are returned: started
    // with 5 and 6, with an echo for 5, this gives {5}. Since the echoed marks go too, a second
    // call returns nothing.
    for (qint64 id : ids) {
        if (saved) {
            deletions.savedRunning.remove(id);
            if (deletions.savedEchoed.remove(id))
                echoed.insert(id);
        } else {
            deletions.running.remove({chatId, id});
            if (deletions.echoed.remove({chatId, id}))
                echoed.insert(id);
        }
    }
    return echoed;
}

// --- Settings, folders, drafts, blocks ---------------------------------------------------------

void LiveEvents::_prefs(const QJsonObject &frame)
{
    PrefsState &preferences = _app.preferences();
    // Remembered before the server's copy replaces the settings, as the comparison below needs the
    // old rate.
    const double readingRate = preferences.settings().ttsRate;
    // Drafts this device still owes the server are joined with the server's copies.
    preferences._takeServerPrefs(Prefs::fromJson(frame));
    // A reading rate chosen on another device reaches the reading that plays here.
    if (preferences.settings().ttsRate != readingRate)
        _app.voice().setSpeechRate(preferences.settings().ttsRate);
    // The theme and wallpaper in it may be echoes of this device's own saves.
    const UserSettings settings = preferences.prefs().settings;
    // Preferences without a theme leave the current one alone. The wallpaper is handed over in
    // either case, and its work is detached, so the steps below do not wait for it.
    if (settings.hasTheme)
        preferences._serverTheme(settings.theme, true);
    detach(preferences._serverWallpaper(settings.wallpaper, true), "server wallpaper");
    _app.chatsState()._tellUnreadTotal();
    _app.notifyListeners();
}

void LiveEvents::_folders(const QJsonObject &frame)
{
    FolderSnapshot snapshot = FolderSnapshot::fromJson(frame);
    FolderState &folders = _app.chatFolders();
    // Only a strictly newer version is taken: with 7 held, 6 and 7 are ignored and 8 replaces the
    // folders.
    if (snapshot.version > folders.folderSnap().version)
        folders._tookFolders(std::move(snapshot));
}

void LiveEvents::_draft(const QJsonObject &frame)
{
    // This device's own draft coming back is dropped, since the text here may have moved on since
    // it was sent.
    const QJsonValue device = frame.value(QLatin1String("device"));
    if (device.isString() && device.toString() == Api::deviceId())
        return;
    const qint64 chat = json::strictInt(frame, "bot_id");
    const QString text = json::defaultedText(frame, "text");
    // A group's draft stays on the device that wrote it.
    if (isGroupChat(chat))
        return;
    PrefsState &preferences = _app.preferences();
    const PrefsState::OwedDrafts &owedDrafts = preferences.owedDrafts();
    QString next;
    const auto owed = owedDrafts.constFind(chat);
    // With nothing owed for the chat, the server's text simply replaces the draft, and an equal
    // text ends here without waking the listeners.
    if (owed == owedDrafts.cend()) {
        if (preferences.draftFor(chat) == text)
            return;
        next = text;
    } else {
        // The pair is copied out of the map, because dropOwed and oweDraft below may change the
        // entry that the iterator points to.
        const auto [base, own] = *owed;
        next = PrefsState::_joinDraft(text, own, base);
        // If the join gives exactly the server's text, the server already has everything and the
        // debt is dropped. Otherwise the joined text is owed in its place, with the server's text
        // as the new base for the next join, and is uploaded.
        if (next == text) {
            preferences.dropOwed(chat);
        } else {
            preferences.oweDraft(chat, text, next);
            _upload(chat, next, text);
        }
        _keepOwed();
    }
    preferences._setDraft(chat, next);
    _app.notifyListeners();
}

void LiveEvents::_blocks(const QJsonObject &frame)
{
    QList<Member> blocks;
    // An absent or null list arrives as empty. One entry that is not an object throws before
    // _sawBlocks, so the list is taken whole or not at all.
    for (const QJsonValue &entry : listKey(frame, "blocks")) {
        if (!entry.isObject())
            throw TypeError(QStringLiteral("blocks holds a non-object"));
        blocks.append(Member::fromJson(entry.toObject()));
    }
    _sawBlocks(blocks);
}

} // namespace doz
