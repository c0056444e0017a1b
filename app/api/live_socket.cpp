#include "api/live_socket.h"

#include "models/json_read.h"
#include "base/debug_log.h"
#include "api/pong_watch.h"
#include "api/room_key_router.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <algorithm>
#include <cmath>
#include <random>

namespace doz {

namespace {

constexpr qint64 kRetryBaseSeconds[] = {1, 2, 4, 8, 15, 30};

// An orderly close that the peer never answers must not keep the connection forever.
constexpr int kCloseAnswerGraceMs = 5'000;

// Opens the WebSocket with the given headers and subprotocols. The handshake deadline of the
// socket bounds the connection (TCP, TLS and upgrade) as well.
QWebSocket *connectSocket(const QUrl &url, const QMap<QString, QString> &headers,
                          const std::optional<QStringList> &protocols)
{
    auto *ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    QNetworkRequest request(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    QWebSocketHandshakeOptions options;
    if (protocols)
        options.setSubprotocols(*protocols);
    ws->open(request, options);
    return ws;
}

template<typename Fn>
void swallow(Fn &&fn)
{
    try {
        fn();
    } catch (...) {
        // The owner's failures must not end the socket.
    }
}

} // namespace

struct LiveSocket::Channel {
    QWebSocket *ws = nullptr;
    quint64 id = 0;
    bool open = false;  // the handshake completed
    QStringList queued; // frames handed over before that
};

SocketFrame decodeSocketFrame(const QString &text)
{
    if (text == QLatin1String("pong"))
        return {SocketFrame::Pong, {}};
    const std::optional<QJsonValue> frame = json::parse(text.toUtf8());
    if (!frame || !frame->isObject())
        return {SocketFrame::Malformed, {}};
    return {SocketFrame::Object, frame->toObject()};
}

SocketPass::~SocketPass() = default;

LiveSocket::LiveSocket(SocketOrigin origin, Options options, QObject *parent)
    : QObject(parent), _origin(std::move(origin)), _clockOverride(options.clock), _random(std::move(options.random)),
      _retryTimer(options.clock), _readyTimer(options.clock), _slowTimer(options.clock), _pingTimer(options.clock),
      _wakeTimer(options.clock), _steadyTimer(options.clock)
{
    if (!_random) {
        auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
        _random = [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
    }
}

LiveSocket::~LiveSocket()
{
    _shutdown(false);
}

Clock &LiveSocket::_clock() const
{
    return _clockOverride ? *_clockOverride : Clock::current();
}

QUrl LiveSocket::socketUrl(const QUrl &origin, const QString &caps)
{
    QUrl url;
    url.setScheme(origin.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(origin.host());
    if (origin.port() != -1)
        url.setPort(origin.port());
    url.setPath(QStringLiteral("/api/v1/ws"));
    url.setQuery(QStringLiteral("caps=") + QString::fromLatin1(QUrl::toPercentEncoding(caps)), QUrl::StrictMode);
    return url;
}

QMap<QString, QString> LiveSocket::socketHeaders(bool own, const QString &token)
{
    if (!own || token.isEmpty())
        return {};
    return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}};
}

QStringList LiveSocket::ticketProtocols(const QString &ticket)
{
    return {QStringLiteral("zazazid"), QStringLiteral("ticket.") + ticket};
}

bool LiveSocket::_current(quint64 epoch, quint64 channel) const
{
    return !_closed && _epoch == epoch && _channel && _channel->id == channel;
}

void LiveSocket::open()
{
    if (_closed || _opening || _channel)
        return;
    const quint64 epoch = ++_epoch;
    _opening = true;
    _retryTimer.start(kOpenDeadlineMs, [this, epoch] { _failedOpen(epoch); });
    if (_origin.own) {
        _connect(epoch, std::nullopt);
        return;
    }
    // Runs on by itself; the open deadline above fails the attempt when the ticket takes too long.
    _fetchProtocols(QPointer<LiveSocket>(this), _origin.pass, epoch);
}

QCoro::Task<> LiveSocket::_fetchProtocols(QPointer<LiveSocket> self, std::shared_ptr<SocketPass> pass, quint64 epoch)
{
    bool ok = false;
    QString value;
    try {
        if (pass) {
            auto task = pass->ticket();
            value = co_await std::move(task);
            ok = true;
        }
    } catch (...) {
        ok = false;
    }
    if (!self)
        co_return;
    if (ok)
        self->_protocolsArrived(epoch, true, ticketProtocols(value));
    else
        self->_protocolsArrived(epoch, false, std::nullopt);
}

void LiveSocket::_protocolsArrived(quint64 epoch, bool ok, const std::optional<QStringList> &protocols)
{
    if (_closed || epoch != _epoch || !_opening)
        return;
    if (!ok) {
        zlog(QStringLiteral("socket"), QStringLiteral("no ticket for ") + _origin.origin.host());
        _failedOpen(epoch);
        return;
    }
    _connect(epoch, protocols);
}

void LiveSocket::_connect(quint64 epoch, const std::optional<QStringList> &protocols)
{
    const QString token = _origin.pass ? _origin.pass->token() : QString();
    QWebSocket *ws = connectSocket(socketUrl(_origin.origin, _origin.caps), socketHeaders(_origin.own, token),
                                   protocols);
    auto channel = std::make_unique<Channel>();
    channel->ws = ws;
    channel->id = ++_channelSerial;
    const quint64 id = channel->id;
    _channel = std::move(channel);
    _opening = false;
    _retryTimer.cancel();
    _ready = false;
    _slow = false;
    _slowTimer.start(kSlowAfterMs, [this, epoch, id] {
        if (_current(epoch, id))
            _slow = true;
    });
    _readyTimer.start(kHandshakeDeadlineMs, [this, epoch, id] {
        if (_current(epoch, id))
            _lost(id);
    });

    connect(ws, &QWebSocket::connected, this, [this, epoch, id] { _onReady(epoch, id); });
    connect(ws, &QWebSocket::textMessageReceived, this,
            [this, epoch, id](const QString &text) { _onText(epoch, id, text); });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this, epoch, id] { _onBinary(epoch, id); });
    connect(ws, &QWebSocket::disconnected, this, [this, epoch, id] {
        if (_current(epoch, id))
            _lost(id);
    });
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(ws, &QWebSocket::errorOccurred, this, [this, epoch, id] {
#else
    connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, [this, epoch, id] {
#endif
        if (_current(epoch, id))
            _lost(id);
    });
}

void LiveSocket::_onReady(quint64 epoch, quint64 id)
{
    if (!_current(epoch, id))
        return;
    QPointer<LiveSocket> self(this);
    try {
        _readyTimer.cancel();
        _slowTimer.cancel();
        _slow = false;
        _ready = true;
        ++_upsSinceSteady;
        _channel->open = true;
        _steadyTimer.start(kSteadyAfterMs, [this, epoch, id] {
            if (!_current(epoch, id))
                return;
            _attempt = 0;
            _upsSinceSteady = 0;
        });
        const QStringList queued = std::exchange(_channel->queued, {});
        for (const QString &text : queued)
            _channel->ws->sendTextMessage(text);
        // Room key sessions resume before the owner hears of the reconnection.
        if (_origin.rooms)
            _origin.rooms->_roomSocketReady(this);
        emit stateChanged(true);
    } catch (...) {
        if (self && _current(epoch, id))
            _lost(id);
        return;
    }
    // The owner may have closed or dropped the socket from inside its callback.
    if (!self || !_current(epoch, id))
        return;
    _pingTimer.cancel();
    if (_pongs)
        _pongs->heard();
    _pongs = std::make_unique<PongWatch>(PongWatch::kLostAfterMs, _clockOverride);
    connect(_pongs.get(), &PongWatch::lost, this, [this, epoch, id] {
        if (_current(epoch, id))
            _lost(id);
    });
    connect(_pongs.get(), &PongWatch::suspectChanged, this, [this, epoch, id](bool suspect) {
        if (_current(epoch, id))
            _setSuspect(suspect);
    });
    _pingTimer.startRepeating(kPingIntervalMs, [this, epoch, id] {
        if (!_current(epoch, id))
            return;
        if (!_sendText(QStringLiteral("ping"))) {
            _lost(id);
            return;
        }
        if (_pongs)
            _pongs->asked();
    });
}

void LiveSocket::_onText(quint64 epoch, quint64 id, const QString &text)
{
    if (!_current(epoch, id))
        return;
    // Any frame at all answers a ping.
    QPointer<LiveSocket> self(this);
    _wakeTimer.cancel();
    if (_pongs)
        _pongs->heard(); // may tell the owner, who may close the socket
    if (!self || !_current(epoch, id))
        return;
    // A frame does not reset the back-off: a server that greets and closes must not be asked
    // again every half second. Only a link that stays up does (the steady timer).
    SocketFrame frame = decodeSocketFrame(text);
    if (frame.kind == SocketFrame::Pong)
        return;
    if (frame.kind == SocketFrame::Malformed) {
        zlog(QStringLiteral("socket"),
             QStringLiteral("dropped a frame that is not a JSON object (%1 chars)").arg(text.size()));
        return;
    }
    if (_origin.rooms) {
        QPointer<RoomKeyRouter> rooms = _origin.rooms;
        swallow([&] { rooms->_receiveRoomFrame(frame.object); });
        if (!self || !_current(epoch, id))
            return;
    }
    swallow([&] { emit frameArrived(frame.object); });
}

void LiveSocket::_onBinary(quint64 epoch, quint64 id)
{
    if (!_current(epoch, id))
        return;
    _wakeTimer.cancel();
    if (_pongs)
        _pongs->heard();
}

bool LiveSocket::_sendText(const QString &text)
{
    if (!_channel)
        return true;
    if (!_channel->open) {
        _channel->queued.append(text);
        return true;
    }
    QWebSocket *ws = _channel->ws;
    if (ws->state() != QAbstractSocket::ConnectedState)
        return false;
    ws->sendTextMessage(text);
    return true;
}

void LiveSocket::send(const QJsonObject &frame)
{
    if (!_channel)
        return;
    const QByteArray json = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    if (json.isEmpty())
        return;
    const quint64 id = _channel->id;
    if (!_sendText(QString::fromUtf8(json)))
        _lost(id);
}

void LiveSocket::wake(qint64 patienceMs)
{
    if (_closed)
        return;
    if (!_channel) {
        // Waiting: the wait is cut short. Opening: only the attempt count starts again.
        if (_retryTimer.isActive()) {
            _attempt = 0;
            open();
        }
        return;
    }
    const quint64 id = _channel->id;
    if (_ready) {
        const qint64 deadline = _clock().nowMs() + patienceMs;
        if (_wakeTimer.isActive() && _wakeDeadline && deadline >= *_wakeDeadline)
            return; // an earlier probe is already running
        _wakeTimer.cancel();
        _wakeDeadline = deadline;
        _wakeTimer.start(patienceMs, [this, id] {
            if (_channel && _channel->id == id)
                _lost(id);
        });
        if (!_sendText(QStringLiteral("ping")))
            _lost(id);
        return;
    }
    if (_slow) {
        QPointer<LiveSocket> self(this);
        _lost(id);
        if (!self)
            return;
        _attempt = 0;
        open();
    }
}

void LiveSocket::_failedOpen(quint64 epoch)
{
    if (_closed || epoch != _epoch)
        return;
    ++_epoch;
    _opening = false;
    _retryTimer.cancel();
    QPointer<LiveSocket> self(this);
    swallow([&] { emit stateChanged(false); });
    if (self)
        _scheduleRetry();
}

void LiveSocket::_scheduleRetry()
{
    if (_closed || _opening || _channel)
        return;
    ++_attempt;
    const int n = std::clamp(_attempt, 1, 6);
    const qint64 baseMs = kRetryBaseSeconds[n - 1] * 1000;
    double r = _random();
    if (!(r >= 0.0))
        r = 0.0;
    r = std::min(r, std::nextafter(1.0, 0.0));
    const qint64 delay = std::llround(double(baseMs) * (0.5 + 0.5 * r));
    _retryTimer.start(delay, [this] { open(); });
}

void LiveSocket::_lost(quint64 id)
{
    if (_closed || !_channel || _channel->id != id)
        return;
    QPointer<LiveSocket> self(this);
    const int code = int(_channel->ws->closeCode()); // 4001 is outside the enum: an int at once
    if (code == kRefusedCloseCode && _origin.own) {
        // The server refused the session: finished for good, no reconnection.
        close();
        if (self && _origin.pass)
            swallow([&] { _origin.pass->refused(); });
        if (self)
            swallow([&] { emit stateChanged(false); });
        return;
    }
    ++_epoch;
    std::unique_ptr<Channel> channel = std::move(_channel);
    _ready = false;
    if (_origin.rooms)
        _origin.rooms->_roomSocketLost(this);
    _readyTimer.cancel();
    _slowTimer.cancel();
    _pingTimer.cancel();
    _wakeTimer.cancel();
    _steadyTimer.cancel();
    _wakeDeadline.reset();
    if (self && _pongs)
        _pongs->heard();
    if (self)
        _setSuspect(false);
    _closeChannel(std::move(channel));
    if (!self)
        return;
    swallow([&] { emit stateChanged(false); });
    if (self)
        _scheduleRetry();
}

void LiveSocket::_closeChannel(std::unique_ptr<Channel> channel)
{
    if (!channel || !channel->ws)
        return;
    QWebSocket *ws = channel->ws;
    QObject::disconnect(ws, nullptr, this, nullptr);
    if (ws->state() == QAbstractSocket::ConnectedState) {
        connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        QTimer::singleShot(kCloseAnswerGraceMs, ws, [ws] {
            ws->abort();
            ws->deleteLater();
        });
        ws->close();
    } else {
        if (ws->state() != QAbstractSocket::UnconnectedState)
            ws->abort();
        ws->deleteLater();
    }
}

void LiveSocket::_setSuspect(bool suspect)
{
    if (suspect == _suspect)
        return;
    _suspect = suspect;
    swallow([&] { emit suspectChanged(suspect); });
}

void LiveSocket::close()
{
    _shutdown(true);
}

void LiveSocket::_shutdown(bool report)
{
    if (_closed)
        return;
    _closed = true;
    ++_epoch;
    _opening = false;
    _retryTimer.cancel();
    _readyTimer.cancel();
    _slowTimer.cancel();
    _wakeTimer.cancel();
    _steadyTimer.cancel();
    _wakeDeadline.reset();
    _pingTimer.cancel();
    QPointer<LiveSocket> self(this);
    if (_pongs && report)
        _pongs->heard();
    if (report && self)
        _setSuspect(false);
    if (!self)
        return;
    std::unique_ptr<Channel> channel = std::move(_channel);
    _ready = false;
    if (_origin.rooms)
        _origin.rooms->_roomSocketLost(this);
    _closeChannel(std::move(channel));
}

} // namespace doz
