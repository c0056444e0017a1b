#pragma once

// The signalling socket to the media-room server: binary protocol-buffer frames over one WebSocket.
// It opens with the access token in the query and ends its opening with the server's join answer;
// from then on it keeps the link alive with pings and says what the server sends as signals, in
// the order the frames came. A link that closes or stops answering pings is `lost`.

#include "call_rooms/media_room_client.h"
#include "engine/clock.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QWebSocket;

namespace doz {

template<typename T>
class SharedOutcome;

struct SignalTrack {
    QString sid;
    MediaKind kind = MediaKind::audio;
    MediaSource source = MediaSource::unknown;
    FrameEncryption encryption = FrameEncryption::none;
    bool muted = false;
};

struct SignalParticipant {
    QString sid;
    QString identity;
    bool disconnected = false;
    QList<SignalTrack> tracks;
};

struct SignalJoin {
    SignalParticipant participant;
    QList<SignalParticipant> others;
    int pingTimeoutS = 0;
    int pingIntervalS = 0;
    QByteArray sifTrailer;
};

struct SignalSpeaker {
    QString sid;
    float level = 0;
    bool active = false;
};

// The server could not be reached, refused the link, or sent no join answer in time.
class SignalFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SignalChannel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kOpenDeadlineMs = 10'000;

    explicit SignalChannel(Clock *clock = nullptr, QObject *parent = nullptr);
    ~SignalChannel() override;

    // The address of the signalling socket under the server's url.
    static QUrl address(const QString &url, const QString &token, int protocol, int clientProtocol);

    // Opens the link and waits for the join answer. Throws SignalFailed. Once.
    QCoro::Task<SignalJoin> open(QString url, QString token, int protocol, int clientProtocol);

    void addTrack(const QString &cid);
    void mute(const QString &sid, bool muted);
    void subscribe(const QString &sid, bool on);
    void setDisabled(const QString &sid, bool disabled);
    // The publisher's offer, the subscriber's answer, and this side's candidates (target 0: the
    // publisher, 1: the subscriber; the candidate as the JSON {candidate, sdpMid, sdpMLineIndex}).
    void sendOffer(const QString &sdp);
    void sendAnswer(const QString &sdp);
    void sendTrickle(const QString &candidateInit, int target);
    // Tells the server this client leaves (the client's own reason) and closes the link.
    void leave();
    // Closes the link without a word; nothing is signalled after it.
    void close();

    bool isOpen() const { return _joined && !_closed; }

signals:
    void participantsUpdated(const QList<doz::SignalParticipant> &participants);
    void trackPublished(const QString &cid, const doz::SignalTrack &track);
    void trackUnpublished(const QString &sid);
    void mutedByServer(const QString &sid, bool muted);
    void speakersChanged(const QList<doz::SignalSpeaker> &speakers);
    void tokenRefreshed(const QString &token);
    // The server's answer to the publisher's offer; its offer to the subscriber; its candidates.
    void answered(const QString &sdp);
    void offered(const QString &sdp);
    void trickled(const QString &candidateInit, int target);
    // The server ends the session: its reason number and action (0 disconnect, 1 resume, 2 reconnect).
    void leaveAsked(int reason, int action);
    void lost();

private:
    void _send(const QByteArray &frame);
    void _onFrame(const QByteArray &frame);
    void _onClosed();
    void _fail(const char *why);
    void _heard();
    void _ping();

    Clock *_clock;
    QWebSocket *_socket = nullptr;
    std::shared_ptr<SharedOutcome<SignalJoin>> _opening;
    Timer _deadline;
    Timer _pings;
    Timer _silence;
    qint64 _pingTimeoutMs = 0;
    bool _joined = false;
    bool _closed = false;
};

} // namespace doz
