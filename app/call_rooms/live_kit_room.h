#pragma once

// This device's connection to the media server for one room session, with the room's rules over the
// media-room client: only the microphone is published, encrypted, and only while the key of the
// current epoch is committed here; only the others' encrypted audio is subscribed; every room key is
// loaded at its slot; blocked people are silenced. Every step that touches the room runs on one
// serial queue, so key loads, key index changes, subscriptions, silencing and microphone changes
// never interleave. One instance per join; it is never reused.

#include "base/serial_chain.h"
#include "call_rooms/media_room_client.h"

#include "key_client.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

class RoomKeyProvider;
class RoomKeySession;

// connect on an instance that connected, is connecting or has left.
class RoomStateError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The key slot of an epoch: its low four bits.
inline int keyIndexFor(std::int64_t epoch)
{
    return int(epoch & 15);
}

struct LiveKitRoomArgs {
    std::shared_ptr<RoomKeySession> keys; // required; disposed by leave
    std::shared_ptr<MediaRoomClient> client;
    std::function<void(const QString &)> onDisconnected; // the client's reason name
    std::function<void(const QString &)> onError;        // "room_encryption", "unencrypted_track"
    std::function<void()> onReconnected;
};

class LiveKitRoom : public QObject {
    Q_OBJECT
public:
    explicit LiveKitRoom(LiveKitRoomArgs args);
    ~LiveKitRoom() override;

    // Once, with the join reply's ICE server maps ("urls" a text or a list, "username", "credential";
    // entries that are no map are skipped), the access token and the server address. Ends when the connection is up and
    // the room was first brought in line. On failure the instance has left before the error goes on.
    QCoro::Task<> connect(QJsonArray iceServers, QString token, QString url);
    // Each ends when the queue has run up to it; nothing once left.
    QCoro::Task<> setMicEnabled(bool on);
    QCoro::Task<> setSilenced(QString identity, bool silenced);
    // For the next reconnection. TypeError for an entry whose "urls" is neither a text, a list nor
    // missing.
    void updateIceServers(const QList<QJsonObject> &servers);
    // Idempotent: disconnects and releases everything, the key session included.
    QCoro::Task<> leave();

    // The room's own microphone and speaker (MediaRoom::audioMedia); none before connect.
    std::shared_ptr<WebrtcMedia> audioMedia(std::shared_ptr<WebrtcMedia> listing) const;
    bool micWanted() const { return _micWanted; }
    bool failed() const { return _failed; }
    bool hasLeft() const { return _left; }

signals:
    // "connecting", "connected", "reconnecting" or "disconnected".
    void connectionState(const QString &state);
    void activeSpeakers(const QStringList &identities);
    // Per remote identity: true unless it has an audio publication the server has not muted.
    void remoteMuted(const QMap<QString, bool> &muted);
    void localMutedByServer(bool muted);
    // The four streams above end: nothing comes on them after this.
    void streamsClosed();

private:
    using Job = std::function<QCoro::Task<>()>;
    using PublicationPtr = std::shared_ptr<TrackPublication>;

    void _queue(Job job);
    QCoro::Task<> _queued(Job job);
    static QCoro::Task<> _runJob(QPointer<LiveKitRoom> self, SerialChain::Turn turn, Job job);
    QCoro::Task<> _fail();

    void _onKeyEvent(const dov::KeyClientEvent &event);
    QCoro::Task<> _applyKeyEvent(dov::KeyClientEvent event);
    QCoro::Task<> _load(dov::RoomKey key, QStringList identities);
    QCoro::Task<> _initialKey();
    bool _committed() const;
    QCoro::Task<> _updateMic();
    QCoro::Task<> _micJob(bool on);
    QCoro::Task<> _silenceJob(QString identity, bool silenced);
    QCoro::Task<> _dropTrack(std::shared_ptr<MediaTrack> track, PublicationPtr publication);
    QCoro::Task<> _subscribe(PublicationPtr publication);
    bool _isCurrent(const PublicationPtr &publication) const;
    // The current key loaded for them, then each of their publications tried.
    QCoro::Task<> _bringIn(std::shared_ptr<MediaParticipant> participant);
    QCoro::Task<> _participantJoined(std::shared_ptr<MediaParticipant> participant);
    QCoro::Task<> _synchronizeRoom();
    void _emitRemoteMuted();
    void _state(const QString &state);
    void _listen();
    void _onTrackSubscribed(const std::shared_ptr<MediaTrack> &track, const PublicationPtr &publication);
    MediaRoomOptions _options(QList<IceServer> iceServers) const;
    static QList<IceServer> _nativeIce(const QJsonArray &servers);

    std::shared_ptr<RoomKeySession> _keys;
    std::shared_ptr<MediaRoomClient> _client;
    std::function<void(const QString &)> _onDisconnected;
    std::function<void(const QString &)> _onError;
    std::function<void()> _onReconnected;

    std::shared_ptr<MediaRoom> _room;
    std::unique_ptr<RoomKeyProvider> _keyProvider;
    SerialChain _chain;
    QList<dov::KeyClientEvent> _pendingKeyEvents;
    QSet<QString> _silenced;
    std::map<std::weak_ptr<TrackPublication>, bool, std::owner_less<>> _subscribeTried;
    bool _left = false;
    bool _connectStarted = false;
    bool _failed = false;
    bool _micAllowed = false;
    bool _micWanted = false;
    std::int64_t _appliedEpoch = 0;

    QMetaObject::Connection _keyEvents;
    QList<QMetaObject::Connection> _roomEvents;
};

std::unique_ptr<LiveKitRoom> makeLiveKitRoom(LiveKitRoomArgs args);

} // namespace doz
