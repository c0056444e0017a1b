// The dispatch of live frames: the envelope (verdict, routing by type, which origin may change
// what), the greeting, the road of an incoming message and the read-mark events.

#include "state/chat_list_state.h"
#include "state/live_events.h"

#include "api/api.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "base/pending.h"
#include "desktop/desktop_presence.h"
#include "desktop/notify_io.h"
#include "l10n/l10n.h"
#include "models/chat_summary.h"
#include "models/json_read.h"
#include "models/plain_text.h"
#include "models/user_settings.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/origins_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding_util.h"
#include "state/sync_state.h"

#include <QJsonValue>
#include <QPointer>
#include <QSet>

#include <exception>
#include <initializer_list>

namespace doz {

namespace {

const QString kEventArea = QStringLiteral("event");

bool isType(const QString &type, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (type == QLatin1String(name))
            return true;
    }
    return false;
}

} // namespace

void LiveEvents::_listenToChatList()
{
    // A chat read to its end needs no notification any more, so the delivered one is withdrawn.
    QObject::connect(&_app.chatList(), &ChatListState::chatReadToEnd, this,
                     [this](qint64 chatId) { _clearNotifications({chatId}); });
}

void NoteDesk::notifyMessage(const MessageNote &note)
{
    // Neither posting nor withdrawing is awaited: both are detached, so applying a frame does not
    // wait for the desktop. An empty note id is passed on as no id at all.
    NotifyExtras extras{note.avatarId, note.avatarKey, note.onClick, note.silent};
    const std::optional<QString> id = note.id.isEmpty() ? std::nullopt : std::optional<QString>(note.id);
    detach(doz::notifyMessage(note.title, note.body, id, std::move(extras)), "message notification");
}

void NoteDesk::withdrawNote(const QString &id)
{
    detach(doz::forgetNotification(id), "withdraw notification");
}

bool NoteDesk::pageActive() const
{
    return doz::pageActive();
}

LiveEvents::LiveEvents(AppState &app) : StateConcern(app), _desk(std::make_unique<NoteDesk>())
{
    QObject::connect(&_app.origins(), &OriginsState::frameReceived, this,
                     [this](const QJsonObject &frame, const QString &origin) { onEvent(frame, origin); });
}

// The sync's verdict does not drop a stale frame here; it travels along as a flag and each handler
// decides what a stale frame may still change. A frame without a text type is judged too, then
// ignored. When a handler throws, whatever it changed before that point stays.
void LiveEvents::onEvent(const QJsonObject &frame, const QString &from)
{
    // Every frame is judged by its origin's sync first, whatever its type.
    const bool stale = _app.sync()._syncFor(from).event(frame) == SyncVerdict::stale;
    const QJsonValue type = frame.value(QLatin1String("type"));
    if (!type.isString())
        return;
    try {
        _dispatch(type.toString(), frame, from, stale);
    } catch (const std::exception &e) {
        // A mistyped key stops this frame only; what it held is never printed.
        zlog(kEventArea, type.toString() + QLatin1Char(' ') + binding::typeName(e));
    }
}

void LiveEvents::_dispatch(const QString &type, const QJsonObject &frame, const QString &from, bool stale)
{
    // An empty origin is the account's own. Calls, rooms and account settings are taken from it
    // alone, while chat frames are matched against the owner of their chat. The branches run from
    // top to bottom and the first match ends the dispatch; "calls" needs its own test because it
    // does not begin with "call_".
    const bool own = from.isEmpty();
    if (type == QLatin1String("calls")) {
        if (own) {
            _missedCallCounts(frame);
            _callsFrame(frame);
        }
        return;
    }
    if (type.startsWith(QLatin1String("room_"))) {
        if (own)
            _roomFrame(frame);
        return;
    }
    if (type.startsWith(QLatin1String("call_"))) {
        if (own)
            _callFrame(frame);
        return;
    }
    if (type == QLatin1String("hello")) {
        _hello(frame, from);
        return;
    }
    if (type == QLatin1String("message") || type == QLatin1String("message_edited")) {
        _message(frame, from, stale, type == QLatin1String("message_edited"));
        return;
    }
    if (type == QLatin1String("read")) {
        _read(frame, from, stale);
        return;
    }
    if (type == QLatin1String("bot_read")) {
        _botRead(frame, from);
        return;
    }
    if (type == QLatin1String("group_seen")) {
        _groupSeen(frame, from);
        return;
    }
    // The account's settings, lists and groups are served by its own origin alone.
    if (isType(type, {"prefs", "folders", "blocks", "draft", "avatar", "group", "group_removed", "share_alert",
                      "share_links_changed"})) {
        if (own)
            _otherEvent(type, frame, from, stale);
        return;
    }
    // A chat's events come from the origin that owns the chat.
    if (isType(type, {"pins", "plan", "voice_listened", "messages_deleted", "chat_reload", "chat_cleared",
                      "message_deleted", "typing", "reaction", "copy_failed"})) {
        // A frame whose bot_id is no integer cannot be matched to an owner here and is left to its
        // handler's own reading of the key.
        const QJsonValue chat = frame.value(QLatin1String("bot_id"));
        if (json::isInt(chat) && !_app.origins()._owns(chat.toInteger(), from))
            return;
        _otherEvent(type, frame, from, stale);
        return;
    }
    // A type that no branch names falls through here and changes nothing.
    if (isType(type, {"files_gone", "person", "callback_answer"}))
        _otherEvent(type, frame, from, stale);
}

// --- The greeting ------------------------------------------------------------------------------

void LiveEvents::_hello(const QJsonObject &frame, const QString &from)
{
    // Without a signed-in user the greeting is ignored. Otherwise the greeting also retries older
    // history, and it reaches the sync either right away or, while drafts are owed, through
    // _helloAfterOwed.
    if (!_app.user())
        return;
    detach(_app.origins()._retryOlder(), "older history");
    if (!_app.preferences()._holdsOwed()) {
        _app.sync()._syncFor(from).hello(frame);
        return;
    }
    // Drafts owed to the server go first, so the catch-up the greeting starts sees them.
    detach(_helloAfterOwed(frame, from), "hello after drafts");
}

QCoro::Task<> LiveEvents::_helloAfterOwed(QJsonObject frame, QString from)
{
    // The frame and origin are taken by value because this coroutine outlives the signal that
    // delivered them. The wait is bounded, and its result is not looked at: after 5 s the greeting
    // is applied even if the drafts have not arrived. A guard that no longer holds after the wait
    // drops the greeting.
    auto check = _app.guard();
    const Pending owed = Pending::of(_app.preferences().sendOwed(true, true));
    auto bounded = owed.settled(kOwedWaitMs);
    co_await bounded;
    if (!check)
        co_return;
    _app.sync()._syncFor(from).hello(frame);
}

// --- Messages ----------------------------------------------------------------------------------

bool LiveEvents::_alreadyHeld(const ChatMessage &message) const
{
    return _app.chatsState()._holdsConfirmed(message);
}

void LiveEvents::_message(const QJsonObject &frame, const QString &from, bool stale, bool edit)
{
    // The steps below depend on their order: ownership is checked before anything changes, echoes
    // and read marks are settled next, then the notification, and the merge into the chat comes
    // near the end.
    const QJsonValue value = frame.value(QLatin1String("message"));
    if (!value.isObject())
        throw TypeError(QStringLiteral("message is not an object"));
    const ChatMessage message = ChatMessage::fromJson(value.toObject());
    const qint64 chat = message.botId;
    if (!_app.origins()._owns(chat, from))
        return;
    ChatsState &chats = _app.chatsState();

    if (message.isPerson)
        _app.api->people->insert(chat);
    if (!edit)
        emit newMessages(message);
    if (message.fromBot)
        _typingEnded(chat);

    const bool own = !message.fromBot;
    // Only a new own message can be the echo of something sent from here. _alreadyHeld asks what
    // the chat held before this frame, so this has to run ahead of _upsert. The voice queue gets
    // the first claim, and only a message it does not claim is matched with the pending texts.
    if (!edit && own && !stale && !_alreadyHeld(message)) {
        if (!_voiceEchoed(message))
            _acknowledgePendingText(message);
    }
    // Everything up to the account's own message has been read.
    if (own)
        chats._sawReads(chat, ReadState{message.id, 0, chats.unread(chat)});
    // Writing to a person counts as an answer, so the chat's person stops being a stranger or
    // partial.
    if (!edit && own && _app.api->isPerson(chat))
        _peerAnswered(chat);
    if (!edit) {
        // A new message can carry the other side's read mark as well; an absent or non-positive
        // one is skipped. The 0 stands in for the account's own mark, about which this key says
        // nothing.
        const std::optional<qint64> botRead = json::intOrNone(frame.value(QLatin1String("bot_read_id")));
        if (botRead && *botRead > 0)
            chats._sawReads(chat, ReadState{0, *botRead, chats.unread(chat)});
    }
    if (!stale && frame.contains(QLatin1String("unread"))) {
        const qint64 unread = json::strictInt(frame, "unread");
        // The count is read before _sawReads replaces it, and a chat without an entry counts as 1.
        // An own message that takes the count from 3 to 0 withdraws the chat's notification; with
        // 0 held before, there is nothing to withdraw.
        const qint64 before = chats.unreadCounts().value(chat, 1);
        chats._sawReads(chat, ReadState{own ? message.id : 0, 0, unread});
        if (own && before > 0 && chats.unread(chat) == 0)
            _clearNotifications({chat});
    }
    // Edits, stale frames and the account's own messages never raise a notification.
    if (!edit && !stale && !own) {
        _notify(message);
        _maybeAskNotify();
    }
    chats._upsert(message, edit, from);
    _voiceChatMessage(message, edit);
}

bool LiveEvents::_peopleQuiet(qint64 chatId) const
{
    // Person chats are recognised by the API's list first, then by the chat's record. A chat with
    // no record that the list does not name is not quiet.
    if (_app.preferences().settings().peopleNotifications || _app.chatsState().isSaved(chatId))
        return false;
    if (_app.api->isPerson(chatId))
        return true;
    const std::optional<BotInfo> known = _app.chatsState().bots().get(chatId);
    return known && (known->isPerson || chatTab(*known) == HomeTab::people);
}

void LiveEvents::_notify(const ChatMessage &message)
{
    const qint64 chat = message.botId;
    // While the main window is active nothing is posted, whichever chat is open.
    if (_desk->pageActive())
        return;
    const UserSettings settings = _app.preferences().settings();
    if (!settings.notifications || _app.preferences().isMuted(chat) || _peopleQuiet(chat))
        return;

    // The order of the cases matters: with previews off, no content of the message may show, so
    // that test comes first. A voice message is quoted before the empty-text case, which would
    // otherwise call it a file.
    QString body;
    if (!settings.previews)
        body = doz::tr("Tin nhắn mới");
    else if (const std::optional<QString> quote = _voiceQuote(message))
        body = *quote;
    else if (message.text.isEmpty())
        body = doz::tr("Đã gửi một tệp");
    else
        body = notifyPreview(previewText(message.text));

    const std::optional<BotInfo> record = _app.chatsState().bots().get(chat);
    // The sender is used only in groups and only with previews on; otherwise the picture falls
    // back to the chat's and does not tell who wrote.
    const std::optional<MessageSender> sender = isGroupChat(chat) && settings.previews ? message.from
                                                                                       : std::optional<MessageSender>();
    _lastNotified.insert(chat, message.id);

    MessageNote note;
    note.title = record ? record->name() : QStringLiteral("DOZ Chat");
    note.body = body;
    note.id = QStringLiteral("chat:") + QString::number(chat);
    note.silent = !settings.sound;
    // A group message shows who wrote it; the book's newer key of that account wins at the post.
    note.avatarId = sender ? sender->id : chat;
    note.avatarKey = sender ? sender->avatar : record ? record->avatar : QString();
    const std::optional<HomeTab> tab = record ? std::optional<HomeTab>(chatTab(*record)) : std::nullopt;
    // The click may come long after the post, when the state is already gone, so the handler holds
    // a QPointer and does nothing once it is null. The tab is the one the chat had at posting
    // time.
    note.onClick = [app = QPointer<AppState>(&_app), chat, tab] {
        if (app)
            app->home().requestOpen(chat, std::nullopt, tab);
    };
    _desk->notifyMessage(note);
}

// --- Read marks --------------------------------------------------------------------------------

void LiveEvents::_read(const QJsonObject &frame, const QString &from, bool stale)
{
    const qint64 chat = json::strictInt(frame, "bot_id");
    if (!_app.origins()._owns(chat, from))
        return;
    ChatsState &chats = _app.chatsState();
    chats._chatEdited(chat);
    // Unless both read_id and unread are integers, only the bot's mark is taken from the frame and
    // the unread count stays as it is.
    if (!json::isInt(frame.value(QLatin1String("read_id"))) || !json::isInt(frame.value(QLatin1String("unread")))) {
        chats._sawReads(chat, ReadState{0, json::defaultedInt(frame, "bot_read_id", 0), chats.unread(chat)});
    } else {
        // A stale frame still brings its read marks, but not its count: with 1 unread held and 4
        // in the frame, 1 stays. The notification goes whenever the resulting count is 0, even if
        // it was 0 before.
        ReadState read = ReadState::fromJson(frame);
        if (stale)
            read.unread = chats.unread(chat);
        chats._sawReads(chat, read);
        if (chats.unread(chat) == 0)
            _clearNotifications({chat});
    }
    _app.notifyListeners();
}

void LiveEvents::_botRead(const QJsonObject &frame, const QString &from)
{
    const qint64 chat = json::strictInt(frame, "bot_id");
    if (!_app.origins()._owns(chat, from))
        return;
    ChatsState &chats = _app.chatsState();
    chats._chatEdited(chat);
    // A bot chat's read mark of the bot travels as "read_id".
    chats._sawReads(chat, ReadState{0, json::defaultedInt(frame, "read_id", 0), chats.unread(chat)});
    _app.notifyListeners();
}

void LiveEvents::_groupSeen(const QJsonObject &frame, const QString &from)
{
    const QJsonValue chatValue = frame.value(QLatin1String("bot_id"));
    const QJsonValue upTo = frame.value(QLatin1String("up_to"));
    const QJsonValue botRead = frame.value(QLatin1String("bot_read_id"));
    // Mistyped keys end this handler quietly instead of throwing. The event also needs a group
    // chat, the account's groupFiles feature and read receipts switched on.
    if (!json::isInt(chatValue) || !isGroupChat(chatValue.toInteger()) || !json::isInt(upTo) || !json::isInt(botRead))
        return;
    if (!_app.user() || !_app.user()->features.groupFiles || !_app.current().readReceipts())
        return;
    const qint64 chat = chatValue.toInteger();
    if (!_app.origins()._owns(chat, from))
        return;
    ChatsState &chats = _app.chatsState();
    chats._chatEdited(chat);
    chats._sawReads(chat, ReadState{0, botRead.toInteger(), chats.unread(chat)});
    // Sent after _sawReads, so a listener that looks at the chat's read state finds this event
    // already applied.
    emit peerReads(chat, upTo.toInteger());
    _app.notifyListeners();
}

} // namespace doz
