#include "calls/turn_tickets.h"

#include "api/api.h"
#include "base/copied.h"
#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

constexpr qint64 kDefaultTtlSeconds = 600;
constexpr qint64 kEnoughLeftMs = 60'000;
constexpr qint64 kRefreshMs = 480'000;
constexpr int kMostIceServers = 8;

QCoro::Task<TurnTicket> fetchTurnTicket(Api *api, std::shared_ptr<std::optional<TurnTicket>> held)
{
    auto task = api->turnTicket();
    const QJsonObject reply = co_await task;
    TurnTicket ticket = TurnTicket::fromJson(reply);
    *held = ticket;
    co_return ticket;
}

// The next refresh tries again; a caller of fresh hears of a failure itself.
QCoro::Task<> ignoringFailure(QCoro::Task<TurnTicket> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// The URLs of one entry: "urls" as a list or a text, else "url".
QStringList urlsOf(const QJsonObject &server)
{
    const QJsonValue urls = server.value(QLatin1String("urls"));
    if (urls.isArray()) {
        QStringList list;
        for (const QJsonValue &url : urls.toArray())
            if (url.isString())
                list.append(url.toString());
        return list;
    }
    if (urls.isString())
        return {urls.toString()};
    const QJsonValue url = server.value(QLatin1String("url"));
    return url.isString() ? QStringList{url.toString()} : QStringList{};
}

// 0 TURN over UDP, 1 TURN over TCP, 2 TURN over TLS, 3 anything else.
int iceRank(const QString &url)
{
    const QString lower = url.toLower();
    if (lower.startsWith(QLatin1String("turn:")))
        return lower.contains(QLatin1String("transport=tcp")) ? 1 : 0;
    return lower.startsWith(QLatin1String("turns:")) ? 2 : 3;
}

} // namespace

TurnTicket TurnTicket::fromJson(const QJsonObject &reply)
{
    TurnTicket ticket;
    const QJsonValue servers = reply.value(QLatin1String("ice_servers"));
    if (servers.isArray()) {
        for (const QJsonValue &server : servers.toArray())
            if (server.isObject())
                ticket.iceServers.append(server.toObject());
    } else if (!servers.isUndefined() && !servers.isNull()) {
        throw TypeError(QStringLiteral("\"ice_servers\" must be a list"));
    }

    const QJsonValue expiresAt = reply.value(QLatin1String("expires_at"));
    if (expiresAt.isDouble()) {
        const std::optional<qint64> ms = json::msFromSeconds(json::number(expiresAt));
        if (!ms)
            throw TypeError(QStringLiteral("\"expires_at\" is out of range"));
        ticket.expiresAt = json::timeFromMs(*ms);
        return ticket;
    }
    const QJsonValue ttl = reply.value(QLatin1String("ttl"));
    double seconds = kDefaultTtlSeconds;
    if (ttl.isDouble())
        seconds = std::round(json::number(ttl));
    else if (!ttl.isUndefined() && !ttl.isNull())
        throw TypeError(QStringLiteral("\"ttl\" must be a number"));
    const std::optional<qint64> ms = json::msFromSeconds(seconds);
    if (!ms)
        throw TypeError(QStringLiteral("\"ttl\" is out of range"));
    ticket.expiresAt = json::timeFromMs(Clock::current().nowMs() + *ms);
    return ticket;
}

qint64 TurnTicket::left(const QDateTime &at) const
{
    return at.msecsTo(expiresAt);
}

TurnTickets::~TurnTickets() = default;

ApiTurnTickets::ApiTurnTickets(Api &api) : _api(api) {}

ApiTurnTickets::~ApiTurnTickets() = default;

QCoro::Task<TurnTicket> ApiTurnTickets::fresh()
{
    if (const std::optional<TurnTicket> &held = *_ticket; held && held->left(Clock::current().now()) >= kEnoughLeftMs)
        co_return copied(*held);
    auto ask = _ask();
    TurnTicket ticket = co_await ask;
    co_return ticket;
}

QCoro::Task<TurnTicket> ApiTurnTickets::_ask()
{
    return _fetch.join([api = &_api, held = _ticket] { return fetchTurnTicket(api, held); });
}

void ApiTurnTickets::_quiet()
{
    detach(ignoringFailure(_ask()), "turn refresh");
}

void ApiTurnTickets::start()
{
    if (_refresh.isActive())
        return;
    if (const std::optional<TurnTicket> &held = *_ticket; !held || held->left(Clock::current().now()) < kRefreshMs)
        _quiet();
    _refresh.startRepeating(kRefreshMs, [this] { _quiet(); });
}

void ApiTurnTickets::stop()
{
    _refresh.cancel();
}

std::unique_ptr<TurnTickets> makeTurnTickets(Api &api)
{
    return std::make_unique<ApiTurnTickets>(api);
}

QList<QJsonObject> nativeIceServers(const QList<QJsonObject> &servers, CallPlatform platform,
                                    const std::function<void(const QString &)> &log)
{
    if (platform == CallPlatform::macos)
        return servers;
    QList<std::pair<QString, QJsonObject>> entries;
    for (const QJsonObject &server : servers) {
        for (const QString &url : urlsOf(server)) {
            const QString lower = url.toLower();
            if (lower.startsWith(QLatin1String("stun:")) || lower.startsWith(QLatin1String("stuns:")))
                continue;
            QJsonObject one = server;
            one.remove(QLatin1String("url"));
            one.insert(QStringLiteral("urls"), url);
            entries.append({url, one});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto &a, const auto &b) { return iceRank(a.first) < iceRank(b.first); });
    QList<QJsonObject> kept;
    QStringList dropped;
    for (const auto &[url, entry] : std::as_const(entries)) {
        if (kept.size() < kMostIceServers)
            kept.append(entry);
        else
            dropped.append(url);
    }
    if (!dropped.isEmpty() && log)
        log(QStringLiteral("calls: ice servers cut to %1 of %2 (%3)")
                .arg(kMostIceServers)
                .arg(entries.size())
                .arg(dropped.join(QStringLiteral(", "))));
    return kept;
}

QStringList webrtcIceUris(const QList<QJsonObject> &servers)
{
    QStringList uris;
    for (const QJsonObject &server : servers) {
        const QJsonValue user = server.value(QLatin1String("username"));
        const QJsonValue credential = server.value(QLatin1String("credential"));
        QString userInfo;
        if (user.isString()) {
            userInfo = QString::fromLatin1(QUrl::toPercentEncoding(user.toString()));
            if (credential.isString())
                userInfo += QLatin1Char(':') + QString::fromLatin1(QUrl::toPercentEncoding(credential.toString()));
            userInfo += QLatin1Char('@');
        }
        for (const QString &url : urlsOf(server)) {
            const QString lower = url.toLower();
            const qsizetype colon = url.indexOf(QLatin1Char(':'));
            QString scheme;
            if (lower.startsWith(QLatin1String("turn:")))
                scheme = QStringLiteral("turn://");
            else if (lower.startsWith(QLatin1String("turns:")))
                scheme = QStringLiteral("turns://");
            else
                continue;
            // "?transport=…" stays as the server wrote it.
            uris.append(scheme + userInfo + url.mid(colon + 1));
        }
    }
    return uris;
}

} // namespace doz
