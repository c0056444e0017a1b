/*
 * Runs the key exchange of one room session between the home socket and a key client that holds
 * the key ring. Frames come in through onSocketFrame and go to the client; what it wants sent
 * comes back as events through _relay, which also passes them on to listeners. The client is built
 * once start() has loaded the device key, so frames and reconnects that come earlier wait for the
 * start to finish. After dispose() frames, rosters and reconnects have no effect and start()
 * returns at once.
 */
#include "call_rooms/room_key_session.h"

#include "api/api.h"
#include "api/room_key_router.h"
#include "base/detach.h"
#include "base/shared_run.h"
#include "call_rooms/device_key_store.h"

#include "bytes.h"
#include "device_key.h"
#include "errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <exception>
#include <utility>

namespace doz {

namespace {

constexpr qint64 kRoomFrameHoldMs = 2'000;

const QString kRoomFrameType = QStringLiteral("type");
const QString kRoomFrameSession = QStringLiteral("session");
const QString kRoomFrameEpoch = QStringLiteral("epoch");

} // namespace

RoomKeySession::RoomKeySession(RoomKeySessionArgs args, QObject *parent)
    : QObject(parent), _api(args.api), _identity(std::move(args.identity)), _keys(std::move(args.keys)),
      _mode(args.mode), _roster(std::move(args.roster)), _session(std::move(args.session)),
      _token(std::move(args.token)), _clock(args.clock ? args.clock : &Clock::current()),
      _starting(std::make_unique<SharedRun<Done>>())
{
}

RoomKeySession::~RoomKeySession()
{
    dispose();
}

// Calling this again after a finished start builds nothing new: it announces the key already held,
// so epoch 3 sends room_key_have with 3 and epoch 0 sends nothing.
QCoro::Task<> RoomKeySession::start()
{
    if (_disposed)
        co_return;
    if (_started) {
        if (const auto committed = epoch(); committed > 0)
            _send({{kRoomFrameType, QStringLiteral("room_key_have")},
                   {kRoomFrameSession, _session},
                   {kRoomFrameEpoch, qint64(committed)}});
        co_return;
    }
    QPointer<RoomKeySession> self(this);
    auto run = _starting->join([self] { return _start(self); });
    co_await std::move(run);
}

// Static with a QPointer because the session can be deleted while the coroutine is suspended; self
// is checked again after each wait before a member is touched.
QCoro::Task<Done> RoomKeySession::_start(QPointer<RoomKeySession> self)
{
    self->_readiness = connect(&self->_api->roomKeys, &RoomKeyRouter::roomSocketConnections, self, [self](bool ready) {
        if (ready && self)
            self->onSocketReconnected();
    });
    try {
        auto loading = self->_keys->load();
        const dov::DeviceKeyPair device = co_await std::move(loading);
        if (!self || self->_disposed)
            co_return Done{};
        self->_publicKey = device.publicB64u();

        Clock *clock = self->_clock;
        auto client = std::make_shared<dov::RoomKeyClient>(
            device, self->_identity, self->_mode, [clock] { return std::chrono::milliseconds(clock->nowMs()); },
            [](qsizetype n) { return dov::secureRandomBytes(n); }, self->_roster,
            [self](std::chrono::milliseconds delay, std::function<void()> action) {
                if (self)
                    self->_schedule(delay, std::move(action));
            },
            self->_session);
        // Stored and listened to before it starts, so that a roster or a dispose() arriving during
        // the wait reaches it and its first events aren't missed.
        self->_client = client;
        client->listen([self](const dov::KeyClientEvent &event) {
            if (self)
                self->_relay(event);
        });
        auto starting = client->start();
        co_await std::move(starting);
        if (!self || self->_disposed)
            co_return Done{};

        // Must be set before the steps below: onSocketReconnected and onSocketFrame would
        // otherwise put their work back in waiting.
        self->_started = true;
        if (self->_resumePending) {
            self->_resumePending = false;
            self->onSocketReconnected();
        }
        self->_unregister = self->_api->roomKeys.listenRoomSession(self->_session, [self](const QJsonObject &frame) {
            if (self)
                self->onSocketFrame(frame);
        });
        // Frames that came while starting, in arrival order.
        auto held = std::move(self->_held);
        self->_held.clear();
        for (PendingFrame &pending : held) {
            pending.timer->cancel();
            // Handling a frame can emit events whose listeners dispose of or delete the session.
            if (!self || self->_disposed)
                break;
            self->onSocketFrame(pending.frame);
        }
        co_return Done{};
    } catch (...) {
        if (self) {
            // Back to built: a later start begins afresh.
            self->_stopListening();
            self->_started = false;
            if (self->_client) {
                self->_client->dispose();
                self->_client.reset();
            }
        }
        throw;
    }
}

void RoomKeySession::_stopListening()
{
    QObject::disconnect(_readiness);
    _readiness = {};
}

void RoomKeySession::_schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    if (_disposed)
        return;
    // The callback needs its own id to leave _timers, but the id is known only when singleShot
    // returns, so a shared cell is filled in afterwards.
    auto id = std::make_shared<TimerId>(0);
    *id = _clock->singleShot(delay.count(), this, [this, id, action = std::move(action)] {
        _timers.erase(*id);
        if (!_disposed)
            action();
    });
    _timers.insert(*id);
}

void RoomKeySession::_send(QJsonObject frame)
{
    if (_api)
        _api->roomKeys.sendRoomKeyFrame(frame);
}

void RoomKeySession::_relay(const dov::KeyClientEvent &event)
{
    if (_disposed)
        return;
    if (const auto *send = std::get_if<dov::KeySend>(&event)) {
        // Remembered before sending, so a commit dropped here goes out again from
        // onSocketReconnected until an answer clears it.
        if (send->frame.value(kRoomFrameType).toString() == QLatin1String("room_key_commit"))
            _unansweredCommit = send->frame;
        // Dropped while no socket is ready: the reconnect puts the exchange back.
        _send(send->frame);
    }
    emit events(event);
}

// Holds the client by shared pointer, so it outlives the wait even when the session lets go of it.
QCoro::Task<> RoomKeySession::_feed(std::shared_ptr<dov::RoomKeyClient> client, QJsonObject frame)
{
    auto step = client->onFrame(std::move(frame));
    co_await std::move(step);
}

void RoomKeySession::onSocketFrame(const QJsonObject &frame)
{
    if (_disposed)
        return;
    const QJsonValue session = frame.value(kRoomFrameSession);
    if (!session.isString() || session.toString() != _session)
        return;
    if (!_started) {
        // The id lets the timer find its own frame after others have left the list. If the start
        // ends at 2500 ms, a frame from 0 ms was dropped at 2000, while one from 1000 ms is still
        // held and gets replayed.
        const quint64 id = ++_heldSerial;
        _held.push_back({id, frame, std::make_unique<Timer>(_clock)});
        _held.back().timer->start(kRoomFrameHoldMs, [this, id] {
            _held.remove_if([id](const PendingFrame &pending) { return pending.id == id; });
        });
        return;
    }
    const QString type = frame.value(kRoomFrameType).toString();
    if (type == QLatin1String("room_roster")) {
        const QJsonValue members = frame.value(QStringLiteral("members"));
        if (!members.isArray())
            return;
        QList<QJsonObject> entries;
        for (const QJsonValue &member : members.toArray()) {
            if (member.isObject())
                entries.append(member.toObject());
        }
        onRoster(entries);
        return;
    }
    if (type == QLatin1String("room_key_commit") && _unansweredCommit) {
        const QJsonValue answered = frame.value(kRoomFrameEpoch);
        // With epoch 5 unanswered, a commit frame for 5 clears it and one for 4 doesn't; a
        // fractional epoch reads as -1. The frame goes on to the client either way.
        if (answered.isDouble() && answered.toInteger(-1) == _unansweredCommit->value(kRoomFrameEpoch).toInteger())
            _unansweredCommit.reset(); // the server answered it
    }
    detach(_feed(_client, frame), "room key frame");
}

// Replaces the whole roster: a member missing from the list, or whose key doesn't decode to 32
// bytes, is no longer in it.
void RoomKeySession::onRoster(const QList<QJsonObject> &members)
{
    if (_disposed)
        return;
    dov::KeyRoster roster;
    for (const QJsonObject &member : members) {
        const QJsonValue identity = member.value(QStringLiteral("p"));
        const QJsonValue key = member.value(QStringLiteral("public_key"));
        if (!identity.isString() || !key.isString())
            continue;
        try {
            const QByteArray bytes = dov::unB64u(key.toString());
            if (bytes.size() == 32)
                roster.insert(identity.toString(), bytes);
        } catch (const dov::MalformedInput &) {
            // a malformed key leaves the member out
        }
    }
    // Kept even without a client, since _start gives _roster to the client it builds once the
    // device key has loaded.
    _roster = roster;
    if (_client)
        _client->onRoster(roster);
}

void RoomKeySession::onSocketReconnected()
{
    if (_disposed)
        return;
    if (!_started) {
        _resumePending = true;
        return;
    }
    // The resume leaves first, then the unanswered commit; the client is told last, so whatever it
    // sends in response follows both.
    _send({{kRoomFrameType, QStringLiteral("room_resume")},
           {kRoomFrameSession, _session},
           {QStringLiteral("token"), _token},
           {kRoomFrameEpoch, qint64(epoch())},
           {QStringLiteral("public_key"), _publicKey}});
    if (_unansweredCommit)
        _send(*_unansweredCommit);
    _client->onSocketReconnected();
}

void RoomKeySession::onInvalidKey()
{
    if (_started && !_disposed)
        _client->onDecryptFailed();
}

void RoomKeySession::retry()
{
    if (_started && !_disposed)
        _client->retry();
}

// Empty until the device key has loaded and again after a failed start, as there is no client
// then.
std::optional<dov::RoomKey> RoomKeySession::keyForEpoch(std::int64_t epoch)
{
    if (!_client)
        return std::nullopt;
    return _client->ring().byEpoch(epoch);
}

std::optional<dov::RoomKey> RoomKeySession::currentKey()
{
    if (!_client)
        return std::nullopt;
    return _client->ring().current();
}

std::int64_t RoomKeySession::epoch()
{
    return _client ? _client->epoch() : 0;
}

dov::KeyPhase RoomKeySession::phase() const
{
    return _client ? _client->phase() : dov::KeyPhase::idle;
}

// The flag goes up first, so whatever the later steps set off finds the session closed. The
// destructor calls this too, but eventsClosed is emitted once.
void RoomKeySession::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    _token.clear();
    _unansweredCommit.reset();
    if (_unregister)
        std::exchange(_unregister, {})();
    _stopListening();
    // The callbacks capture this, so none may stay with the clock once the session is gone.
    for (const TimerId id : _timers)
        _clock->cancel(id);
    _timers.clear();
    _held.clear();
    _roster.clear();
    if (_client)
        _client->dispose();
    emit eventsClosed();
}

// Reads the identity from the sub claim in the middle of a three-part token and throws
// MalformedInput when a step fails. p_0123456789abcdef passes; one digit fewer, or capital
// letters, is refused.
QString RoomKeySession::identityFromToken(const QString &token)
{
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("p_[0-9a-f]{16}")));
    const auto refuse = [] { return dov::MalformedInput("Vé phòng gọi không có định danh hợp lệ"); };
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        throw refuse();
    QByteArray middle;
    try {
        middle = dov::unB64u(parts[1]);
    } catch (const dov::MalformedInput &) {
        throw refuse();
    }
    // Stateless makes a character cut off at the end an error instead of a state kept for a next
    // call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(middle);
    if (utf8.hasError())
        throw refuse();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw refuse();
    const QJsonValue subject = document.object().value(QStringLiteral("sub"));
    if (!subject.isString() || !shape.match(subject.toString()).hasMatch())
        throw refuse();
    return subject.toString();
}

} // namespace doz
