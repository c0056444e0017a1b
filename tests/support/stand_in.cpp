#include "support/stand_in.h"

#include "support/test_helpers.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>

#include <algorithm>

namespace doz::test {

namespace {

constexpr int kMaxHead = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// An abortive close: the peer sees a reset, not an orderly end of stream.
void resetSocket(QTcpSocket *socket)
{
    if (!socket)
        return;
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        linger hard{1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    socket->abort();
}

QList<QPair<QString, QString>> decodeQuery(const QByteArray &query)
{
    QList<QPair<QString, QString>> items;
    if (query.isEmpty())
        return items;
    const QUrlQuery parsed(QString::fromUtf8(query));
    for (const auto &item : parsed.queryItems(QUrl::FullyDecoded))
        items.append(item);
    return items;
}

QString firstItem(const QList<QPair<QString, QString>> &items, const QString &name)
{
    for (const auto &item : items)
        if (item.first == name)
            return item.second;
    return {};
}

// Splits "a; b=\"x;y\"; c=d" at the semicolons outside quotes into trimmed name/value pairs.
QHash<QByteArray, QByteArray> headerParams(const QByteArray &value, QByteArray *main)
{
    QList<QByteArray> fields;
    QByteArray current;
    bool quoted = false;
    for (int i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"')
            quoted = !quoted;
        if (c == '\\' && quoted && i + 1 < value.size()) {
            current += c;
            current += value[++i];
            continue;
        }
        if (c == ';' && !quoted) {
            fields.append(current.trimmed());
            current.clear();
        } else {
            current += c;
        }
    }
    fields.append(current.trimmed());
    if (main)
        *main = fields.value(0).toLower();
    QHash<QByteArray, QByteArray> params;
    for (int i = 1; i < fields.size(); ++i) {
        const int eq = fields[i].indexOf('=');
        if (eq < 0)
            continue;
        QByteArray v = fields[i].mid(eq + 1).trimmed();
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) {
            v = v.mid(1, v.size() - 2);
            QByteArray unescaped;
            for (int k = 0; k < v.size(); ++k) {
                if (v[k] == '\\' && k + 1 < v.size())
                    ++k;
                unescaped += v[k];
            }
            v = unescaped;
        }
        params.insert(fields[i].left(eq).trimmed().toLower(), v);
    }
    return params;
}

bool parseHeaderLines(const QByteArray &block, HeaderList &out)
{
    for (const QByteArray &line : block.split('\n')) {
        const QByteArray trimmed = line.endsWith('\r') ? line.chopped(1) : line;
        if (trimmed.isEmpty())
            continue;
        const int colon = trimmed.indexOf(':');
        if (colon <= 0)
            return false;
        out.append({trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed()});
    }
    return true;
}

QList<MultipartPart> parseMultipart(const QByteArray &body, const QByteArray &boundary)
{
    QList<MultipartPart> parts;
    const QByteArray delimiter = "--" + boundary;
    int pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        if (body.mid(pos, 2) == "\r\n")
            pos += 2;
        const int headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            break;
        const int next = body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0)
            break;
        MultipartPart part;
        parseHeaderLines(body.mid(pos, headEnd - pos), part.headers.items);
        const auto disposition = headerParams(part.headers.value("content-disposition"), nullptr);
        part.name = QString::fromUtf8(disposition.value("name"));
        part.filename = QString::fromUtf8(disposition.value("filename"));
        part.contentType = part.headers.value("content-type");
        part.data = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        pos = next + 2;
    }
    return parts;
}

QByteArray serialize(const Reply &reply, bool closeAfter, int *headLength)
{
    Headers headers{reply.headers};
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &h : reply.headers)
        out += h.first + ": " + h.second + "\r\n";
    if (!headers.has("content-length") && !headers.has("transfer-encoding"))
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (closeAfter && !headers.has("connection"))
        out += "Connection: close\r\n";
    out += "\r\n";
    if (headLength)
        *headLength = int(out.size());
    return out + reply.body;
}

const QString kSocketPath = QStringLiteral("/api/v1/ws");

} // namespace

// ---- plain records ----

QByteArray Headers::value(const QByteArray &name) const
{
    for (const auto &h : items)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QList<QByteArray> Headers::values(const QByteArray &name) const
{
    QList<QByteArray> out;
    for (const auto &h : items)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            out.append(h.second);
    return out;
}

bool Headers::has(const QByteArray &name) const
{
    return std::any_of(items.begin(), items.end(),
                       [&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

bool RecordedRequest::hasQuery(const QString &name) const
{
    return std::any_of(query.begin(), query.end(), [&](const auto &item) { return item.first == name; });
}

QString RecordedRequest::queryItem(const QString &name) const
{
    return firstItem(query, name);
}

QJsonValue RecordedRequest::json() const
{
    // Wrapping lets a bare scalar body parse too.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return doc.array().at(0);
}

const MultipartPart *RecordedRequest::part(const QString &name) const
{
    for (const auto &p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

QString WsHandshake::queryItem(const QString &name) const
{
    return firstItem(query, name);
}

Reply Reply::json(int status, const QJsonValue &value, const HeaderList &headers)
{
    Reply reply{status, {{"Content-Type", "application/json; charset=utf-8"}}, {}};
    if (value.isObject())
        reply.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        reply.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else {
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        reply.body = wrapped.mid(1, wrapped.size() - 2);
    }
    reply.headers += headers;
    return reply;
}

Reply Reply::raw(int status, const QByteArray &body, const QByteArray &contentType, const HeaderList &headers)
{
    Reply reply{status, {}, body};
    if (!contentType.isEmpty())
        reply.headers.append({"Content-Type", contentType});
    reply.headers += headers;
    return reply;
}

Reply Reply::html404()
{
    return raw(404,
               "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
               "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n",
               "text/html; charset=utf-8");
}

Reply &Reply::header(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

// ---- routes ----

Route &Route::add(Step step)
{
    _steps.push_back(std::move(step));
    return *this;
}

const Route::Step &Route::next()
{
    const size_t index = std::min<size_t>(size_t(_hits), _steps.size() - 1);
    ++_hits;
    return _steps[index];
}

Route &Route::json(int status, const QJsonValue &value, const HeaderList &headers)
{
    return reply(Reply::json(status, value, headers));
}

Route &Route::raw(int status, const QByteArray &body, const QByteArray &contentType, const HeaderList &headers)
{
    return reply(Reply::raw(status, body, contentType, headers));
}

Route &Route::reply(const Reply &reply)
{
    return add({[reply](const RecordedRequest &) { return reply; }, Fault::None, 0});
}

Route &Route::handle(Handler handler)
{
    return add({std::move(handler), Fault::None, 0});
}

Route &Route::notJson(int status)
{
    return raw(status, "upstream said: <b>oops</b>", "text/plain; charset=utf-8");
}

Route &Route::html404()
{
    return reply(Reply::html404());
}

Route &Route::stall(const Reply &after)
{
    return add({[after](const RecordedRequest &) { return after; }, Fault::StallBeforeHeaders, 0});
}

Route &Route::stallMidBody(const Reply &reply, int bytesBeforeStall)
{
    return add({[reply](const RecordedRequest &) { return reply; }, Fault::StallMidBody, bytesBeforeStall});
}

Route &Route::dropMidBody(const Reply &reply, int bytesBeforeDrop)
{
    return add({[reply](const RecordedRequest &) { return reply; }, Fault::DropMidBody, bytesBeforeDrop});
}

Route &Route::reset()
{
    return add({[](const RecordedRequest &) { return Reply{}; }, Fault::Reset, 0});
}

// ---- one HTTP connection ----

class HttpConnection : public QObject {
public:
    HttpConnection(QTcpSocket *socket, StandIn *owner)
        : QObject(owner), _socket(socket), _owner(owner)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::process);
        connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::gone);
        connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError || _socket->state() != QAbstractSocket::ConnectedState)
                gone();
        });
    }

    bool stalled() const { return _stalled; }

    bool release()
    {
        if (!_stalled)
            return false;
        _stalled = false;
        if (_socket && _socket->state() == QAbstractSocket::ConnectedState) {
            _socket->write(_pending);
            _pending.clear();
            if (_closeAfter) {
                _socket->disconnectFromHost();
                return true;
            }
            QTimer::singleShot(0, this, &HttpConnection::process);
        }
        return true;
    }

    void drop() { resetSocket(_socket); }

private:
    void gone()
    {
        if (_gone)
            return;
        _gone = true;
        _stalled = false;
        deleteLater();
    }

    void process()
    {
        if (_gone || !_socket)
            return;
        _buffer += _socket->readAll();
        while (!_stalled && !_gone && !_broken && _socket) {
            if (!_haveHead) {
                const int end = int(_buffer.indexOf("\r\n\r\n"));
                if (end < 0) {
                    if (_buffer.size() > kMaxHead)
                        badRequest();
                    return;
                }
                if (!parseHead(_buffer.left(end)))
                    return badRequest();
                _buffer.remove(0, end + 4);
                _haveHead = true;
                if (isUpgrade())
                    return upgrade();
                if (_request.headers.value("expect").compare("100-continue", Qt::CaseInsensitive) == 0)
                    _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            if (!readBody())
                return;
            finishRequest();
        }
    }

    bool parseHead(const QByteArray &head)
    {
        _request = RecordedRequest{};
        const int lineEnd = int(head.indexOf("\r\n"));
        const QByteArray requestLine = lineEnd < 0 ? head : head.left(lineEnd);
        const QList<QByteArray> parts = requestLine.split(' ');
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1."))
            return false;
        _request.method = parts[0];
        _request.target = parts[1];
        _http10 = parts[2] == "HTTP/1.0";
        const int q = int(_request.target.indexOf('?'));
        const QByteArray rawPath = q < 0 ? _request.target : _request.target.left(q);
        _request.path = QUrl::fromPercentEncoding(rawPath);
        _request.query = decodeQuery(q < 0 ? QByteArray() : _request.target.mid(q + 1));
        if (lineEnd >= 0 && !parseHeaderLines(head.mid(lineEnd + 2), _request.headers.items))
            return false;
        _chunked = _request.headers.value("transfer-encoding").toLower().contains("chunked");
        bool ok = true;
        const QByteArray length = _request.headers.value("content-length");
        _contentLength = length.isEmpty() ? 0 : length.toLongLong(&ok);
        return ok && _contentLength >= 0;
    }

    bool isUpgrade() const
    {
        return _request.method == "GET" && _request.path == kSocketPath
            && _request.headers.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
    }

    // The body so far is complete: true, with it in _request.body.
    bool readBody()
    {
        if (!_chunked) {
            if (_buffer.size() < _contentLength)
                return false;
            _request.body = _buffer.left(_contentLength);
            _buffer.remove(0, _contentLength);
            return true;
        }
        // Chunks are consumed as they complete, so a partly arrived chunk waits in the buffer.
        for (;;) {
            const int lineEnd = int(_buffer.indexOf("\r\n"));
            if (lineEnd < 0)
                return false;
            QByteArray sizeText = _buffer.left(lineEnd);
            const int ext = int(sizeText.indexOf(';'));
            if (ext >= 0)
                sizeText.truncate(ext);
            bool ok = false;
            const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                badRequest();
                return false;
            }
            if (size == 0) {
                const int trailerEnd = int(_buffer.indexOf("\r\n\r\n", lineEnd));
                if (_buffer.mid(lineEnd, 4) == "\r\n\r\n" || trailerEnd >= 0) {
                    const int cut = _buffer.mid(lineEnd, 4) == "\r\n\r\n" ? lineEnd + 4 : trailerEnd + 4;
                    _buffer.remove(0, cut);
                    return true;
                }
                return false;
            }
            if (_buffer.size() < lineEnd + 2 + size + 2)
                return false;
            _request.body += _buffer.mid(lineEnd + 2, size);
            _buffer.remove(0, lineEnd + 2 + size + 2);
        }
    }

    void finishRequest()
    {
        _haveHead = false;
        QByteArray contentType;
        const auto params = headerParams(_request.headers.value("content-type"), &contentType);
        if (contentType == "multipart/form-data" && params.contains("boundary"))
            _request.parts = parseMultipart(_request.body, params.value("boundary"));

        const QByteArray connection = _request.headers.value("connection").toLower();
        _closeAfter = connection.contains("close") || (_http10 && !connection.contains("keep-alive"));

        QPointer<HttpConnection> self(this);
        const RecordedRequest request = _request;
        _owner->_requests.append(request);
        emit _owner->requestReceived(int(_owner->_requests.size()) - 1);
        if (!self || _gone || !_socket)
            return;

        Route *route = _owner->find(request.method, request.path);
        if (!route)
            return respond(Reply::html404(), Fault::None, 0);
        const Route::Step step = route->next();
        respond(step.handler(request), step.fault, step.bytes);
    }

    void respond(const Reply &reply, Fault fault, int bytes)
    {
        if (fault == Fault::Reset)
            return drop();
        int headLength = 0;
        const QByteArray all = serialize(reply, _closeAfter, &headLength);
        const int cut = std::clamp(headLength + bytes, headLength, int(all.size()));
        switch (fault) {
        case Fault::StallBeforeHeaders:
            _stalled = true;
            _pending = all;
            return;
        case Fault::StallMidBody:
            _socket->write(all.left(cut));
            _socket->flush();
            _stalled = true;
            _pending = all.mid(cut);
            return;
        case Fault::DropMidBody:
            _socket->write(all.left(cut));
            _socket->flush();
            // A moment for the partial answer to reach the client before the reset cuts it off.
            _broken = true;
            QTimer::singleShot(20, this, [this] { drop(); });
            return;
        case Fault::None:
        case Fault::Reset:
            break;
        }
        _socket->write(all);
        if (_closeAfter)
            _socket->disconnectFromHost();
    }

    void badRequest()
    {
        _closeAfter = true;
        respond(Reply::raw(400, "bad request\n"), Fault::None, 0);
        _buffer.clear();
        _broken = true;
    }

    void upgrade()
    {
        WsHandshake handshake;
        handshake.path = _request.path;
        handshake.query = _request.query;
        handshake.headers = _request.headers;
        for (const QByteArray &line : _request.headers.values("sec-websocket-protocol"))
            for (const QByteArray &p : line.split(','))
                if (!p.trimmed().isEmpty())
                    handshake.protocols.append(QString::fromUtf8(p.trimmed()));
        QTcpSocket *socket = _socket;
        _socket = nullptr;
        _gone = true;
        socket->disconnect(this);
        _owner->_ws->takeUpgrade(socket, handshake, _buffer);
        deleteLater();
    }

    QPointer<QTcpSocket> _socket;
    StandIn *_owner;
    QByteArray _buffer;
    RecordedRequest _request;
    bool _haveHead = false;
    bool _chunked = false;
    bool _http10 = false;
    qint64 _contentLength = 0;
    bool _closeAfter = false;
    bool _stalled = false;
    bool _gone = false;
    bool _broken = false;
    QByteArray _pending;
};

// ---- WebSocket ----

WsConnection::WsConnection(QTcpSocket *socket, WsHandshake handshake, QString protocol, PingMode mode,
                           QObject *parent)
    : QObject(parent), _socket(socket), _handshake(std::move(handshake)), _protocol(std::move(protocol)),
      _pingMode(mode)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &WsConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &WsConnection::finish);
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
    finish();
}

void WsConnection::sendFrame(quint8 opcode, const QByteArray &payload)
{
    if (!_open || _socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    const qint64 n = payload.size();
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
        if (_buffer.size() < offset + length)
            return;
        QByteArray payload = _buffer.mid(offset, length);
        if (masked)
            for (qint64 i = 0; i < length; ++i)
                payload[i] = char(payload[i] ^ _buffer[maskOffset + int(i % 4)]);
        _buffer.remove(0, offset + length);

        const bool fin = b0 & 0x80;
        const quint8 opcode = b0 & 0x0f;
        if (opcode >= 0x8) {
            handleFrame(opcode, payload);
        } else if (opcode == 0x0) {
            _fragments += payload;
            if (fin)
                handleFrame(_fragmentOpcode, std::exchange(_fragments, {}));
        } else if (!fin) {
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
        if (text == QLatin1String("ping") && _pingMode == PingMode::Answer)
            sendText(QStringLiteral("pong"));
        emit textReceived(text);
        return;
    }
    case 0x8: {
        _peerCloseCode = payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005;
        if (!_closeSent) {
            sendFrame(0x8, payload.left(2));
            _closeSent = true;
        }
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
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        if (socket)
            socket->deleteLater();
        return;
    }
    socket->disconnect(this);
    QObject::disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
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
    const QByteArray acceptKey =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    QByteArray head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + acceptKey + "\r\n";
    if (!protocol.isEmpty())
        head += "Sec-WebSocket-Protocol: " + protocol.toUtf8() + "\r\n";
    socket->write(head + "\r\n");

    auto *connection = new WsConnection(socket, handshake, protocol, _pingMode, this);
    _connections.append(connection);
    connect(connection, &WsConnection::textReceived, this,
            [this, connection](const QString &text) { emit received(connection, text); });
    connect(connection, &WsConnection::disconnected, this, [this, connection] { emit disconnected(connection); });
    emit connected(connection);
    // Frames may have arrived with the request or while the handshake was held.
    connection->_buffer = leftover;
    QTimer::singleShot(0, connection, &WsConnection::onReadyRead);
}

// ---- the server ----

StandIn::StandIn(QObject *parent) : QObject(parent), _server(new QTcpServer(this)), _ws(new WsHub(this))
{
    connect(_server, &QTcpServer::newConnection, this, &StandIn::onNewConnection);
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
    return int(std::count_if(_connections.begin(), _connections.end(),
                             [](const auto &c) { return c && c->stalled(); }));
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
    for (const QByteArray &m : {method, QByteArray("*")}) {
        const auto it = _exact.find({m, path});
        if (it != _exact.end() && !it->second->_steps.empty())
            return it->second.get();
    }
    // The latest pattern wins, so a test can narrow what a fixture set up broadly.
    for (auto it = _patterns.rbegin(); it != _patterns.rend(); ++it) {
        if (!methodMatches(it->method) || it->route->_steps.empty())
            continue;
        const bool hit = it->prefix.isNull() ? it->pattern.match(path).hasMatch() : path.startsWith(it->prefix);
        if (hit)
            return it->route.get();
    }
    return nullptr;
}

void StandIn::onNewConnection()
{
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        _connections.removeAll(nullptr);
        _connections.append(new HttpConnection(socket, this));
    }
}

} // namespace doz::test
