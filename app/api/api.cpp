/*
 * Builds and sends the client's HTTP requests and turns every answer into a JSON object or a typed
 * exception. A call goes through _get or _send, which fetch the authorisation with _pass, build
 * the URL with _u, let _headers start the request and wait for its status, and let _read and
 * _judge interpret the body. Each request has its own abort handle in _inFlight, which
 * abortRequests fires. Own clients authorise with the token and node clients made by at with
 * tickets that the own client fetches, so the same frame serves both.
 */
#include "api/api.h"

#include "engine/clock.h"
#include "l10n/l10n.h"
#include "models/json_read.h"
#include "base/await_gate.h"
#include "api/body_device.h"
#include "api/raw_upload_client.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QUrlQuery>

namespace doz {

namespace {

QString randomHex8()
{
    // Width 8 with zero fill keeps the length fixed: the value 255 gives "000000ff".
    return QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

const QByteArray kClientHeader = "X-ZAZAzid-Client";

} // namespace

// --- Construction and identity ---------------------------------------------------------------------

QUrl Api::defaultOrigin()
{
    QUrl url(serviceOrigin());
    if (url.scheme().isEmpty())
        url.setScheme(QStringLiteral("https"));
    return url;
}

// A null people set is replaced by an empty one of this client's own, so isPerson can dereference
// it without a test. Tickets may stay null; that is what marks an own client in _pass and _judge.
Api::Api(QUrl origin, std::shared_ptr<QSet<qint64>> people, std::shared_ptr<TicketBox> tickets, QObject *parent)
    : QObject(parent), origin(std::move(origin)), tickets(std::move(tickets)),
      people(people ? std::move(people) : std::make_shared<QSet<qint64>>()), _http(new QNetworkAccessManager(this))
{
    _http->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

Api::~Api()
{
    // Done in this body while the members and the QPointers to this object are still valid,
    // because a request that resumes during the abort calls _forget and emits signals.
    abortRequests();
}

// The people set is shared, so ids added later are seen by both clients. accountId and groupFiles
// are snapshots: a later change here does not reach a node client that already exists.
std::unique_ptr<Api> Api::at(const QString &originText)
{
    QPointer<Api> own(this);
    // The node client may outlive this one, so the ticket source holds a QPointer and reports no
    // connection once the own client is gone.
    auto box = std::make_shared<TicketBox>([own, originText]() -> QCoro::Task<TicketBox::Ticket> {
        if (!own)
            throw ApiException::noConnection();
        auto task = own->ticketFor(originText);
        TicketBox::Ticket ticket = co_await std::move(task);
        co_return ticket;
    });
    auto node = std::make_unique<Api>(QUrl(originText), people, std::move(box));
    node->accountId = accountId;
    node->groupFiles = groupFiles;
    connect(node.get(), &Api::requestResult, this, &Api::requestResult);
    connect(node.get(), &Api::transportFailure, this, &Api::transportFailure);
    connect(node.get(), &Api::peerNeedsUpdate, this, &Api::peerNeedsUpdate);
    return node;
}

QCoro::Task<TicketBox::Ticket> Api::ticketFor(QString url)
{
    auto task = _send("POST", "/api/v1/ticket", {.body = QJsonObject{{QStringLiteral("url"), url}}});
    const QJsonObject answer = co_await std::move(task);
    const QJsonValue ticket = answer.value(QLatin1String("ticket"));
    const QJsonValue expires = answer.value(QLatin1String("expires_at"));
    // The server counts in seconds and TicketBox in milliseconds. An expires_at that is not a
    // number leaves this empty, and the answer is then refused as a whole.
    const std::optional<qint64> expiryMs = expires.isDouble() ? secondsToMs(expires.toDouble()) : std::nullopt;
    if (!ticket.isString() || !expiryMs)
        throw std::runtime_error("ticket answer without a ticket text or a numeric expires_at");
    co_return TicketBox::Ticket{ticket.toString(), *expiryMs};
}

// Persons are tested first, then groups. A group id is the base plus the group's number, negated:
// -1000000000042 becomes 1000000000042 - 1000000000000 = 42, so the path ends in "/groups/42". The
// comparison is strict, so exactly -1000000000000 falls through to the plain chats path.
ApiPath Api::chatPath(qint64 chatId) const
{
    if (isPerson(chatId))
        return ApiPath("/api/v1/people/") + chatId;
    if (chatId < -kGroupIdBase)
        return ApiPath("/api/v1/groups/") + (-chatId - kGroupIdBase);
    return ApiPath("/api/v1/chats/") + chatId;
}

bool Api::isPerson(qint64 chatId) const
{
    // The account's own id is not a person chat even when the set contains it, so chatPath sends
    // it to the chats path.
    return chatId != accountId && people->contains(chatId);
}

QJsonObject Api::_forBoth(qint64 chatId, bool both) const
{
    // Outside person chats the result is an empty object, so no "for" field is sent at all.
    if (!isPerson(chatId))
        return {};
    return {{QStringLiteral("for"), both ? QStringLiteral("both") : QStringLiteral("me")}};
}

QString Api::deviceId()
{
    static const QString id = randomHex8();
    return id;
}

QString Api::newClientId()
{
    return deviceId() + QLatin1Char('_') + randomHex8();
}

QString Api::caps()
{
    static const QString value =
        QStringList{QStringLiteral("people"), QStringLiteral("callsmic"), QStringLiteral("groupcall")}.join(
            QLatin1Char(','));
    return value;
}

void Api::abortRequests()
{
    // The list is emptied before any handle fires. Firing runs listeners synchronously, and a
    // request that resumes there calls _forget, which would otherwise change the list during the
    // loop.
    const QList<AbortSignal> handles = std::exchange(_inFlight, {});
    for (AbortSignal handle : handles)
        handle.fire();
}

void Api::_forget(const AbortSignal &handle)
{
    // Compares by signal identity. A handle that abortRequests has already taken out is simply not
    // found.
    _inFlight.removeOne(handle);
}

QCoro::Task<QString> Api::webVersion(AbortSignal abort)
{
    auto task = _get("/api/v1/version", {.abort = abort});
    const QJsonObject answer = co_await std::move(task);
    co_return answer.value(QLatin1String("version")).toString();
}

QCoro::Task<QJsonObject> Api::desktopBuild()
{
    // The release channel keeps its historic name on the wire.
    auto task = _get("/api/v1/desktop/macos");
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

QCoro::Task<QJsonObject> Api::desktopLinuxBuild()
{
    auto task = _get("/api/v1/desktop/linux");
    QJsonObject answer = co_await std::move(task);
    co_return answer;
}

// --- The frame ---------------------------------------------------------------------------------

QUrl Api::_u(const ApiPath &path, const Query &query, const QString &scheme) const
{
    QUrl url;
    url.setScheme(scheme.isEmpty() ? origin.scheme() : scheme);
    url.setHost(origin.host());
    if (origin.port() >= 0)
        url.setPort(origin.port());
    // The path is already percent-encoded by ApiPath; strict mode takes it as it stands instead of
    // repairing or re-encoding it.
    url.setPath(path.encoded(), QUrl::StrictMode);
    if (!query.isEmpty()) {
        QUrlQuery q;
        // Keys and values are encoded before they are joined, so a value such as "a&b=c" goes out
        // as "a%26b%3Dc" and cannot split into a second parameter.
        for (const auto &[key, value] : query)
            q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                           QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url;
}

void Api::_applyHeaders(QNetworkRequest &request, const HeaderList &headers)
{
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
}

// Gives the Authorization header for one request. An own client without a token gets an empty
// list, so the request goes out without authorisation. A node client may have to wait here, since
// a fresh ticket can need a request of its own.
QCoro::Task<HeaderList> Api::_pass()
{
    if (!tickets) {
        if (token.isEmpty())
            co_return HeaderList{};
        co_return HeaderList{{"Authorization", "Bearer " + token.toUtf8()}};
    }
    // The local copy keeps the box alive across the wait even if this client is destroyed
    // meanwhile.
    auto box = tickets;
    auto task = box->fresh();
    const QString ticket = co_await std::move(task);
    co_return HeaderList{{"Authorization", "Bearer " + ticket.toUtf8()}};
}

// Wraps _pass for writes: when authorisation fails for a passing reason, the caller must learn
// that the write itself was not sent and may be repeated.
QCoro::Task<HeaderList> Api::_passBeforeWrite()
{
    std::optional<ApiException> refused;
    try {
        auto task = _pass();
        HeaderList headers = co_await std::move(task);
        co_return headers;
    } catch (const ApiException &e) {
        // Status 0, 502 to 504 and 520 to 527 count as passing. Anything else, such as 401 or 403,
        // is rethrown unchanged.
        const bool temporary = e.status == 0 || (e.status >= 502 && e.status <= 504)
                               || (e.status >= 520 && e.status <= 527);
        if (!temporary)
            throw;
        refused = e.rejectedCopy(); // no request went out, so the write never reached the server
    }
    throw *refused;
}

// Reports an answer by its status alone. 204 and 304 are successes, 502 and 520 to 527 are
// degraded failures, and 404 or 503 is a failure that is not degraded.
void Api::_httpResult(int status, const AbortSignal &abortTrigger)
{
    const bool success = status >= 200 && status <= 399;
    const bool degraded = status == 502 || (status >= 520 && status <= 527);
    // The destructor puts the previous signal back on every way out, including a listener that
    // throws, and so keeps nested reports correct.
    struct Restore {
        Api *api;
        AbortSignal previous;
        ~Restore() { api->completing = previous; }
    } restore{this, std::exchange(completing, abortTrigger)};
    emit requestResult(success, degraded);
}

QNetworkReply *Api::_start(OutgoingRequest &out, RawUploadClient *client)
{
    // The protocol never redirects: a 3xx is an answer of its own, never followed (following one
    // would carry the bearer token, or re-post a password, to wherever it points).
    out.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A write goes out once: writes go through the client that never sends a request again on its
    // own (the usual one does when a kept-alive connection closes before the answer: one click, two
    // sign-ins); so does a body that is read as it goes out.
    if (!client && ((out.method != "GET" && out.method != "HEAD") || bodyDevice(out.request)))
        client = _uploadClient();
    if (client)
        return client->send(out);
    QNetworkReply *reply;
    if (out.body) {
        reply = _http->sendCustomRequest(out.request, out.method, *out.body);
    } else {
        reply = _http->sendCustomRequest(out.request, out.method);
    }
    // Limits how much of the body Qt buffers ahead of the reader; zero leaves the buffer
    // unlimited.
    if (out.readAhead > 0)
        reply->setReadBufferSize(out.readAhead);
    reply->setParent(nullptr); // owned by the frame's response
    return reply;
}

// Starts the request and suspends on a gate that opens at the first of three events: the status
// arrives, the reply finishes, or the combined signal fires. The caller's abort, the header
// deadline and abortRequests all act through that one signal. Afterwards the listeners are
// detached, and the outcome becomes an ApiReply or an exception.
QCoro::Task<ApiReply> Api::_headers(RequestBuilder build, ApiHeaderOptions options)
{
    // This client can be destroyed while the coroutine waits, so members may be used after the
    // wait only once this pointer has been tested.
    QPointer<Api> self(this);
    AbortSignal inFlight = AbortSignal::create();
    AbortSignal deadline = AbortSignal::create();
    AbortSignal combined = AbortSignal::any({inFlight, deadline, options.abortTrigger});

    OutgoingRequest out = build(combined);
    _inFlight.append(inFlight);

    QPointer<QNetworkReply> reply;
    // With a signal that has already fired nothing is sent. The subscription below then runs at
    // once and opens the gate, and the null reply ends in the aborted branch.
    if (!combined.fired())
        reply = _start(out, options.client);

    Gate gate;
    QList<QMetaObject::Connection> connections;
    if (reply) {
        connections << connect(reply, &QNetworkReply::finished, [&gate] { gate.open(); });
        // Metadata can change before a status is known, so the gate opens only when the status
        // attribute is valid.
        connections << connect(reply, &QNetworkReply::metaDataChanged, [&gate, reply] {
            if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                gate.open();
        });
    }
    auto abortSub = combined.subscribe([&gate, reply] {
        // The abort finishes the reply, which opens the gate and may end this frame: touch nothing after.
        if (reply && !reply->isFinished()) {
            reply->abort();
            return;
        }
        gate.open();
    });

    Clock *clock = &Clock::current();
    TimerId timer = 0;
    // Shared with the timer's callback, which therefore refers to nothing in this coroutine's
    // frame.
    auto timedOut = std::make_shared<bool>(false);
    if (options.headerDeadline) {
        // The default depends on the method: 20,000 ms for GET, 30,000 ms for others. An explicit
        // timeoutMs replaces either.
        const qint64 ms = options.timeoutMs.value_or(out.method == "GET" ? 20'000 : 30'000);
        timer = clock->singleShot(ms, nullptr, [timedOut, deadline]() mutable {
            *timedOut = true;
            deadline.fire();
        });
    }

    if (!gate.isOpen()) {
        auto waiter = gate.wait();
        co_await waiter;
    }
    // The deadline covers only the wait for headers; a long body is not cut off by it.
    if (timer)
        clock->cancel(timer);
    // The subscription and the connections hold a reference to the local gate, so they are
    // detached before this frame can end.
    abortSub.reset();
    for (const auto &c : connections)
        disconnect(c);

    // A reply that finished without a status never got an HTTP answer. An error status such as 404
    // does count as an answer and takes the path below.
    const bool headersIn = reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (!self || !headersIn) {
        const QNetworkReply::NetworkError error = reply ? reply->error() : QNetworkReply::OperationCanceledError;
        const QString text = reply ? reply->errorString() : QStringLiteral("request aborted");
        if (reply)
            reply->deleteLater();
        if (!self)
            throw TransportError::aborted();
        _forget(inFlight);
        // Tested before the abort case, because the deadline also fires the combined signal and
        // would otherwise look like a cancelled request.
        if (*timedOut) {
            emit requestResult(false, true);
            throw ApiException::noConnection(true);
        }
        // A cancelled request says nothing about the connection, so it is reported as an
        // unsuccessful result but not as a transport failure.
        const bool aborted = combined.fired() || error == QNetworkReply::OperationCanceledError;
        if (!aborted)
            emit transportFailure();
        emit requestResult(false, false);
        if (aborted)
            throw TransportError::aborted();
        // A reply may end without a status and still carry NoError; the exception then names an
        // unknown network error, so it never claims that nothing failed.
        throw TransportError(error == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : error, text);
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The handle stays in _inFlight after the headers, until the answer runs the first callback,
    // so abortRequests still fires the signal that the answer was given.
    ApiReply answer(
        reply, combined,
        [self, inFlight] {
            if (self)
                self->_forget(inFlight);
        },
        [self] {
            if (self)
                emit self->transportFailure();
        });
    _httpResult(status, options.abortTrigger); // a throwing listener drops the answer with its handle
    co_return answer;
}

QCoro::Task<QJsonObject> Api::_read(ApiReply reply, bool notifyUnauthorized)
{
    auto task = reply.readAll();
    const QByteArray body = co_await std::move(task);
    co_return _judge(reply.status(), reply.headers(), body, notifyUnauthorized);
}

// Below 300 the parsed object is returned; from 300 on an ApiException is thrown, redirects
// included, as they are not followed.
QJsonObject Api::_judge(int status, const HeaderList &headers, const QByteArray &bodyText, bool notifyUnauthorized)
{
    // Malformed UTF-8 is replaced, so a stray byte does not lose the whole answer.
    const std::optional<QJsonValue> doc = json::parse(bodyText);
    // A body that is not a JSON object counts as an empty one, so a 200 with an array or plain
    // text yields {} and no error.
    const QJsonObject body = doc && doc->isObject() ? doc->toObject() : QJsonObject();

    // Emitted before the exception below is thrown, so listeners hear of the refusal before the
    // caller does.
    if (notifyUnauthorized && status == 401 && !tickets)
        emit tokenRefused();
    if (status < 300)
        return body;

    const QJsonValue error = body.value(QLatin1String("error"));
    // An error that is not a text says nothing a person can read: the status stands in for it.
    const QString message = error.isString() ? error.toString()
                                             : doz::trf("Máy chủ báo lỗi {code}.", {{QStringLiteral("code"), status}});
    const QJsonValue code = body.value(QLatin1String("code"));
    const QJsonValue home = body.value(QLatin1String("home"));
    std::optional<QString> retryAfter;
    // Passed on as the raw header text, not converted to a number.
    if (auto value = headerValue(headers, "retry-after"))
        retryAfter = QString::fromLatin1(*value);
    throw ApiException(status, message, code.isString() ? code.toString() : QString(),
                       home.isString() ? home.toString() : QString(), retryAfter,
                       _rejectedBeforeWrite(status, headers, body, bodyText), body);
}

// Tells whether a failed request can be repeated without doing the write twice. 521 and 522 are
// enough alone; a 503 also needs a non-empty Retry-After and one of the known texts below. Every
// other status gives false, since the write may have happened. The texts are compared exactly, so
// a change of the server's wording turns the answer to false.
bool Api::_rejectedBeforeWrite(int status, const HeaderList &headers, const QJsonObject &body,
                               const QByteArray &bodyText)
{
    if (status == 521 || status == 522)
        return true;
    if (status != 503)
        return false;
    const auto retryAfter = headerValue(headers, "retry-after");
    if (!retryAfter || retryAfter->isEmpty())
        return false;
    const QString error = body.value(QLatin1String("error")).toString();
    if (error == QStringLiteral("Bot đang chuyển sang máy chủ khác, thử lại sau vài giây.")
        || error == QStringLiteral("Máy chủ vùng này chưa mở."))
        return true;
    bool noStore = false;
    // Lowercasing and trimming make "private, No-Store" match.
    const QByteArray cacheControl = headerValue(headers, "cache-control").value_or(QByteArray()).toLower();
    for (const QByteArray &part : cacheControl.split(','))
        noStore = noStore || part.trimmed() == "no-store";
    if (!noStore)
        return false;
    const QString maintenance = QStringLiteral("DOZ Chat đang bảo trì vài phút, ứng dụng sẽ tự kết nối lại.");
    if (QString::fromUtf8(bodyText) == maintenance)
        return true;
    const QJsonValue ok = body.value(QLatin1String("ok"));
    const QJsonValue errorCode = body.value(QLatin1String("error_code"));
    // The JSON form of the same notice must have ok false, error_code 503 and the text as its
    // description; a missing or differently typed field fails the test.
    return ok.isBool() && !ok.toBool() && errorCode.isDouble() && json::number(errorCode) == 503
           && body.value(QLatin1String("description")).toString() == maintenance;
}

QCoro::Task<QJsonObject> Api::_get(ApiPath path, ApiGetOptions options)
{
    // A TransportError, whether from a broken connection or an abort, leaves as the no-connection
    // exception thrown after this block.
    try {
        auto passTask = _pass();
        const HeaderList headers = co_await std::move(passTask);
        const QUrl url = _u(path, options.query);
        auto headersTask = _headers(
            [url, headers](const AbortSignal &) {
                OutgoingRequest out;
                out.request = QNetworkRequest(url);
                _applyHeaders(out.request, headers);
                out.method = "GET";
                return out;
            },
            {.abortTrigger = options.abort, .timeoutMs = options.timeoutMs});
        ApiReply reply = co_await std::move(headersTask);
        // The boot's session check reports a refused session to its caller instead of signing out.
        const bool notify = path.encoded() != QLatin1String("/api/v1/me");
        auto readTask = _read(reply, notify);
        QJsonObject answer = co_await std::move(readTask);
        co_return answer;
    } catch (const TransportError &) {
    }
    throw ApiException::noConnection();
}

// Runs the steps of a write in a fixed order: check, authorisation, check again, then the request.
// An exception from the check stops the write before anything of it is sent.
QCoro::Task<QJsonObject> Api::_send(QByteArray method, ApiPath path, ApiSendOptions options)
{
    try {
        if (options.check)
            options.check();
        auto passTask = _passBeforeWrite();
        const HeaderList auth = co_await std::move(passTask);
        // Repeated because getting the authorisation can suspend for a whole ticket request,
        // during which the caller's condition may have stopped holding.
        if (options.check)
            options.check();
        const QUrl url = _u(path, options.query);
        std::optional<QByteArray> body;
        if (options.body)
            body = QJsonDocument(*options.body).toJson(QJsonDocument::Compact);
        auto headersTask = _headers(
            [url, auth, method, body](const AbortSignal &) {
                OutgoingRequest out;
                out.request = QNetworkRequest(url);
                out.request.setRawHeader(kClientHeader, "desktop");
                out.request.setRawHeader("Content-Type", body ? "application/json; charset=utf-8" : "application/json");
                // Applied last: setRawHeader replaces a header of the same name, so the
                // authorisation list wins over the values set above.
                _applyHeaders(out.request, auth);
                out.method = method;
                out.body = body;
                return out;
            },
            {.abortTrigger = options.abort, .timeoutMs = options.timeoutMs});
        ApiReply reply = co_await std::move(headersTask);
        auto readTask = _read(reply, true);
        QJsonObject answer = co_await std::move(readTask);
        co_return answer;
    } catch (const TransportError &) {
    }
    throw ApiException::noConnection();
}

// --- Shared checks ------------------------------------------------------------------------------

void Api::_checkFileSendAllowed(qint64 chatId) const
{
    // Refused locally in the shape of a server error, with a status and a code, so callers handle
    // it like any other ApiException and no request is made.
    if (chatId < -kGroupIdBase && !groupFiles)
        throw ApiException(400, doz::tr("Nhóm chưa gửi được ảnh, video hay tệp."),
                           QStringLiteral("group_files_unsupported"));
}

// A group takes precedence over a bot when both are given, and neither means the account's own
// picture. The group id is not checked here, so it must lie below -kGroupIdBase: -1000000000007
// gives group 7.
ApiPath Api::_avatarPath(std::optional<qint64> botId, std::optional<qint64> groupChatId) const
{
    if (groupChatId)
        return ApiPath("/api/v1/groups/") + (-*groupChatId - kGroupIdBase) + "/avatar";
    if (!botId)
        return ApiPath("/api/v1/me/avatar");
    return ApiPath("/api/v1/mybots/") + *botId + "/avatar";
}

RawUploadClient *Api::_uploadClient()
{
    // One client for every write of this origin (texts, deletes, multipart sends and raw uploads), so
    // they share its kept-alive connections.
    if (!_uploads)
        _uploads = new RawUploadClient(this);
    return _uploads;
}

} // namespace doz
