/*
 * Plays an upload server for tests over raw sockets, so that a transfer can be slowed, stalled,
 * cut or reset at a chosen byte. The routes on the shared server reserve an upload and hand out
 * its url and ticket; the client then sends ranges to a separate listener, which makes one
 * UploadConnection per descriptor. A connection reads the head, chooses the answer, feeds the body
 * into the owner's upload record, then responds and closes. Connections share the owner's uploads,
 * request log and PUT counter, so a fault must be set before its PUT arrives.
 */
#include "support/stand_in_uploads.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace doz::test {

namespace {

constexpr qint64 kReadPiece = 256 * 1024;
constexpr int kTickMs = 10;

// Hands over the bare descriptor instead of building a QTcpSocket, whose own read buffer would
// blur where a stall or cut falls. onDescriptor must be set before a client connects.
class Listener : public QTcpServer {
public:
    std::function<void(qintptr)> onDescriptor;

protected:
    void incomingConnection(qintptr descriptor) override { onDescriptor(descriptor); }
};

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    default:
        return "Status";
    }
}

} // namespace

// One connection to the upload address: a head, then a body read as it streams in.
class UploadConnection : public QObject {
public:
    UploadConnection(qintptr fd, StandInUploads *owner) : _fd(int(fd)), _owner(owner)
    {
        _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
        connect(_notifier, &QSocketNotifier::activated, this, [this] { readSome(kReadPiece); });
        _timer = new QTimer(this);
        connect(_timer, &QTimer::timeout, this, [this] { tick(); });
    }
    ~UploadConnection() override { closeNow(false); }

    // Ends a stall. The flag goes down first, because readSome() returns at once while it is up;
    // then the bytes held since the head are counted, and the request is either finished or read
    // on. Does nothing on a connection that is closed or not stalled.
    void release()
    {
        if (!_stalled || _fd < 0)
            return;
        _stalled = false;
        _timer->stop();
        if (!_held.isEmpty())
            body(std::exchange(_held, {}));
        if (_bodyRead >= _length || (_cutAt && _bodyRead >= *_cutAt))
            afterBody();
        else
            resumeReading();
    }

private:
    // Looked up by index on each call, since the log may move its elements when another connection
    // appends. Valid only once parseHead() has set the index.
    StandInUploads::Seen &seen() { return _owner->_seen[_seenIndex]; }

    void resumeReading()
    {
        // With a read rate the timer paces the body and the notifier stays off, or it would read
        // at full speed alongside. The head is read through the notifier either way.
        if (_owner->readRate > 0 && _haveHead) {
            _notifier->setEnabled(false);
            _timer->start(kTickMs);
        } else {
            _notifier->setEnabled(true);
        }
    }

    void tick()
    {
        if (_fd < 0)
            return;
        if (_stalled) {
            // Nothing is read while stalled; only a reset of the peer is noticed.
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &size);
            tcp_info info{};
            socklen_t infoSize = sizeof info;
            ::getsockopt(_fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize);
            if (error == ECONNRESET || info.tcpi_state == TCP_CLOSE)
                peerReset();
            return;
        }
        // At 50000 bytes a second a 10 ms tick reads up to 500 bytes; at 50 the division gives 0,
        // and the floor of 1 keeps the body moving.
        readSome(std::max<qint64>(1, _owner->readRate * kTickMs / 1000));
    }

    void readSome(qint64 most)
    {
        if (_fd < 0 || _stalled)
            return;
        qint64 want = most;
        // Once the head is in, a read stops at the end of the body or at the cut, so the count
        // lands on the chosen byte. With nothing left to read it must end here: a recv() of 0
        // bytes returns 0, which below means that the peer closed.
        if (_haveHead) {
            want = std::min(want, _length - _bodyRead);
            if (_cutAt)
                want = std::min(want, *_cutAt - _bodyRead);
            if (want <= 0) {
                afterBody();
                return;
            }
        }
        QByteArray buffer(want, Qt::Uninitialized);
        const ssize_t n = ::recv(_fd, buffer.data(), size_t(want), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            if (errno == ECONNRESET)
                peerReset();
            else
                closeNow(false);
            return;
        }
        // The peer closed before the request was complete: no answer goes out, and the log entry,
        // if there is one, is not marked as reset.
        if (n == 0) {
            closeNow(false);
            return;
        }
        buffer.truncate(n);
        if (!_haveHead) {
            // The head may come in several pieces, and the last one may already carry body bytes.
            // Everything is gathered here up to the blank line, and a head over 64 KB without one
            // ends the connection.
            _head += buffer;
            const qsizetype end = _head.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_head.size() > 64 * 1024)
                    closeNow(false);
                return;
            }
            QByteArray rest = _head.mid(end + 4);
            _head.truncate(end);
            if (!parseHead())
                return;
            if (_cutAt)
                rest.truncate(*_cutAt);
            if (_stalled) {
                // Even the body bytes that came with the head wait for the release.
                _held = rest;
                startStall();
                return;
            }
            if (!rest.isEmpty())
                body(rest);
            if (_fd >= 0 && (_bodyRead >= _length || (_cutAt && _bodyRead >= *_cutAt)))
                afterBody();
            else if (_fd >= 0 && _stalled)
                startStall();
            else if (_fd >= 0)
                resumeReading();
            return;
        }
        body(buffer);
        if (_fd >= 0 && (_bodyRead >= _length || (_cutAt && _bodyRead >= *_cutAt)))
            afterBody();
    }

    bool parseHead()
    {
        const QList<QByteArray> lines = _head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        StandInUploads::Seen record;
        record.method = first.value(0);
        const QString path = QString::fromUtf8(first.value(1));
        record.uploadId = path.section(QLatin1Char('/'), -1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length")
                _length = value.toLongLong();
            else if (name == "authorization")
                record.authorization = value;
            else if (name == "content-range")
                record.range = value;
        }
        static const QRegularExpression rangeText(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
        const auto match = rangeText.match(QString::fromLatin1(record.range));
        if (match.hasMatch()) {
            record.first = match.captured(1).toLongLong();
            record.last = match.captured(2).toLongLong();
            _rangeSize = match.captured(3).toLongLong();
        }
        _haveHead = true;
        _seenIndex = int(_owner->_seen.size());
        _owner->_seen.append(record);
        if (record.method == "PUT") {
            // Counts each PUT from 0, refused ones too, so cutPut(1, 300) cuts the second PUT
            // after 300 body bytes whichever upload it is for.
            const int index = _owner->_puts++;
            const auto cut = _owner->_cuts.constFind(index);
            if (cut != _owner->_cuts.cend())
                _cutAt = *cut;
            if (_owner->_stalls.remove(index))
                _stalled = true;
        }
        decide();
        if (_owner->onRequest)
            _owner->onRequest(_owner->_seen[_seenIndex]);
        return _fd >= 0;
    }

    // What the request will be answered, decided before its body: only an accepted step keeps bytes.
    void decide()
    {
        const StandInUploads::Seen &record = seen();
        // Scripted answers come before the other checks and are used once, in the order queued for
        // their method. They leave the ticket's use count alone, and the body is read but not
        // kept.
        for (qsizetype i = 0; i < _owner->_scripted.size(); ++i) {
            if (_owner->_scripted[i].method == record.method) {
                _answer = _owner->_scripted.takeAt(i).reply;
                return;
            }
        }
        auto found = _owner->_uploads.find(record.uploadId);
        if (found == _owner->_uploads.end()) {
            _answer = Reply::json(404, QJsonObject{{"error", "no such upload"}});
            return;
        }
        StandInUploads::Upload &upload = *found;
        // With ticketUses at 1 the first request passes and the next gets 401 until renew() sets
        // the count back. A HEAD counts as a use, and so does a PUT that fails the checks further
        // down.
        const bool ticketOk = !upload.ticketDead && record.authorization == "DOZ-Upload " + upload.ticket.toUtf8()
                              && (!_owner->ticketUses || upload.ticketUsed < *_owner->ticketUses);
        if (!ticketOk) {
            _answer = Reply::json(401, QJsonObject{{"error", "ticket expired"}});
            return;
        }
        ++upload.ticketUsed;
        if (record.method == "HEAD") {
            _answer = Reply::raw(200, QByteArray(), "application/octet-stream",
                                 {{"Upload-Offset", QByteArray::number(upload.offset)}});
            return;
        }
        // The range must lie inside the upload, name its full size and cover just the announced
        // body: 500-999/2000 needs a length of 500.
        if (record.method != "PUT" || record.first < 0 || record.last < record.first || _rangeSize != upload.size
            || record.last >= upload.size || record.last - record.first + 1 != _length) {
            _answer = Reply::json(400, QJsonObject{{"error", "bad range"}});
            return;
        }
        // A start beyond the stored offset would leave a hole, so the client is told where to go
        // on. A start before it is accepted, and body() skips the overlap.
        if (record.first > upload.offset) {
            _answer = Reply::json(409, QJsonObject{{"error", "offset mismatch"}},
                                  {{"Upload-Offset", QByteArray::number(upload.offset)}});
            return;
        }
        _accepting = true;
        _position = record.first;
    }

    // Counts the bytes whatever the answer will be, so the upload's received total also covers
    // refused and repeated ones. Only an accepted PUT then extends the upload.
    void body(const QByteArray &bytes)
    {
        _bodyRead += bytes.size();
        seen().bodyBytes = _bodyRead;
        auto found = _owner->_uploads.find(seen().uploadId);
        if (found == _owner->_uploads.end())
            return;
        StandInUploads::Upload &upload = *found;
        upload.received += bytes.size();
        if (!_accepting)
            return;
        // Bytes the store holds already are skipped; the rest extend it.
        const qint64 skip = std::clamp<qint64>(upload.offset - _position, 0, bytes.size());
        // With offset 600 and position 500, a piece of 300 bytes skips 100 and adds 200, leaving
        // both at 800. With offset 900 the whole piece is skipped.
        const QByteArray fresh = bytes.mid(skip);
        _position += bytes.size();
        if (fresh.isEmpty())
            return;
        // An upload that is not kept is hashed as it streams past. That works because the skip
        // lets each byte through once and in order.
        if (upload.keeps)
            upload.bytes += fresh;
        else
            upload.hash->addData(fresh);
        upload.offset += fresh.size();
        if (!upload.keeps && upload.offset == upload.size)
            upload.digest = upload.hash->result();
    }

    void afterBody()
    {
        // A cut at or beyond the length never shows: the body is complete by then and gets its
        // normal answer.
        if (_cutAt && _bodyRead >= *_cutAt && _bodyRead < _length) {
            closeNow(true); // cut: reset the connection mid-body
            return;
        }
        if (_bodyRead < _length)
            return;
        Reply reply = _answer;
        if (_accepting) {
            // The offset is the store's, not the end of this range: repeating 0-499 when 600 bytes
            // are held answers 600. The receipt is added once the upload is whole.
            const StandInUploads::Upload &upload = _owner->_uploads[seen().uploadId];
            QJsonObject answer{{"offset", upload.offset}};
            if (upload.offset == upload.size)
                answer.insert("receipt", StandInUploads::receiptFor(upload.id, _owner->receiptExp));
            reply = Reply::json(200, answer);
        }
        respond(reply);
    }

    void respond(const Reply &reply)
    {
        seen().status = reply.status;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonOf(reply.status) + "\r\n";
        bool typed = false;
        for (const auto &header : reply.headers) {
            out += header.first + ": " + header.second + "\r\n";
            typed = typed || header.first.compare("content-type", Qt::CaseInsensitive) == 0;
        }
        if (!typed && !reply.body.isEmpty())
            out += "Content-Type: application/json\r\n";
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        if (seen().method != "HEAD")
            out += reply.body;
        qsizetype sent = 0;
        while (sent < out.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would
            // by default end the test process.
            const ssize_t n = ::send(_fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            sent += n;
        }
        closeNow(false);
    }

    // Turns the notifier off, since unread bytes would fire it again and again, and lets tick()
    // poll for a reset instead.
    void startStall()
    {
        _notifier->setEnabled(false);
        _timer->start(5);
    }

    void peerReset()
    {
        if (_seenIndex >= 0)
            seen().reset = true;
        closeNow(false);
    }

    // May be called repeatedly: the descriptor is closed once, and -1 makes tick(), readSome() and
    // release() return early. The notifier is off before the close, as the system may give the
    // number to a new socket.
    void closeNow(bool abortive)
    {
        if (_fd < 0)
            return;
        _notifier->setEnabled(false);
        _timer->stop();
        if (abortive) {
            // Lingering for 0 seconds makes close() send a reset and drop unsent data, so the
            // client sees a broken connection and not an orderly end.
            linger value{1, 0};
            ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
        }
        ::close(_fd);
        _fd = -1;
    }

    int _fd;
    StandInUploads *_owner;
    QSocketNotifier *_notifier;
    QTimer *_timer;
    QByteArray _head;
    QByteArray _held; // body bytes read with the head of a stalled request
    bool _haveHead = false;
    qint64 _length = 0;
    qint64 _rangeSize = -1;
    qint64 _bodyRead = 0;
    // Count of body bytes after which the connection is reset; unset for no cut.
    std::optional<qint64> _cutAt;
    bool _stalled = false;
    int _seenIndex = -1;
    Reply _answer;
    bool _accepting = false;
    // Where in the upload the next body byte belongs; meaningful only while _accepting.
    qint64 _position = 0;
};

StandInUploads::StandInUploads(StandIn &server)
{
    auto *listener = new Listener;
    listener->setParent(this);
    listener->onDescriptor = [this](qintptr fd) {
        auto *connection = new UploadConnection(fd, this);
        connection->setParent(this);
        _connections.append(connection);
    };
    _listener = listener;
    // Port 0 lets the system pick a free one; url() reads it back.
    if (!_listener->listen(QHostAddress::LocalHost, 0))
        qFatal("stand-in uploads: cannot listen on 127.0.0.1");
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/.+/uploads$")))
        .handle([this](const RecordedRequest &request) { return reserveRoute(request); });
    server.onMatch("POST", QRegularExpression(QStringLiteral("^/api/v1/.+/uploads/[^/]+/ticket$")))
        .handle([this](const RecordedRequest &request) { return ticketRoute(request); });
}

StandInUploads::~StandInUploads()
{
    // Deleted here and not left to the QObject parent, which would do it only after the owner's
    // members are gone.
    qDeleteAll(std::exchange(_connections, {}));
}

QString StandInUploads::url(const QString &id) const
{
    return QStringLiteral("http://127.0.0.1:%1/up/%2").arg(_listener->serverPort()).arg(id);
}

QString StandInUploads::receiptFor(const QString &id, std::optional<qint64> exp)
{
    QJsonObject claims{{"upload_id", id}};
    if (exp)
        claims.insert("exp", *exp);
    // The claims become compact JSON in unpadded base64url, which has no dot in its alphabet, so
    // uploadOf() can cut at the first dot.
    const QByteArray head = QJsonDocument(claims)
                                .toJson(QJsonDocument::Compact)
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(head) + QStringLiteral(".sig");
}

void StandInUploads::renew(Upload &upload)
{
    // The serial makes each ticket differ: tk-u1-1, then tk-u1-2. Only the latest is compared, so
    // renewing ends the earlier one while the stored offset stays.
    upload.ticket = QStringLiteral("tk-%1-%2").arg(upload.id).arg(++upload.ticketSerial);
    upload.ticketUsed = 0;
    upload.ticketDead = false;
}

StandInUploads::Upload &StandInUploads::make(qint64 size)
{
    Upload upload;
    upload.id = QStringLiteral("u%1").arg(++_serial);
    upload.size = size;
    upload.keeps = keepBytes || size <= keepBytesUpTo;
    // Shared by pointer, because Upload is copied and a QCryptographicHash cannot be.
    upload.hash = std::make_shared<QCryptographicHash>(QCryptographicHash::Sha256);
    renew(upload);
    _order.append(upload.id);
    return _uploads[upload.id] = upload;
}

QJsonObject StandInUploads::reserve(qint64 size, const QString &)
{
    const Upload &upload = make(size);
    QJsonObject answer{{"upload_id", upload.id}, {"url", url(upload.id)}, {"ticket", upload.ticket}};
    if (!chunk.isUndefined())
        answer.insert("chunk", chunk);
    return answer;
}

Reply StandInUploads::reserveRoute(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    // Counted before the checks: with unavailableFrom at 3, the first two requests go on to the
    // size check and later ones get 404. A missing size reads as -1 and is refused like 0.
    ++_reservations;
    if (unavailableFrom && _reservations >= *unavailableFrom)
        return Reply::json(404, QJsonObject{{"error", "file store unavailable"}});
    const qint64 size = body.value("size").toInteger(-1);
    if (size <= 0)
        return Reply::json(400, QJsonObject{{"error", "bad size"}});
    const QJsonObject answer = reserve(size, body.value("name").toString());
    _uploads[answer.value("upload_id").toString()].file = QJsonObject{{"name", body.value("name").toString()},
                                                                      {"mime", body.value("mime").toString()},
                                                                      {"size", size}};
    return Reply::json(200, answer);
}

QJsonObject StandInUploads::fileOf(const QString &id) const
{
    return _uploads.value(id).file;
}

QString StandInUploads::uploadOf(const QString &receipt)
{
    const QByteArray head = receipt.section(QLatin1Char('.'), 0, 0).toLatin1();
    const QByteArray json = QByteArray::fromBase64(head,
                                                   QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QJsonDocument::fromJson(json).object().value("upload_id").toString();
}

Reply StandInUploads::ticketRoute(const RecordedRequest &request)
{
    const QString id = request.path.section(QLatin1Char('/'), -2, -2);
    auto found = _uploads.find(id);
    if (found == _uploads.end())
        return Reply::json(404, QJsonObject{{"error", "no such upload"}});
    renew(*found);
    QJsonObject answer{{"upload_id", id}, {"url", url(id)}, {"ticket", found->ticket}};
    if (!chunk.isUndefined())
        answer.insert("chunk", chunk);
    return Reply::json(200, answer);
}

void StandInUploads::cutPut(int putIndex, qint64 afterBodyBytes)
{
    _cuts.insert(putIndex, afterBodyBytes);
}

void StandInUploads::answerNext(const QByteArray &method, int status, const HeaderList &headers,
                                const QJsonObject &body)
{
    _scripted.append({method, Reply::json(status, body, headers)});
}

void StandInUploads::stallPut(int putIndex)
{
    _stalls.insert(putIndex);
}

void StandInUploads::release()
{
    for (UploadConnection *connection : std::as_const(_connections))
        connection->release();
}

void StandInUploads::expireTicket(const QString &id)
{
    if (_uploads.contains(id))
        _uploads[id].ticketDead = true;
}

void StandInUploads::drop(const QString &id)
{
    _uploads.remove(id);
}

QByteArray StandInUploads::bytes(const QString &id) const
{
    return _uploads.value(id).bytes;
}

QByteArray StandInUploads::sha256(const QString &id) const
{
    // Kept bytes are hashed as they stand, even when incomplete; otherwise the digest taken at the
    // last byte is returned.
    const Upload upload = _uploads.value(id);
    if (!upload.keeps)
        return upload.digest;
    return QCryptographicHash::hash(upload.bytes, QCryptographicHash::Sha256);
}

qint64 StandInUploads::offset(const QString &id) const
{
    return _uploads.value(id).offset;
}

qint64 StandInUploads::received(const QString &id) const
{
    return _uploads.value(id).received;
}

QString StandInUploads::ticket(const QString &id) const
{
    return _uploads.value(id).ticket;
}

QList<StandInUploads::Seen> StandInUploads::seen(const QByteArray &method) const
{
    QList<Seen> out;
    for (const Seen &s : _seen) {
        if (s.method == method)
            out.append(s);
    }
    return out;
}

int StandInUploads::resets() const
{
    return int(std::count_if(_seen.cbegin(), _seen.cend(), [](const Seen &s) { return s.reset; }));
}

} // namespace doz::test
