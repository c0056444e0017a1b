#pragma once

// The live connection to one server origin: a WebSocket at "/api/v1/ws" over which the server
// pushes JSON event frames. It keeps itself alive (text "ping" every 25 s, suspect after 5 s and
// lost after 10 s of silence, reconnection with growing jittered delays), can be woken from outside
// to prove or restart the link at once, and reports frames, up/down and suspect/clear to its owner.
// It never gives up on its own, except when the account's own origin closes it with 4001.
//
//     LiveSocket socket(origin, onFrame, onState, onSuspect);
//     socket.open();
//     ...
//     socket.wake();       // network back, application in front
//     socket.close();      // session over; a closed socket is never reopened

#include "engine/clock.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class PongWatch;
class RoomKeyRouter;

// How a socket proves itself to its origin (asked at every attempt), and who hears of a refusal.
class SocketPass {
public:
    virtual ~SocketPass();
    // Own origin: the session token in force ("" when signed out).
    virtual QString token() const = 0;
    // Nodes: a ticket valid at least 60 s more (fetched anew when needed). A throw fails the attempt.
    virtual QCoro::Task<QString> ticket() = 0;
    // Own origin: the server refused the session (close code 4001).
    virtual void refused() = 0;
};

// What a live socket needs of the client of its origin.
struct SocketOrigin {
    // The origin's web address ("https://host[:port]").
    QUrl origin;
    // The capabilities text sent in the "caps" query.
    QString caps = QStringLiteral("people,callsmic,groupcall");
    // The account's own origin authorises with the session token; other origins (nodes) with a
    // ticket in the subprotocols, and a close with 4001 is an ordinary loss there.
    bool own = true;
    // None: no token, a node attempt fails and a refusal is told to no one.
    std::shared_ptr<SocketPass> pass;
    // The origin's room-key frame router: sees every frame first and sends room-key frames over the
    // ready socket.
    QPointer<RoomKeyRouter> rooms;
};

// What a text frame turned out to be.
struct SocketFrame {
    enum Kind { Pong, Object, Malformed };
    Kind kind = Malformed;
    QJsonObject object;
};
// "pong", a JSON object, or anything else (text that is not JSON, JSON that is not an object).
SocketFrame decodeSocketFrame(const QString &text);

struct LiveSocketOptions {
    Clock *clock = nullptr; // the current clock when none
    // Uniform in [0, 1); one generator per socket when none. Tests pin the retry jitter with it.
    std::function<double()> random;
};

class LiveSocket : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPingIntervalMs = 25'000;
    // A ready channel resets the reconnection back-off only after it stayed up this long: a server
    // that takes the socket (even greets on it) and closes it at once backs off like a refusal.
    static constexpr qint64 kSteadyAfterMs = 30'000;
    static constexpr qint64 kOpenDeadlineMs = 10'000;      // subprotocols fetched and channel requested
    static constexpr qint64 kHandshakeDeadlineMs = 10'000; // connection and upgrade done
    static constexpr qint64 kSlowAfterMs = 3'000;
    static constexpr qint64 kWakePatienceMs = 4'000;
    static constexpr int kRefusedCloseCode = 4001;

    using Options = LiveSocketOptions;

    // Nothing connects until open(). A listener that throws is skipped (or, on ready, loses the link).
    explicit LiveSocket(SocketOrigin origin, Options options = {}, QObject *parent = nullptr);
    ~LiveSocket() override;

    // Starts one connection attempt unless closed, already opening or a channel exists.
    void open();
    // Sends the object as one text frame. Dropped without a channel or when it cannot be encoded;
    // a frame handed over before the handshake completes is sent once it does.
    void send(const QJsonObject &frame);
    // Proves the link now or reconnects now: cuts a reconnection wait short, restarts a connection
    // that has been slow for 3 s, or pings a ready link and drops it when nothing at all arrives
    // within the patience (the earliest pending deadline wins). Network back and coming to the front
    // use the default; call signalling uses 2 s.
    void wake(qint64 patienceMs = kWakePatienceMs);
    // Ends the socket for good. Reports nothing through stateChanged.
    void close();

    bool isReady() const { return _ready; }
    // No channel, and the next attempt waits for its delay.
    bool isWaiting() const { return !_closed && !_channel && !_opening && _retryTimer.isActive(); }
    // The link that is up is the first since the last one that stayed up for the steady period (or
    // the first at all): a server that takes links and closes them at once gives one new link, not
    // one per attempt.
    bool isNewLink() const { return _ready && _upsSinceSteady <= 1; }
    bool isClosed() const { return _closed; }
    bool isSuspect() const { return _suspect; }
    const SocketOrigin &origin() const { return _origin; }

    // "wss" for an "https" origin, else "ws"; the origin's host and explicit port; "/api/v1/ws";
    // "caps" percent-encoded (commas included).
    static QUrl socketUrl(const QUrl &origin, const QString &caps);
    // {"Authorization": "Bearer <token>"} on the own origin with a token, else empty.
    static QMap<QString, QString> socketHeaders(bool own, const QString &token);
    // The subprotocols a node origin offers with a ticket.
    static QStringList ticketProtocols(const QString &ticket);

signals:
    // Every decoded JSON object frame.
    void frameArrived(const QJsonObject &frame);
    // True when a connection became ready, false after every failed attempt and every loss.
    void stateChanged(bool up);
    // True when a ping went unanswered for 5 s, false when the link is heard again or dropped.
    void suspectChanged(bool suspect);

private:
    struct Channel;

    void _connect(quint64 epoch, const std::optional<QStringList> &protocols);
    void _protocolsArrived(quint64 epoch, bool ok, const std::optional<QStringList> &protocols);
    static QCoro::Task<> _fetchProtocols(QPointer<LiveSocket> self, std::shared_ptr<SocketPass> pass, quint64 epoch);
    bool _current(quint64 epoch, quint64 channel) const;
    void _onReady(quint64 epoch, quint64 channel);
    void _onText(quint64 epoch, quint64 channel, const QString &text);
    void _onBinary(quint64 epoch, quint64 channel);
    bool _sendText(const QString &text); // false when the channel failed to take it
    void _failedOpen(quint64 epoch);
    void _scheduleRetry();
    void _lost(quint64 channel);
    void _closeChannel(std::unique_ptr<Channel> channel);
    void _setSuspect(bool suspect);
    void _shutdown(bool report);
    Clock &_clock() const;

    SocketOrigin _origin;
    Clock *_clockOverride;
    std::function<double()> _random;

    std::unique_ptr<Channel> _channel;
    quint64 _channelSerial = 0;
    bool _ready = false;
    bool _opening = false;
    bool _slow = false;
    bool _suspect = false;
    int _upsSinceSteady = 0;
    quint64 _epoch = 0;
    int _attempt = 0;
    bool _closed = false;
    Timer _retryTimer;
    Timer _readyTimer;
    Timer _slowTimer;
    Timer _pingTimer;
    Timer _wakeTimer;
    Timer _steadyTimer; // the link counts as up for good once it held this long
    std::optional<qint64> _wakeDeadline;
    std::unique_ptr<PongWatch> _pongs;
};

} // namespace doz
