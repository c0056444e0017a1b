/*
 * Speaks HTTP/1.1 over its own sockets and presents each exchange as a QNetworkReply. The client
 * creates one reply object per send, and socket signals drive that object: it connects, gets
 * through the proxy if there is one, writes the head and then the body in slices, and parses the
 * answer from one input buffer whose reader depends on the current phase. After a clean end the
 * reply hands its socket back to the client. There it waits under an origin key until the next
 * request takes it, the server speaks or closes, or a timer runs out.
 */
#include "api/raw_upload_client.h"

#include "api/api_reply.h"
#include "api/body_device.h"
#include "base/debug_log.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSslSocket>
#include <QTimer>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace doz {

namespace {

// Upper limit of the body bytes handed to the socket in one go (256 KiB), and so also the largest
// step between two progress reports.
constexpr qint64 kSlice = 262'144;
// Limit on the bytes collected while the end of a head is still missing; it bounds both the
// server's answer and the proxy's answer to CONNECT.
constexpr qint64 kMaxHead = 64 * 1024;

// Shared by all uploads of the process, so that a platform without the option logs one line and
// not one per connection.
bool lingerWarned = false;

// Closing the socket drops unsent data and resets the connection at once.
void setAbortiveClose(qintptr descriptor)
{
    struct linger value;
    value.l_onoff = 1;
    value.l_linger = 0;
    if (::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0)
        return;
    // Saved first, because the calls below may overwrite errno.
    const int error = errno;
    if (lingerWarned)
        return;
    lingerWarned = true;
    zlog(QStringLiteral("upload"), QStringLiteral("SO_LINGER unavailable; continuing store uploads. %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(error))));
}

// The proxy of a connection: the given one, or the proxy factory's first answer for the URL that
// this client can speak (HTTP, SOCKS5 or none). Caching proxies cannot carry a write.
std::optional<QNetworkProxy> chooseProxy(const std::optional<QNetworkProxy> &given, const QUrl &target)
{
    // The outer optional says whether this client can use the proxy at all, the inner one which
    // proxy that is. An engaged outer value with an empty inner one therefore means "connect
    // directly", which is a valid answer and ends the search below.
    const auto usable = [](const QNetworkProxy &proxy) -> std::optional<std::optional<QNetworkProxy>> {
        switch (proxy.type()) {
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy:
            return std::optional<QNetworkProxy>(proxy);
        case QNetworkProxy::NoProxy:
            return std::optional<QNetworkProxy>();
        default:
            return std::nullopt;
        }
    };
    // A given proxy of another type collapses to an empty result here, which the reply treats as a
    // direct connection; the factory is not asked in that case.
    if (given)
        return usable(*given).value_or(std::nullopt);
    for (const QNetworkProxy &proxy : QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(target))) {
        if (auto choice = usable(proxy))
            return *choice;
    }
    return std::nullopt;
}

// Ends once, through fail() or complete(): both return at once when the reply is already finished,
// so a late signal or an abort from inside a handler changes nothing. The reply has no parent, and
// the socket is its child until releaseConnection() gives it away.
class RawUploadReply final : public QNetworkReply {
public:
    // The caller has no reply to connect to until this returns, so an outcome known here is queued
    // instead of signalled. The progress callback is moved out of the request, which the caller
    // should not count on afterwards.
    RawUploadReply(OutgoingRequest &out, const std::optional<QNetworkProxy> &proxy, RawUploadClient *client)
        : QNetworkReply(nullptr), _client(client)
    {
        setRequest(out.request);
        setUrl(out.request.url());
        setOperation(QNetworkAccessManager::CustomOperation);
        setAttribute(QNetworkRequest::CustomVerbAttribute, out.method);
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        _method = out.method;
        _body = out.body.value_or(QByteArray());
        _bodyDevice = bodyDevice(out.request);
        // A device takes precedence over the bytes in the request. Its size is read once and
        // becomes the Content-Length, so the device has to deliver that many bytes.
        _bodySize = _bodyDevice ? _bodyDevice->size() : _body.size();
        if (_bodyDevice) {
            // A device with nothing in hand asks again when it has.
            connect(_bodyDevice.get(), &QIODevice::readyRead, this, [this] {
                // Steps in only when writing has come to rest. With a slice still in flight,
                // onWritten() reads the next one; reading here as well would overwrite _sliceEnd
                // and lose a progress report.
                if (_requestSent && !isFinished() && _socket && _sliceEnd == 0 && _socket->bytesToWrite() == 0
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

        _proxy = chooseProxy(proxy, target);
        _socks = _proxy && _proxy->type() == QNetworkProxy::Socks5Proxy;
        // Built after scheme, host, port and proxy are settled, since the key is made of them. The
        // same string is used later to give the connection back.
        _origin = originKey();

        if (QSslSocket *kept = _client ? _client->takeIdle(_origin) : nullptr) {
            // The connection of the previous answer: the request goes out on it as is.
            _reused = true;
            adopt(kept);
            // A kept connection emits neither connected() nor encrypted() again, so the request
            // needs a start of its own. Queuing it lets the caller connect to the reply first.
            QMetaObject::invokeMethod(
                this, [this] { sendRequest(); }, Qt::QueuedConnection);
            return;
        }
        openConnection();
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
    // Returns 0 while more may still come and -1 once the reply is finished and the buffer is
    // drained, so data received before the end stays readable after finished().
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
    // A direct connection runs Connecting, Sending, Head, Body, Done. With a proxy, Socks or
    // Tunnel comes after Connecting, and throughProxy() returns to Connecting until the request
    // goes out. fail() jumps to Done from wherever the exchange stands.
    enum class Phase { Connecting, Socks, Tunnel, Sending, Head, Body, Done };
    enum class SocksStep { Greeting, Login, Connect };

    // Scheme, host, port and the proxy: requests with the same key can share a connection.
    QString originKey() const
    {
        // The host is lower-cased so that two spellings of one name share a connection. The port
        // is the effective one, so a URL that spells out its default port gets the same key as one
        // that leaves it out.
        QString key = (_https ? QStringLiteral("https://") : QStringLiteral("http://")) + _host.toLower()
                      + QLatin1Char(':') + QString::number(_port);
        if (_proxy)
            key += QStringLiteral(" via ") + QString::number(int(_proxy->type())) + QLatin1Char(' ') + _proxy->user()
                   + QLatin1Char('@') + _proxy->hostName() + QLatin1Char(':') + QString::number(_proxy->port());
        return key;
    }

    // Takes ownership of a new or a kept socket and wires it to this reply. For a direct https
    // connection encrypted() sends the request, and onConnected() then only sets the socket
    // option.
    void adopt(QSslSocket *socket)
    {
        _socket = socket;
        _socket->setParent(this);
        connect(_socket, &QAbstractSocket::connected, this, [this] { onConnected(); });
        connect(_socket, &QSslSocket::encrypted, this, [this] { sendRequest(); });
        connect(_socket, &QIODevice::readyRead, this, [this] { onReadable(); });
        connect(_socket, &QIODevice::bytesWritten, this, [this] { onWritten(); });
        connect(_socket, &QAbstractSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError error) { onSocketError(error); });
    }

    void openConnection()
    {
        auto *socket = new QSslSocket(this);
        socket->setProxy(QNetworkProxy::NoProxy); // the tunnel, if any, is ours
        adopt(socket);
        // Behind a proxy the socket first speaks plain text to the proxy, even for https; TLS
        // starts later in throughProxy(). Only a direct https connection encrypts from the start.
        if (_proxy) {
            _socket->connectToHost(_proxy->hostName(), _proxy->port());
        } else if (_https) {
            _socket->setPeerVerifyName(_host);
            _socket->connectToHostEncrypted(_host, _port);
        } else {
            _socket->connectToHost(_host, _port);
        }
    }

    // Hands the connection to the client for the next request when the exchange ended cleanly: the
    // whole request went out, the answer was complete and nothing else came. Otherwise it closes.
    void releaseConnection()
    {
        if (!_socket)
            return;
        // Bytes left over in _in or in the socket would be read as the start of the next answer,
        // and an unsent rest of the body would be taken for the next request. The second case is
        // real: a server may answer completely before it has read the whole body.
        const bool clean = _keepAlive && _client && _offset >= _bodySize && _in.isEmpty()
                           && _socket->state() == QAbstractSocket::ConnectedState && _socket->bytesAvailable() == 0
                           && _socket->bytesToWrite() == 0 && _socket->encryptedBytesToWrite() == 0;
        if (!clean) {
            _socket->abort();
            return;
        }
        // Disconnected before the hand-over, so that later events of the socket reach the client
        // and not this reply. Clearing _socket keeps the reply from touching a connection that is
        // no longer its own.
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _client->keepIdle(_origin, std::exchange(_socket, nullptr));
    }

    // SOCKS5: the greeting offers "no login", and user name and password when the proxy has them.
    void startSocks()
    {
        _phase = Phase::Socks;
        _socksStep = SocksStep::Greeting;
        // The explicit lengths matter: the messages contain zero bytes, at which a plain C string
        // would end.
        if (_proxy->user().isEmpty())
            _socket->write(QByteArray("\x05\x01\x00", 3));
        else
            _socket->write(QByteArray("\x05\x02\x00\x02", 4));
    }

    // Answers may arrive in pieces. Each step returns until _in holds its whole message and is
    // entered again with the next readyRead; it then removes just that message, so the following
    // step starts at a clean boundary.
    void onSocksAnswer()
    {
        switch (_socksStep) {
        case SocksStep::Greeting: {
            if (_in.size() < 2)
                return;
            const char method = _in.at(1);
            // Method 2, user name and password, counts only if the greeting offered it, that is,
            // when the proxy has a user name.
            const bool ours = _in.at(0) == 5 && (method == 0 || (method == 2 && !_proxy->user().isEmpty()));
            _in.remove(0, 2);
            if (!ours) {
                fail(QNetworkReply::ProxyAuthenticationRequiredError, QStringLiteral("proxy refused the login"));
                return;
            }
            if (method == 2) {
                const QByteArray user = _proxy->user().toUtf8();
                const QByteArray password = _proxy->password().toUtf8();
                // Each length travels in a single byte, so 255 bytes of UTF-8 is the most that
                // fits. Cutting a longer value would send a wrong login.
                if (user.size() > 255 || password.size() > 255) {
                    fail(QNetworkReply::ProxyAuthenticationRequiredError, QStringLiteral("proxy login too long"));
                    return;
                }
                _socksStep = SocksStep::Login;
                _socket->write(QByteArray(1, '\x01') + char(user.size()) + user + char(password.size()) + password);
                return;
            }
            sendSocksConnect();
            return;
        }
        case SocksStep::Login:
            if (_in.size() < 2)
                return;
            if (_in.at(1) != 0) {
                fail(QNetworkReply::ProxyAuthenticationRequiredError, QStringLiteral("proxy refused the login"));
                return;
            }
            _in.remove(0, 2);
            sendSocksConnect();
            return;
        case SocksStep::Connect: {
            // The fifth byte is needed because it holds the length when the answer carries a name.
            // Waiting for it cannot stall, as the shortest answer accepted below has 7 bytes.
            if (_in.size() < 5)
                return;
            // Total length of the answer: 4 bytes up to the address type, the address, and 2 for
            // the port. IPv4 gives 4 + 4 + 2 = 10 and IPv6 4 + 16 + 2 = 22. A name adds its length
            // byte, so one of 11 characters gives 7 + 11 = 18.
            qsizetype length = 0;
            switch (_in.at(3)) {
            case 1:
                length = 10;
                break;
            case 3:
                length = 7 + quint8(_in.at(4));
                break;
            case 4:
                length = 22;
                break;
            default:
                fail(QNetworkReply::ProtocolFailure, QStringLiteral("malformed proxy answer"));
                return;
            }
            // The whole answer is awaited even though the verdict is in its second byte: a rest
            // left behind would end up in front of the server's HTTP answer.
            if (_in.size() < length)
                return;
            const char reply = _in.at(1);
            _in.remove(0, length);
            if (reply != 0) {
                fail(reply == 4   ? QNetworkReply::HostNotFoundError
                     : reply == 5 ? QNetworkReply::ConnectionRefusedError
                                  : QNetworkReply::ProxyConnectionRefusedError,
                     QStringLiteral("proxy could not connect (%1)").arg(int(reply)));
                return;
            }
            throughProxy();
            return;
        }
        }
    }

    void sendSocksConnect()
    {
        _socksStep = SocksStep::Connect;
        QByteArray request("\x05\x01\x00", 3);
        QHostAddress address;
        // An address literal is sent in binary form, anything else as a name. If the text does not
        // parse, the protocol is neither IPv4 nor IPv6 and the last branch runs.
        if (address.setAddress(_host) && address.protocol() == QAbstractSocket::IPv4Protocol) {
            request += '\x01';
            const quint32 ip = address.toIPv4Address();
            // Highest byte first, as the protocol wants it: 0x01020304 goes out as 1, 2, 3, 4.
            for (int shift = 24; shift >= 0; shift -= 8)
                request += char((ip >> shift) & 0xff);
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            request += '\x04';
            const Q_IPV6ADDR ip = address.toIPv6Address();
            request += QByteArray(reinterpret_cast<const char *>(ip.c), 16);
        } else {
            // The name goes to the proxy, which looks it up: this machine asks no name server.
            const QByteArray name = QUrl::toAce(_host);
            if (name.isEmpty() || name.size() > 255) {
                fail(QNetworkReply::HostNotFoundError, QStringLiteral("host name unusable through the proxy"));
                return;
            }
            request += '\x03';
            request += char(name.size());
            request += name;
        }
        // The port also goes high byte first: 443 becomes 1 and 187, since 1 * 256 + 187 = 443.
        request += char(_port >> 8);
        request += char(_port & 0xff);
        _socket->write(request);
    }

    // The proxy carries the connection to the server: TLS, when asked for, starts with the server.
    void throughProxy()
    {
        _phase = Phase::Connecting;
        if (!_https) {
            sendRequest();
            return;
        }
        // The socket was connected to the proxy's host name. Without this the server's certificate
        // would be checked against that name.
        _socket->setPeerVerifyName(_host);
        _socket->startClientEncryption(); // encrypted() then sends the request
    }

    // For failures found in the constructor: the signals come from the event loop, when the caller
    // has had the chance to connect. If the reply is deleted first, the queued call is dropped
    // with it.
    void failLater(QNetworkReply::NetworkError error, const QString &text)
    {
        QMetaObject::invokeMethod(
            this, [this, error, text] { fail(error, text); }, Qt::QueuedConnection);
    }

    // The error is stored and the reply marked finished before the signals go out, so a handler
    // sees the final state. _phase is Done before the socket is aborted.
    void fail(QNetworkReply::NetworkError error, const QString &text)
    {
        if (isFinished())
            return;
        _phase = Phase::Done;
        _onBytesSent = nullptr;
        _body = QByteArray(); // a large upload step is not held until the reply is deleted
        dropBodyDevice();
        if (_socket)
            _socket->abort(); // a half-done exchange never serves another request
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
        // Comes before finished(), so a handler that sends the next request to the same origin
        // already finds this connection waiting. The check inside goes by _offset and _bodySize,
        // which is why the body can be released beforehand.
        releaseConnection();
        setFinished(true);
        emit readChannelFinished();
        emit finished();
    }

    void onConnected()
    {
        // The descriptor exists only once the socket is connected. A kept connection still has the
        // option from its first use.
        setAbortiveClose(_socket->socketDescriptor());
        // SOCKS is tested first because it carries http and https alike; CONNECT is for https
        // through an HTTP proxy. A direct https connection matches no branch and waits for
        // encrypted().
        if (_socks) {
            startSocks();
        } else if (_proxy && _https) {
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

    // The host as Host and CONNECT carry it: a name in its ASCII form, an IPv6 literal as the URL
    // gave it (already checked by QUrl) in brackets; toAce knows names only and gives nothing for it.
    QByteArray hostName() const
    {
        if (_host.contains(QLatin1Char(':')))
            return "[" + _host.toLatin1() + "]";
        return QUrl::toAce(_host);
    }

    QByteArray hostPort() const { return hostName() + ":" + QByteArray::number(_port); }

    // Returns a complete header line or nothing, so callers can append it unconditionally. SOCKS
    // has its own login step and gets none.
    QByteArray proxyAuthorization() const
    {
        if (!_proxy || _socks || _proxy->user().isEmpty())
            return {};
        const QByteArray pair = _proxy->user().toUtf8() + ":" + _proxy->password().toUtf8();
        return "Proxy-Authorization: Basic " + pair.toBase64() + "\r\n";
    }

    // Reads the proxy's answer to CONNECT up to the blank line. Any 2xx status opens the tunnel; a
    // status line without a readable number yields 0 and counts as a refusal.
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
        throughProxy();
    }

    void sendRequest()
    {
        // Reached from several places: the queued call, encrypted(), onConnected() and
        // throughProxy(). The flag makes sure that one reply writes its request a single time.
        if (_requestSent || isFinished())
            return;
        const QUrl target = url();
        QByteArray requestTarget;
        // An HTTP proxy learns the server from the request line, so a plain request through it
        // names the full URL, without user info. In the other cases the peer is the server, or a
        // tunnel to it, and gets path and query.
        if (_proxy && !_socks && !_https) {
            requestTarget = target.toEncoded(QUrl::RemoveFragment | QUrl::RemoveUserInfo);
        } else {
            requestTarget = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
            if (requestTarget.isEmpty())
                requestTarget = "/";
        }
        QByteArray head = _method + " " + requestTarget + " HTTP/1.1\r\n";
        // A port equal to the scheme's default is left out of Host even if the URL spells it out:
        // https with 443 sends the bare name, https with 8443 appends ":8443".
        const bool defaultPort = target.port() < 0 || quint16(target.port()) == (_https ? 443 : 80);
        QByteArray host = hostName();
        if (!defaultPort)
            host += ":" + QByteArray::number(_port);
        head += "Host: " + host + "\r\n";
        for (const QByteArray &name : request().rawHeaderList()) {
            const QByteArray value = request().rawHeader(name);
            if (name.contains('\n') || name.contains('\r') || value.contains('\n') || value.contains('\r'))
                continue; // never let a value start a header of its own
            head += name + ": " + value + "\r\n";
        }
        // Only for plain http, where the proxy reads this head. For https the login went out with
        // CONNECT; adding it here would hand the proxy's password to the server.
        if (_proxy && !_https)
            head += proxyAuthorization();
        // Sent for an empty body too, as 0: the length is the one way this client marks where a
        // body ends.
        head += "Content-Length: " + QByteArray::number(_bodySize) + "\r\n\r\n";
        _phase = Phase::Sending;
        _requestSent = true;
        _socket->write(head);
        _sliceEnd = 0;
        writeNextSlice();
    }

    // Hands over at most one slice and records its end in _sliceEnd; onWritten() calls again when
    // the socket is empty, so a large file is never buffered whole in the socket. A body of
    // 600,000 bytes in memory goes out with ends at 262,144, 524,288 and 600,000. A device may
    // return less per read, and _offset then moves by what it gave.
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
        // _sliceEnd is still 0 here, which is the condition under which the readyRead handler
        // resumes writing.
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

    // Waits until both the plain and the TLS buffer are empty, then reports the slice and writes
    // the next. The reported value is the running total of body bytes, such as 262,144 and then
    // 524,288. It means the system took them, not that the server has confirmed them.
    void onWritten()
    {
        // Only the request's own bytes count; the tunnel's CONNECT is written before it.
        if (!_requestSent || isFinished() || _socket->bytesToWrite() > 0 || _socket->encryptedBytesToWrite() > 0)
            return;
        // The connection took everything handed to it and asks for more.
        if (_sliceEnd > 0) {
            // Reset before the callback runs, so that one slice is reported once.
            const qint64 reached = std::exchange(_sliceEnd, 0);
            if (_onBytesSent)
                _onBytesSent(reached);
            // The callback may have aborted the reply, whose socket then takes no more data.
            if (isFinished())
                return;
        }
        writeNextSlice();
    }

    void onReadable()
    {
        // One buffer serves the proxy steps and the HTTP answer in turn; each reader removes what
        // it has consumed and leaves the rest for the next call.
        _in += _socket->readAll();
        if (_phase == Phase::Socks) {
            onSocksAnswer();
            return;
        }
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
            // An answer may begin while the body is still going out. Writing continues regardless,
            // as it goes by _requestSent and _offset and not by the phase.
            _phase = Phase::Head;
            // Goes round once per head in the buffer. With "100 Continue" followed by "200 OK",
            // the first is removed and skipped, and the second reaches takeHead().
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
        // Body bytes that came along with the head are handled at once, and an answer without a
        // body ends here. If a handler of metaDataChanged() aborted the reply, the phase is Done
        // and nothing more is parsed.
        if (_phase == Phase::Body)
            parseBody();
    }

    // Publishes status and headers, then settles how the body ends: by chunks, by a known length,
    // or by the close of the connection. parseBody() relies on _chunked and _remaining as set
    // here.
    void takeHead(int status, const QList<QByteArray> &lines)
    {
        QByteArray reason;
        const QByteArray statusLine = lines.first().trimmed();
        // In "HTTP/1.1 404 Not Found" the second space is at index 12, so the reason starts at 13.
        // Without a second space the reason stays empty.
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
            // Repeated headers are joined with a comma under the spelling seen first; the lookup
            // key is lower case because header names ignore case.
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
        // -1 stands for "length unknown". It must differ from 0, which means an empty body and
        // completes at once.
        _remaining = ok && length >= 0 ? length : -1;
        // These answers have no body whatever their headers announce; waiting for one would leave
        // the reply hanging.
        if (_method == "HEAD" || status == 204 || status == 304)
            _remaining = 0, _chunked = false;
        // The connection can carry the next request when the answer's end is known without its close.
        bool closes = false;
        for (const QByteArray &token : merged.value("connection").toLower().split(','))
            closes = closes || token.trimmed() == "close";
        // Needs HTTP/1.1 in the status line, as older versions do not keep a connection open by
        // default.
        _keepAlive = lines.first().startsWith("HTTP/1.1 ") && !closes && (_remaining >= 0 || _chunked);
        if (_remaining >= 0 || _chunked)
            setHeader(QNetworkRequest::ContentLengthHeader, _remaining >= 0 ? QVariant(_remaining) : QVariant());
        _phase = Phase::Body;
        emit metaDataChanged();
    }

    // Moves body bytes from _in to _received as far as they have arrived and can be called again
    // at any point of the body. Outside the chunked case, a declared 10 bytes with 4 in hand
    // leaves _remaining at 6 and waits.
    void parseBody()
    {
        bool grew = false;
        if (_chunked) {
            // _chunkLeft is the state: above 0 it counts data bytes still due, 0 expects a size
            // line, -2 the line break after the data, -3 the trailer lines. A chunk of 5 followed
            // by the last chunk runs 0, 5, -2, 0, -3, and the empty line completes the reply.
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
                if (_chunkLeft == -3) {
                    // Trailer lines up to the empty one end the answer.
                    if (!line.isEmpty())
                        continue;
                    if (grew)
                        emit readyRead();
                    complete();
                    return;
                }
                bool ok = false;
                // The size is hexadecimal and may carry an extension after a semicolon: "1a;x=y"
                // gives 26. Negative sizes are rejected, also because -2 and -3 have a meaning of
                // their own in _chunkLeft.
                const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    fail(QNetworkReply::ProtocolFailure, QStringLiteral("malformed chunk"));
                    return;
                }
                if (size == 0) {
                    _chunkLeft = -3;
                    continue;
                }
                _chunkLeft = size;
            }
        } else if (_remaining >= 0) {
            const qint64 n = qMin<qint64>(_remaining, _in.size());
            _received += _in.left(n);
            _in.remove(0, n);
            _remaining -= n;
            grew = n > 0;
            // Bytes beyond the declared length stay in _in, which makes releaseConnection() close
            // the connection instead of keeping it.
            if (_remaining == 0) {
                if (grew)
                    emit readyRead();
                complete();
                return;
            }
        } else {
            // No length is known, so whatever arrives is body, and onSocketError() completes the
            // reply when the server closes.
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
        if (_reused && !_requestSent) {
            // The kept connection ended while idle, before a byte of this request went out: nothing
            // can have reached the server, so a new connection carries the request.
            _reused = false;
            QObject::disconnect(_socket, nullptr, this, nullptr);
            _socket->abort();
            // Deferred, because this code runs inside a signal of that very socket.
            _socket->deleteLater();
            _socket = nullptr;
            openConnection();
            return;
        }
        // A close is a regular end only for a body without a known length. A body with a length or
        // in chunks that is cut short goes on to the error mapping, so a truncated answer is not
        // reported as complete.
        if (error == QAbstractSocket::RemoteHostClosedError && _phase == Phase::Body && _remaining < 0 && !_chunked) {
            _in += _socket->readAll();
            parseBody();
            complete(); // the answer ends with the connection
            return;
        }
        QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
            // With a proxy the socket's peer is the proxy, so a refusal or a failed lookup at this
            // level concerns the proxy. A server that the proxy cannot reach shows up in the SOCKS
            // or CONNECT answer.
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
        case QAbstractSocket::ProxyConnectionRefusedError:
            code = QNetworkReply::ProxyConnectionRefusedError;
            break;
        case QAbstractSocket::ProxyConnectionClosedError:
            code = QNetworkReply::ProxyConnectionClosedError;
            break;
        case QAbstractSocket::ProxyNotFoundError:
            code = QNetworkReply::ProxyNotFoundError;
            break;
        default:
            break;
        }
        fail(code, _socket->errorString());
    }

    // Becomes null if the client is deleted first; the reply can still finish, but its connection
    // is closed and not kept.
    QPointer<RawUploadClient> _client;
    QString _origin;
    QSslSocket *_socket = nullptr;
    std::optional<QNetworkProxy> _proxy;
    bool _socks = false;
    bool _reused = false;
    bool _keepAlive = false;
    SocksStep _socksStep = SocksStep::Greeting;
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
    // Body bytes handed to the socket so far; the body is out once this reaches _bodySize.
    qint64 _offset = 0;
    // End offset of the slice in flight, or 0 when none is waiting to be reported.
    qint64 _sliceEnd = 0;
    std::function<void(qint64)> _onBytesSent;
    // Raw bytes from the connection that are not parsed yet; _received holds decoded body bytes
    // that the caller has not read yet.
    QByteArray _in;
    QByteArray _received;
    bool _chunked = false;
    qint64 _chunkLeft = 0;
    qint64 _remaining = -1;
};

} // namespace

RawUploadClient::RawUploadClient(QObject *parent) : QObject(parent) {}

// Idle sockets and their timers are children of the client and are deleted with it.
RawUploadClient::~RawUploadClient() = default;

// The proxy is passed on at this moment, so a later setProxy() affects new requests and not those
// already running.
QNetworkReply *RawUploadClient::send(OutgoingRequest &request)
{
    return new RawUploadReply(request, _proxy, this);
}

// Removes the entry even if the socket turns out unusable, so two requests cannot get the same
// connection. The handlers of keepIdle() are disconnected, as they would otherwise drop the socket
// at the first byte of the next answer.
QSslSocket *RawUploadClient::takeIdle(const QString &origin)
{
    const auto found = _idle.find(origin);
    if (found == _idle.end())
        return nullptr;
    const Idle idle = *found;
    _idle.erase(found);
    delete idle.timer;
    if (!idle.socket)
        return nullptr;
    QObject::disconnect(idle.socket, nullptr, this, nullptr);
    // Unread bytes on an idle connection belong to no request and would be taken for the start of
    // the next answer.
    if (idle.socket->state() != QAbstractSocket::ConnectedState || idle.socket->bytesAvailable() > 0) {
        idle.socket->abort();
        idle.socket->deleteLater();
        return nullptr;
    }
    return idle.socket;
}

void RawUploadClient::keepIdle(const QString &origin, QSslSocket *socket)
{
    dropIdle(origin); // one per origin: the newest stays
    // Moves the socket away from the reply, whose deletion would otherwise close it.
    socket->setParent(this);
    Idle idle{socket, new QTimer(this)};
    idle.timer->setSingleShot(true);
    connect(idle.timer, &QTimer::timeout, this, [this, origin] { dropIdle(origin); });
    // A server that closes the connection, or says anything unasked, ends it.
    const auto end = [this, origin, socket] {
        // Acts only if the entry still holds this socket, so a late signal cannot drop a newer
        // connection of the same origin.
        if (_idle.value(origin).socket == socket)
            dropIdle(origin);
    };
    connect(socket, &QAbstractSocket::disconnected, this, end);
    connect(socket, &QAbstractSocket::errorOccurred, this, end);
    connect(socket, &QIODevice::readyRead, this, end);
    idle.timer->start(kIdleMs);
    _idle.insert(origin, idle);
}

// Can be called for an origin without an entry: take() then returns an empty Idle, and nothing
// happens. The entry is gone before the socket is aborted, and the socket is deleted later because
// one of its own signals may have led here.
void RawUploadClient::dropIdle(const QString &origin)
{
    const Idle idle = _idle.take(origin);
    delete idle.timer;
    if (!idle.socket)
        return;
    QObject::disconnect(idle.socket, nullptr, this, nullptr);
    idle.socket->abort();
    idle.socket->deleteLater();
}

} // namespace doz
