#pragma once

// What the client knows of the room: the other participants by identity with their publications by
// track sid, the own published tracks, and who speaks. The server's join answer and updates are
// diffed into it, and each change comes out as one of the room's events, in the order the server's
// words made them. A track sid the model has never seen is new; one it has seen keeps its object,
// so a track published again (a new sid) is a new object.

#include "call_rooms/media_room_client.h"
#include "media_room/signal_channel.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

namespace doz {

class RoomModel : public QObject {
    Q_OBJECT
public:
    using Publication = std::shared_ptr<TrackPublication>;
    using Participant = std::shared_ptr<MediaParticipant>;

    explicit RoomModel(QObject *parent = nullptr);

    // The name the protocol gives a leave reason ("unknown" for one it does not name).
    static QString leaveReasonName(int reason);

    // A join answer, the first or one after a rejoin: who is no longer there leaves, who is new
    // comes, and who stayed is diffed as by an update. The own tracks are forgotten (a rejoin
    // publishes them again).
    void applyJoin(const SignalJoin &join);
    void applyUpdate(const QList<SignalParticipant> &participants);
    void applyUnpublished(const QString &sid);
    // The server mutes or unmutes a track: the own microphone's or another's.
    void applyServerMute(const QString &sid, bool muted);
    // Speakers arrive as changes to the last list; the active ones come out loudest first.
    void applySpeakers(const QList<SignalSpeaker> &speakers);

    // An own track the server confirmed; the own mutes change it without an event.
    Publication addLocal(const SignalTrack &track);
    void setLocalMuted(const QString &sid, bool muted);

    QString identity() const { return _identity; }
    QMap<QString, Participant> participants() const { return _participants; }

signals:
    void participantConnected(const std::shared_ptr<doz::MediaParticipant> &participant);
    void participantDisconnected(const std::shared_ptr<doz::MediaParticipant> &participant);
    void trackPublished(const std::shared_ptr<doz::TrackPublication> &publication);
    void trackUnpublished(const std::shared_ptr<doz::TrackPublication> &publication);
    void trackMuted(const std::shared_ptr<doz::TrackPublication> &publication);
    void trackUnmuted(const std::shared_ptr<doz::TrackPublication> &publication);
    void activeSpeakersChanged(const QStringList &identities);

private:
    void _diff(const SignalParticipant &info);
    void _remove(const QString &identity);
    Publication _publication(const QString &identity, const SignalTrack &track, bool local) const;
    void _setMuted(const Publication &publication, bool muted);

    QString _identity;
    QString _sid;
    QMap<QString, Participant> _participants;   // by identity
    QHash<QString, QString> _identityOfSid;     // participant sid → identity, the own one included
    QMap<QString, Publication> _local;          // by track sid
    QList<std::pair<QString, float>> _speakers; // participant sid and level, loudest first
};

} // namespace doz
