/*
 * Turns the bytes of one socket into recorded requests and scripted answers. process() gathers
 * input in _buffer and loops through parseHead(), readBody() and finishRequest(), which records
 * the request, asks the owner for a route and passes the result to respond(). The loop pauses
 * while an answer is stalled or streamed, so later requests wait in _buffer until release() or
 * endStream() schedules process() again. _gone and _broken end the work for good, and upgrade()
 * gives the socket away.
 */
#include "support/stand_in_http_connection.h"

#include "support/stand_in.h"
#include "support/stand_in_wire.h"

#include <QHash>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace doz::test {

namespace {

// Checked only while the blank line that ends the head has not arrived.
constexpr int kMaxHead = 64 * 1024;
constexpr qint64 kStreamPiece = 64 * 1024;
// The queue is measured before a piece is added, so it can exceed this by up to one piece.
constexpr qint64 kStreamAhead = 256 * 1024; // bytes queued in the socket before the next piece waits

const QString kSocketPath = QStringLiteral("/api/v1/ws");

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

// Splits "a; b=\"x;y\"; c=d" at the semicolons outside quotes into trimmed name/value pairs.
QHash<QByteArray, QByteArray> headerParams(const QByteArray &value, QByteArray *main)
{
    QList<QByteArray> fields;
    QByteArray current;
    bool quoted = false;
    for (int i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // The quote itself is still copied below, because the second pass needs it to recognise a
        // quoted value.
        if (c == '"')
            quoted = !quoted;
        // An escaped pair is copied untouched, so \" does not end the quoted text; the backslash
        // is removed later, when the value is unquoted.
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
        // Names are lowercased for lookup, and a repeated parameter replaces the earlier one.
        params.insert(fields[i].left(eq).trimmed().toLower(), v);
    }
    return params;
}

// Fails on a line with no colon or with nothing before it. Lines read before the bad one stay in
// out.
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

// Reads parts up to the closing delimiter; a part with no delimiter after it is left out. In
// "--B\r\nH: v\r\n\r\nhi\r\n--B--" the head ends at 9, the data starts at 13 and the next
// delimiter is found at 15, which leaves the two bytes "hi".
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
        // The line break before a delimiter belongs to the delimiter, so it is searched for as
        // well and stays out of the data.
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
        // Skips that line break, so pos stands on the dashes of the next delimiter, as it does
        // when the loop starts.
        pos = next + 2;
    }
    return parts;
}

} // namespace

// The socket becomes a child of this object and is deleted with it, unless upgrade() hands it on.
HttpConnection::HttpConnection(QTcpSocket *socket, StandIn *owner) : QObject(owner), _socket(socket), _owner(owner)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::process);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::pumpStream);
    connect(socket, &QTcpSocket::disconnected, this, &HttpConnection::gone);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError || _socket->state() != QAbstractSocket::ConnectedState)
            gone();
    });
}

// Also returns true when the socket has already closed, since an answer was being held. _stalled
// is cleared first because process() does not loop while it is set.
bool HttpConnection::release()
{
    if (!_stalled)
        return false;
    _stalled = false;
    if (_streamStalled) {
        _streamStalled = false;
        pumpStream();
        return true;
    }
    if (_socket && _socket->state() == QAbstractSocket::ConnectedState) {
        _socket->write(_pending);
        _pending.clear();
        if (_closeAfter) {
            _socket->disconnectFromHost();
            return true;
        }
        // Requests that came in during the stall are already in _buffer and may bring no further
        // readyRead, so process() has to be scheduled here.
        QTimer::singleShot(0, this, &HttpConnection::process);
    }
    return true;
}

void HttpConnection::drop()
{
    resetSocket(_socket);
}

// Can be reached from both the disconnected and the error signal, so the flag lets only the first
// call through. Deletion is deferred because a method of this object may still be running further
// up the stack.
void HttpConnection::gone()
{
    if (_gone)
        return;
    _gone = true;
    _stalled = false;
    deleteLater();
}

void HttpConnection::process()
{
    if (_gone || !_socket)
        return;
    // Input is taken even while an answer is held or streamed; only its parsing waits.
    _buffer += _socket->readAll();
    while (!_stalled && !_stream && !_gone && !_broken && _socket) {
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
            // Tested after the head is removed, so what is left in _buffer already belongs to the
            // WebSocket side.
            if (isUpgrade())
                return upgrade();
            // A client that sends this header may hold back its body until it gets the interim
            // answer.
            if (_request.headers.value("expect").compare("100-continue", Qt::CaseInsensitive) == 0)
                _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (!readBody())
            return;
        finishRequest();
    }
}

bool HttpConnection::parseHead(const QByteArray &head)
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
    // Decoded after the cut at the question mark, so an encoded one stays in the path: /a%3Fb?c=1
    // gives the path /a?b and the query item c=1.
    _request.path = QUrl::fromPercentEncoding(rawPath);
    _request.query = decodeQuery(q < 0 ? QByteArray() : _request.target.mid(q + 1));
    if (lineEnd >= 0 && !parseHeaderLines(head.mid(lineEnd + 2), _request.headers.items))
        return false;
    _chunked = _request.headers.value("transfer-encoding").toLower().contains("chunked");
    bool ok = true;
    const QByteArray length = _request.headers.value("content-length");
    // A missing length means no body; one that is not a number or is negative makes the head
    // invalid.
    _contentLength = length.isEmpty() ? 0 : length.toLongLong(&ok);
    return ok && _contentLength >= 0;
}

bool HttpConnection::isUpgrade() const
{
    return _request.method == "GET" && _request.path == kSocketPath
           && _request.headers.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

// False means either that more bytes are needed or that badRequest() has already answered;
// process() returns in both cases. When the request is chunked, a content length is ignored.
bool HttpConnection::readBody()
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
        // The size is hexadecimal and may be followed by an extension after a semicolon, which is
        // dropped.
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
        // The zero chunk ends the body, but trailer lines may follow it. They are removed up to
        // the blank line and not added to the headers.
        if (size == 0) {
            const int trailerEnd = int(_buffer.indexOf("\r\n\r\n", lineEnd));
            if (_buffer.mid(lineEnd, 4) == "\r\n\r\n" || trailerEnd >= 0) {
                const int cut = _buffer.mid(lineEnd, 4) == "\r\n\r\n" ? lineEnd + 4 : trailerEnd + 4;
                _buffer.remove(0, cut);
                return true;
            }
            return false;
        }
        // Size line, its line break, the data and the closing line break must all be there:
        // "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10 bytes.
        if (_buffer.size() < lineEnd + 2 + size + 2)
            return false;
        _request.body += _buffer.mid(lineEnd + 2, size);
        _buffer.remove(0, lineEnd + 2 + size + 2);
    }
}

void HttpConnection::finishRequest()
{
    _haveHead = false;
    QByteArray contentType;
    const auto params = headerParams(_request.headers.value("content-type"), &contentType);
    if (contentType == "multipart/form-data" && params.contains("boundary"))
        _request.parts = parseMultipart(_request.body, params.value("boundary"));

    const QByteArray connection = _request.headers.value("connection").toLower();
    // HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless it
    // asks for close.
    _closeAfter = connection.contains("close") || (_http10 && !connection.contains("keep-alive"));

    // A slot on requestReceived may destroy this object or lose the socket, so both are checked
    // before going on. The local copy of the request does not depend on the member.
    QPointer<HttpConnection> self(this);
    const RecordedRequest request = _request;
    _owner->_requests.append(request);
    emit _owner->requestReceived(int(_owner->_requests.size()) - 1);
    if (!self || _gone || !_socket)
        return;

    Route *route = _owner->find(request.method, request.path);
    if (!route)
        return respond(Reply::html404(), Fault::None, 0);
    // Copied because next() returns a reference into the route's vector, which would dangle if the
    // handler added steps to that route.
    const Route::Step step = route->next();
    respond(step.handler(request), step.fault, step.bytes);
}

// A reset comes before everything else. For a streamed body the other faults and the byte count
// are not used; the stream brings its own limits.
void HttpConnection::respond(const Reply &reply, Fault fault, int bytes)
{
    if (fault == Fault::Reset)
        return drop();
    if (reply.stream) {
        Reply head = reply;
        head.body.clear();
        if (reply.stream->chunked) {
            head.headers.append({QByteArray("Transfer-Encoding"), QByteArray("chunked")});
        } else if (reply.stream->contentLength) {
            head.headers.append({"Content-Length", QByteArray::number(reply.stream->size)});
        } else {
            _closeAfter = true; // the end of the body is the end of the connection
        }
        _socket->write(serialize(head, _closeAfter, nullptr));
        _stream = reply.stream;
        _streamed = 0;
        pumpStream();
        return;
    }
    int headLength = 0;
    const QByteArray all = serialize(reply, _closeAfter, &headLength);
    // The count applies to body bytes, with the head always included. With a head of 120 bytes and
    // a body of 10, a count of 4 cuts at 124 and a count of 50 at 130.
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

// Runs for the first piece, on every bytesWritten, after a pacing wait and on release(), so it
// must do nothing while one of these conditions holds.
void HttpConnection::pumpStream()
{
    if (!_stream || _streamStalled || _paceWait || !_socket || _gone)
        return;
    const BodyStream &body = *_stream;
    // A limit that is negative or not below the size counts as no limit. With a size of 1000 and
    // only stallAfter set, to 400, the loop ends at 400.
    auto stopAt = [&](qint64 limit) { return limit >= 0 && limit < body.size ? limit : body.size; };
    const qint64 end = std::min({stopAt(body.cutAfter), stopAt(body.dropAfter), stopAt(body.stallAfter)});
    // A rate of 100000 gives pieces of 5000 bytes; a rate of 10 would give 0 and is raised to 1 so
    // that the body still advances.
    const qint64 piece = body.bytesPerSecond > 0 ? std::max<qint64>(1, body.bytesPerSecond / 20) : kStreamPiece;
    while (_streamed < end && _socket->bytesToWrite() < kStreamAhead) {
        const qint64 length = std::min(piece, end - _streamed);
        const QByteArray bytes = body.read(_streamed, length);
        if (body.chunked)
            _socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        else
            _socket->write(bytes);
        // Advances by the length asked for, so read must return exactly that many bytes.
        _streamed += length;
        if (body.bytesPerSecond > 0 && _streamed < end) {
            // The next piece after a twentieth of a second: a server that makes its body as it goes.
            _paceWait = true;
            QTimer::singleShot(50, this, [this] {
                _paceWait = false;
                pumpStream();
            });
            return;
        }
    }
    if (_streamed < end)
        return; // bytesWritten brings the next pieces
    // Tested before the other two, so a stream that stalls and drops at the same offset stalls
    // first and drops once released.
    if (_streamed == body.stallAfter && _streamed < body.size) {
        _streamStalled = true;
        _stalled = true;
        // Without this the released stream would stop at the same offset again. The BodyStream is
        // shared with the Reply it came from, so a later answer using it does not stall either.
        _stream->stallAfter = -1; // released once
        return;
    }
    if (_streamed == body.dropAfter && _streamed < body.size) {
        _socket->flush();
        _broken = true;
        _stream.reset();
        QTimer::singleShot(20, this, [this] { drop(); });
        return;
    }
    // The connection closes in order, but short of the announced size or without the final chunk.
    if (_streamed == body.cutAfter && _streamed < body.size) {
        _broken = true;
        _stream.reset();
        _socket->disconnectFromHost();
        return;
    }
    endStream();
}

void HttpConnection::endStream()
{
    if (_stream && _stream->chunked && _socket)
        _socket->write("0\r\n\r\n");
    _stream.reset();
    if (_closeAfter) {
        _socket->disconnectFromHost();
        return;
    }
    QTimer::singleShot(0, this, &HttpConnection::process);
}

// _closeAfter is set before respond(), which reads it to write the answer and then disconnect.
// Whatever else the client sent is discarded, and _broken keeps process() from parsing more.
void HttpConnection::badRequest()
{
    _closeAfter = true;
    respond(Reply::raw(400, "bad request\n"), Fault::None, 0);
    _buffer.clear();
    _broken = true;
}

void HttpConnection::upgrade()
{
    WsHandshake handshake;
    handshake.path = _request.path;
    handshake.query = _request.query;
    handshake.headers = _request.headers;
    // Protocols may be spread over several header lines, each a comma-separated list; the offered
    // order is kept.
    for (const QByteArray &line : _request.headers.values("sec-websocket-protocol"))
        for (const QByteArray &p : line.split(','))
            if (!p.trimmed().isEmpty())
                handshake.protocols.append(QString::fromUtf8(p.trimmed()));
    QTcpSocket *socket = _socket;
    _socket = nullptr;
    _gone = true;
    // From here the socket's signals no longer reach this object. The socket is still its child,
    // though, so takeUpgrade() has to give it another parent before the deferred deletion runs.
    socket->disconnect(this);
    _owner->_ws->takeUpgrade(socket, handshake, _buffer);
    deleteLater();
}

} // namespace doz::test
