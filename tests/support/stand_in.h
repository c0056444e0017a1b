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
// Everything runs on the thread that made the StandIn, driven by its event loop.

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
class QTcpSocket;

namespace doz::test {

class HttpConnection;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Header names compare without regard to case; the original spelling and order are kept.
struct Headers {
    HeaderList items;
    QByteArray value(const QByteArray &name) const; // the first one; empty when absent
    QList<QByteArray> values(const QByteArray &name) const;
    bool has(const QByteArray &name) const;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    QString name;
    QString filename; // empty when the part carries no filename
    QByteArray contentType;
    Headers headers;
    QByteArray data;
};

struct RecordedRequest {
    QByteArray method;
    QString path;        // decoded, without the query
    QByteArray target;   // the request target exactly as sent
    QList<QPair<QString, QString>> query; // decoded items in order
    Headers headers;
    QByteArray body;     // de-chunked
    QList<MultipartPart> parts; // filled for multipart/form-data bodies

    QByteArray header(const QByteArray &name) const { return headers.value(name); }
    bool hasQuery(const QString &name) const;
    QString queryItem(const QString &name) const; // the first one; empty when absent
    QJsonValue json() const; // the body parsed as JSON; undefined when it is not JSON
    const MultipartPart *part(const QString &name) const; // the first part of that name or null
};

// An answer to send: status, headers and body bytes.
struct Reply {
    int status = 200;
    HeaderList headers;
    QByteArray body;

    static Reply json(int status, const QJsonValue &value, const HeaderList &headers = {});
    static Reply raw(int status, const QByteArray &body, const QByteArray &contentType = "text/plain; charset=utf-8",
                     const HeaderList &headers = {});
    static Reply html404();
    Reply &header(const QByteArray &name, const QByteArray &value);
};

using Handler = std::function<Reply(const RecordedRequest &)>;

// How an answer is delivered. Faults make the transport misbehave on purpose.
enum class Fault {
    None,
    StallBeforeHeaders, // nothing is sent until StandIn::release() (or the client gives up)
    StallMidBody,       // headers and the first bytes of the body, then nothing until release()
    DropMidBody,        // headers and the first bytes of the body, then the connection is reset
    Reset,              // the connection is reset (abortive close) without any answer
};

// The script of one route: a sequence of answers used in order; the last one repeats.
class Route {
public:
    Route &json(int status, const QJsonValue &value, const HeaderList &headers = {});
    Route &raw(int status, const QByteArray &body, const QByteArray &contentType = "text/plain; charset=utf-8",
               const HeaderList &headers = {});
    Route &reply(const Reply &reply);
    Route &handle(Handler handler);       // computes the answer from the request
    Route &notJson(int status = 200);     // a body that does not parse as JSON
    Route &html404();                     // the HTML "not found" page
    Route &stall(const Reply &after = Reply::json(200, QJsonObject()));      // headers held until release()
    Route &stallMidBody(const Reply &reply, int bytesBeforeStall);          // body held until release()
    Route &dropMidBody(const Reply &reply, int bytesBeforeDrop);
    Route &reset();

    int hits() const { return _hits; } // requests this route answered

private:
    friend class StandIn;
    friend class HttpConnection;
    struct Step {
        Handler handler;
        Fault fault = Fault::None;
        int bytes = 0;
    };
    Route &add(Step step);
    const Step &next();

    std::vector<Step> _steps;
    int _hits = 0;
};

// A handshake to "/api/v1/ws" as it arrived.
struct WsHandshake {
    QString path;
    QList<QPair<QString, QString>> query;
    Headers headers;
    QStringList protocols; // offered subprotocols, in order

    QString queryItem(const QString &name) const;
};

// What to do with a ping text frame "ping".
enum class PingMode { Answer, Ignore };

class WsHub;

// One accepted WebSocket connection (server side).
class WsConnection : public QObject {
    Q_OBJECT
public:
    const WsHandshake &handshake() const { return _handshake; }
    QString protocol() const { return _protocol; } // the selected subprotocol, empty for none
    bool isOpen() const { return _open; }

    void sendText(const QString &text);
    void sendJson(const QJsonValue &value);
    void sendBinary(const QByteArray &data);
    void close(int code, const QString &reason = {}); // a close frame, then the TCP connection ends
    void drop();                                       // TCP reset without a close frame

    void setPingMode(PingMode mode) { _pingMode = mode; }
    PingMode pingMode() const { return _pingMode; }

    const QStringList &received() const { return _received; } // text frames, "ping" included, in order
    int receivedCloseCode() const { return _peerCloseCode; }    // -1 until the client sent a close frame

signals:
    void textReceived(const QString &text);
    void disconnected();

private:
    friend class WsHub;
    WsConnection(QTcpSocket *socket, WsHandshake handshake, QString protocol, PingMode mode, QObject *parent);
    void onReadyRead();
    void sendFrame(quint8 opcode, const QByteArray &payload);
    void handleFrame(quint8 opcode, const QByteArray &payload);
    void finish();

    QTcpSocket *_socket;
    WsHandshake _handshake;
    QString _protocol;
    PingMode _pingMode;
    QByteArray _buffer;
    QByteArray _fragments;
    quint8 _fragmentOpcode = 0;
    QStringList _received;
    int _peerCloseCode = -1;
    bool _open = true;
    bool _closeSent = false;
};

// The WebSocket side of a StandIn: how handshakes are answered, and the live connections.
class WsHub : public QObject {
    Q_OBJECT
public:
    // Handshake policy. A verifier returns 101 to accept or another HTTP status to refuse; it runs after
    // reject() and before the subprotocol choice.
    void accept();                                        // the default
    void reject(int status, const QByteArray &body = {}); // every later handshake
    void setVerifier(std::function<int(const WsHandshake &)> verifier);
    void selectProtocol(const QString &protocol);         // answered when the client offers it
    void holdHandshakes(bool hold);                       // held handshakes wait for releaseHandshakes()
    void releaseHandshakes();
    void setPingMode(PingMode mode);                      // for connections accepted from now on

    const QList<WsHandshake> &handshakes() const { return _handshakes; }
    QList<WsConnection *> connections() const;            // every accepted one, open or not, in order
    WsConnection *last() const;                           // the latest accepted, or null
    int heldCount() const { return int(_held.size()); }

    void broadcast(const QString &text);                  // to every open connection
    void broadcastJson(const QJsonValue &value);

    bool waitForHandshakes(int count, int timeoutMs = 5000);
    bool waitForConnections(int count, int timeoutMs = 5000);

signals:
    void handshakeReceived(int index);
    void connected(doz::test::WsConnection *connection);
    void received(doz::test::WsConnection *connection, const QString &text);
    void disconnected(doz::test::WsConnection *connection);

private:
    friend class StandIn;
    friend class HttpConnection;
    explicit WsHub(QObject *parent);
    // Takes the socket of an upgrade request; leftover holds bytes that followed the request.
    void takeUpgrade(QTcpSocket *socket, WsHandshake handshake, QByteArray leftover);
    void answer(QTcpSocket *socket, const WsHandshake &handshake, const QByteArray &leftover);

    struct Held {
        QPointer<QTcpSocket> socket;
        WsHandshake handshake;
        QByteArray leftover;
    };
    int _rejectStatus = 0;
    QByteArray _rejectBody;
    std::function<int(const WsHandshake &)> _verifier;
    QString _protocol;
    bool _hold = false;
    PingMode _pingMode = PingMode::Answer;
    QList<WsHandshake> _handshakes;
    std::vector<Held> _held;
    QList<QPointer<WsConnection>> _connections;
};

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
};

} // namespace doz::test
