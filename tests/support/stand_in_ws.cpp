/*
 * Answers WebSocket upgrades by a policy the test sets, then reads and writes frames on the
 * accepted sockets. An upgrade enters through takeUpgrade, is recorded, may wait in the held list,
 * and ends in answer, which either refuses it over HTTP or hands the socket to a new connection
 * object. That object collects bytes in a buffer, cuts them into frames and passes whole messages
 * to handleFrame; the hub repeats its signals with the connection added. Everything runs on the
 * event loop, without locks.
 */
#include "support/stand_in_ws.h"

#include "support/stand_in_wire.h"
#include "support/test_helpers.h"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace doz::test {

QString WsHandshake::queryItem(const QString &name) const
{
    return firstItem(query, name);
}

WsConnection::WsConnection(QTcpSocket *socket, WsHandshake handshake, QString protocol, PingMode mode, QObject *parent)
    : QObject(parent), _socket(socket), _handshake(std::move(handshake)), _protocol(std::move(protocol)),
      _pingMode(mode)
{
    // The connection owns the socket from here on, so both are deleted together.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &WsConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &WsConnection::finish);
    // An error on a socket that is still connected does not end the connection. Where disconnected
    // is signalled too, finish() lets only the first call through.
    connect(socket, &QTcpSocket::errorOccurred, this, [this] {
        if (_socket->state() != QAbstractSocket::ConnectedState)
            finish();
    });
}

void WsConnection::sendText(const QString &text)
{
    sendFrame(0x1, text.toUtf8());
}

void WsConnection::sendJson(const QJsonValue &value)
{
    sendText(QString::fromUtf8(Reply::json(200, value).body));
}

void WsConnection::sendBinary(const QByteArray &data)
{
    sendFrame(0x2, data);
}

void WsConnection::close(int code, const QString &reason)
{
    if (!_open || _closeSent)
        return;
    // The code goes first, high byte before low: 1000 becomes 0x03 0xE8. A control frame holds at
    // most 125 bytes, which leaves 123 for the reason.
    QByteArray payload;
    payload.append(char((code >> 8) & 0xff));
    payload.append(char(code & 0xff));
    payload += reason.toUtf8().left(123);
    sendFrame(0x8, payload);
    _closeSent = true;
    // The client answers with its own close frame; then the TCP connection ends (onReadyRead).
}

void WsConnection::drop()
{
    if (!_open)
        return;
    resetSocket(_socket);
    // abort() may already have led here through the socket's disconnected signal; the second call
    // then does nothing.
    finish();
}

void WsConnection::sendFrame(quint8 opcode, const QByteArray &payload)
{
    if (!_open || _socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray frame;
    // 0x80 marks the frame as final, as messages are never split here. Frames from a server go out
    // unmasked.
    frame.append(char(0x80 | opcode));
    const qint64 n = payload.size();
    // The length takes the shortest form: 125 fits in the second byte, 300 becomes 126, 0x01,
    // 0x2C, and from 65536 on it is 127 and eight bytes.
    if (n < 126) {
        frame.append(char(n));
    } else if (n <= 0xffff) {
        frame.append(char(126));
        frame.append(char((n >> 8) & 0xff));
        frame.append(char(n & 0xff));
    } else {
        frame.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((n >> shift) & 0xff));
    }
    _socket->write(frame + payload);
}

void WsConnection::onReadyRead()
{
    _buffer += _socket->readAll();
    // A slot on one of the signals may delete this connection, so the loop checks the pointer
    // before it touches a member again.
    QPointer<WsConnection> self(this);
    while (self && _open && _buffer.size() >= 2) {
        const auto b0 = quint8(_buffer[0]);
        const auto b1 = quint8(_buffer[1]);
        qint64 length = b1 & 0x7f;
        int offset = 2;
        if (length == 126) {
            if (_buffer.size() < 4)
                return;
            length = (qint64(quint8(_buffer[2])) << 8) | quint8(_buffer[3]);
            offset = 4;
        } else if (length == 127) {
            if (_buffer.size() < 10)
                return;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | quint8(_buffer[2 + i]);
            offset = 10;
        }
        const bool masked = b1 & 0x80;
        const int maskOffset = offset;
        if (masked)
            offset += 4;
        // Nothing has been removed yet, so an incomplete frame stays in the buffer and is parsed
        // from its start when more bytes come.
        if (_buffer.size() < offset + length)
            return;
        QByteArray payload = _buffer.mid(offset, length);
        if (masked)
            for (qint64 i = 0; i < length; ++i)
                payload[i] = char(payload[i] ^ _buffer[maskOffset + int(i % 4)]);
        // Removed before it is handled, so the buffer already starts at the next frame when
        // handlers run.
        _buffer.remove(0, offset + length);

        const bool fin = b0 & 0x80;
        const quint8 opcode = b0 & 0x0f;
        // Control frames may come between the fragments of a message, so they are handled at once
        // and leave the collected fragments alone.
        if (opcode >= 0x8) {
            handleFrame(opcode, payload);
        } else if (opcode == 0x0) {
            _fragments += payload;
            if (fin)
                handleFrame(_fragmentOpcode, std::exchange(_fragments, {}));
        } else if (!fin) {
            // The first fragment alone names the message type; continuation frames carry opcode 0,
            // so it is kept for the last one.
            _fragmentOpcode = opcode;
            _fragments = payload;
        } else {
            handleFrame(opcode, payload);
        }
    }
}

void WsConnection::handleFrame(quint8 opcode, const QByteArray &payload)
{
    switch (opcode) {
    case 0x1: {
        const QString text = QString::fromUtf8(payload);
        _received.append(text);
        // The ping is recorded and signalled like other text, and the pong is written before the
        // signal.
        if (text == QLatin1String("ping") && _pingMode == PingMode::Answer)
            sendText(QStringLiteral("pong"));
        emit textReceived(text);
        return;
    }
    case 0x8: {
        // The first two bytes are the code, so 0x03 0xE9 reads as 1001; 1005 is the standard's
        // value for a close frame without one.
        _peerCloseCode = payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005;
        // After close() this frame is the client's answer, so no second close frame is sent;
        // otherwise its code is echoed.
        if (!_closeSent) {
            sendFrame(0x8, payload.left(2));
            _closeSent = true;
        }
        // Pending bytes, the echoed close frame among them, are still written before the socket
        // disconnects.
        _socket->disconnectFromHost();
        return;
    }
    case 0x9:
        sendFrame(0xA, payload);
        return;
    default:
        return; // binary frames and pongs carry nothing the tests look at
    }
}

// Several paths lead here; the flag makes disconnected go out once per connection.
void WsConnection::finish()
{
    if (!_open)
        return;
    _open = false;
    emit disconnected();
}

WsHub::WsHub(QObject *parent) : QObject(parent) {}

void WsHub::accept()
{
    // Only reject() is undone; a verifier that was set still runs.
    _rejectStatus = 0;
    _rejectBody.clear();
}

void WsHub::reject(int status, const QByteArray &body)
{
    _rejectStatus = status;
    _rejectBody = body;
}

void WsHub::setVerifier(std::function<int(const WsHandshake &)> verifier)
{
    _verifier = std::move(verifier);
}

void WsHub::selectProtocol(const QString &protocol)
{
    _protocol = protocol;
}

void WsHub::holdHandshakes(bool hold)
{
    _hold = hold;
}

void WsHub::releaseHandshakes()
{
    // The list is emptied before any answer, whose signals may run test code. Each handshake meets
    // the policy in force now, not the one at its arrival, and holding stays on for later ones.
    auto held = std::exchange(_held, {});
    for (auto &h : held)
        answer(h.socket, h.handshake, h.leftover);
}

void WsHub::setPingMode(PingMode mode)
{
    _pingMode = mode;
}

QList<WsConnection *> WsHub::connections() const
{
    QList<WsConnection *> out;
    // Entries of deleted connections have become null and are skipped.
    for (const auto &c : _connections)
        if (c)
            out.append(c);
    return out;
}

WsConnection *WsHub::last() const
{
    const auto all = connections();
    return all.isEmpty() ? nullptr : all.last();
}

void WsHub::broadcast(const QString &text)
{
    for (auto *c : connections())
        c->sendText(text);
}

void WsHub::broadcastJson(const QJsonValue &value)
{
    for (auto *c : connections())
        c->sendJson(value);
}

bool WsHub::waitForHandshakes(int count, int timeoutMs)
{
    return spinUntil([&] { return _handshakes.size() >= count; }, timeoutMs);
}

bool WsHub::waitForConnections(int count, int timeoutMs)
{
    return spinUntil([&] { return _connections.size() >= count; }, timeoutMs);
}

void WsHub::takeUpgrade(QTcpSocket *socket, WsHandshake handshake, QByteArray leftover)
{
    socket->setParent(this);
    // Recorded before any decision, so held and refused handshakes count in waitForHandshakes too.
    _handshakes.append(handshake);
    emit handshakeReceived(int(_handshakes.size()) - 1);
    if (_hold) {
        // A client that gives up while held just goes away.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        _held.push_back({socket, std::move(handshake), std::move(leftover)});
        return;
    }
    answer(socket, handshake, leftover);
}

void WsHub::answer(QTcpSocket *socket, const WsHandshake &handshake, const QByteArray &leftover)
{
    // A client that left while held gives a null or unconnected socket, and there is no one to
    // answer.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        if (socket)
            socket->deleteLater();
        return;
    }
    socket->disconnect(this);
    // Undoes the connection made for a held socket; left in place, the socket would delete itself
    // under the WsConnection that owns it.
    QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A status from reject() comes first and keeps the verifier from running; the key and version
    // are checked only when both would accept.
    int status = _rejectStatus ? _rejectStatus : 101;
    QByteArray body = _rejectStatus ? _rejectBody : QByteArray();
    const QByteArray key = handshake.headers.value("sec-websocket-key");
    if (status == 101 && _verifier)
        status = _verifier(handshake);
    if (status == 101 && (key.isEmpty() || handshake.headers.value("sec-websocket-version") != "13")) {
        status = 400;
        body = "bad handshake\n";
    }
    if (status != 101) {
        Reply refusal = Reply::raw(status, body, body.isEmpty() ? QByteArray() : "text/plain; charset=utf-8");
        socket->write(serialize(refusal, true, nullptr));
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }
    const QString protocol = !_protocol.isEmpty() && handshake.protocols.contains(_protocol) ? _protocol : QString();
    // The accept key as RFC 6455 defines it: the client's key and this fixed text, hashed with
    // SHA-1, in Base64.
    const QByteArray acceptKey =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    QByteArray head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: "
                      + acceptKey + "\r\n";
    if (!protocol.isEmpty())
        head += "Sec-WebSocket-Protocol: " + protocol.toUtf8() + "\r\n";
    // Written before the connection exists, so no frame sent from a connected() slot can go ahead
    // of the response head.
    socket->write(head + "\r\n");

    auto *connection = new WsConnection(socket, handshake, protocol, _pingMode, this);
    _connections.append(connection);
    connect(connection, &WsConnection::textReceived, this,
            [this, connection](const QString &text) { emit received(connection, text); });
    connect(connection, &WsConnection::disconnected, this, [this, connection] { emit disconnected(connection); });
    emit connected(connection);
    // Frames may have arrived with the request or while the handshake was held.
    connection->_buffer = leftover;
    // Run from the event loop, so slots attached right after connected() still get these first
    // frames; the timer lapses if the connection is deleted before.
    QTimer::singleShot(0, connection, &WsConnection::onReadyRead);
}

} // namespace doz::test
