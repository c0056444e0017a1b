#pragma once

// A scriptable stand-in of the DOZ server on 127.0.0.1 for tests: HTTP routes with JSON answers,
// recorded requests, faults on demand, and the live WebSocket at "/api/v1/ws".
//
//   doz::test::StandIn server;
//   server.on("GET", "/api/v1/me").json(200, QJsonObject{{"id", 7}});
//   server.on("POST", "/api/v1/send").json(503, {}, {{"retry-after", "2"}}).json(200, ok);  // 503 once, then 200
//   server.on("GET", "/api/v1/slow").stall();          // no headers until server.release()
//   ... drive the client against server.origin() ...
//   ASSERT_TRUE(server.waitForRequests(2));
//   EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer t");
//
// Everything runs on the thread that made the StandIn, driven by its event loop. The records, answers
// and route scripts are in stand_in_http.h, the WebSocket side in stand_in_ws.h; this header brings in both.

#include "support/stand_in_http.h"
#include "support/stand_in_ws.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QTcpServer;

namespace doz::test {

class HttpConnection;

class StandIn : public QObject {
    Q_OBJECT
public:
    explicit StandIn(QObject *parent = nullptr);
    ~StandIn() override;

    quint16 port() const;
    QString origin() const; // "http://127.0.0.1:<port>"
    QString url(const QString &pathAndQuery) const { return origin() + pathAndQuery; }

    // The script of method + path. A path ending in "*" matches every path with that prefix, and the method
    // "*" matches every method; exact paths win over prefixes and patterns, and the latest prefix or pattern
    // wins over older ones. Asking again for the same method and path gives the same route (new answers are
    // appended to its script); replace() starts it afresh. Unknown routes get the HTML 404 page.
    Route &on(const QByteArray &method, const QString &path);
    Route &onMatch(const QByteArray &method, const QRegularExpression &pattern);
    Route &replace(const QByteArray &method, const QString &path);
    void addJson(const QByteArray &method, const QString &path, int status, const QJsonValue &value,
                 const HeaderList &headers = {});
    void clearRoutes();

    const QList<RecordedRequest> &requests() const { return _requests; }
    QList<RecordedRequest> requests(const QByteArray &method, const QString &path) const;
    const RecordedRequest &last() const { return _requests.last(); }
    void clearRequests() { _requests.clear(); }
    bool waitForRequests(int count, int timeoutMs = 5000);
    bool waitForRequests(const QByteArray &method, const QString &path, int count, int timeoutMs = 5000);

    // Sends what stalled answers hold back; the number released.
    int release();
    int stalledCount() const;

    WsHub &ws() { return *_ws; }

    // Closes every connection at once (HTTP and WebSocket).
    void dropAllConnections();
    // While refusing, the server is out of reach as a closed port is: open connections drop and
    // every new one is closed before it is read (HTTP and WebSocket alike).
    void refuse(bool refusing);
    // Connections accepted so far (HTTP and WebSocket).
    int acceptedConnections() const { return _accepted; }

signals:
    void requestReceived(int index); // index into requests()

private:
    friend class HttpConnection;
    struct PatternRoute {
        QByteArray method;
        QRegularExpression pattern;
        QString prefix;
        std::unique_ptr<Route> route;
    };
    Route *find(const QByteArray &method, const QString &path);
    void onNewConnection();

    QTcpServer *_server;
    WsHub *_ws;
    std::map<std::pair<QByteArray, QString>, std::unique_ptr<Route>> _exact;
    std::vector<PatternRoute> _patterns;
    QList<RecordedRequest> _requests;
    QList<QPointer<HttpConnection>> _connections;
    int _accepted = 0;
    bool _refusing = false;
};

} // namespace doz::test
