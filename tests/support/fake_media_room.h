#pragma once

// The media-room client as the tests script it. It fails the way the real one does: an operation
// the test names in `failing` throws, events come synchronously from the step that makes them, a
// track published again is a new publication object, and a key set may end later (`holdKeys`).
// Every operation is written to one log, in order:
//
//   "provider", "room", "connect <url>", "key <identity> <slot>", "keyIndex <slot>", "mic on|off",
//   "subscribe|unsubscribe|enable|disable <identity>/<track id>", "track disable|stop <track id>",
//   "reconnectOptions", "disconnect", "dispose"
//
// `failing` takes the first word of an entry ("connect", "room", "key", "keyIndex", "mic",
// "subscribe", "disconnect", …).

#include "call_rooms/media_room_client.h"

#include "base/serial_chain.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz::test {

class FakeMediaRoomClient;

class FakeKeyProvider : public QObject, public FrameKeyProvider {
    Q_OBJECT
public:
    explicit FakeKeyProvider(FakeMediaRoomClient &client);
    ~FakeKeyProvider() override;

    QCoro::Task<void> setKey(QString identity, int index, QString keyText) override;
    int getLatestIndex(const QString &identity) const override;
    int currentIndex() const override { return _current; }
    void setCurrentIndex(int index) override { _current = index; }

    // The oldest held key set ends; false when none waits.
    bool releaseKey();
    int heldKeys() const { return int(_held.size()); }

    // Every key text set, in order.
    QStringList texts;

private:
    FakeMediaRoomClient &_client;
    QHash<QString, int> _latest;
    int _current = 0;
    std::vector<std::shared_ptr<ChainGate>> _held;
};

class FakeTrack : public MediaTrack {
public:
    FakeTrack(FakeMediaRoomClient &client, QString trackId) : _client(client), _trackId(std::move(trackId)) {}
    void disable() override;
    QCoro::Task<> stop() override;

private:
    FakeMediaRoomClient &_client;
    QString _trackId;
};

class FakeMediaRoom : public MediaRoom {
    Q_OBJECT
public:
    FakeMediaRoom(FakeMediaRoomClient &client, MediaRoomOptions options);
    ~FakeMediaRoom() override;

    QCoro::Task<> connect(QString url, QString token, MediaRoomOptions options) override;
    QMap<QString, std::shared_ptr<MediaParticipant>> remoteParticipants() const override { return _participants; }
    QCoro::Task<> subscribe(std::shared_ptr<TrackPublication> publication) override;
    QCoro::Task<> unsubscribe(std::shared_ptr<TrackPublication> publication) override;
    QCoro::Task<> enable(std::shared_ptr<TrackPublication> publication) override;
    QCoro::Task<> disable(std::shared_ptr<TrackPublication> publication) override;
    QCoro::Task<> setMicrophoneEnabled(bool on) override;
    void setKeyIndex(int index) override;
    void setReconnectOptions(MediaRoomOptions options) override;
    QCoro::Task<> disconnect() override;
    void dispose() override;
    std::shared_ptr<WebrtcMedia> audioMedia(std::shared_ptr<WebrtcMedia> listing) override;

    // The script: each step emits what the real client would, at once.
    std::shared_ptr<MediaParticipant> join(const QString &identity);
    void part(const QString &identity);
    std::shared_ptr<TrackPublication> publish(const QString &identity, const QString &trackId,
                                              FrameEncryption encryption = FrameEncryption::gcm,
                                              MediaKind kind = MediaKind::audio);
    void unpublish(const QString &identity, const QString &trackId);
    // The subscribed track arrives.
    void deliver(const std::shared_ptr<TrackPublication> &publication);
    // The server mutes or unmutes a publication, the own microphone's (`microphone`) included.
    void serverMute(const std::shared_ptr<TrackPublication> &publication, bool muted);

    const MediaRoomOptions options;
    std::optional<MediaRoomOptions> connectOptions;
    std::optional<MediaRoomOptions> reconnectOptions;
    QString token;
    bool microphoneOn = false;
    int keyIndex = -1;
    std::shared_ptr<TrackPublication> microphone;

private:
    void _step(const QString &entry);

    FakeMediaRoomClient &_client;
    QMap<QString, std::shared_ptr<MediaParticipant>> _participants;
};

class FakeMediaRoomClient : public MediaRoomClient {
public:
    QCoro::Task<std::unique_ptr<FrameKeyProvider>> makeKeyProvider(FrameKeyOptions options) override;
    std::unique_ptr<MediaRoom> makeRoom(const MediaRoomOptions &options) override;

    // Throws std::runtime_error when the entry's first word is in `failing`.
    void step(const QString &entry);

    QStringList log;
    QSet<QString> failing;
    bool holdKeys = false;
    std::optional<FrameKeyOptions> keyOptions;
    QPointer<FakeMediaRoom> room;
    QPointer<FakeKeyProvider> keys;
    bool providerGone = false;
    // The rooms' own microphone and speaker (none: they have none), and the listing they were given.
    std::shared_ptr<WebrtcMedia> roomMedia;
    std::shared_ptr<WebrtcMedia> roomMediaListing;
};

} // namespace doz::test
