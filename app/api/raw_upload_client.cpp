#include "api/raw_upload_client.h"

#include "api/api_reply.h"
#include "api/body_device.h"
#include "base/debug_log.h"

#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSslSocket>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace doz {

namespace {

constexpr qint64 kSlice = 262'144;
constexpr qint64 kMaxHead = 64 * 1024;

bool lingerWarned = false;

// Closing the socket drops unsent data and resets the connection at once.
void setAbortiveClose(qintptr descriptor)
{
    struct linger value;
    value.l_onoff = 1;
    value.l_linger = 0;
    if (::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0)
        return;
    const int error = errno;
    if (lingerWarned)
        return;
    lingerWarned = true;
    zlog(QStringLiteral("upload"), QStringLiteral("SO_LINGER unavailable; continuing store uploads. %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(error))));
}

class RawUploadReply final : public QNetworkReply {
public:
    RawUploadReply(OutgoingRequest &out, const std::optional<QNetworkProxy> &proxy, QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(out.request);
        setUrl(out.request.url());
        setOperation(QNetworkAccessManager::CustomOperation);
        setAttribute(QNetworkRequest::CustomVerbAttribute, out.method);
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        _method = out.method;
        _body = out.body.value_or(QByteArray());
        _bodyDevice = bodyDevice(out.request);
        _bodySize = _bodyDevice ? _bodyDevice->size() : _body.size();
        if (_bodyDevice) {
            // A device with nothing in hand asks again when it has.
            connect(_bodyDevice.get(), &QIODevice::readyRead, this, [this] {
                if (_requestSent && !isFinished() && _sliceEnd == 0 && _socket->bytesToWrite() == 0
                    && _socket->encryptedBytesToWrite() == 0)
                    writeNextSlice();
            });
        }
        _onBytesSent = std::move(out.onBytesSent);

        const QUrl target = url();
        _https = target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        if (!_https && target.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) {
            failLater(QNetworkReply::ProtocolUnknownError, QStringLiteral("unsupported scheme"));
            return;
        }
        _host = target.host();
        _port = quint16(target.port(_https ? 443 : 80));

        QNetworkProxy chosen = proxy.value_or(QNetworkProxy(QNetworkProxy::NoProxy));
        if (!proxy) {
            const auto list = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(target));
            if (!list.isEmpty())
                chosen = list.first();
        }
        if (chosen.type() == QNetworkProxy::HttpProxy)
            _proxy = chosen;

        _socket = new QSslSocket(this);
        _socket->setProxy(QNetworkProxy::NoProxy); // the tunnel, if any, is ours
        connect(_socket, &QAbstractSocket::connected, this, [this] { onConnected(); });
        connect(_socket, &QSslSocket::encrypted, this, [this] { sendRequest(); });
        connect(_socket, &QIODevice::readyRead, this, [this] { onReadable(); });
        connect(_socket, &QIODevice::bytesWritten, this, [this] { onWritten(); });
        connect(_socket, &QAbstractSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError error) { onSocketError(error); });
        if (_proxy) {
            _socket->connectToHost(_proxy->hostName(), _proxy->port());
        } else if (_https) {
            _socket->setPeerVerifyName(_host);
            _socket->connectToHostEncrypted(_host, _port);
        } else {
            _socket->connectToHost(_host, _port);
        }
    }

    void abort() override
    {
        if (isFinished())
            return;
        fail(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _received.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, _received.size());
        if (n > 0) {
            std::memcpy(data, _received.constData(), size_t(n));
            _received.remove(0, n);
        }
        if (n == 0 && isFinished())
            return -1;
        return n;
    }

private:
    enum class Phase { Connecting, Tunnel, Sending, Head, Body, Done };

    void failLater(QNetworkReply::NetworkError error, const QString &text)
    {
        QMetaObject::invokeMethod(
            this, [this, error, text] { fail(error, text); }, Qt::QueuedConnection);
    }

    void fail(QNetworkReply::NetworkError error, const QString &text)
    {
        if (isFinished())
            return;
        _phase = Phase::Done;
        _onBytesSent = nullptr;
        _body = QByteArray(); // a large upload step is not held until the reply is deleted
        dropBodyDevice();
        if (_socket)
            _socket->abort();
        setError(error, text);
        setFinished(true);
        emit errorOccurred(error);
        emit finished();
    }

    void complete()
    {
        if (isFinished())
            return;
        _phase = Phase::Done;
        _onBytesSent = nullptr;
        _body = QByteArray();
        dropBodyDevice();
        if (_socket)
            _socket->abort(); // the answer is complete; nothing more to say on this connection
        setFinished(true);
        emit readChannelFinished();
        emit finished();
    }

    void onConnected()
    {
        setAbortiveClose(_socket->socketDescriptor());
        if (_proxy && _https) {
            // Only the host name and port go to the proxy in the clear.
            const QByteArray authority = hostPort();
            QByteArray head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
            head += proxyAuthorization();
            head += "\r\n";
            _phase = Phase::Tunnel;
            _socket->write(head);
        } else if (!_https) {
            sendRequest();
        }
    }

    QByteArray hostPort() const
    {
        QByteArray host = QUrl::toAce(_host);
        if (_host.contains(QLatin1Char(':')))
            host = "[" + host + "]";
        return host + ":" + QByteArray::number(_port);
    }

    QByteArray proxyAuthorization() const
    {
        if (!_proxy || _proxy->user().isEmpty())
            return {};
        const QByteArray pair = _proxy->user().toUtf8() + ":" + _proxy->password().toUtf8();
        return "Proxy-Authorization: Basic " + pair.toBase64() + "\r\n";
    }

    void onTunnelAnswer()
    {
        const qsizetype end = _in.indexOf("\r\n\r\n");
        if (end < 0) {
            if (_in.size() > kMaxHead)
                fail(QNetworkReply::ProxyConnectionRefusedError, QStringLiteral("proxy answer too long"));
            return;
        }
        const QByteArray statusLine = _in.left(_in.indexOf("\r\n"));
        _in.remove(0, end + 4);
        const auto parts = statusLine.split(' ');
        const int status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        if (status < 200 || status > 299) {
            fail(status == 407 ? QNetworkReply::ProxyAuthenticationRequiredError
                               : QNetworkReply::ProxyConnectionRefusedError,
                 QStringLiteral("proxy refused the tunnel (%1)").arg(status));
            return;
        }
        _phase = Phase::Connecting;
        _socket->setPeerVerifyName(_host);
        _socket->startClientEncryption(); // encrypted() then sends the request
    }

    void sendRequest()
    {
        if (_phase == Phase::Sending || isFinished())
            return;
        const QUrl target = url();
        QByteArray requestTarget;
        if (_proxy && !_https) {
            requestTarget = target.toEncoded(QUrl::RemoveFragment | QUrl::RemoveUserInfo);
        } else {
            requestTarget = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            if (requestTarget.isEmpty())
                requestTarget = "/";
        }
        QByteArray head = _method + " " + requestTarget + " HTTP/1.1\r\n";
        const bool defaultPort = target.port() < 0 || quint16(target.port()) == (_https ? 443 : 80);
        QByteArray host = QUrl::toAce(_host);
        if (_host.contains(QLatin1Char(':')))
            host = "[" + host + "]";
        if (!defaultPort)
            host += ":" + QByteArray::number(_port);
        head += "Host: " + host + "\r\n";
        for (const QByteArray &name : request().rawHeaderList()) {
            const QByteArray value = request().rawHeader(name);
            if (name.contains('\n') || name.contains('\r') || value.contains('\n') || value.contains('\r'))
                continue; // never let a value start a header of its own
            head += name + ": " + value + "\r\n";
        }
        if (_proxy && !_https)
            head += proxyAuthorization();
        head += "Content-Length: " + QByteArray::number(_bodySize) + "\r\n";
        head += "Connection: close\r\n\r\n";
        _phase = Phase::Sending;
        _requestSent = true;
        _socket->write(head);
        _sliceEnd = 0;
        writeNextSlice();
    }

    void writeNextSlice()
    {
        if (!_requestSent || _offset >= _bodySize)
            return;
        const qint64 end = qMin<qint64>(_offset + kSlice, _bodySize);
        if (!_bodyDevice) {
            _socket->write(_body.constData() + _offset, end - _offset);
            _offset = end;
            _sliceEnd = end;
            return;
        }
        if (_slice.size() < kSlice)
            _slice.resize(kSlice);
        const qint64 n = _bodyDevice->read(_slice.data(), end - _offset);
        if (n < 0) {
            // The body ends short of its declared length: the request fails rather than the
            // server taking the connection's end as the end of a body.
            fail(QNetworkReply::UnknownContentError, QStringLiteral("the request body could not be read"));
            return;
        }
        if (n == 0)
            return; // the device's readyRead asks again
        _socket->write(_slice.constData(), n);
        _offset += n;
        _sliceEnd = _offset;
    }

    // Closes the body device: its reads stop. It is held until the reply goes, as this may run
    // inside one of its signals.
    void dropBodyDevice()
    {
        _slice = QByteArray();
        if (!_bodyDevice)
            return;
        QObject::disconnect(_bodyDevice.get(), nullptr, this, nullptr);
        _bodyDevice->close();
    }

    void onWritten()
    {
        // Only the request's own bytes count; the tunnel's CONNECT is written before it.
        if (!_requestSent || isFinished() || _socket->bytesToWrite() > 0 || _socket->encryptedBytesToWrite() > 0)
            return;
        // The connection took everything handed to it and asks for more.
        if (_sliceEnd > 0) {
            const qint64 reached = std::exchange(_sliceEnd, 0);
            if (_onBytesSent)
                _onBytesSent(reached);
            if (isFinished())
                return;
        }
        writeNextSlice();
    }

    void onReadable()
    {
        _in += _socket->readAll();
        if (_phase == Phase::Tunnel) {
            onTunnelAnswer();
            return;
        }
        parse();
    }

    void parse()
    {
        if (isFinished())
            return;
        if (_phase == Phase::Sending || _phase == Phase::Head) {
            _phase = Phase::Head;
            for (;;) {
                const qsizetype end = _in.indexOf("\r\n\r\n");
                if (end < 0) {
                    if (_in.size() > kMaxHead)
                        fail(QNetworkReply::ProtocolFailure, QStringLiteral("answer head too long"));
                    return;
                }
                const QByteArray head = _in.left(end);
                _in.remove(0, end + 4);
                const QList<QByteArray> lines = head.split('\n');
                const QList<QByteArray> statusParts = lines.first().trimmed().split(' ');
                bool ok = false;
                const int status = statusParts.size() > 1 ? statusParts.at(1).toInt(&ok) : 0;
                if (!ok || !statusParts.first().startsWith("HTTP/")) {
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("malformed answer"));
                    return;
                }
                if (status >= 100 && status < 200)
                    continue; // an interim answer
                takeHead(status, lines);
                break;
            }
        }
        if (_phase == Phase::Body)
            parseBody();
    }

    void takeHead(int status, const QList<QByteArray> &lines)
    {
        QByteArray reason;
        const QByteArray statusLine = lines.first().trimmed();
        const qsizetype secondSpace = statusLine.indexOf(' ', statusLine.indexOf(' ') + 1);
        if (secondSpace > 0)
            reason = statusLine.mid(secondSpace + 1);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
        QHash<QByteArray, QByteArray> merged;
        QList<QByteArray> order;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            const QByteArray key = name.toLower();
            if (merged.contains(key)) {
                merged[key] += ", " + value;
            } else {
                merged.insert(key, value);
                order.append(name);
            }
        }
        for (const QByteArray &name : order)
            setRawHeader(name, merged.value(name.toLower()));
        const QByteArray encoding = merged.value("transfer-encoding").toLower();
        _chunked = encoding.contains("chunked");
        bool ok = false;
        const qint64 length = merged.value("content-length").toLongLong(&ok);
        _remaining = ok && length >= 0 ? length : -1;
        if (_method == "HEAD" || status == 204 || status == 304)
            _remaining = 0, _chunked = false;
        if (_remaining >= 0 || _chunked)
            setHeader(QNetworkRequest::ContentLengthHeader, _remaining >= 0 ? QVariant(_remaining) : QVariant());
        _phase = Phase::Body;
        emit metaDataChanged();
    }

    void parseBody()
    {
        bool grew = false;
        if (_chunked) {
            for (;;) {
                if (_chunkLeft > 0) {
                    const qint64 n = qMin<qint64>(_chunkLeft, _in.size());
                    _received += _in.left(n);
                    _in.remove(0, n);
                    _chunkLeft -= n;
                    grew = grew || n > 0;
                    if (_chunkLeft > 0)
                        break;
                    _chunkLeft = -2; // the line break after the data
                }
                const qsizetype lineEnd = _in.indexOf("\r\n");
                if (lineEnd < 0)
                    break;
                const QByteArray line = _in.left(lineEnd);
                _in.remove(0, lineEnd + 2);
                if (_chunkLeft == -2) {
                    _chunkLeft = 0;
                    continue;
                }
                bool ok = false;
                const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("malformed chunk"));
                    return;
                }
                if (size == 0) {
                    if (grew)
                        emit readyRead();
                    complete();
                    return;
                }
                _chunkLeft = size;
            }
        } else if (_remaining >= 0) {
            const qint64 n = qMin<qint64>(_remaining, _in.size());
            _received += _in.left(n);
            _in.remove(0, n);
            _remaining -= n;
            grew = n > 0;
            if (_remaining == 0) {
                if (grew)
                    emit readyRead();
                complete();
                return;
            }
        } else {
            grew = !_in.isEmpty();
            _received += _in;
            _in.clear();
        }
        if (grew)
            emit readyRead();
    }

    void onSocketError(QAbstractSocket::SocketError error)
    {
        if (isFinished())
            return;
        if (error == QAbstractSocket::RemoteHostClosedError && _phase == Phase::Body && _remaining < 0 && !_chunked) {
            _in += _socket->readAll();
            parseBody();
            complete(); // the answer ends with the connection
            return;
        }
        QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            code = _proxy ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
            break;
        case QAbstractSocket::RemoteHostClosedError:
            code = QNetworkReply::RemoteHostClosedError;
            break;
        case QAbstractSocket::HostNotFoundError:
            code = _proxy ? QNetworkReply::ProxyNotFoundError : QNetworkReply::HostNotFoundError;
            break;
        case QAbstractSocket::SocketTimeoutError:
            code = QNetworkReply::TimeoutError;
            break;
        case QAbstractSocket::SslHandshakeFailedError:
            code = QNetworkReply::SslHandshakeFailedError;
            break;
        default:
            break;
        }
        fail(code, _socket->errorString());
    }

    QSslSocket *_socket = nullptr;
    std::optional<QNetworkProxy> _proxy;
    Phase _phase = Phase::Connecting;
    bool _https = false;
    bool _requestSent = false;
    QString _host;
    quint16 _port = 0;
    QByteArray _method;
    QByteArray _body;
    std::shared_ptr<QIODevice> _bodyDevice;
    QByteArray _slice; // the device's bytes on their way to the socket
    qint64 _bodySize = 0;
    qint64 _offset = 0;
    qint64 _sliceEnd = 0;
    std::function<void(qint64)> _onBytesSent;
    QByteArray _in;
    QByteArray _received;
    bool _chunked = false;
    qint64 _chunkLeft = 0;
    qint64 _remaining = -1;
};

} // namespace

RawUploadClient::RawUploadClient(QObject *parent) : QObject(parent) {}

QNetworkReply *RawUploadClient::send(OutgoingRequest &request)
{
    return new RawUploadReply(request, _proxy, nullptr);
}

} // namespace doz
