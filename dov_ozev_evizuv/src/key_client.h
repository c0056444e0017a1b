#pragma once

#include "device_key.h"
#include "room_key.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

// The key-exchange state machine of one room session on one device: it makes, seals, opens,
// commits and retires the room keys as the server's verdicts say. It owns no transport, clock,
// timer or randomness: frames leave as KeySend events and come in through onFrame.
namespace doz::dov {

enum class KeyMode { create, wait };
enum class KeyPhase { idle, creating, waiting, ready };

struct KeySend {
    QJsonObject frame;
};
struct KeyLoad {
    RoomKey key;
    QStringList identities;
};
struct KeyDrop {};
struct KeySwitch {
    std::int64_t epoch;
};
struct KeyVerify {
    std::array<std::uint8_t, 4> indexes;
};
struct MicAllowed {
    bool allowed;
};
struct KeyRetryNeeded {};
struct KeyError {};

using KeyClientEvent =
    std::variant<KeySend, KeyLoad, KeyDrop, KeySwitch, KeyVerify, MicAllowed, KeyRetryNeeded, KeyError>;

using KeyRoster = QMap<QString, QByteArray>;
using RandomSource = std::function<QByteArray(qsizetype)>;
// Runs the action once after the duration; the owner cancels what is still pending when it goes.
using KeyScheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
// Runs one sealing or opening; the task ends when it has run. Inline unless one is given.
using CryptoRunner = std::function<QCoro::Task<void>(std::function<void()>)>;

class RoomKeyClient {
public:
    using Listener = std::function<void(const KeyClientEvent &)>;

    RoomKeyClient(DeviceKeyPair device, QString identity, KeyMode mode, KeyClock clock, RandomSource random,
                  const KeyRoster &roster, KeyScheduler schedule, QString session, CryptoRunner crypto = {});

    // Events reach listeners synchronously, in order, inside the step that makes them.
    void listen(Listener listener);

    // Queued: one step at a time in call order; a failed step ends only itself.
    QCoro::Task<void> start();
    QCoro::Task<void> onFrame(QJsonObject frame);

    // Not queued: they act at once, also while a queued step waits on sealing or opening.
    void onRoster(const KeyRoster &roster);
    void onSocketReconnected();
    void onDecryptFailed();
    void retry();
    void dispose();

    std::int64_t epoch();
    KeyPhase phase() const { return m_phase; }
    KeyRing &ring() { return m_ring; }

private:
    class Turn;
    class Hold;

    void emitEvent(KeyClientEvent event);
    void send(const QString &type, QJsonObject fields);
    void announceMic(bool allowed);
    void armWait();
    std::array<std::uint8_t, 4> indexes(std::int64_t epoch) const;
    bool recipientOk(const QJsonValue &identity, const QJsonValue &publicKey) const;
    RoomKey freshKey(std::int64_t epoch);

    void install(const RoomKey &key, const QString &source);
    QCoro::Task<void> sealAndSend(RoomKey key, QString to, QByteArray rosterKey);
    void switchTo(std::int64_t epoch);

    QCoro::Task<void> handleCreate(QJsonObject frame, std::int64_t epoch);
    QCoro::Task<void> handleRequest(QJsonObject frame, std::int64_t epoch);
    QCoro::Task<void> handleBox(QJsonObject frame, std::int64_t epoch);
    void handleCommit(const QJsonObject &frame, std::int64_t epoch);

    DeviceKeyPair m_device;
    QString m_identity;
    KeyMode m_mode;
    KeyClock m_clock;
    RandomSource m_random;
    KeyScheduler m_schedule;
    QString m_session;
    CryptoRunner m_crypto;
    KeyRing m_ring;
    KeyRoster m_roster;

    KeyPhase m_phase = KeyPhase::idle;
    bool m_started = false;
    bool m_disposed = false;
    std::int64_t m_floor = 0;
    std::optional<RoomKey> m_candidate;
    QMap<std::int64_t, QString> m_sources;
    bool m_mic = false;
    std::uint64_t m_generation = 0;
    std::optional<std::chrono::milliseconds> m_lastDecryptRequest;
    std::vector<Listener> m_listeners;

    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_queued;
};

} // namespace doz::dov
