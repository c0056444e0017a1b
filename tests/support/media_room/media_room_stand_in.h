#pragma once

// A stand-in media-room server for the signalling side, on 127.0.0.1 at a free port, holding one
// room. A client joins at "/rtc" with an HS256 token signed with the stand-in's room secret (its
// "sub" is the identity) and the query the protocol asks for; the stand-in answers the join, gives
// tracks their sids, tells every member of the others' changes, answers pings, and records every
// request. Members without a link of their own are scripted by the test:
//
//   doz::test::MediaRoomStandIn server;
//   server.addMember("p_00000000000000b2");
//   const QString sid = server.publish("p_00000000000000b2");       // an encrypted microphone track
//   server.setMuted(sid, true);                                       // a server mute
//   server.speakers({{server.sidOf("p_00000000000000b2"), 0.8f, true}});
//   server.silence("p_00000000000000a1"); // that link hears nothing more, pongs included
//   server.leave("p_00000000000000a1", 4, 0);                        // participantRemoved, disconnect
//   server.carryMedia();  // webrtcbin connections for every link: audio forwarded between members

#include "support/media_room/media_forwarder.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace doz::test {

class MediaRoomStandIn : public QObject {
    Q_OBJECT
public:
    struct Request {
        QString identity;
        QString kind; // "add_track", "mute", "subscription", "track_setting", "leave", "ping_req"
        QByteArray bytes;
    };
    struct Speaker {
        QString sid;
        float level = 0;
        bool active = true;
    };
    enum class Encryption { none = 0, gcm = 1 };

    MediaRoomStandIn();
    ~MediaRoomStandIn() override;

    // "ws://127.0.0.1:<port>"
    QString url() const;
    // A token this stand-in accepts for that identity; each call gives a new one.
    static QString token(const QString &identity);

    int pingTimeoutS = 15;
    int pingIntervalS = 5;
    QByteArray sifTrailer = QByteArrayLiteral("dozsif");
    // Sids for the tracks the clients add next, in order; then the stand-in picks them.
    QStringList trackSids;
    // Every link is closed as soon as it opens (a server that is not there).
    bool refuseJoins = false;

    QString addMember(const QString &identity);
    void removeMember(const QString &identity);
    // A track of that member; "" picks the next sid.
    QString publish(const QString &identity, Encryption encryption = Encryption::gcm, int type = 0, int source = 2,
                    QString sid = {});
    void unpublish(const QString &sid);
    // A mute by the server: the track's owner is told by a mute, the others by an update.
    void setMuted(const QString &sid, bool muted);
    void speakers(const QList<Speaker> &speakers);
    void leave(const QString &identity, int reason, int action);
    // Sends that member a new token and returns it.
    QString refreshToken(const QString &identity);
    void silence(const QString &identity);
    void drop(const QString &identity);
    // A mute or an unpublish of a sid that need not exist, to that member only.
    void sendMute(const QString &identity, const QString &sid, bool muted);
    void sendUnpublished(const QString &identity, const QString &sid);

    QString sidOf(const QString &identity) const;
    bool linked(const QString &identity) const;
    QList<Request> requestsOf(const QString &identity, const QString &kind = {}) const;

    // The media side (GStreamer's webrtcbin), from now on; without it the stand-in signals only.
    MediaForwarder &carryMedia();
    MediaForwarder *media() const { return _media.get(); }

    // Everything the clients sent, in order; the join addresses; text frames (there should be none).
    QList<Request> requests;
    QList<QUrl> joins;
    int textFrames = 0;

private:
    struct Member;
    void _onConnection();
    void _onFrame(QWebSocket *socket, const QByteArray &frame);
    Member *_memberOf(const QString &identity) const;
    Member *_memberOfSocket(QWebSocket *socket) const;
    Member *_ownerOf(const QString &sid) const;
    void _send(Member &member, const QByteArray &frame);
    void _broadcast(const Member &changed, bool gone = false);
    QByteArray _join(const Member &member) const;
    MediaForwarder::Published _track(const QString &sid) const;
    void _speakersFromLevels();

    QWebSocketServer *_server;
    std::unique_ptr<MediaForwarder> _media;
    std::vector<std::unique_ptr<Member>> _members;
    int _serial = 0;
    QSet<QString> _loud; // the participants the last speakers update named as speaking
};

} // namespace doz::test
