/*
 * Carries requests and answers as protocol-buffer messages over one web socket and turns them into
 * plain structs and Qt signals. open() starts the socket and waits on a shared outcome, which the
 * join answer fulfils and _fail, close or the destructor breaks. Until that answer arrives other
 * frames are ignored and requests are dropped; afterwards _onFrame hands each frame on as a
 * signal. Three timers watch the link: one for the opening, one that sends pings and one that runs
 * out when no pong comes. Every ending passes through _closed, which silences whatever arrives
 * later.
 */
#include "media_room/signal_channel.h"

#include "base/await_gate.h"
#include "base/debug_log.h"

#include "signal.pb.h"

#include <QPointer>
#include <QWebSocket>

#include <exception>
#include <string>
#include <utility>

namespace doz {

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString text(const std::string &bytes)
{
    return QString::fromStdString(bytes);
}

SignalTrack trackOf(const signal::TrackInfo &info)
{
    SignalTrack t;
    t.sid = text(info.sid());
    // Types other than video and data are taken as audio, so an unfamiliar value still gives a
    // usable kind.
    t.kind = info.type() == signal::VIDEO  ? MediaKind::video
             : info.type() == signal::DATA ? MediaKind::data
                                           : MediaKind::audio;
    switch (info.source()) {
    case signal::CAMERA:
        t.source = MediaSource::camera;
        break;
    case signal::MICROPHONE:
        t.source = MediaSource::microphone;
        break;
    case signal::SCREEN_SHARE:
        t.source = MediaSource::screenShare;
        break;
    case signal::SCREEN_SHARE_AUDIO:
        t.source = MediaSource::screenShareAudio;
        break;
    default:
        t.source = MediaSource::unknown;
        break;
    }
    // A scheme this client doesn't know becomes custom rather than none, so it isn't mistaken for
    // unencrypted audio.
    t.encryption = info.encryption() == signal::GCM    ? FrameEncryption::gcm
                   : info.encryption() == signal::NONE ? FrameEncryption::none
                                                       : FrameEncryption::custom;
    t.muted = info.muted();
    return t;
}

SignalParticipant participantOf(const signal::ParticipantInfo &info)
{
    SignalParticipant p;
    p.sid = text(info.sid());
    p.identity = text(info.identity());
    // Every state but DISCONNECTED counts as present.
    p.disconnected = info.state() == signal::ParticipantInfo::DISCONNECTED;
    for (const auto &track : info.tracks())
        p.tracks << trackOf(track);
    return p;
}

QByteArray bytesOf(const signal::SignalRequest &request)
{
    // The buffer gets exactly the serialized size, and SerializeToArray fills it, so it needn't be
    // zeroed first.
    QByteArray out(int(request.ByteSizeLong()), Qt::Uninitialized);
    request.SerializeToArray(out.data(), int(out.size()));
    return out;
}

} // namespace

SignalChannel::SignalChannel(Clock *clock, QObject *parent)
    : QObject(parent), _clock(clock), _deadline(clock), _pings(clock), _silence(clock)
{
}

// The socket is detached before it is aborted, so its disconnected signal can't call into an
// object being destroyed. A caller still waiting in open() gets SignalFailed instead of waiting
// forever.
SignalChannel::~SignalChannel()
{
    _closed = true;
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
    if (auto opening = std::exchange(_opening, {}); opening && !opening->done())
        opening->fail(std::make_exception_ptr(SignalFailed("closed")));
}

QUrl SignalChannel::address(const QString &url, const QString &token, int protocol, int clientProtocol)
{
    QUrl out(url);
    QString path = out.path();
    // Trailing slashes go first, so the paths "/a" and "/a//" both end as "/a/rtc".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    out.setPath(path + QStringLiteral("/rtc"));
    // Every value is encoded on its own, so nothing in the token can add or change a parameter.
    const auto pair = [](const char *key, const QString &value) {
        return QString::fromLatin1(key) + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    // A token such as "a&b=c" goes out as access_token=a%26b%3Dc. Automatic subscription is off,
    // so tracks are asked for one by one with subscribe().
    const QStringList query{pair("access_token", token),
                            pair("auto_subscribe", QStringLiteral("0")),
                            pair("sdk", QStringLiteral("cpp")),
                            pair("version", QString::fromLatin1(DOZ_APP_VERSION)),
                            pair("protocol", QString::number(protocol)),
                            pair("client_protocol", QString::number(clientProtocol))};
    // The values are already percent-encoded, and strict mode takes them as they are. Any query
    // the url came with is replaced.
    out.setQuery(query.join(QLatin1Char('&')), QUrl::StrictMode);
    return out;
}

// Being a coroutine, it delivers its exceptions to whoever awaits the task. The strings come by
// value because references could dangle while it is suspended.
QCoro::Task<SignalJoin> SignalChannel::open(QString url, QString token, int protocol, int clientProtocol)
{
    // The socket pointer is not reset after a close, so each link needs a new channel.
    if (_socket)
        throw SignalFailed("opened before");
    const QUrl target = address(url, token, protocol, clientProtocol);
    if (!target.isValid() || (target.scheme() != QLatin1String("ws") && target.scheme() != QLatin1String("wss")))
        throw SignalFailed("not a socket address");
    _opening = std::make_shared<SharedOutcome<SignalJoin>>();
    // A second reference for the wait below: whoever settles the outcome first takes it out of
    // _opening.
    auto opening = _opening;
    _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(_socket, &QWebSocket::binaryMessageReceived, this, &SignalChannel::_onFrame);
    connect(_socket, &QWebSocket::disconnected, this, &SignalChannel::_onClosed);
    // This one limit of 10 s covers the connection, the handshake and the join answer together.
    _deadline.start(kOpenDeadlineMs, [this] { _fail("no join answer in time"); });
    _socket->open(target);
    co_return co_await SharedOutcome<SignalJoin>::wait(opening);
}

// The cid comes back in trackPublished beside the sid the server chose, which is how the caller
// matches the answer to its request.
void SignalChannel::addTrack(const QString &cid)
{
    signal::SignalRequest request;
    auto *add = request.mutable_add_track();
    add->set_cid(utf8(cid));
    add->set_type(signal::AUDIO);
    add->set_source(signal::MICROPHONE);
    // Redundant audio would wrap the encrypted frames in a layout every peer must agree on.
    add->set_disable_red(true);
    add->set_encryption(signal::GCM);
    _send(bytesOf(request));
}

void SignalChannel::mute(const QString &sid, bool muted)
{
    signal::SignalRequest request;
    request.mutable_mute()->set_sid(utf8(sid));
    request.mutable_mute()->set_muted(muted);
    _send(bytesOf(request));
}

void SignalChannel::subscribe(const QString &sid, bool on)
{
    signal::SignalRequest request;
    request.mutable_subscription()->add_track_sids(utf8(sid));
    request.mutable_subscription()->set_subscribe(on);
    _send(bytesOf(request));
}

// Sent as a track setting, apart from the subscription itself, which only subscribe() asks to
// change.
void SignalChannel::setDisabled(const QString &sid, bool disabled)
{
    signal::SignalRequest request;
    request.mutable_track_setting()->add_track_sids(utf8(sid));
    request.mutable_track_setting()->set_disabled(disabled);
    _send(bytesOf(request));
}

void SignalChannel::sendOffer(const QString &sdp)
{
    signal::SignalRequest request;
    request.mutable_offer()->set_type("offer");
    request.mutable_offer()->set_sdp(utf8(sdp));
    _send(bytesOf(request));
}

void SignalChannel::sendAnswer(const QString &sdp)
{
    signal::SignalRequest request;
    request.mutable_answer()->set_type("answer");
    request.mutable_answer()->set_sdp(utf8(sdp));
    _send(bytesOf(request));
}

void SignalChannel::sendTrickle(const QString &candidateInit, int target)
{
    signal::SignalRequest request;
    request.mutable_trickle()->set_candidateinit(utf8(candidateInit));
    // Only 1 means the subscriber; any other number goes out as the publisher.
    request.mutable_trickle()->set_target(target == 1 ? signal::SUBSCRIBER : signal::PUBLISHER);
    _send(bytesOf(request));
}

void SignalChannel::leave()
{
    signal::SignalRequest request;
    request.mutable_leave()->set_reason(1); // the client's own leave
    // Must precede close(), because _send drops frames once _closed is set. The socket's close
    // flushes what is queued, so the message can still leave.
    _send(bytesOf(request));
    close();
}

// Safe to call again: the second call returns at once. Setting _closed first also stops frames and
// requests that arrive during the rest of the teardown.
void SignalChannel::close()
{
    if (_closed)
        return;
    _closed = true;
    _deadline.cancel();
    _pings.cancel();
    _silence.cancel();
    if (_socket) {
        // Without this the socket's own disconnected signal would come back to _onClosed after a
        // wanted close.
        _socket->disconnect(this);
        _socket->close();
    }
    // The outcome is moved out before it is failed, so it is settled at most once even if the
    // waiter's reaction leads back here.
    if (auto opening = std::exchange(_opening, {}); opening && !opening->done())
        opening->fail(std::make_exception_ptr(SignalFailed("closed")));
}

void SignalChannel::_send(const QByteArray &frame)
{
    // Requests made before the join answer or after the end vanish silently; a caller that needs
    // to know asks isOpen() first.
    if (_closed || !_socket || !_joined)
        return;
    _socket->sendBinaryMessage(frame);
}

void SignalChannel::_onFrame(const QByteArray &frame)
{
    if (_closed)
        return;
    signal::SignalResponse response;
    // One unreadable frame is logged and skipped, and the link stays up.
    if (!response.ParseFromArray(frame.constData(), int(frame.size()))) {
        zlog(QStringLiteral("media room"), QStringLiteral("unreadable signal frame of %1 bytes").arg(frame.size()));
        return;
    }
    if (!_joined) {
        if (response.message_case() != signal::SignalResponse::kJoin)
            return;
        const auto &answer = response.join();
        SignalJoin join;
        join.participant = participantOf(answer.participant());
        for (const auto &other : answer.other_participants())
            join.others << participantOf(other);
        join.pingTimeoutS = answer.ping_timeout();
        join.pingIntervalS = answer.ping_interval();
        join.sifTrailer = QByteArray::fromStdString(answer.sif_trailer());
        // Set before the outcome succeeds, so the caller that open() wakes can send requests
        // straight away.
        _joined = true;
        _deadline.cancel();
        // The server gives seconds: an interval of 5 becomes a ping every 5000 ms. The cast comes
        // before the multiplication so that a large value can't overflow an int. With 0 no pings
        // are sent.
        if (join.pingIntervalS > 0)
            _pings.startRepeating(qint64(join.pingIntervalS) * 1000, [this] { _ping(); });
        // Has to be set before _heard(), which reads it to start the first wait.
        _pingTimeoutMs = qint64(join.pingTimeoutS) * 1000;
        _heard();
        if (auto opening = std::exchange(_opening, {}))
            opening->succeed(std::move(join));
        return;
    }
    switch (response.message_case()) {
    case signal::SignalResponse::kUpdate: {
        QList<SignalParticipant> participants;
        for (const auto &p : response.update().participants())
            participants << participantOf(p);
        emit participantsUpdated(participants);
        break;
    }
    case signal::SignalResponse::kTrackPublished:
        emit trackPublished(text(response.track_published().cid()), trackOf(response.track_published().track()));
        break;
    case signal::SignalResponse::kTrackUnpublished:
        emit trackUnpublished(text(response.track_unpublished().track_sid()));
        break;
    case signal::SignalResponse::kMute:
        emit mutedByServer(text(response.mute().sid()), response.mute().muted());
        break;
    case signal::SignalResponse::kSpeakersChanged: {
        QList<SignalSpeaker> speakers;
        for (const auto &s : response.speakers_changed().speakers())
            speakers << SignalSpeaker{text(s.sid()), s.level(), s.active()};
        emit speakersChanged(speakers);
        break;
    }
    case signal::SignalResponse::kAnswer:
        emit answered(text(response.answer().sdp()));
        break;
    case signal::SignalResponse::kOffer:
        emit offered(text(response.offer().sdp()));
        break;
    case signal::SignalResponse::kTrickle:
        emit trickled(text(response.trickle().candidateinit()), int(response.trickle().target()));
        break;
    case signal::SignalResponse::kRefreshToken:
        emit tokenRefreshed(text(response.refresh_token()));
        break;
    case signal::SignalResponse::kLeave: {
        // Both numbers are read before closing, and the link is closed before the signal, so
        // handlers find isOpen() false and may start a new channel. No lost() follows, as close()
        // has detached the socket.
        const int reason = response.leave().reason();
        const int action = int(response.leave().action());
        close();
        emit leaveAsked(reason, action);
        break;
    }
    // Only a pong renews the silence timer; other traffic, however busy, does not.
    case signal::SignalResponse::kPongResp:
        _heard();
        break;
    default:
        break;
    }
}

void SignalChannel::_onClosed()
{
    if (_closed)
        return;
    // Before the join answer the end belongs to the caller of open() and arrives as an exception;
    // after it, it is reported by lost().
    if (!_joined) {
        _fail("the server closed the link");
        return;
    }
    zlog(QStringLiteral("media room"), QStringLiteral("signal link closed"));
    close();
    emit lost();
}

void SignalChannel::_fail(const char *why)
{
    zlog(QStringLiteral("media room"), QStringLiteral("signal link failed: %1").arg(QLatin1String(why)));
    // Taken out before close(), which would otherwise fail it with "closed" and hide the real
    // reason.
    auto opening = std::exchange(_opening, {});
    close();
    if (opening && !opening->done())
        opening->fail(std::make_exception_ptr(SignalFailed(why)));
}

// Starts the wait for the next pong over again. With a timeout of 15 s the link is given up 15000
// ms after the last pong, or after the join answer if none came. A timeout of 0 or less turns the
// watch off.
void SignalChannel::_heard()
{
    if (_pingTimeoutMs <= 0)
        return;
    _silence.start(_pingTimeoutMs, [this] {
        zlog(QStringLiteral("media room"), QStringLiteral("no pong in time"));
        // Closing first keeps the socket from reporting the same loss a second time.
        close();
        emit lost();
    });
}

void SignalChannel::_ping()
{
    signal::SignalRequest request;
    // Without a clock of its own the channel takes the current one.
    request.mutable_ping_req()->set_timestamp((_clock ? *_clock : Clock::current()).nowMs());
    _send(bytesOf(request));
}

} // namespace doz
