#pragma once

// The room key exchange of one joined room session on this device: loads the device key, runs the
// key client over the home origin's live socket, puts the exchange back after a reconnect, and
// hands every key event on to the room controller and the media room.

#include "engine/clock.h"

#include "key_client.h"

#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class DeviceKeyStore;
struct Done;
template<typename T>
class SharedRun;

struct RoomKeySessionArgs {
    Api *api = nullptr; // the home origin's client
    QString identity;   // "p_" and 16 lower-case hex digits
    std::shared_ptr<DeviceKeyStore> keys;
    dov::KeyMode mode = dov::KeyMode::wait;
    dov::KeyRoster roster; // identity to 32-byte public key
    QString session;
    QString token;          // the media-room access token, sent again when resuming
    Clock *clock = nullptr; // the current one when none
};

class RoomKeySession : public QObject {
    Q_OBJECT
public:
    explicit RoomKeySession(RoomKeySessionArgs args, QObject *parent = nullptr);
    ~RoomKeySession() override;

    // Once: the device key, the client and the registration for the session's frames. Concurrent
    // calls share one run; a failed run is forgotten so that a later call tries again. Once started,
    // a call tells the server which epoch this device has.
    QCoro::Task<> start();

    void onSocketFrame(const QJsonObject &frame);
    void onRoster(const QList<QJsonObject> &members);
    void onSocketReconnected();
    // The media room could not decrypt a track.
    void onInvalidKey();
    // The user asked for the key again.
    void retry();

    std::optional<dov::RoomKey> keyForEpoch(std::int64_t epoch);
    std::optional<dov::RoomKey> currentKey();
    std::int64_t epoch();
    dov::KeyPhase phase() const;
    const QString &identity() const { return _identity; }

    void dispose();

    // The member identity inside a media-room access token; MalformedInput
    // "Vé phòng gọi không có định danh hợp lệ" when it holds none.
    static QString identityFromToken(const QString &token);

signals:
    // Every event of the key client, in order, synchronously; nothing after dispose.
    void events(const doz::dov::KeyClientEvent &event);
    // The event stream ended (dispose).
    void eventsClosed();

private:
    struct PendingFrame {
        quint64 id;
        QJsonObject frame;
        std::unique_ptr<Timer> timer;
    };

    static QCoro::Task<Done> _start(QPointer<RoomKeySession> self);
    static QCoro::Task<> _feed(std::shared_ptr<dov::RoomKeyClient> client, QJsonObject frame);
    void _relay(const dov::KeyClientEvent &event);
    void _schedule(std::chrono::milliseconds delay, std::function<void()> action);
    void _send(QJsonObject frame);
    void _stopListening();

    QPointer<Api> _api;
    QString _identity;
    std::shared_ptr<DeviceKeyStore> _keys;
    dov::KeyMode _mode;
    dov::KeyRoster _roster;
    QString _session;
    QString _token;
    Clock *_clock;

    bool _disposed = false;
    bool _started = false;
    bool _resumePending = false;
    QString _publicKey; // base64url of the device's public key, once loaded
    std::shared_ptr<dov::RoomKeyClient> _client;
    std::optional<QJsonObject> _unansweredCommit;
    std::list<PendingFrame> _held;
    quint64 _heldSerial = 0;
    std::set<TimerId> _timers;
    std::unique_ptr<SharedRun<Done>> _starting;
    QMetaObject::Connection _readiness;
    std::function<void()> _unregister;
};

} // namespace doz
