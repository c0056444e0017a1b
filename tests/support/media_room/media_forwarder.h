#pragma once

// The media side of the stand-in media-room server: one webrtcbin per client connection, each in a
// pipeline of its own, gathering on 127.0.0.1 only. What a member publishes is depayloaded and
// payloaded again byte for byte (rtpopusdepay → rtpopuspay) to every member who subscribed to it
// and did not disable it; the level each packet carries (RFC 6464) tells who speaks. It holds no
// room key: it sees the frames only as the publishers encrypted them.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

namespace doz::test {

class MediaForwarder : public QObject {
    Q_OBJECT
public:
    // The track a member's published media carries: its sid and its owner's participant sid.
    struct Published {
        QString sid;
        QString ownerSid;
    };
    struct Payloads {
        int forwarded = 0;
        int tailed = 0;                           // ending with 12 and a key index below 16
        QByteArray lastTail;                      // the last two bytes of the last one
        QHash<QString, QList<QByteArray>> latest; // the last second of each track (by sid), whole
    };

    MediaForwarder();
    ~MediaForwarder() override;

    // Frames for a member's signalling link: a serialised SignalResponse.
    std::function<void(const QString &identity, const QByteArray &frame)> send;

    void joined(const QString &identity);
    void left(const QString &identity);
    // The member's publisher offers the track named cid of its msid line; sidOfCid tells its sid.
    void publisherOffer(const QString &identity, const QString &sdp,
                        const std::function<Published(const QString &cid)> &sidOfCid);
    void subscriberAnswer(const QString &identity, const QString &sdp);
    void trickle(const QString &identity, const QString &candidateInit, int target);
    void subscribe(const QString &identity, const Published &track, bool on);
    void setDisabled(const QString &identity, const QString &sid, bool disabled);

    // A track speaks while its packets carry a level below this (in -dBov).
    static constexpr int kSpeakingBelow = 60;

    // The level each track last carried, in -dBov (127: silence), by track sid.
    QHash<QString, int> levels() const;
    Payloads payloads() const;
    // The address of every candidate a client sent.
    QStringList candidatesSeen;

signals:
    // The set of tracks that speak changed.
    void levelsChanged();

private:
    struct Shared;
    struct Peer;
    struct Member;
    Member *_member(const QString &identity);
    void _offerSubscriber(Member &member);
    void _describe(Peer &peer, bool remote, bool offer, const QString &sdp, std::function<void()> then);
    void _onCandidate(const QString &identity, int target, unsigned index, const QString &candidate);

    std::shared_ptr<Shared> _shared;
    QHash<QString, std::shared_ptr<Member>> _members;
    int _ssrcs = 0;
};

} // namespace doz::test
