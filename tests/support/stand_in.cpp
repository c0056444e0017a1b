/*
 * Holds the listening socket, the route table and the open connections of a scripted HTTP server
 * on the loopback address. Tests fill the table through on(), onMatch() and replace(), and each
 * accepted socket is wrapped in an HttpConnection, a friend that can reach find() and the request
 * records. Sockets are served from the event loop, so a test must spin it, as waitForRequests()
 * does, before a request can arrive.
 */
#include "support/stand_in.h"

#include "support/stand_in_http_connection.h"
#include "support/test_helpers.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

namespace doz::test {

StandIn::StandIn(QObject *parent) : QObject(parent), _server(new QTcpServer(this)), _ws(new WsHub(this))
{
    connect(_server, &QTcpServer::newConnection, this, &StandIn::onNewConnection);
    // Port 0 lets the system pick a free port, so several servers can run side by side; port() and
    // origin() tell which one it was.
    if (!_server->listen(QHostAddress::LocalHost, 0))
        qFatal("stand-in: cannot listen on 127.0.0.1: %s", qPrintable(_server->errorString()));
}

StandIn::~StandIn()
{
    _server->close();
}

quint16 StandIn::port() const
{
    return _server->serverPort();
}

QString StandIn::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

Route &StandIn::on(const QByteArray &method, const QString &path)
{
    const QByteArray m = method.toUpper();
    if (path.endsWith(QLatin1Char('*'))) {
        const QString prefix = path.chopped(1);
        for (auto &p : _patterns)
            if (p.method == m && !p.prefix.isNull() && p.prefix == prefix)
                return *p.route;
        // The route sits behind a pointer, so references handed out earlier stay valid when the
        // vector grows.
        _patterns.push_back({m, {}, prefix, std::make_unique<Route>()});
        return *_patterns.back().route;
    }
    auto &slot = _exact[{m, path}];
    if (!slot)
        slot = std::make_unique<Route>();
    return *slot;
}

Route &StandIn::onMatch(const QByteArray &method, const QRegularExpression &pattern)
{
    _patterns.push_back({method.toUpper(), pattern, QString(), std::make_unique<Route>()});
    return *_patterns.back().route;
}

Route &StandIn::replace(const QByteArray &method, const QString &path)
{
    // The route is emptied in place: references to it stay good, and a prefix keeps its rank among
    // the patterns.
    Route &route = on(method, path);
    route = Route{};
    return route;
}

void StandIn::addJson(const QByteArray &method, const QString &path, int status, const QJsonValue &value,
                      const HeaderList &headers)
{
    on(method, path).json(status, value, headers);
}

void StandIn::clearRoutes()
{
    _exact.clear();
    _patterns.clear();
}

QList<RecordedRequest> StandIn::requests(const QByteArray &method, const QString &path) const
{
    QList<RecordedRequest> out;
    for (const auto &r : _requests)
        if (r.method == method.toUpper() && r.path == path)
            out.append(r);
    return out;
}

bool StandIn::waitForRequests(int count, int timeoutMs)
{
    // Counts every request still recorded, earlier ones too: with one already there, waiting for 2
    // needs one more.
    return spinUntil([&] { return _requests.size() >= count; }, timeoutMs);
}

bool StandIn::waitForRequests(const QByteArray &method, const QString &path, int count, int timeoutMs)
{
    return spinUntil([&] { return requests(method, path).size() >= count; }, timeoutMs);
}

int StandIn::release()
{
    int released = 0;
    for (const auto &c : std::as_const(_connections))
        if (c && c->release())
            ++released;
    return released;
}

int StandIn::stalledCount() const
{
    return int(
        std::count_if(_connections.begin(), _connections.end(), [](const auto &c) { return c && c->stalled(); }));
}

void StandIn::dropAllConnections()
{
    for (const auto &c : std::as_const(_connections))
        if (c)
            c->drop();
    for (auto *c : _ws->connections())
        c->drop();
}

Route *StandIn::find(const QByteArray &method, const QString &path)
{
    const auto methodMatches = [&](const QByteArray &m) { return m == "*" || m == method; };
    // The request's own method is tried before "*". A route whose script is empty is passed over,
    // so a broader one can still answer.
    for (const QByteArray &m : {method, QByteArray("*")}) {
        const auto it = _exact.find({m, path});
        if (it != _exact.end() && !it->second->_steps.empty())
            return it->second.get();
    }
    // The latest pattern wins, so a test can narrow what a fixture set up broadly.
    for (auto it = _patterns.rbegin(); it != _patterns.rend(); ++it) {
        if (!methodMatches(it->method) || it->route->_steps.empty())
            continue;
        // A null prefix marks an entry made by onMatch(), which is tested by its expression.
        const bool hit = it->prefix.isNull() ? it->pattern.match(path).hasMatch() : path.startsWith(it->prefix);
        if (hit)
            return it->route.get();
    }
    return nullptr;
}

void StandIn::refuse(bool refusing)
{
    // Set before the drop, so a client that reconnects at once is already refused.
    _refusing = refusing;
    if (refusing)
        dropAllConnections();
}

void StandIn::onNewConnection()
{
    // One signal can stand for several waiting sockets, so the queue is drained.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        if (_refusing) {
            socket->close();
            socket->deleteLater();
            continue;
        }
        // Connections that were deleted have left null pointers behind; they are cleared here so
        // the list does not grow with each new client.
        _connections.removeAll(nullptr);
        _connections.append(new HttpConnection(socket, this));
        ++_accepted;
    }
}

} // namespace doz::test
