#pragma once

// The media-room client as the room's data side sees it. Its frame encryption asks a key provider
// for the keys: one per participant identity and key slot, 16 slots, no ratcheting. The room reports
// what happens as signals, synchronously, from inside the step that made it happen.

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class WebrtcMedia;

class FrameKeyProvider {
public:
    virtual ~FrameKeyProvider() = default;
    // The key of a participant at one slot, as unpadded base64url text; the task ends once frames
    // can use it.
    virtual QCoro::Task<void> setKey(QString identity, int index, QString keyText) = 0;
    // The slot last recorded for that participant.
    virtual int getLatestIndex(const QString &identity) const = 0;
    // The slot this device sends with.
    virtual int currentIndex() const = 0;
    virtual void setCurrentIndex(int index) = 0;
};

// The client's default provider; the key material is derived from the text by the protocol's own
// PBKDF2 with its standard salt, and frames carry its standard marker when left unencrypted.
struct FrameKeyOptions {
    bool sharedKey = false; // one key per participant
    int ringSize = 16;
    int ratchetWindow = 0;     // no ratcheting
    int failureTolerance = -1; // no limit on decryption failures
    bool dropWhileNotReady = true;
};

enum class MediaKind { audio, video, data };
enum class MediaSource { unknown, camera, microphone, screenShare, screenShareAudio };
enum class FrameEncryption { none, gcm, custom };
enum class FrameCryptorState { fresh, ok, encryptionFailed, decryptionFailed, missingKey, keyRatcheted, internalError };

// A received media track.
class MediaTrack {
public:
    virtual ~MediaTrack() = default;
    // Stops playing it at once.
    virtual void disable() = 0;
    virtual QCoro::Task<> stop() = 0;
};

// One published track. A publication is one object for as long as it lasts: a track published
// again comes as a new object under the same track id, so the object itself tells them apart.
struct TrackPublication {
    QString trackId;
    QString identity; // the participant's
    bool local = false;
    MediaKind kind = MediaKind::audio;
    MediaSource source = MediaSource::unknown;
    FrameEncryption encryption = FrameEncryption::none;
    bool muted = false; // as the server says
};

struct MediaParticipant {
    QString identity;
    QMap<QString, std::shared_ptr<TrackPublication>> publications; // by track id
};

struct IceServer {
    QStringList urls;
    std::optional<QString> username;
    std::optional<QString> credential;
};

// How a room is made and connected; what is not set here is the client's default.
struct MediaRoomOptions {
    FrameKeyProvider *keyProvider = nullptr; // end-to-end encryption with these keys
    FrameEncryption encryption = FrameEncryption::gcm;
    bool autoSubscribe = false;
    bool adaptiveStream = false;
    bool dynacast = false;
    int protocolVersion = 16;
    int clientProtocol = 1;
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds publishTimeout{10'000};
    std::chrono::milliseconds peerConnectionTimeout{10'000};
    std::chrono::milliseconds iceRestartTimeout{10'000};
    std::chrono::milliseconds renegotiationDebounce{20};
    // Microphone capture; the four audio-processing modes are left automatic.
    bool echoCancellation = true;
    bool noiseSuppression = true;
    bool voiceIsolation = true;
    bool autoGainControl = true;
    bool typingNoiseDetection = true;
    bool highPassFilter = false;
    // Audio publishing; the bitrate is the client's default.
    bool dtx = true;
    bool red = true;
    bool preConnectBuffer = false;
    QList<IceServer> iceServers;
};

// One room on the media server. Operations throw when the client refuses them.
class MediaRoom : public QObject {
    Q_OBJECT
public:
    ~MediaRoom() override = default;

    virtual QCoro::Task<> connect(QString url, QString token, MediaRoomOptions options) = 0;
    virtual QMap<QString, std::shared_ptr<MediaParticipant>> remoteParticipants() const = 0;

    virtual QCoro::Task<> subscribe(std::shared_ptr<TrackPublication> publication) = 0;
    virtual QCoro::Task<> unsubscribe(std::shared_ptr<TrackPublication> publication) = 0;
    // The server forwards the track again, or stops forwarding it.
    virtual QCoro::Task<> enable(std::shared_ptr<TrackPublication> publication) = 0;
    virtual QCoro::Task<> disable(std::shared_ptr<TrackPublication> publication) = 0;

    virtual QCoro::Task<> setMicrophoneEnabled(bool on) = 0;
    // The slot this device's frames are encrypted with.
    virtual void setKeyIndex(int index) = 0;
    // What a reconnection uses from now on; the running connection stays as it is.
    virtual void setReconnectOptions(MediaRoomOptions options) = 0;

    virtual QCoro::Task<> disconnect() = 0;
    virtual void dispose() = 0;

    // The room's own microphone and speaker as a WebRTC stack's media, so that CallDevices chooses
    // them as it chooses a call's; listing names the devices. None: the room has no devices of its own.
    virtual std::shared_ptr<WebrtcMedia> audioMedia(std::shared_ptr<WebrtcMedia> listing)
    {
        (void)listing;
        return nullptr;
    }

signals:
    void connected();
    void reconnecting();
    void reconnected();
    // The protocol's name of the reason ("clientInitiated", "participantRemoved", …).
    void disconnected(const QString &reason);
    void activeSpeakersChanged(const QStringList &identities);
    void participantConnected(const std::shared_ptr<doz::MediaParticipant> &participant);
    void participantDisconnected(const std::shared_ptr<doz::MediaParticipant> &participant);
    void trackPublished(const std::shared_ptr<doz::TrackPublication> &publication);
    void trackUnpublished(const std::shared_ptr<doz::TrackPublication> &publication);
    void trackMuted(const std::shared_ptr<doz::TrackPublication> &publication);
    void trackUnmuted(const std::shared_ptr<doz::TrackPublication> &publication);
    void trackSubscribed(const std::shared_ptr<doz::MediaTrack> &track,
                         const std::shared_ptr<doz::TrackPublication> &publication);
    void frameCryptorStateChanged(const QString &identity, doz::FrameCryptorState state);
};

// The loaded client: makes key providers and rooms.
class MediaRoomClient {
public:
    virtual ~MediaRoomClient() = default;
    virtual QCoro::Task<std::unique_ptr<FrameKeyProvider>> makeKeyProvider(FrameKeyOptions options) = 0;
    virtual std::unique_ptr<MediaRoom> makeRoom(const MediaRoomOptions &options) = 0;
};

} // namespace doz
