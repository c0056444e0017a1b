// The text end of a retryable send: its requests, the origins known to keep client ids, the
// recovery of text requests hanging over a reconnect, waking paused retries, and the live echo
// that ends a send.

#include "state/sends_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "net/temporary_failure.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "net/send_retry.h"
#include "state/origins_state.h"
#include "models/account.h"
#include "state/state.h"

#include <QPointer>

#include <utility>

namespace doz {

namespace {

constexpr qint64 kHangingMs = 3'000;

bool carriesRetryAfter(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        return e.retryAfter.has_value();
    } catch (...) {
        return false;
    }
}

QString wireOf(const QString &clientId)
{
    return QString(clientId).replace(QLatin1Char(':'), QLatin1Char('_'));
}

} // namespace

QString SendsState::textDedupeKey(const QString &origin)
{
    return QStringLiteral("zazazid.text_dedupe.") + origin;
}

// ---- The requests --------------------------------------------------------------------------------

QCoro::Task<SendsState::Delivered> SendsState::_sendPendingText(SendRef send, std::function<void()> check)
{
    QPointer<AppState> app(&_app);
    std::optional<QString> wireId;
    if (send->clientId)
        wireId = wireOf(*send->clientId);
    for (;;) {
        check();
        auto routed = _app.origins()._routedAt<TextAnswer>(
            send->chat, [app, send, check, wireId](Api &api) -> QCoro::Task<TextAnswer> {
                if (!app)
                    throw SendCancelled();
                return app->sends()._textAttempt(send, check, wireId, &api);
            });
        auto got = co_await routed;
        if (!app)
            throw SendCancelled();
        // An attempt aborted by a reconnect gives nothing: it goes again at once, outside the
        // retry driver's count.
        if (got.first.given)
            co_return Delivered{{ChatMessage::fromJson(got.first.message)}, got.second};
    }
}

QCoro::Task<SendsState::TextAnswer> SendsState::_textAttempt(SendRef send, std::function<void()> check,
                                                             std::optional<QString> wireId, Api *api)
{
    QPointer<AppState> app(&_app);
    const QString origin = textOrigin(api->origin);
    auto loaded = _loadTextDedupe(origin);
    co_await loaded;
    if (!app)
        throw SendCancelled();
    check();
    const AbortSignal stop = AbortSignal::create();
    send->stop = stop;
    send->abort = AbortSignal::any({send->finished, stop});
    send->attemptStartedAt = _app._clock();
    send->attemptOrigin = origin;
    send->recovering = false;
    const auto clearAttempt = [send, stop] {
        // A late end of a replaced request leaves the fields of its successor alone.
        if (!(send->stop == stop))
            return;
        send->stop = AbortSignal();
        send->abort = AbortSignal();
        send->attemptStartedAt.reset();
        send->recovering = false;
    };

    std::exception_ptr failure;
    QJsonObject answer;
    try {
        auto request = api->sendText(send->chat, send->text, wireId, send->replyTo, send->abort);
        answer = co_await request;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!app)
        throw SendCancelled();
    if (!failure) {
        const ChatMessage message = ChatMessage::fromJson(answer);
        // A server that answers with the id it was sent keeps client ids: a repeat cannot duplicate.
        if (wireId && message.clientId == wireId)
            _rememberTextDedupe(origin);
        try {
            check();
        } catch (const SendRetryExpired &) {
            // The answer is in hand: past the time limit it still delivers the text (late success).
        }
        clearAttempt();
        co_return TextAnswer{true, answer};
    }
    try {
        check();
    } catch (...) {
        clearAttempt();
        throw;
    }
    const bool recovered = send->stop == stop && send->recovering && temporarySendFailure(failure)
                           && !carriesRetryAfter(failure);
    clearAttempt();
    if (recovered)
        co_return TextAnswer{};
    std::rethrow_exception(failure);
}

// ---- Origins that keep client ids ----------------------------------------------------------------

QCoro::Task<> SendsState::_loadTextDedupe(QString origin)
{
    auto load = _textDedupeLoads.constFind(origin);
    if (load == _textDedupeLoads.cend())
        load = _textDedupeLoads.insert(origin, Pending::of(_readTextDedupe(origin)));
    return load->settled();
}

QCoro::Task<> SendsState::_readTextDedupe(QString origin)
{
    QPointer<AppState> app(&_app);
    // The flag is no secret: it lives with the account's device data, never behind the keychain.
    LocalStore *store = _deviceStore(_app.user() ? std::optional(_app.user()->id) : std::nullopt);
    if (!store)
        co_return;
    std::optional<QString> value;
    try {
        auto read = store->read(textDedupeKey(origin));
        value = co_await read;
    } catch (...) {
        co_return; // a failed read never fails a send
    }
    if (app && value && *value == QLatin1String("true"))
        app->sends()._textDedupe.insert(origin);
}

void SendsState::_rememberTextDedupe(const QString &origin)
{
    if (_textDedupe.contains(origin))
        return;
    _textDedupe.insert(origin);
    if (LocalStore *store = _deviceStore(_app.user() ? std::optional(_app.user()->id) : std::nullopt))
        detach(store->write(textDedupeKey(origin), QStringLiteral("true")), "text dedupe");
}

bool SendsState::_keepsClientIds(qint64 chatId, const SendRef &send) const
{
    if (send && send->attemptOrigin && _textDedupe.contains(*send->attemptOrigin))
        return true;
    const QString home = _app.origins()._homeOf(chatId);
    return _textDedupe.contains(home.isEmpty() ? textOrigin(_app.api->origin) : textOrigin(QUrl(home)));
}

// ---- Reconnects ----------------------------------------------------------------------------------

void SendsState::_wakePendingRetries()
{
    QSet<PendingSend *> seen;
    const auto sends = _s()._pendingSends;
    for (const auto &entry : sends) {
        if (seen.contains(entry.second.get()))
            continue;
        seen.insert(entry.second.get());
        if (entry.second->retry)
            entry.second->retry->wakeOnConnection();
    }
}

void SendsState::_recoverTextSends(const QString &home, const AbortSignal &completing)
{
    const QString origin = home.isEmpty() ? textOrigin(_app.api->origin) : textOrigin(QUrl(home));
    if (!_textDedupe.contains(origin))
        return;
    const QDateTime now = _app._clock();
    QSet<PendingSend *> seen;
    const auto sends = _s()._pendingSends;
    for (const auto &entry : sends) {
        const SendRef &send = entry.second;
        if (seen.contains(send.get()))
            continue;
        seen.insert(send.get());
        if (!send->running || send->done || send->attemptOrigin != origin || !send->attemptStartedAt
            || send->stop.isNull() || send->stop.fired() || send->recovering)
            continue;
        if (!completing.isNull() && send->abort == completing)
            continue;
        if (send->attemptStartedAt->msecsTo(now) <= kHangingMs)
            continue;
        send->recovering = true;
        send->stop.fire();
    }
}

// ---- The echo ------------------------------------------------------------------------------------

void SendsState::_acknowledgePendingText(const ChatMessage &echo)
{
    if (echo.fromBot || echo.file)
        return;
    const auto candidate = [&echo](const ChatMessage &m) { return m.botId == echo.botId && m.pending && !m.file; };
    std::optional<ChatMessage> found;
    SendRef ended;
    for (const auto &entry : std::as_const(_s()._pendingSends)) {
        const ChatMessage &m = entry.first;
        const SendRef &send = entry.second;
        if (!candidate(m))
            continue;
        bool matches;
        if (!echo.clientId || !send || !send->clientId) {
            // Where client ids are kept, an echo without one is some other message: a text that
            // never arrived must not be taken for delivered by another device's identical text.
            if (send && send->clientId && _keepsClientIds(m.botId, send))
                continue;
            matches = m.text == echo.text;
        } else {
            matches = wireOf(*send->clientId) == *echo.clientId;
        }
        if (matches && (!send || send->mayHaveArrived)) {
            found = m;
            ended = send;
            break;
        }
    }
    if (!found) {
        for (const ChatMessage &m : std::as_const(_s()._sendingNow)) {
            if (candidate(m) && m.text == echo.text) {
                found = m;
                break;
            }
        }
    }
    if (!found)
        return;
    const ChatMessage staged = *found;
    _unmap(staged);
    if (ended) {
        // The pass ends quietly; a request still in flight is left to answer into nothing.
        ended->done = true;
        ended->unconfirmed = false;
        if (ended->retry)
            ended->retry->cancel();
        _chainDelivered(ended->chat);
    }
    _s()._sendingNow.removeIf([&staged](const ChatMessage &m) { return m.botId == staged.botId && m.id == staged.id; });
    _drop(staged);
    detach(_keepPendingTexts(), "pending texts");
}

} // namespace doz
