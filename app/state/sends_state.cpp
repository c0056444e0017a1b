// Sending in order: staged copies, the per-chat send chains, the two roads of send(), the delivery
// passes of retryable sends with their failure handling, retry and discard, and the session's end.

#include "state/sends_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "net/temporary_failure.h"
#include "base/detach.h"
#include "base/pending.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "net/send_errors.h"
#include "net/send_retry.h"
#include "net/store_upload.h"
#include "keyring/private_file.h"
#include "sending/pending_texts.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/typing_state.h"
#include "state/sync_state.h"
#include "voice/voice_queue.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

QCoro::Task<> nothing()
{
    co_return;
}

// One step of a chat's chain: it waits for the steps before it, and its turn ends however it ends.
QCoro::Task<> chainStep(SerialChain::Turn turn, std::function<QCoro::Task<>()> step)
{
    auto previous = turn.wait();
    co_await previous;
    std::exception_ptr failure;
    try {
        auto task = step();
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    // Ended before the failure is passed on; a turn left open would block every later step of the
    // chat.
    turn.end();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> waitFor(Pending pending)
{
    auto waiter = pending.wait();
    co_await waiter;
}

// botId carries the chat id, as stage() fills it, so equal message ids in two chats stay apart.
bool sameMessage(const ChatMessage &a, const ChatMessage &b)
{
    return a.botId == b.botId && a.id == b.id;
}

// Rethrows to learn the stored type. The pointer must hold an exception, since rethrowing an empty
// one is undefined.
std::optional<ApiException> apiOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<QList<ChatMessage>> postFiles(Api *api, qint64 chatId, QList<IncomingFileRef> files, QString caption,
                                          std::optional<qint64> replyTo, QString clientId)
{
    auto task = api->sendFiles(chatId, std::move(files), std::move(caption), replyTo, clientId);
    const QList<QJsonObject> answer = co_await task;
    QList<ChatMessage> messages;
    for (const QJsonObject &message : answer)
        messages.append(ChatMessage::fromJson(message));
    co_return messages;
}

} // namespace

// Two random 32-bit numbers as 16 hex digits. Each is padded to 8, so 0x1f becomes 0000001f and
// the length stays fixed.
QString newVoiceClientId()
{
    QRandomGenerator *random = QRandomGenerator::system();
    return QStringLiteral("%1%2")
        .arg(random->generate(), 8, 16, QLatin1Char('0'))
        .arg(random->generate(), 8, 16, QLatin1Char('0'));
}

// Keeps scheme, host and port and cuts the rest, so different addresses on one server give the
// same text. The device files and the stored unsent texts are keyed by it.
QString textOrigin(const QUrl &url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::StripTrailingSlash);
}

// Made on first use and then kept, so each attempt at the same files repeats one id. A send that
// has a client id uses that.
QString SendsState::PendingSend::filesKey()
{
    if (!filesKeyValue)
        filesKeyValue = clientId ? *clientId : Api::newClientId();
    return *filesKeyValue;
}

SendsState::SendsState(AppState &app) : StateConcern(app)
{
    // The server within reach again: paused retries go at once, and text requests to that origin
    // hanging for a while are sent again (never the one whose answer reports it).
    OriginsState &origins = _app.origins();
    QObject::connect(&origins, &OriginsState::socketCameUp, &_links, [this](const QString &origin) {
        _wakePendingRetries();
        _recoverTextSends(origin);
    });
    QObject::connect(&origins, &OriginsState::serverAnswered, &_links,
                     [this](const QString &origin, const AbortSignal &completing) {
                         _wakePendingRetries();
                         _recoverTextSends(origin, completing);
                     });
    QObject::connect(&origins, &OriginsState::cameToFront, &_links, [this] { _wakePendingRetries(); });
}

// Looks up the part of whichever session is current, so a coroutine that resumes after a wait can
// get other fields than those it began with.
SendsState::Fields &SendsState::_s()
{
    return _app.current().part<Fields>();
}

const SendsState::Fields &SendsState::_s() const
{
    return _app.current().part<Fields>();
}

SendsState::~SendsState()
{
    // Nothing may wait for a send of a state object that is gone; the requests in flight end with
    // their clients.
    for (const auto &entry : std::as_const(_s()._pendingSends)) {
        if (entry.second->retry)
            entry.second->retry->cancel();
    }
}

PendingTexts &SendsState::_pendingTexts()
{
    if (!_pendingTextStore) {
        const QString origin = textOrigin(_app.api->origin);
        DeviceFiles *files = _app._deviceFiles;
        LocalStore *fallback = _app._localStore;
        // Resolved without the state: a write still on its way when the state goes lands all the same.
        _pendingTextStore = std::make_unique<PendingTexts>(
            [files, fallback, origin](qint64 userId) -> LocalStore * {
                return files ? &files->account(origin, userId) : fallback;
            },
            origin);
        if (files) {
            // The file tries again by itself; the user hears once that the outbox may not survive a stop.
            QPointer<AppState> app(&_app);
            QObject::connect(_pendingTextStore.get(), &PendingTexts::writeRefused, &_app, [app] {
                if (!app || app->sends()._textsNotKeptTold)
                    return;
                app->sends()._textsNotKeptTold = true;
                emit app->warnings(doz::tr("Không lưu được tin chưa gửi trên máy."));
            });
        }
    }
    return *_pendingTextStore;
}

LocalStore *SendsState::_deviceStore(std::optional<qint64> userId) const
{
    // Without device files one local store serves everyone. With them, no user means the shared
    // cache, and a user means that account's store under this client's own origin.
    if (!_app._deviceFiles)
        return _app._localStore;
    if (!userId)
        return &_app._deviceFiles->cache();
    return &_app._deviceFiles->account(textOrigin(_app.api->origin), *userId);
}

// ---- Staging and the chains ----------------------------------------------------------------------

ChatMessage SendsState::stage(qint64 chatId, const QString &text, std::optional<ReplyRef> reply)
{
    ChatMessage message;
    // Ids count up from kStagedBase: the first staged message gets kStagedBase + 1. A later one
    // has a larger id, which settles the order where two dates are equal.
    message.id = kStagedBase + ++_stageSeq;
    message.botId = chatId;
    message.text = text;
    message.reply = std::move(reply);
    message.date = _app._clock();
    message.pending = true;
    // Stays here until a send takes it over, so _stagedOf() can find it meanwhile.
    _s()._stagedMessages.append(message);
    _app.chatsState()._upsert(message);
    return message;
}

// Says which chats get the retryable road: those in the chat list, except the saved one. Other
// chats get a single immediate attempt.
bool SendsState::canRetryComposer(qint64 chatId) const
{
    if (_app.chatsState().isSaved(chatId))
        return false;
    const QList<ChatSummary> &rows = _app.chatsState().chats();
    return std::any_of(rows.cbegin(), rows.cend(), [chatId](const ChatSummary &row) { return row.chat.id == chatId; });
}

QCoro::Task<> SendsState::_onChain(qint64 chatId, std::function<QCoro::Task<>()> step)
{
    // While the stored texts are read back, any of them may belong here: they keep the chat's
    // first turn.
    if (!_s()._restoringTexts.done() && !_s()._textsConfirmed)
        _reserveRestoredTurn(chatId);
    // The turn is taken before this call returns, so texts go out in the order of the calls, even
    // if nobody awaits the result.
    SerialChain::Turn turn = _s()._sendChains[chatId].take();
    // The step runs whether or not the caller waits for it.
    return waitFor(Pending::of(chainStep(std::move(turn), std::move(step))));
}

// Not a coroutine itself: staging, bookkeeping and taking the turn are complete when the call
// returns, and just the step on the chain waits.
QCoro::Task<> SendsState::send(qint64 chatId, QString text, SendOptions options)
{
    _app.typing().forgetNotice(chatId);
    QPointer<AppState> app(&_app);
    if (options.retryTemporary && canRetryComposer(chatId)) {
        const ChatMessage staged = options.staged
                                       ? *options.staged
                                       : stage(chatId, text,
                                               options.replyTo ? std::optional(ReplyRef::makeIdOnly(*options.replyTo))
                                                               : std::nullopt);
        auto pending = std::make_shared<PendingSend>();
        pending->chat = chatId;
        pending->session = _app.guard();
        pending->text = text;
        pending->staged = {staged};
        // A random part and the staged id, joined by a colon. It stays the same through all
        // attempts, which lets a server that remembers client ids recognise a repeat.
        pending->clientId = newVoiceClientId() + QLatin1Char(':') + QString::number(staged.id);
        const QString home = _app.origins()._homeOf(chatId);
        pending->savedMark = _app.sync()._syncFor(home).mark();
        pending->replyTo = options.replyTo;
        // The start of the wait that _failingMs() and _behindFailed() measure failures against.
        pending->waitingSince = _app._clock();
        pending->finished = AbortSignal::create();
        // Handed from the staged list to the pending one without a wait in between, so _stagedOf()
        // finds it at any moment.
        _s()._stagedMessages.removeIf([&staged](const ChatMessage &m) { return sameMessage(m, staged); });
        _s()._pendingSends.append({staged, pending});
        if (!_windowHolds(chatId, staged.id))
            _app.chatsState()._upsert(staged);
        // The write starts now, not at the chat's turn, so a text queued behind a slow one is
        // already on its way to the device.
        const Pending written = Pending::of(_keepPendingTexts());
        return _onChain(chatId, [app, pending, written]() -> QCoro::Task<> {
            if (!app)
                return nothing();
            return app->sends()._afterWrite(written, pending);
        });
    }
    // Taken at the call, not at the turn: a session that ends while the text waits in the chain
    // makes _sendNow() return without sending.
    const SessionGuard guard = _immediateGuard();
    return _onChain(chatId, [app, chatId, text, options, guard]() -> QCoro::Task<> {
        if (!app)
            return nothing();
        return app->sends()._sendNow(chatId, text, options.staged, options.replyTo, guard, options.clientId);
    });
}

QCoro::Task<> SendsState::_afterWrite(Pending written, SendRef send)
{
    // The first pass waits for the outbox write to end. The state can go away meanwhile, hence the
    // guarded pointer.
    if (!written.done()) {
        QPointer<AppState> app(&_app);
        auto settled = written.settled();
        co_await settled;
        if (!app)
            co_return;
    }
    auto pass = _deliverPending(send);
    co_await pass;
}

// ---- The immediate road ------------------------------------------------------------------------

SessionGuard SendsState::_immediateGuard()
{
    return _app.guard(_app.user() ? SessionGuard::account : SessionGuard::session);
}

// One attempt with no retry of its own. The staged copy sits in _sendingNow while the request
// runs, is replaced by the server's message on success, and is dropped on failure before the error
// goes to the caller.
QCoro::Task<> SendsState::_sendNow(qint64 chatId, QString text, std::optional<ChatMessage> staged,
                                   std::optional<qint64> replyTo, SessionGuard guard, std::optional<QString> clientId)
{
    const auto active = [guard] { return guard.live(); };
    if (!active())
        co_return;
    if (staged) {
        _s()._stagedMessages.removeIf([&staged](const ChatMessage &m) { return sameMessage(m, *staged); });
        _s()._sendingNow.append(*staged);
    }
    std::exception_ptr failure;
    std::optional<std::pair<ChatMessage, QString>> answer;
    try {
        bool reached = true;
        // The loaded window ends before the newest messages, so it is reopened at the end first,
        // where the new text belongs. A failed reopening does not stop the send.
        if (_app.chatsState().hasNewer(chatId)) {
            try {
                auto open = _app.chatsState().openChat(chatId, true);
                co_await open;
            } catch (...) {
            }
            // The session ended during the wait: no request leaves, and with neither answer nor
            // failure the call ends quietly.
            if (!active())
                reached = false;
            else if (staged && !_windowHolds(chatId, staged->id))
                _app.chatsState()._upsert(*staged);
        }
        if (reached) {
            auto routed = _app.origins()._routedAt<QJsonObject>(
                chatId, [active, chatId, text, clientId, replyTo](Api &api) -> QCoro::Task<QJsonObject> {
                    // Tested right before each request, since the session can end while the chat's
                    // server is being found.
                    if (!active())
                        throw SendCancelled();
                    return api.sendText(chatId, text, clientId, replyTo);
                });
            auto got = co_await routed;
            if (!active())
                throw SendCancelled();
            answer.emplace(ChatMessage::fromJson(got.first), got.second);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (answer && active()) {
        // The staged copy goes before the real message arrives, so the text is not shown twice.
        if (staged)
            _drop(*staged);
        _chainDelivered(chatId);
        _app.chatsState()._sent(answer->first, answer->second);
        _filteredWords(chatId, text, answer->first.text);
    }
    if (active() && staged)
        _s()._sendingNow.removeIf([&staged](const ChatMessage &m) { return sameMessage(m, *staged); });
    if (!failure || !active())
        co_return; // a send of an ended session ends quietly
    if (staged)
        _drop(*staged);
    std::rethrow_exception(failure);
}

void SendsState::_filteredWords(qint64 chatId, const QString &sent, const QString &got)
{
    // Tells the user when a group's server masked words. A bullet the user typed does not count by
    // itself: if the text comes back unchanged, there is no notice.
    if (isGroupChat(chatId) && got != sent && got.contains(QStringLiteral("•")))
        emit _app.notices(doz::tr("Một số từ không phù hợp đã được che bằng dấu •."));
}

// ---- The retryable road ------------------------------------------------------------------------

bool SendsState::_ours(const SendRef &send) const
{
    return send->session.live();
}

QCoro::Task<> SendsState::_deliverPending(SendRef send)
{
    if (send->done) {
        send->running = false;
        co_return;
    }
    QPointer<AppState> app(&_app);
    // A user's retry skips this test, because retrySend() and retryAllSends() queue the chat's
    // older failed texts ahead of it.
    if (!send->userRetry && send->clientId && _behindFailed(send)) {
        // An older text of the chat failed while this one waited behind it: sent now, this one
        // would reach the server first. It is held as failed too, for a retry in order.
        send->running = false;
        send->problem = doz::tr("Chưa gửi được");
        send->failedAt = _app._clock();
        _app.notifyListeners();
        throw ApiException(0, doz::tr("Chưa gửi được"));
    }
    auto retry = SendRetry::make();
    // Reachable from outside the pass, so a discard, a late delivery or the session's end can
    // cancel it.
    send->retry = retry;
    // A fresh signal for each pass: the last one may have been fired when a file pass ended.
    send->finished = AbortSignal::create();
    // The time the chain has already spent failing while this one waited counts against its limit;
    // a wait behind texts that were leaving does not.
    const qint64 limitMs = SendRetry::kDefaultLimitMs - _failingMs(send);
    if (send->userRetry && send->storeFiles) {
        // A user's retry starts the uploads afresh: no old receipt, no old ticket, no old pace.
        for (const auto &uploader : std::as_const(_s().storeUploaders)) {
            for (const IncomingFileRef &file : std::as_const(send->files))
                uploader->resetForUserRetry(send->chat, file);
        }
    }
    // Files count as repeatable when they go through the store, or to a person or group.
    const bool idempotent = send->storeFiles
                            || (!send->files.isEmpty() && (_app.api->isPerson(send->chat) || isGroupChat(send->chat)));
    std::function<bool()> idempotentWhen;
    if (send->files.isEmpty()) {
        // For texts it depends on the server the attempt went to, so it is asked at the time;
        // until attemptOrigin is set the answer is no.
        idempotentWhen = [app, send] {
            return app && send->attemptOrigin && app->sends()._textDedupe.contains(*send->attemptOrigin);
        };
    }
    const std::function<void()> check = [app, send, retry] {
        // The exception type decides the ending: a cancelled send ends quietly below, while an
        // expired one reaches the caller as an ordinary ApiException with status 0.
        if (!app || !send->session || send->done || retry->cancelled())
            throw SendCancelled();
        if (retry->expired())
            throw SendRetryExpired();
        if (!send->files.isEmpty() && isGroupChat(send->chat) && !app->api->groupFiles)
            throw ApiException(400, doz::tr("Nhóm chưa gửi được ảnh, video hay tệp."),
                               QStringLiteral("group_files_unsupported"));
    };

    std::exception_ptr failure;
    std::optional<Delivered> result;
    try {
        auto run = retry->run<Delivered>(
            [app, send, check]() -> QCoro::Task<Delivered> {
                if (!app)
                    throw SendCancelled();
                return app->sends()._attempt(send, check);
            },
            idempotent,
            {.idempotentWhen = idempotentWhen,
             .onLateSuccess =
                 [app, send](Delivered late) {
                     // An attempt given up earlier can still succeed afterwards; its message is
                     // then accepted, and _pendingDelivered() ignores a second delivery.
                     if (app && app->sends()._ours(send))
                         app->sends()._pendingDelivered(send, late.messages, late.home);
                 },
             .timeLimitMs = std::max<qint64>(0, limitMs)});
        Delivered delivered = co_await run;
        result = std::move(delivered);
    } catch (...) {
        failure = std::current_exception();
    }

    const auto endPass = [send] {
        send->running = false;
        // A text leaves its signal alone: a request still in flight after the time limit may yet
        // deliver it. Only a discard or the session's end aborts it.
        if (!send->files.isEmpty())
            send->finished.fire();
    };
    // The session is over, so its lists are left alone and the caller hears nothing.
    if (!app || !_ours(send)) {
        endPass();
        co_return;
    }
    if (result) {
        _pendingDelivered(send, result->messages, result->home);
        if (send->files.isEmpty() && !result->messages.isEmpty())
            _filteredWords(send->chat, send->text, result->messages.first().text);
        endPass();
        co_return;
    }
    // A discard or a late delivery has already cleaned up, so nothing is marked as failed.
    if (failureIs<SendCancelled>(failure)) {
        endPass();
        co_return;
    }
    // A multipart batch that may have made messages is held for the user's retry.
    bool unsafe = false;
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const UnsafeFileSend &e) {
        failure = e.error;
        unsafe = true;
    } catch (...) {
    }
    const std::optional<ApiException> api = apiOf(failure);
    // This answer closes the send for good: its rows vanish, no problem is shown and the caller
    // gets no error.
    if (api && api->status == 410 && api->code == QLatin1String("message_deleted")) {
        send->done = true;
        retry->cancel();
        _forgetStoreSend(send);
        for (const ChatMessage &staged : std::as_const(send->staged)) {
            _unmap(staged);
            _drop(staged);
        }
        detach(_keepPendingTexts(), "pending texts");
        _app.notifyListeners();
        endPass();
        co_return;
    }
    const bool temporary = unsafe || temporarySendFailure(failure);
    // Decides whether the row stays. A lasting refusal of a new composer text drops the row and
    // goes to the caller; the same refusal after a user's retry keeps the row, with the reason on
    // it. Temporary failures and files sent outside the composer keep it too.
    const bool keep = temporary || send->userRetry || (!send->files.isEmpty() && !send->composer);
    if (keep) {
        // The server's own words are shown just for a lasting refusal; otherwise a general text
        // stands in.
        send->problem = !api || temporary ? doz::tr("Chưa gửi được") : api->message;
        send->failedAt = _app._clock();
        // The answered message is gone, so the reply is removed from the send, its staged copies,
        // the pending entries and the chat window. The next retry then goes out as a plain
        // message.
        if (api && api->code == QLatin1String("reply_not_found")) {
            send->replyTo.reset();
            for (ChatMessage &staged : send->staged) {
                staged.reply.reset();
                for (auto &entry : _s()._pendingSends) {
                    if (sameMessage(entry.first, staged))
                        entry.first.reply.reset();
                }
                _app.chatsState()._upsert(staged);
            }
            detach(_keepPendingTexts(), "pending texts");
        }
        _app.notifyListeners();
    } else {
        for (const ChatMessage &staged : std::as_const(send->staged)) {
            _unmap(staged);
            _drop(staged);
        }
        detach(_keepPendingTexts(), "pending texts");
    }
    endPass();
    if (failureIs<SendRetryExpired>(failure))
        throw ApiException(0, doz::tr("Chưa gửi được"));
    std::rethrow_exception(failure);
}

// One try at the network, called again by the retry loop. check() runs again after each wait
// before the request, because a discard, the time limit or the session's end may have come
// meanwhile.
QCoro::Task<SendsState::Delivered> SendsState::_attempt(SendRef send, std::function<void()> check)
{
    QPointer<AppState> app(&_app);
    check();
    const qint64 chat = send->chat;
    if (_app.chatsState().hasNewer(chat)) {
        try {
            auto open = _app.chatsState().openChat(chat, true);
            co_await open;
        } catch (...) {
        }
        check();
        // Messages no longer mapped were taken away during the wait and must not reappear.
        for (const ChatMessage &staged : std::as_const(send->staged)) {
            if (_sendOf(staged) && !_windowHolds(chat, staged.id))
                _app.chatsState()._upsert(staged);
        }
    }
    check();
    // Kept so that a request surely refused before writing can undo just its own doubt: if an
    // earlier attempt may have arrived, the flag stays true; on a first attempt it returns to
    // false.
    const bool hadArrived = send->mayHaveArrived;
    send->mayHaveArrived = true;
    if (send->clientId) {
        // The store says the text may have arrived before any request leaves.
        auto written = _keepPendingTexts();
        co_await written;
    }
    check();

    std::exception_ptr failure;
    std::optional<Delivered> delivered;
    try {
        if (send->files.isEmpty()) {
            auto text = _sendPendingText(send, check);
            Delivered got = co_await text;
            delivered = std::move(got);
        } else {
            if (send->storeFiles) {
                const qint64 limit = _app.user() ? _app.user()->limits.fileBytes
                                                 : qint64(AccountLimits::kDefaultFileBytes);
                // Checked before the upload starts; a file of exactly the limit passes.
                for (const IncomingFileRef &file : std::as_const(send->files)) {
                    if (file->size() > limit)
                        throw ApiException(413, doz::tr("Tệp vượt kích thước cho phép."));
                }
            }
            const auto ours = [app, send] { return app && app->sends()._ours(send); };
            auto routed = _app.origins()._routedAt<QList<ChatMessage>>(
                chat, [app, send, check, ours](Api &api) -> QCoro::Task<QList<ChatMessage>> {
                    if (!app)
                        throw SendCancelled();
                    if (send->storeFiles)
                        return app->sends()._sendStoreFiles(api, send->chat, send->files, send->text, send->replyTo,
                                                            send, check, ours);
                    return postFiles(&api, send->chat, send->files, send->text, send->replyTo, send->filesKey());
                });
            auto got = co_await routed;
            delivered = Delivered{got.first, got.second};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (delivered)
        co_return std::move(*delivered);
    // Starts the chat's failing time, which shortens the limit of the sends waiting behind this
    // one.
    if (app && _ours(send) && temporarySendFailure(failure))
        _chainFailing(chat);
    // The server turned the request down before storing anything, so the flag goes back to its
    // earlier value and the device copy is written again.
    if (const auto api = apiOf(failure); api && api->rejectedBeforeWrite && app) {
        send->mayHaveArrived = hadArrived;
        if (send->clientId && _ours(send)) {
            auto written = _keepPendingTexts();
            co_await written;
        }
    }
    std::rethrow_exception(failure);
}

// Reached from a finished pass and from a late answer; done lets the first one through and turns
// the second away. Staged copies leave before the server's messages come in, so nothing shows
// twice.
void SendsState::_pendingDelivered(const SendRef &send, const QList<ChatMessage> &messages, const QString &home)
{
    if (send->done)
        return;
    send->done = true;
    if (send->retry)
        send->retry->cancel();
    _chainDelivered(send->chat);
    _releaseFiles(send);
    _forgetStoreSend(send);
    for (const ChatMessage &staged : std::as_const(send->staged)) {
        _unmap(staged);
        _drop(staged);
    }
    detach(_keepPendingTexts(), "pending texts");
    for (const ChatMessage &message : messages)
        _app.chatsState()._sent(message, home);
}

// ---- Showing and dropping staged messages --------------------------------------------------------

bool SendsState::_windowHolds(qint64 chatId, qint64 messageId) const
{
    const QList<ChatMessage> window = _app.chatsState().window(chatId);
    return std::any_of(window.cbegin(), window.cend(), [messageId](const ChatMessage &m) { return m.id == messageId; });
}

void SendsState::_drop(const ChatMessage &message)
{
    const qint64 chat = message.botId;
    if (!message.pending)
        _app.storeBinding()._storeDelete(chat, message.id);
    const bool saved = _app.chatsState().isSaved(chat);
    // The chats tell the rows and the summary; nothing else of the state changed.
    if (!_app.chatsState()._dropStaged(message))
        return;
    if (saved && !message.pending)
        _app.chatList()._loadSavedSoon();
}

void SendsState::_unmap(const ChatMessage &message)
{
    // Afterwards _sendOf() finds nothing for the message, which keeps a running attempt from
    // showing it again.
    _s()._pendingSends.removeIf([&message](const auto &entry) { return sameMessage(entry.first, message); });
}

SendsState::SendRef SendsState::_sendOf(const ChatMessage &message) const
{
    for (const auto &entry : _s()._pendingSends) {
        if (sameMessage(entry.first, message))
            return entry.second;
    }
    return nullptr;
}

QList<ChatMessage> SendsState::_stagedOf(qint64 chatId) const
{
    QList<ChatMessage> out;
    // An id found in more than one list is taken once, from the first. The stable sort below keeps
    // the order of the lists for equal dates.
    QSet<qint64> seen;
    const auto take = [&](const ChatMessage &m) {
        if (m.botId == chatId && !seen.contains(m.id)) {
            seen.insert(m.id);
            out.append(m);
        }
    };
    for (const ChatMessage &m : _s()._stagedMessages)
        take(m);
    for (const ChatMessage &m : _s()._sendingNow)
        take(m);
    for (const auto &entry : _s()._pendingSends)
        take(entry.first);
    std::stable_sort(out.begin(), out.end(),
                     [](const ChatMessage &a, const ChatMessage &b) { return a.date < b.date; });
    return out;
}

std::optional<QString> SendsState::sendProblem(const ChatMessage &message) const
{
    const SendRef send = _sendOf(message);
    if (!send || send->unconfirmed)
        return std::nullopt;
    return send->problem;
}

// ---- The actions of a failed send's row, and the session's end -------------------------------------

void SendsState::retrySend(const ChatMessage &message)
{
    const SendRef send = _sendOf(message);
    if (!send || send->running || !send->session)
        return;
    // The older failed texts of the chat go first, so the server sees the chat in the order typed.
    for (const ChatMessage &older : failedSends(send->chat)) {
        const SendRef earlier = _sendOf(older);
        if (earlier == send)
            break;
        // The date bounds the loop when the send itself is not in the failed list and the break is
        // not reached.
        if (earlier && older.date <= message.date)
            _queuePass(earlier, true);
    }
    _queuePass(send, true);
    _app.notifyListeners();
}

void SendsState::retryAllSends(qint64 chatId)
{
    // A copy in typed order; queueing clears problem, so the sends would drop out of a fresh list.
    const QList<ChatMessage> failed = failedSends(chatId);
    for (const ChatMessage &message : failed) {
        if (const SendRef send = _sendOf(message))
            _queuePass(send, true);
    }
    if (!failed.isEmpty())
        _app.notifyListeners();
}

QList<ChatMessage> SendsState::failedSends(qint64 chatId) const
{
    // One row for each failed send, oldest first. A send with three staged messages has three
    // entries but is listed once, under its first message.
    QList<ChatMessage> out;
    QSet<const PendingSend *> seen;
    for (const auto &entry : _s()._pendingSends) {
        const SendRef &send = entry.second;
        if (send->chat != chatId || send->running || send->done || send->unconfirmed || !send->problem || !send->session
            || seen.contains(send.get()))
            continue;
        seen.insert(send.get());
        out.append(send->staged.isEmpty() ? entry.first : send->staged.first());
    }
    std::stable_sort(out.begin(), out.end(), [](const ChatMessage &a, const ChatMessage &b) {
        return a.date != b.date ? a.date < b.date : a.id < b.id;
    });
    return out;
}

void SendsState::_queuePass(const SendRef &send, bool userRetry)
{
    if (send->running || send->done || !send->session)
        return;
    // running is set here, not when the pass begins, so a second tap finds the send busy while it
    // waits. The old failure is cleared, and waitingSince starts over so that earlier failing time
    // is not counted against the new pass.
    send->problem.reset();
    send->failedAt.reset();
    send->unconfirmed = false;
    send->userRetry = send->userRetry || userRetry;
    send->running = true;
    send->waitingSince = _app._clock();
    if (send->restoredTurn)
        return; // its chat's held turn takes it, in the order typed
    QPointer<AppState> app(&_app);
    detach(_onChain(send->chat,
                    [app, send]() -> QCoro::Task<> {
                        if (!app)
                            return nothing();
                        return app->sends()._deliverPending(send);
                    }),
           "send retry");
}

void SendsState::_chainFailing(qint64 chatId)
{
    // The first failure sets the start; later ones leave it, so the stretch is measured from its
    // beginning until a delivery ends it.
    if (!_s()._failingSince.contains(chatId))
        _s()._failingSince.insert(chatId, _app._clock());
}

void SendsState::_chainDelivered(qint64 chatId)
{
    _s()._failingSince.remove(chatId);
}

qint64 SendsState::_failingMs(const SendRef &send) const
{
    const auto since = _s()._failingSince.constFind(send->chat);
    if (since == _s()._failingSince.cend() || !send->waitingSince)
        return 0;
    // Counts from the later of the two starts. Failing since second 10, waiting since second 0 and
    // now second 40 gives 30 s; waiting since second 25 gives 15 s. A clock set back gives 0.
    return std::max<qint64>(0, std::max(*since, *send->waitingSince).msecsTo(_app._clock()));
}

bool SendsState::_behindFailed(const SendRef &send) const
{
    // A text typed at 10:01 is held when an older one failed at 10:02, since it was waiting at the
    // time. One typed at 10:03, after the failure was shown, goes ahead.
    if (!send->waitingSince || send->staged.isEmpty())
        return false;
    const ChatMessage &mine = send->staged.first();
    for (const auto &entry : _s()._pendingSends) {
        const SendRef &other = entry.second;
        if (other == send || other->chat != send->chat || other->done || other->running || !other->problem
            || !other->failedAt || !other->session || other->staged.isEmpty())
            continue;
        const ChatMessage &theirs = other->staged.first();
        const bool older = theirs.date != mine.date ? theirs.date < mine.date : theirs.id < mine.id;
        // Made before that failure showed: it waited behind the older text all along.
        if (older && *send->waitingSince <= *other->failedAt)
            return true;
    }
    return false;
}

void SendsState::discardSend(const ChatMessage &message)
{
    const SendRef send = _sendOf(message);
    if (!send) {
        // Without a send the message is just staged. The loop walks a copy, since discardStaged()
        // may change the list, and takes the whole album of the chat along.
        const QList<ChatMessage> staged = _s()._stagedMessages;
        for (const ChatMessage &m : staged) {
            const bool sameAlbum = message.album && m.botId == message.botId && m.album == message.album;
            if (sameMessage(m, message) || sameAlbum)
                discardStaged(m);
        }
        return;
    }
    // Set first, so an answer that comes in after this is ignored by _pendingDelivered().
    send->done = true;
    if (send->retry)
        send->retry->cancel();
    send->finished.fire();
    _releaseFiles(send);
    _forgetStoreSend(send);
    for (const ChatMessage &staged : std::as_const(send->staged)) {
        _unmap(staged);
        _drop(staged);
    }
    detach(_keepPendingTexts(), "pending texts");
}

void SendsState::_cancelPendingSends()
{
    // The bookkeeping goes with the session; here the sends stop and let go of their files.
    QSet<PendingSend *> seen;
    // The list is emptied before anything is cancelled, so code woken by the signals no longer
    // finds these sends.
    const auto sends = std::exchange(_s()._pendingSends, {});
    for (const auto &entry : sends) {
        const SendRef &send = entry.second;
        // A send appears once for each of its staged messages but is stopped once.
        if (seen.contains(send.get()))
            continue;
        seen.insert(send.get());
        if (send->retry)
            send->retry->cancel();
        send->finished.fire();
        _releaseFiles(send);
    }
    _endFileSends();
}

} // namespace doz
