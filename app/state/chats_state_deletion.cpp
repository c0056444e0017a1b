// Deleting messages and clearing a chat's history: the requests with their outcomes, the rules of
// what may be deleted, and how one deletion or one clearing is applied on this device.

#include "state/chats_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "l10n/l10n.h"
#include "models/chat_rows.h"
#include "models/chat_summary.h"
#include "models/message_refs.h"
#include "state/chat_list_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/sends_state.h"
#include "state/chats_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"

#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <exception>

namespace doz {

namespace {

// One text serves three cases: an ApiException with status 0, an exception of another type, and a
// session that ended while a request was under way.
QString noConnectionText()
{
    return doz::tr("Không kết nối được máy chủ.");
}

bool isStagedVoice(const ChatMessage &message)
{
    return message.pending && message.file && message.file->isVoice();
}

// A 429's wait: the body's number, else the Retry-After header's integer, else 0.
qint64 retryAfterOf(const ApiException &error)
{
    // The body wins over the header: a body number of 30 with a header of "12" gives 30. A header
    // that isn't a plain integer, such as an HTTP date, fails the conversion and falls through to
    // 0.
    const QJsonValue fromBody = error.body.value(QLatin1String("retry_after"));
    if (fromBody.isDouble())
        return json::_int(fromBody);
    if (error.retryAfter) {
        bool ok = false;
        const qint64 seconds = error.retryAfter->trimmed().toLongLong(&ok);
        if (ok)
            return seconds;
    }
    return 0;
}

// Rethrows the stored exception so that its type can pick the outcome; the pointer must hold one,
// since rethrowing a null exception_ptr is undefined. A 403 with another code than not_allowed
// isn't a refusal here and ends as DeleteFailed with the server's message.
DeleteOutcome outcomeOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        if (e.status == 403 && e.code == QLatin1String("not_allowed"))
            return DeleteNotAllowed{};
        if (e.status == 429)
            return DeleteRateLimited{retryAfterOf(e)};
        if (e.status == 0)
            return DeleteFailed{noConnectionText()};
        return DeleteFailed{e.message};
    } catch (...) {
        return DeleteFailed{noConnectionText()};
    }
}

// The test is a predicate so that the same loop serves one deleted id and a whole cleared range.
// Only the quote inside a reply changes; the quoting message stays where it is.
void quoteAsDeleted(QList<ChatMessage> &window, const std::function<bool(qint64)> &gone)
{
    for (ChatMessage &quoting : window) {
        if (quoting.reply && gone(quoting.reply->id) && !quoting.reply->deleted)
            quoting.reply = ReplyRef::makeDeleted(quoting.reply->id);
    }
}

// Holds the change signals while staged messages are discarded, also when a discard throws.
struct SignalsHeld {
    // The flag is a plain bool that the destructor sets to false instead of restoring an earlier
    // value, so two of these must not overlap.
    explicit SignalsHeld(ChatsState &chats) : _chats(chats) { _chats.signalsHeld = true; }
    ~SignalsHeld() { _chats.signalsHeld = false; }
    ChatsState &_chats;
};

} // namespace

// --- Rules -------------------------------------------------------------------------------------

bool ChatsState::canDeleteMessage(qint64 chatId, const ChatMessage &message) const
{
    // A message belongs to the chat whose id is its botId; one from another chat is refused before
    // the other rules are tried.
    if (message.botId != chatId)
        return false;
    // The canDiscardVoice hook can veto a voice message that is still staged. With no hook set, a
    // staged voice message counts as deletable.
    if (isStagedVoice(message) && canDiscardVoice && !canDiscardVoice(message))
        return false;
    // The rules on authorship apply to confirmed messages in groups. A staged message passes here
    // too, as deleting it needs no request to the server.
    if (!isGroupChat(chatId) || message.pending)
        return true;
    const auto &user = _app.user();
    if (!message.fromBot && message.from && user && message.from->id == user->id)
        return true;
    // Someone else's message in a group takes the right to manage that group. A chat missing from
    // the book gives no such right, so the answer is false.
    const auto info = _s().bots.constFind(chatId);
    return info != _s().bots.cend() && info->managesGroup();
}

std::optional<QString> ChatsState::deleteBlockedReason(qint64 chatId, const QList<ChatMessage> &messages) const
{
    // Asked first because canDeleteMessage refuses the same busy voice message, and the general
    // text below would then hide that waiting is enough.
    const bool voiceBusy = std::any_of(messages.cbegin(), messages.cend(), [this](const ChatMessage &m) {
        return isStagedVoice(m) && canDiscardVoice && !canDiscardVoice(m);
    });
    if (voiceBusy)
        return doz::tr("Tin thoại đang gửi, chờ gửi xong rồi xoá.");
    // One refused message blocks the whole selection. An empty list passes both tests and gives no
    // reason.
    const bool all = std::all_of(messages.cbegin(), messages.cend(),
                                 [this, chatId](const ChatMessage &m) { return canDeleteMessage(chatId, m); });
    if (!all)
        return doz::tr("Có tin anh/chị không được xoá.");
    return std::nullopt;
}

QSet<qint64> ChatsState::clearsRunning() const
{
    const auto &pending = _lists().pendingClears;
    return QSet<qint64>(pending.keyBegin(), pending.keyEnd());
}

std::optional<qint64> ChatsState::pendingClearUpTo(qint64 chatId) const
{
    const auto &pending = _lists().pendingClears;
    const auto found = pending.constFind(chatId);
    if (found == pending.cend())
        return std::nullopt;
    return *found;
}

qint64 ChatsState::clearedUpTo(qint64 chatId) const
{
    // A chat that was never cleared gives 0, the default of value().
    return _lists().clearedUpTo.value(chatId);
}

// --- Requests ----------------------------------------------------------------------------------

QCoro::Task<DeleteOutcome> ChatsState::deleteMessages(qint64 chatId, QList<ChatMessage> messages, bool forBoth)
{
    // Both refusals come before the first change, so an offline or blocked request leaves the
    // staged messages alone as well.
    if (!_app.origins().socketUp())
        co_return DeleteOffline{};
    if (deleteBlockedReason(chatId, messages))
        co_return DeleteNotAllowed{};

    // Staged messages are discarded right here without a request; confirmed ones need the server.
    // The two id lists stay apart because the staged ones must go from the window whatever the
    // server answers.
    QList<ChatMessage> confirmed;
    QList<qint64> stagedIds;
    {
        // The block ends before the first co_await, so the signals aren't held while the coroutine
        // is suspended.
        const SignalsHeld held(*this);
        for (const ChatMessage &message : std::as_const(messages)) {
            if (!message.pending) {
                confirmed.append(message);
                continue;
            }
            if (message.file && message.file->isVoice())
                emit stagedVoiceDeleted(message);
            else
                _app.sends().discardSend(message);
            stagedIds.append(message.id);
        }
    }
    // With nothing confirmed there is nothing to ask the server: two staged messages end as
    // DeleteDone with a count of 2.
    if (confirmed.isEmpty()) {
        _applyDeleted(chatId, stagedIds);
        co_return DeleteDone{stagedIds.size()};
    }

    QList<qint64> ids;
    for (const ChatMessage &message : std::as_const(confirmed))
        ids.append(message.id);
    const bool saved = isSaved(chatId);
    auto check = _app.guard(SessionGuard::account);
    // The app object can be destroyed while this coroutine waits. QPointer then turns null, which
    // cleanUp and the one-by-one loop test before they use it.
    QPointer<AppState> app(&_app);
    if (saved)
        _app.live()._holdSavedAwaited(ids);
    // The marks are set before the request goes out, because live events can report these ids
    // while it is still running; the failure path reads those reports back through _echoedDuring.
    _app.live()._deletionStarted(chatId, ids);

    // Every way out drops the request's marks; the Saved ones only while the session lasts.
    const auto cleanUp = [&] {
        if (!app)
            return;
        if (!saved || check)
            app->live()._dropDeletionMarks(chatId, ids, saved);
    };

    std::optional<DeleteReply> reply;
    // C++ forbids co_await inside a catch handler, so the exception is stored and both the
    // fallback and the failure path run after the try block.
    std::exception_ptr failure;
    bool noBulk = false;
    try {
        auto request = _app.origins()._routed<DeleteReply>(
            chatId, [chatId, ids, forBoth](Api &api) { return api.deleteMessages(chatId, ids, forBoth); });
        reply = co_await std::move(request);
    } catch (const ApiException &e) {
        // A 404 without an error code is taken to mean that the server has no such route. A 404
        // that carries a code is an ordinary failure.
        if (e.status == 404 && e.code.isEmpty())
            noBulk = true;
        else
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    if (noBulk) {
        // The fallback covers chats other than groups, and there only selections without a message
        // from the bot. One fromBot message in the selection is enough to give DeleteUnsupported.
        const bool mineOnly = std::none_of(confirmed.cbegin(), confirmed.cend(),
                                           [](const ChatMessage &m) { return m.fromBot; });
        if (isGroupChat(chatId) || !mineOnly) {
            // The staged messages were discarded earlier, so their rows are removed even though
            // the server deleted nothing.
            if (check) {
                if (saved)
                    _app.live()._unawaitSaved(ids);
                _applyDeleted(chatId, stagedIds);
            }
            cleanUp();
            co_return DeleteUnsupported{};
        }
        // A server without bulk deletion takes the messages one by one.
        try {
            for (qint64 id : std::as_const(ids)) {
                if (!app)
                    break;
                // The inner coroutine waits for the recall and returns true, which gives _routed a
                // value of the bool type it is asked for. If the third of five recalls throws, the
                // last two are not sent and the failure path below takes over.
                auto recall = app->origins()._routed<bool>(chatId,
                                                           [chatId, id, forBoth](Api &api) -> QCoro::Task<bool> {
                                                               auto call = api.recall(chatId, id, forBoth);
                                                               co_await std::move(call);
                                                               co_return true;
                                                           });
                co_await std::move(recall);
            }
            // Recalls report no lists of their own, so a finished loop is written as a bulk reply
            // in which each requested id was deleted and none was gone.
            reply = DeleteReply{ids, {}};
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // The session this request belonged to has ended, so its result must not be applied to the
    // state that is current now.
    if (!check) {
        cleanUp();
        co_return DeleteFailed{noConnectionText()};
    }
    if (reply && !failure) {
        // Messages the server deleted and those it no longer had both leave this device. The set
        // counts an id named in both lists once: deleted 5 and 7, gone 7 and 9, plus one staged
        // message give a count of 4.
        QSet<qint64> removed(reply->deleted.cbegin(), reply->deleted.cend());
        removed.unite(QSet<qint64>(reply->gone.cbegin(), reply->gone.cend()));
        if (saved)
            _app.live()._forgetSavedEchoes(ids);
        QList<qint64> applied = removed.values();
        // A QSet has no dependable order; sorting makes the removals run from the lowest id up.
        std::sort(applied.begin(), applied.end());
        const qint64 count = applied.size() + stagedIds.size();
        cleanUp();
        _applyDeleted(chatId, applied + stagedIds);
        if (saved && !_app.live().savedAwaited().isEmpty())
            _app.live()._awaitSavedEchoes({});
        co_return DeleteDone{count};
    }

    // Failed: what the server reported deleted meanwhile still goes.
    const QList<qint64> meanwhile = _app.live()._echoedDuring(chatId, ids);
    if (saved) {
        _app.live()._forgetSavedEchoes(ids);
        _app.live()._unawaitSaved(ids);
    }
    cleanUp();
    // The staged ids are added here too, since their sends were discarded before the request and
    // can't be brought back by its failure.
    _applyDeleted(chatId, meanwhile + stagedIds);
    co_return outcomeOf(failure);
}

QCoro::Task<DeleteOutcome> ChatsState::clearHistory(qint64 chatId, bool forBoth)
{
    if (!_app.origins().socketUp())
        co_return DeleteOffline{};
    // Taken before the wait, so the request names a fixed boundary and doesn't reach for messages
    // that arrive later. What is dropped on this device follows the upto of the reply, not this
    // value.
    const qint64 upto = _newestKnown(chatId);
    auto check = _app.guard(SessionGuard::account);
    std::optional<ClearReply> reply;
    std::exception_ptr failure;
    try {
        auto request = _app.origins()._routed<ClearReply>(
            chatId, [chatId, upto, forBoth](Api &api) { return api.clearChat(chatId, upto, forBoth); });
        reply = co_await std::move(request);
    } catch (...) {
        failure = std::current_exception();
    }
    // Not handed to outcomeOf, because a 404 without a code means DeleteUnsupported here and a 403
    // has no outcome of its own.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException &e) {
            if (e.status == 404 && e.code.isEmpty())
                co_return DeleteUnsupported{};
            if (e.status == 429)
                co_return DeleteRateLimited{retryAfterOf(e)};
            co_return DeleteFailed{e.status == 0 ? noConnectionText() : e.message};
        } catch (...) {
            co_return DeleteFailed{noConnectionText()};
        }
    }
    if (!check)
        co_return DeleteFailed{noConnectionText()};
    // The server accepted the clearing but hasn't finished it. The boundary is noted and no
    // message is removed yet; _applyDifference clears the chat once a page brings its row without
    // a last message.
    if (reply->pending) {
        // The clearing may have been applied while the reply was on its way. With clearedUpTo at
        // 50 and a reply upto of 50 or less, a new entry would mark a finished clearing as still
        // running.
        if (clearedUpTo(chatId) < reply->upto) {
            _lists().pendingClears.insert(chatId, reply->upto);
            _app.notifyListeners();
        }
    } else {
        if (!isSaved(chatId))
            _sawReads(chatId, ReadState{0, 0, 0});
        _clearChatLocal(chatId, reply->upto, _app._clock().toUTC());
    }
    // The count is 0 for a finished and for a pending clearing alike; no number of removed
    // messages is worked out here.
    co_return DeleteDone{0};
}

// --- Applying on this device -------------------------------------------------------------------

void ChatsState::_deleteMessage(qint64 chatId, qint64 messageId, std::optional<QString> src)
{
    Fields &s = _s();
    // Marked before the window is touched: a row that is fading out stays in the window, and the
    // search for a new last message below knows it by this mark.
    _app.storeBinding().markDeleted(chatId, messageId);
    _app.storeBinding()._storeDelete(chatId, messageId, std::move(src));
    auto held = s._heldNewer.find(chatId);
    if (held != s._heldNewer.end())
        held->remove(messageId);
    auto window = s._windows.find(chatId);
    if (window != s._windows.end()) {
        // Quotes change at once, even when the deleted row itself is still fading out.
        quoteAsDeleted(*window, [messageId](qint64 id) { return id == messageId; });
        const auto at = std::find_if(window->begin(), window->end(),
                                     [messageId](const ChatMessage &m) { return m.id == messageId; });
        if (at != window->end()) {
            // A chat on screen lets the row fade out first; the window drops it when it has.
            if (isViewing(chatId))
                emit messageVanishing(chatId, messageId);
            else
                window->erase(at);
        }
    }
    // Tells whether the chat has a loaded window, not whether the message was found in it.
    const bool inWindow = window != s._windows.end();
    const qsizetype row = rowOfChat(s._chats, chatId);
    if (row >= 0 && s._chats[row].lastMessage && s._chats[row].lastMessage->id == messageId) {
        std::optional<ChatMessage> last;
        window = s._windows.find(chatId);
        if (window != s._windows.end()) {
            // Walks from the newest message back and passes over those marked deleted. With 8, 9
            // and 10 loaded and 10 fading out, the row now shows 9. Without a loaded window the
            // row is left with no last message.
            for (auto it = window->crbegin(); it != window->crend(); ++it) {
                if (!_app.storeBinding().isDeleted(chatId, it->id)) {
                    last = *it;
                    break;
                }
            }
        }
        s._chats[row].lastMessage = last;
        emit summaryChanged(chatId);
    }
    _chatEdited(chatId);
    _app.storeBinding()._scheduleCacheWrite();
    if (inWindow)
        emit messagesChanged(chatId, MessageChange{MessageChange::Kind::removed, {messageId}});
}

// Applies a clearing up to and including upTo. Staged messages and those with a higher id survive
// in a loaded window, and the row's last message and the Saved totals are rebuilt from what is
// left there.
void ChatsState::_clearChatLocal(qint64 chatId, qint64 upTo, std::optional<Timestamp> clearedAt)
{
    Fields &s = _s();
    _lists().pendingClears.remove(chatId);
    // The boundary never moves back: with 80 stored, a clearing up to 60 leaves it at 80.
    _lists().clearedUpTo.insert(chatId, std::max(_lists().clearedUpTo.value(chatId), upTo));
    _app.storeBinding().recorder().wipeChat(chatId);

    const auto reaches = [upTo](const ChatMessage &m) { return !m.pending && m.id <= upTo; };
    // take() empties the chat's held newer messages in one go, because the window is joined with
    // them below. Entries up to upTo count as removed; the later ones go back into a detached
    // window.
    const auto kept = s._heldNewer.take(chatId);
    auto window = s._windows.find(chatId);
    QSet<qint64> removed;
    if (window != s._windows.end()) {
        for (const ChatMessage &m : std::as_const(*window)) {
            if (reaches(m))
                removed.insert(m.id);
        }
    }
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        if (it.key() <= upTo)
            removed.insert(it.key());
    }
    // Each id is marked deleted and its running fade is called off, as the row leaves the window
    // right below without waiting for an animation.
    for (qint64 id : std::as_const(removed)) {
        const std::pair<qint64, qint64> key{chatId, id};
        _app.storeBinding().markDeleted(chatId, id);
        emit vanishingDropped(chatId, id);
        _app.storeBinding().unmarkVanishing(key);
    }

    if (window != s._windows.end()) {
        window->removeIf(reaches);
        const bool detached = s._hasNewer.value(chatId);
        s._hasNewer.remove(chatId);
        if (detached) {
            // QMap iterates by ascending key, so the survivors come out in id order.
            QList<ChatMessage> newer;
            for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
                if (it.key() > upTo)
                    newer.append(it->second);
            }
            // Held messages go in front of the first staged one, keeping confirmed messages ahead
            // of staged ones. A window left with one staged message P and held messages 101 and
            // 102 becomes 101, 102, P.
            const qsizetype at = std::find_if(window->cbegin(), window->cend(),
                                              [](const ChatMessage &m) { return m.pending; })
                                 - window->cbegin();
            for (qsizetype i = 0; i < newer.size(); ++i)
                window->insert(at + i, newer[i]);
        }
        // Tests the range rather than the removed set, so quotes of cleared messages that were
        // never loaded here change as well.
        quoteAsDeleted(*window, [upTo](qint64 id) { return id <= upTo; });
        // Nothing older than upTo is left, so the window now begins at the chat's first message
        // and has no older page to ask for.
        s._atStart.insert(chatId, true);
    }

    auto pins = _pins().pinSnapshots.find(chatId);
    if (pins != _pins().pinSnapshots.end())
        *pins = PinSnapshot::empty();
    _ask(pinAsks, chatId);

    const QList<ChatMessage> remaining = window != s._windows.end() ? *window : QList<ChatMessage>();
    if (isSaved(chatId)) {
        _app.live()._unawaitSavedUpTo(upTo);
        if (s._savedInfo) {
            qint64 count = 0;
            qint64 bytes = 0;
            // The totals are counted afresh from the window. A text, a file of 2000 bytes and a
            // staged message give a count of 2 and 2000 bytes.
            for (const ChatMessage &m : remaining) {
                if (m.pending)
                    continue;
                ++count;
                bytes += m.file ? m.file->size : 0;
            }
            s._savedInfo = SavedInfo{count, bytes,
                                     remaining.isEmpty() ? std::nullopt : std::optional<ChatMessage>(remaining.last())};
        }
        ++s._savedGeneration;
        _app.chatList()._loadSavedSoon();
    } else if (const qsizetype row = rowOfChat(s._chats, chatId); row >= 0) {
        ChatSummary &summary = s._chats[row];
        // A last message above upTo, or a staged one, isn't part of the clearing and keeps its
        // place in the row.
        if (summary.lastMessage && reaches(*summary.lastMessage))
            summary.lastMessage = remaining.isEmpty() ? std::nullopt : std::optional<ChatMessage>(remaining.last());
        summary.clearedAt = clearedAt ? *clearedAt : _app._clock().toUTC();
        _sortChats();
    }

    _dropInUse(chatId, removed);
    _chatEdited(chatId);
    _summaryChanged(chatId);
    if (window != s._windows.end())
        emit messagesChanged(chatId, MessageChange{});
    emit summaryChanged(chatId);
    // Carries the boundary beside the ids, since cleared messages that were never loaded here are
    // missing from removed.
    deletedMessages.setValue(DeletedMessages{chatId, removed, upTo});
    _app.storeBinding()._scheduleCacheWrite();
    _app.notifyListeners();
}

void ChatsState::_dropInUse(qint64 chatId, const QSet<qint64> &ids)
{
    _seam(QStringLiteral("dropInUse %1").arg(chatId));
    if (ids.isEmpty())
        return;
    emit inUseDeleted(chatId, ids);
    auto window = _s()._windows.find(chatId);
    if (window == _s()._windows.end())
        return;
    QList<qint64> stopped;
    // Matches can only be rows still in the window, such as those fading out on screen. A
    // transcript under way is switched off for them; one with another status is left as it is.
    for (ChatMessage &message : *window) {
        if (!ids.contains(message.id) || !message.file || !message.file->voice)
            continue;
        Transcript &transcript = message.file->voice->transcript;
        if (transcript.status == QLatin1String("pending")) {
            transcript = Transcript::off();
            stopped.append(message.id);
        }
    }
    if (!stopped.isEmpty())
        emit messagesChanged(chatId, MessageChange{MessageChange::Kind::updated, stopped});
}

} // namespace doz
