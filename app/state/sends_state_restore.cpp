// Texts that outlive the program: the stored list of unconfirmed texts is rewritten at every change
// of the pending sends, comes back at the next sign-in as sending, and is confirmed by catching up
// from the earliest mark saved with the texts; what no echo confirmed then shows as not sent.

#include "state/sends_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "sending/pending_texts.h"
#include "state/chats_state.h"
#include "state/session.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "sync/sync.h"
#include "state/sync_state.h"

#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <map>

namespace doz {

QCoro::Task<> SendsState::_keepPendingTexts()
{
    if (!_app.user())
        co_return;
    ++keptTextWrites;
    QList<PendingText> texts;
    QSet<PendingSend *> seen;
    for (const auto &entry : std::as_const(_s()._pendingSends)) {
        const SendRef &send = entry.second;
        if (seen.contains(send.get()))
            continue;
        seen.insert(send.get());
        if (!send->clientId || send->done || send->staged.isEmpty())
            continue;
        PendingText text;
        text.chat = send->chat;
        text.clientId = *send->clientId;
        text.text = send->text;
        text.date = send->staged.first().date;
        text.replyTo = send->replyTo;
        if (send->savedMark) {
            text.epoch = send->savedMark->epoch;
            text.pts = send->savedMark->pts;
        }
        text.mayHaveArrived = send->mayHaveArrived;
        text.person = _app.api->isPerson(send->chat);
        texts.append(text);
    }
    // A failed write is ignored: the next rewrite carries the whole list again.
    auto saved = _pendingTexts().save(_app.user()->id, std::move(texts));
    co_await saved;
}

QCoro::Task<> SendsState::_showPendingTexts(qint64 accountId)
{
    if (_s()._restoredTextsOf == accountId)
        return _s()._restoringTexts.settled();
    _s()._restoredTextsOf = accountId;
    _s()._restoringTexts = Pending::of(_readPendingTexts(accountId));
    return _s()._restoringTexts.settled();
}

QCoro::Task<> SendsState::_readPendingTexts(qint64 userId)
{
    const SessionGuard guard = _app.guard();
    auto load = _pendingTexts().load(userId);
    const QList<PendingText> texts = co_await load;
    if (!guard)
        co_return;
    // With no account loaded, the one kept offline after a temporary failure counts.
    std::optional<qint64> current = _app.current().offlineUserId();
    if (_app.user())
        current = _app.user()->id;
    if (current != userId) {
        _releaseRestoredTurns(false);
        co_return;
    }
    if (_restoreTexts(texts, guard))
        _app.notifyListeners();
    // Chats whose turn was held while reading and that got no text back go on at once.
    _releaseRestoredTurns(false);
    // Not awaited: a keychain waiting for its unlock holds nothing back.
    if (_app._deviceFiles)
        detach(_takeOverLegacyTexts(userId, guard), "pending texts take-over");
}

bool SendsState::_restoreTexts(const QList<PendingText> &texts, const SessionGuard &guard)
{
    bool any = false;
    for (const PendingText &stored : texts) {
        const bool known = std::any_of(
            _s()._pendingSends.cbegin(), _s()._pendingSends.cend(),
            [&stored](const auto &entry) { return entry.second->clientId == stored.clientId; });
        if (known)
            continue;
        any = true;
        if (stored.person)
            _app.api->people->insert(stored.chat);
        ChatMessage message;
        message.id = kStagedBase + ++_stageSeq;
        message.botId = stored.chat;
        message.text = stored.text;
        if (stored.replyTo)
            message.reply = ReplyRef::makeIdOnly(*stored.replyTo);
        message.date = stored.date;
        message.pending = true;

        auto send = std::make_shared<PendingSend>();
        send->chat = stored.chat;
        send->session = guard;
        send->text = stored.text;
        send->staged = {message};
        send->replyTo = stored.replyTo;
        send->clientId = stored.clientId;
        if (stored.pts && !stored.epoch.isEmpty())
            send->savedMark = SyncMark{stored.epoch, *stored.pts};
        send->finished = AbortSignal::create();
        send->running = false;
        send->mayHaveArrived = stored.mayHaveArrived;
        send->unconfirmed = true;
        if (!_s()._textsConfirmed) {
            // Ahead of anything typed since the start; taken over later, confirming sends it anew.
            send->restoredTurn = true;
            _reserveRestoredTurn(stored.chat);
        }
        _s()._pendingSends.append({message, send});
        _app.chatsState()._upsert(message);
        _app.chatsState().markOpened(stored.chat);
    }
    return any;
}

QCoro::Task<> SendsState::_takeOverLegacyTexts(qint64 userId, SessionGuard guard)
{
    // Looked for until the keychain has answered once for this account on this device.
    static const QString kTakenOver = QStringLiteral("zazazid.pending_texts.taken_over");
    LocalStore *files = _deviceStore(userId);
    auto marked = files->read(kTakenOver);
    const std::optional<QString> done = co_await marked;
    if (!guard || done)
        co_return;
    auto read = _pendingTexts().loadLegacy(_app._localStore, userId);
    const PendingTexts::Legacy legacy = co_await read;
    if (!guard || !legacy.answered)
        co_return;
    if (legacy.texts.isEmpty()) {
        detach(files->write(kTakenOver, QStringLiteral("1")), "pending texts take-over");
        co_return;
    }
    if (!_app.user() || _app.user()->id != userId)
        co_return; // taken over at a sign-in that can write them to the account's file
    if (_restoreTexts(legacy.texts, guard))
        _app.notifyListeners();
    auto kept = _keepPendingTexts();
    co_await kept;
    if (!guard)
        co_return;
    // Safe in the account's file: the keychain's copy goes.
    detach(_pendingTexts().dropLegacy(_app._localStore, userId), "pending texts take-over");
    detach(files->write(kTakenOver, QStringLiteral("1")), "pending texts take-over");
    if (_s()._textsConfirmed)
        detach(_confirmPendingTexts(), "pending texts take-over");
}

QCoro::Task<> SendsState::_confirmPendingTexts()
{
    if (!_app.user())
        co_return;
    const SessionGuard guard = _app.guard(SessionGuard::account);
    const auto live = [guard] { return guard.live(); };

    QList<SendRef> unconfirmed;
    for (const auto &entry : std::as_const(_s()._pendingSends)) {
        if (entry.second->unconfirmed && !unconfirmed.contains(entry.second))
            unconfirmed.append(entry.second);
    }
    if (unconfirmed.isEmpty()) {
        _s()._textsConfirmed = true;
        _releaseRestoredTurns(true);
        co_return;
    }

    // Per home, the earliest mark saved with its texts; a mark of another epoch than the current
    // one starts from the current epoch's beginning.
    QStringList homes;
    QHash<QString, SyncMark> earliest;
    for (const SendRef &send : std::as_const(unconfirmed)) {
        const QString home = _app.origins()._homeOf(send->chat);
        if (!homes.contains(home))
            homes.append(home);
        const ServerSync &sync = _app.sync()._syncFor(home);
        SyncMark mark;
        if (sync.mark() && (!send->savedMark || send->savedMark->epoch != sync.mark()->epoch))
            mark = SyncMark{sync.mark()->epoch, 0};
        else if (send->savedMark)
            mark = *send->savedMark;
        else
            continue;
        const auto kept = earliest.constFind(home);
        if (kept == earliest.cend() || mark.pts < kept->pts)
            earliest.insert(home, mark);
    }

    for (const QString &home : std::as_const(homes)) {
        ServerSync &sync = _app.sync()._syncFor(home);
        if (sync.disposed())
            continue;
        // took() clears the difference-unsupported flag along with setting the mark.
        if (const auto mark = earliest.constFind(home); mark != earliest.cend())
            sync.took(*mark);
        auto caughtUp = sync.catchUp();
        co_await caughtUp;
        if (!live())
            co_return;
    }

    // What the catch-up did not confirm, chat by chat in the order typed: a text that never left
    // the device, or that went to an origin known to keep client ids, is sent again at once; a
    // text that may have arrived where a repeat could double it fails and waits for the user. Once
    // a text of a chat fails, the later ones of that chat fail too, so none overtakes it.
    std::stable_sort(unconfirmed.begin(), unconfirmed.end(), [](const SendRef &a, const SendRef &b) {
        const ChatMessage &x = a->staged.first();
        const ChatMessage &y = b->staged.first();
        return x.date != y.date ? x.date < y.date : x.id < y.id;
    });
    for (const QString &home : std::as_const(homes)) {
        auto loaded = _loadTextDedupe(home.isEmpty() ? textOrigin(_app.api->origin) : textOrigin(QUrl(home)));
        co_await loaded;
        if (!live())
            co_return;
    }
    QSet<qint64> held;
    QList<SendRef> again;
    for (const SendRef &send : std::as_const(unconfirmed)) {
        if (!send->unconfirmed || send->done)
            continue;
        send->unconfirmed = false;
        const bool safe = !send->mayHaveArrived || _keepsClientIds(send->chat, send);
        if (safe && !held.contains(send->chat)) {
            again.append(send);
            continue;
        }
        held.insert(send->chat);
        send->problem = doz::tr("Chưa gửi được");
        send->failedAt = _app._clock();
        for (const ChatMessage &staged : std::as_const(send->staged))
            _app.chatsState()._upsert(staged);
    }
    _s()._textsConfirmed = true;
    for (const SendRef &send : std::as_const(again))
        _queuePass(send, false);
    _releaseRestoredTurns(true);
    auto written = _keepPendingTexts();
    co_await written;
    if (live())
        _app.notifyListeners();
}

// ---- The restored texts' turns -------------------------------------------------------------------

void SendsState::_reserveRestoredTurn(qint64 chatId)
{
    std::map<qint64, SerialChain::Turn> &turns = _s()._restoredTurns;
    if (!turns.contains(chatId))
        turns.emplace(chatId, _s()._sendChains[chatId].take());
}

void SendsState::_releaseRestoredTurns(bool all)
{
    std::map<qint64, SerialChain::Turn> &turns = _s()._restoredTurns;
    for (auto it = turns.begin(); it != turns.end();) {
        if (all)
            detach(_sendRestored(it->first, std::move(it->second)), "restored texts");
        else if (_nextRestored(it->first)) {
            ++it;
            continue;
        }
        // A turn given up ends here, and what was typed behind it goes on.
        it = turns.erase(it);
    }
}

SendsState::SendRef SendsState::_nextRestored(qint64 chatId) const
{
    SendRef next;
    for (const auto &entry : _s()._pendingSends) {
        const SendRef &send = entry.second;
        if (send->chat != chatId || !send->restoredTurn || send->staged.isEmpty())
            continue;
        const ChatMessage &mine = send->staged.first();
        const ChatMessage *best = next ? &next->staged.first() : nullptr;
        if (!best || (mine.date != best->date ? mine.date < best->date : mine.id < best->id))
            next = send;
    }
    return next;
}

QCoro::Task<> SendsState::_sendRestored(qint64 chatId, SerialChain::Turn turn)
{
    QPointer<AppState> app(&_app);
    const SessionGuard guard = _app.guard();
    auto previous = turn.wait();
    co_await previous;
    // One pass after another in the order typed: a text that fails holds the later ones as failed
    // too, and what confirming held for the user stays for the user.
    while (app && guard) {
        const SendRef send = _nextRestored(chatId);
        if (!send)
            break;
        send->restoredTurn = false;
        if (!send->running || send->done || !send->session)
            continue;
        try {
            auto pass = _deliverPending(send);
            co_await pass;
        } catch (...) {
        }
    }
}

} // namespace doz
