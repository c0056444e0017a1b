#pragma once

// The WebSocket side of the stand-in at "/api/v1/ws": how handshakes are answered, and the accepted
// connections with their frames, pushes, pings and close codes. Included through "support/stand_in.h".

#include "support/stand_in_http.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QTcpSocket;

namespace doz::test {

class HttpConnection;
class StandIn;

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
    void drop();                                      // TCP reset without a close frame

    void setPingMode(PingMode mode) { _pingMode = mode; }
    PingMode pingMode() const { return _pingMode; }

    const QStringList &received() const { return _received; } // text frames, "ping" included, in order
    int receivedCloseCode() const { return _peerCloseCode; }  // -1 until the client sent a close frame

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
    void selectProtocol(const QString &protocol); // answered when the client offers it
    void holdHandshakes(bool hold);               // held handshakes wait for releaseHandshakes()
    void releaseHandshakes();
    void setPingMode(PingMode mode); // for connections accepted from now on

    const QList<WsHandshake> &handshakes() const { return _handshakes; }
    QList<WsConnection *> connections() const; // every accepted one, open or not, in order
    WsConnection *last() const;                // the latest accepted, or null
    int heldCount() const { return int(_held.size()); }

    void broadcast(const QString &text); // to every open connection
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

} // namespace doz::test
