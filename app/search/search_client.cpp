// Message search on one server origin: one page, one retry when the server is busy, typed failures.
#include "search/search_client.h"

#include "api/api.h"
#include "api/api_race.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace doz {

using namespace endpoint;

namespace {

// A longer wait asked for by the server is cut to this, so the one retry comes at most five
// seconds later.
constexpr qint64 kMaxBusyWaitMs = 5'000;
constexpr qint64 kDefaultBusyWaitMs = 1'000;

TransportError abortedError()
{
    return TransportError::aborted();
}

// "retry-after" as whole or decimal seconds, held within 0..5 s; 1 s when absent or unreadable.
qint64 busyWaitMs(const std::optional<QByteArray> &header)
{
    if (!header)
        return kDefaultBusyWaitMs;
    // Only digits with an optional fraction pass, so a sign, an exponent or the header's HTTP-date
    // form takes the default: "1.5" gives 1500, while "-1" and "2e3" give 1000.
    static const QRegularExpression seconds(QStringLiteral("^[0-9]+(\\.[0-9]+)?$"));
    const QString text = QString::fromLatin1(header->trimmed());
    if (!seconds.match(text).hasMatch())
        return kDefaultBusyWaitMs;
    const double ms = std::round(text.toDouble() * 1000.0);
    // A digit string too long for a double reads as infinity and counts as the longest wait.
    if (!std::isfinite(ms))
        return kMaxBusyWaitMs;
    // The minimum is taken while the value is still a double, because a number beyond the range of
    // qint64 must not reach the cast. "12" gives 12000, held to 5000.
    return qBound<qint64>(0, qint64(std::min(ms, double(kMaxBusyWaitMs))), kMaxBusyWaitMs);
}

// The body object of a JSON answer; none when it is not strict UTF-8 or not a JSON object.
std::optional<QJsonObject> strictObject(const QByteArray &body)
{
    // The stateful decoder is used because it reports malformed bytes, where QString::fromUtf8
    // would silently put replacement characters in their place.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(body);
    if (decoder.hasError())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

struct Answer {
    int status = 0;
    HeaderList headers;
    QByteArray body;
};

} // namespace

// Makes at most two requests: every path of the first pass returns or throws, except a busy
// answer, which waits and loops once. The parameters are taken by value because the coroutine
// frame must keep them across its suspensions.
QCoro::Task<SearchPage> Api::searchMessages(QString query, AbortSignal abort, std::optional<qint64> chatId,
                                            bool firstPage, std::optional<QString> cursor)
{
    Query params{{QStringLiteral("q"), query},
                 {QStringLiteral("limit"), QStringLiteral("30")},
                 {QStringLiteral("caps"), caps()}};
    if (chatId)
        params.append({QStringLiteral("chat"), QString::number(*chatId)});
    if (cursor)
        params.append({QStringLiteral("cursor"), *cursor});
    // The total is asked for only with the first page of a search inside one chat; later pages and
    // searches over all chats go without it.
    if (chatId && firstPage)
        params.append({QStringLiteral("count"), QStringLiteral("1")});
    // The URL and the server name are fixed before the first suspension, so both attempts and the
    // final parse use the same ones.
    const QUrl url = _u("/api/v1/chats/search", params);
    const QString server = origin.toString();
    // This object can be destroyed while the coroutine is suspended, so the pointer is checked
    // after a wait before members are used again.
    QPointer<Api> self(this);

    for (int attempt = 0;; ++attempt) {
        if (abort.fired())
            throw abortedError();
        Answer answer;
        try {
            auto passTask = _pass();
            auto passRace = untilAborted(std::move(passTask), abort, abortedError);
            const HeaderList auth = co_await std::move(passRace);
            if (!self || abort.fired())
                throw abortedError();
            auto headersTask = _headers(
                [url, auth](const AbortSignal &) {
                    OutgoingRequest out;
                    out.request = QNetworkRequest(url);
                    _applyHeaders(out.request, auth);
                    out.method = "GET";
                    return out;
                },
                {.abortTrigger = abort});
            ApiReply reply = co_await std::move(headersTask);
            // The body is read inside the try block, so a transfer that breaks after the headers
            // is sorted by the same handlers as a failed connection.
            auto bodyTask = reply.readAll();
            answer.body = co_await std::move(bodyTask);
            answer.status = reply.status();
            answer.headers = reply.headers();
        } catch (const TransportError &e) {
            // A cancelled search stays an abort, so the caller can tell it from a lost connection.
            if (e.isAbort())
                throw;
            throw SearchOffline();
        } catch (const ApiException &e) {
            // Status 0 means that no HTTP status came back; any other ApiException passes on
            // unchanged.
            if (e.status == 0)
                throw SearchOffline();
            throw;
        }
        if (!self)
            throw abortedError();

        if (answer.status == 0)
            throw SearchOffline();
        const bool ok = answer.status >= 200 && answer.status <= 299;
        const bool isJson = QString::fromLatin1(headerValue(answer.headers, "content-type").value_or(QByteArray()))
                                .toLower()
                                .startsWith(QLatin1String("application/json"));
        if (ok && !isJson)
            throw SearchUnsupported(); // a proxy's page, not a search answer
        // Error answers are parsed too, since their "code" string decides the cases below.
        const std::optional<QJsonObject> object = isJson ? strictObject(answer.body) : std::nullopt;
        if (ok && !(object && object->value(QLatin1String("results")).isArray()))
            throw SearchUnsupported();
        const QJsonValue code = object ? object->value(QLatin1String("code")) : QJsonValue();
        // A 404 or 405 without a string code is taken as a missing endpoint; one with a code goes
        // on to _judge.
        if ((answer.status == 404 || answer.status == 405) && !code.isString())
            throw SearchUnsupported();
        // A 503 goes three ways: "search_off" ends here, "search_busy" may be retried, and any
        // other code is left to _judge.
        if (answer.status == 503 && code == QJsonValue(QStringLiteral("search_off")))
            throw SearchOff();
        const bool busy = answer.status == 429
                          || (answer.status == 503 && code == QJsonValue(QStringLiteral("search_busy")));
        // Only the first attempt waits; a second busy answer falls through to _judge.
        if (attempt == 0 && busy) {
            auto wait = sleepUnlessAborted(busyWaitMs(headerValue(answer.headers, "retry-after")), abort, abortedError);
            co_await std::move(wait);
            if (!self)
                throw abortedError();
            continue;
        }
        // The frame's judgement: ApiException for 400 and above, with its effects (a refused session).
        _judge(answer.status, answer.headers, answer.body, true);
        // A 2xx answer has its object by now, so this catches a status that _judge let pass
        // without one, such as a 304.
        if (!object)
            throw std::runtime_error("search answer without a body object");
        co_return SearchPage::fromJson(*object, server);
    }
}

} // namespace doz
