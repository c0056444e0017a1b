/*
 * Turns the owner's calls, key session events and room signals into jobs that run one after
 * another against one media room. A job that throws ends in _fail, after which this instance no
 * longer switches the microphone on. connect makes the key provider, then the room, lets the keys
 * known so far load, and only then goes on the network; _synchronizeRoom then brings in the people
 * already there. _appliedEpoch, _micAllowed and _micWanted meet in _updateMic. leave sets _left
 * before anything else, and because the object may also be destroyed during a co_await, code that
 * resumes often checks a QPointer too.
 */
#include "call_rooms/live_kit_room.h"

#include "base/detach.h"
#include "call_rooms/room_key_provider.h"
#include "call_rooms/room_key_session.h"
#include "calls/turn_tickets.h"
#include "models/json_read.h"

#include "bytes.h"
#include "room_key.h"

#include <QJsonValue>

#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace doz {

namespace {

const QString kUnencryptedTrack = QStringLiteral("unencrypted_track");

bool isAudio(const TrackPublication &publication)
{
    return publication.kind == MediaKind::audio;
}

} // namespace

// Key events are listened to from construction on, so those that come before connect has a
// provider are kept in _pendingKeyEvents and not lost.
LiveKitRoom::LiveKitRoom(LiveKitRoomArgs args)
    : _keys(std::move(args.keys)), _client(std::move(args.client)), _onDisconnected(std::move(args.onDisconnected)),
      _onError(std::move(args.onError)), _onReconnected(std::move(args.onReconnected))
{
    // The session delivers synchronously, inside the step that made the event.
    _keyEvents = QObject::connect(_keys.get(), &RoomKeySession::events, this,
                                  [this](const dov::KeyClientEvent &event) { _onKeyEvent(event); });
}

LiveKitRoom::~LiveKitRoom()
{
    // Set first, and the connections cut next, so that nothing dispose reports synchronously runs
    // a handler on a half-destroyed object.
    _left = true;
    QObject::disconnect(_keyEvents);
    for (const auto &connection : std::as_const(_roomEvents))
        QObject::disconnect(connection);
    if (_room)
        _room->dispose();
}

std::unique_ptr<LiveKitRoom> makeLiveKitRoom(LiveKitRoomArgs args)
{
    return std::make_unique<LiveKitRoom>(std::move(args));
}

// The queue.

void LiveKitRoom::_queue(Job job)
{
    // The turn is taken here, at the call, so jobs run in the order they were queued even if their
    // coroutines resume later.
    detach(_runJob(QPointer<LiveKitRoom>(this), _chain.take(), std::move(job)), "room job");
}

// Waits for the job but does not pass on its failure, which _runJob hands to _fail. Not for use
// inside a job, which would then wait for its own turn to end.
QCoro::Task<> LiveKitRoom::_queued(Job job)
{
    _queue(std::move(job));
    auto idle = _chain.idle();
    co_await idle;
}

// Static, with a QPointer, because the room may be gone by the time the turn comes. job is a
// parameter, so the lambda and its captures live in this coroutine's frame until the task it
// returned has ended.
QCoro::Task<> LiveKitRoom::_runJob(QPointer<LiveKitRoom> self, SerialChain::Turn turn, Job job)
{
    auto previous = turn.wait();
    co_await previous;
    if (!self || self->_left)
        co_return;
    std::exception_ptr failure;
    try {
        auto run = job();
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled after the catch block because co_await is not allowed inside a handler. The turn is
    // still held, so no later job runs before the microphone has been dealt with.
    if (failure && self) {
        auto failing = self->_fail();
        co_await std::move(failing);
    }
}

QCoro::Task<> LiveKitRoom::_fail()
{
    if (_left)
        co_return;
    QPointer<LiveKitRoom> self(this);
    // Nothing resets this flag, and _committed is false while it is set, so a later key switch
    // cannot bring the microphone back.
    _failed = true;
    _micAllowed = false;
    if (auto room = _room) {
        try {
            co_await room->setMicrophoneEnabled(false);
        } catch (...) {
            // the failure below is what the owner hears of
        }
    }
    if (self && !_left && _onError)
        _onError(QStringLiteral("room_encryption"));
}

// Connecting and leaving.

std::shared_ptr<WebrtcMedia> LiveKitRoom::audioMedia(std::shared_ptr<WebrtcMedia> listing) const
{
    return _room ? _room->audioMedia(std::move(listing)) : nullptr;
}

QCoro::Task<> LiveKitRoom::connect(QJsonArray iceServers, QString token, QString url)
{
    if (_left || _connectStarted || _room)
        throw RoomStateError("Phòng đã nối hoặc đã rời");
    // Set before the first co_await: _room is still null while the provider is being made, and a
    // second connect in that time must be refused.
    _connectStarted = true;
    QPointer<LiveKitRoom> self(this);
    // The application managing the platform audio session itself means nothing on this desktop.
    auto making = _client->makeKeyProvider(FrameKeyOptions{});
    std::unique_ptr<FrameKeyProvider> inner = co_await std::move(making);
    if (!self || _left)
        co_return; // the client's provider goes with inner
    // The callback reads _appliedEpoch when it is called, not now, so it follows later switches.
    // It captures this, which is sound because this object owns the provider.
    _keyProvider = std::make_unique<RoomKeyProvider>(std::move(inner), _keys->identity(),
                                                     [this] { return _appliedEpoch; });
    std::exception_ptr failure;
    try {
        _room = _client->makeRoom(_options({}));
        _listen();
        // Nothing suspends between setting _keyProvider and this loop, so no new event can get
        // ahead of the held ones. They are queued first, and _initialKey then sees the session as
        // it is after them.
        for (const dov::KeyClientEvent &event : std::exchange(_pendingKeyEvents, {}))
            _queue([this, event] { return _applyKeyEvent(event); });
        if (_keys->currentKey())
            _queue([this] { return _initialKey(); });
        _state(QStringLiteral("connecting"));
        auto before = _chain.idle();
        // Connecting waits until the key jobs have run, so a key that is already known is in its
        // slot before media can flow.
        co_await before;
        if (!self || _left)
            co_return;
        // The local copy keeps the room alive while it connects, even if leave resets _room in the
        // meantime.
        const auto room = _room;
        // The order of the two texts changes here: this class takes the token before the address,
        // the room takes the address first. A malformed ICE entry throws on this line too and so
        // goes through leave below.
        auto connecting = room->connect(url, token, _options(_nativeIce(iceServers)));
        co_await std::move(connecting);
        if (self && !_left) {
            // A failure in this first pass reaches the owner through _onError; connect itself then
            // still ends normally.
            auto synchronized = _queued([this] { return _synchronizeRoom(); });
            co_await std::move(synchronized);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self) {
            auto leaving = self->leave();
            co_await std::move(leaving);
        }
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> LiveKitRoom::leave()
{
    if (_left)
        co_return;
    // Set before waiting, so jobs still in the queue do nothing and a second leave returns at
    // once, without waiting for the first to finish.
    _left = true;
    QPointer<LiveKitRoom> self(this);
    QObject::disconnect(_keyEvents);
    _pendingKeyEvents.clear();
    _keys->dispose();
    // Queued jobs still run their turn, each finding the instance left.
    auto drained = _chain.idle();
    co_await drained;
    if (!self)
        co_return;
    for (const auto &connection : std::as_const(_roomEvents))
        QObject::disconnect(connection);
    _roomEvents.clear();
    std::exception_ptr failure;
    if (const auto room = _room) {
        // The error is held back so that the room is disposed, the state released and
        // streamsClosed emitted before the caller hears of it.
        try {
            co_await room->setMicrophoneEnabled(false);
            co_await room->disconnect();
        } catch (...) {
            failure = std::current_exception();
        }
        room->dispose();
        if (!self)
            co_return;
    }
    // Released only after the room's dispose, because the room's options carry a plain pointer to
    // this provider.
    _keyProvider.reset();
    _room.reset();
    _silenced.clear();
    _subscribeTried.clear();
    emit streamsClosed();
    if (failure)
        std::rethrow_exception(failure);
}

// The room only borrows the provider; ownership stays in _keyProvider, which must therefore be set
// before this is called and outlive the room's use of it.
MediaRoomOptions LiveKitRoom::_options(QList<IceServer> iceServers) const
{
    MediaRoomOptions options;
    options.keyProvider = _keyProvider.get();
    options.iceServers = std::move(iceServers);
    return options;
}

// An entry without "urls" is kept with an empty list, and items of a list that are not text are
// left out. For example, "urls" of ["a", 5] gives just "a", while a "urls" of 5 throws.
QList<IceServer> LiveKitRoom::_nativeIce(const QJsonArray &servers)
{
    QList<QJsonObject> maps;
    for (const QJsonValue &entry : servers) {
        if (entry.isObject())
            maps.append(entry.toObject());
    }
    // The filter of one-to-one calls for a stack that takes the list as given: no cut, no reordering.
    maps = nativeIceServers(maps, CallPlatform::macos);
    QList<IceServer> out;
    // Missing or non-text values become nullopt, which keeps "not given" apart from an empty text.
    const auto optionalText = [](const QJsonValue &v) {
        return v.isString() ? std::optional(v.toString()) : std::nullopt;
    };
    for (const QJsonObject &map : std::as_const(maps)) {
        IceServer server;
        const QJsonValue urls = map.value(QLatin1String("urls"));
        if (urls.isString()) {
            server.urls = {urls.toString()};
        } else if (urls.isArray()) {
            for (const QJsonValue &url : urls.toArray()) {
                if (url.isString())
                    server.urls.append(url.toString());
            }
        } else if (!urls.isUndefined()) {
            throw TypeError(QStringLiteral("ICE server \"urls\" is neither a text nor a list"));
        }
        server.username = optionalText(map.value(QLatin1String("username")));
        server.credential = optionalText(map.value(QLatin1String("credential")));
        out.append(std::move(server));
    }
    return out;
}

// Ignored before the room exists: connect passes its own list when it connects.
void LiveKitRoom::updateIceServers(const QList<QJsonObject> &servers)
{
    if (_left || !_room)
        return;
    QJsonArray entries;
    for (const QJsonObject &server : servers)
        entries.append(server);
    _room->setReconnectOptions(_options(_nativeIce(entries)));
}

// Key events.

void LiveKitRoom::_onKeyEvent(const dov::KeyClientEvent &event)
{
    if (_left)
        return;
    const bool taken = std::holds_alternative<dov::MicAllowed>(event) || std::holds_alternative<dov::KeyDrop>(event)
                       || std::holds_alternative<dov::KeySwitch>(event) || std::holds_alternative<dov::KeyLoad>(event);
    if (!taken)
        return;
    if (!_keyProvider) {
        _pendingKeyEvents.append(event);
        return;
    }
    _queue([this, event] { return _applyKeyEvent(event); });
}

// The event is taken by value because the get_if pointers below point into it and are still used
// after a co_await.
QCoro::Task<> LiveKitRoom::_applyKeyEvent(dov::KeyClientEvent event)
{
    QPointer<LiveKitRoom> self(this);
    if (const auto *allowed = std::get_if<dov::MicAllowed>(&event)) {
        _micAllowed = allowed->allowed;
        co_await _updateMic();
    } else if (const auto *load = std::get_if<dov::KeyLoad>(&event)) {
        co_await _load(load->key, load->identities);
    } else if (const auto *to = std::get_if<dov::KeySwitch>(&event)) {
        const std::int64_t epoch = to->epoch;
        // Looked up when the job runs, not when the event came. If the session no longer has that
        // key, the applied epoch, the slot and the microphone stay as they were.
        const std::optional<dov::RoomKey> key = _keys->keyForEpoch(epoch);
        if (!key)
            co_return;
        QStringList identities{_keys->identity()};
        if (_room)
            identities += _room->remoteParticipants().keys();
        // The key goes in for this device and everyone present before the slot changes; the other
        // way round, frames would be encrypted with a slot that is still empty or holds an older
        // key. Epoch 17 uses slot 17 & 15 = 1, the same as epoch 1, so loading it replaces that
        // key.
        co_await _load(*key, identities);
        if (!self || _left)
            co_return;
        _appliedEpoch = epoch;
        _micAllowed = true;
        if (_room)
            _room->setKeyIndex(keyIndexFor(epoch));
        co_await _updateMic();
    }
}

QCoro::Task<> LiveKitRoom::_initialKey()
{
    QPointer<LiveKitRoom> self(this);
    // Read again although connect checked it, since the held events that ran before this job may
    // have changed it.
    const std::optional<dov::RoomKey> key = _keys->currentKey();
    if (!key)
        co_return;
    co_await _load(*key, {_keys->identity()});
    if (!self || _left)
        co_return;
    _micAllowed = _keys->phase() == dov::KeyPhase::ready;
    // Goes through the ordinary switch so that the epoch, the slot and the microphone are set in
    // one place and in one order.
    co_await _applyKeyEvent(dov::KeySwitch{key->epoch()});
}

QCoro::Task<> LiveKitRoom::_load(dov::RoomKey key, QStringList identities)
{
    QPointer<LiveKitRoom> self(this);
    const QString text = dov::b64u(key.bytes());
    const int slot = keyIndexFor(key.epoch());
    identities.removeDuplicates();
    for (const QString &identity : std::as_const(identities)) {
        // Checked before each key, since the instance can be left or destroyed while the previous
        // one was being set.
        if (!self || _left || !_keyProvider)
            co_return;
        co_await _keyProvider->setKey(identity, slot, text);
    }
}

// The microphone.

bool LiveKitRoom::_committed() const
{
    return !_failed && _micAllowed && _appliedEpoch > 0 && _appliedEpoch == _keys->epoch()
           && _keys->currentKey().has_value();
}

QCoro::Task<> LiveKitRoom::_updateMic()
{
    const auto room = _room;
    if (!room)
        co_return;
    // Works the state out afresh on each call. As _micWanted outlives a pause for a key change,
    // the switch that ends the pause turns the microphone on again by itself.
    const bool on = _keys->phase() == dov::KeyPhase::ready && _committed() && _micWanted;
    co_await room->setMicrophoneEnabled(on);
}

QCoro::Task<> LiveKitRoom::setMicEnabled(bool on)
{
    if (_left)
        co_return;
    co_await _queued([this, on] { return _micJob(on); });
}

QCoro::Task<> LiveKitRoom::_micJob(bool on)
{
    // Not before the key is committed: the owner asks again after the next switch.
    if (on && (_keys->phase() != dov::KeyPhase::ready || !_committed()))
        co_return;
    // Recorded before the microphone changes, so when the room reports the mute this causes,
    // trackMuted finds _micWanted false and does not blame the server. Turning off gets here
    // whatever the state of the key.
    _micWanted = on;
    co_await _updateMic();
}

// Subscriptions and silencing.

bool LiveKitRoom::_isCurrent(const PublicationPtr &publication) const
{
    if (_left || !_room)
        return false;
    const auto participant = _room->remoteParticipants().value(publication->identity);
    // Compares the objects, not the track ids: a track published again has the same id but is a
    // new object, and a job queued for the old one must not act on it.
    return participant && participant->publications.value(publication->trackId) == publication;
}

QCoro::Task<> LiveKitRoom::_subscribe(PublicationPtr publication)
{
    QPointer<LiveKitRoom> self(this);
    if (isAudio(*publication) && _isCurrent(publication) && !_subscribeTried.contains(publication)) {
        // Entries of publications that no longer exist are dropped here, or the map would grow for
        // as long as the room lasts. Ordering by owner keeps expired keys in their place, so they
        // can still be found and erased.
        std::erase_if(_subscribeTried, [](const auto &entry) { return entry.first.expired(); });
        // Marked before the attempt, so each object is tried once whatever comes of it. Later runs
        // of _synchronizeRoom neither subscribe to it again nor repeat the error for an
        // unencrypted one.
        _subscribeTried.emplace(publication, true);
        if (publication->encryption == FrameEncryption::none) {
            if (_onError)
                _onError(kUnencryptedTrack);
        } else {
            const auto room = _room;
            co_await room->subscribe(publication);
            if (!self)
                co_return;
            // Covers people silenced before they published, or while the subscription was under
            // way; _silenceJob only reaches publications that exist when it runs.
            if (_isCurrent(publication) && _silenced.contains(publication->identity))
                co_await room->disable(publication);
            if (!self)
                co_return;
        }
    }
    _emitRemoteMuted();
}

QCoro::Task<> LiveKitRoom::setSilenced(QString identity, bool silenced)
{
    if (_left)
        co_return;
    // The set changes at once, ahead of the queue, so a subscription already running sees it.
    // Someone not in the room stays in the set and is silenced when their audio is subscribed.
    if (silenced)
        _silenced.insert(identity);
    else
        _silenced.remove(identity);
    co_await _queued([this, identity, silenced] { return _silenceJob(identity, silenced); });
}

QCoro::Task<> LiveKitRoom::_silenceJob(QString identity, bool silenced)
{
    QPointer<LiveKitRoom> self(this);
    const auto room = _room;
    const auto participant = room ? room->remoteParticipants().value(identity) : nullptr;
    if (!participant)
        co_return;
    // values() makes a copy, so tracks that come or go during the waits do not disturb the loop.
    for (const PublicationPtr &publication : participant->publications.values()) {
        if (!self || _left)
            co_return;
        if (!isAudio(*publication))
            continue;
        if (silenced)
            co_await room->disable(publication);
        else
            co_await room->enable(publication);
    }
}

// _subscribe turns away publications already marked unencrypted; this catches one that is so
// marked when its track arrives. Disabling comes before the _left check and outside the queue,
// because a queued job would come too late, or do nothing once left.
void LiveKitRoom::_onTrackSubscribed(const std::shared_ptr<MediaTrack> &track, const PublicationPtr &publication)
{
    if (publication->encryption != FrameEncryption::none)
        return;
    // Not one frame of it is played.
    track->disable();
    if (_left)
        return;
    if (_onError)
        _onError(kUnencryptedTrack);
    _queue([this, track, publication] { return _dropTrack(track, publication); });
}

QCoro::Task<> LiveKitRoom::_dropTrack(std::shared_ptr<MediaTrack> track, PublicationPtr publication)
{
    const auto room = _room;
    if (room)
        co_await room->unsubscribe(publication);
    co_await track->stop();
}

// Sends the whole map each time, so people who have gone simply drop out of it. Someone with a
// muted microphone and a running camera counts as muted; one unmuted audio track among several is
// enough for false.
void LiveKitRoom::_emitRemoteMuted()
{
    if (_left || !_room)
        return;
    QMap<QString, bool> muted;
    const auto participants = _room->remoteParticipants();
    for (auto it = participants.cbegin(); it != participants.cend(); ++it) {
        bool speaking = false;
        for (const PublicationPtr &publication : std::as_const(it.value()->publications))
            speaking = speaking || (isAudio(*publication) && !publication->muted);
        muted.insert(it.key(), !speaking);
    }
    emit remoteMuted(muted);
}

// The room's events.

void LiveKitRoom::_state(const QString &state)
{
    if (_left)
        return;
    emit connectionState(state);
    _emitRemoteMuted();
}

QCoro::Task<> LiveKitRoom::_bringIn(std::shared_ptr<MediaParticipant> participant)
{
    QPointer<LiveKitRoom> self(this);
    // The key is loaded before the subscriptions so that the first frames can be decrypted.
    // Without a current key the tracks are still subscribed, and the next key switch loads it for
    // everyone present.
    if (const auto key = _keys->currentKey())
        co_await _load(*key, {participant->identity});
    for (const PublicationPtr &publication : participant->publications.values()) {
        if (!self || _left)
            co_return;
        co_await _subscribe(publication);
    }
}

QCoro::Task<> LiveKitRoom::_participantJoined(std::shared_ptr<MediaParticipant> participant)
{
    QPointer<LiveKitRoom> self(this);
    co_await _bringIn(std::move(participant));
    // Needed for someone who joins without publishing anything, since _subscribe reports only when
    // there is a publication.
    if (self)
        _emitRemoteMuted();
}

// Runs after connecting and after each reconnection, and may be repeated: keys are set again, but
// publications already tried are passed over.
QCoro::Task<> LiveKitRoom::_synchronizeRoom()
{
    QPointer<LiveKitRoom> self(this);
    const auto room = _room;
    if (!room)
        co_return;
    const auto participants = room->remoteParticipants().values();
    for (const auto &participant : participants) {
        if (!self || _left)
            co_return;
        co_await _bringIn(participant);
    }
    if (!self || _left)
        co_return;
    if (_appliedEpoch > 0)
        room->setKeyIndex(keyIndexFor(_appliedEpoch));
    co_await _updateMic();
}

void LiveKitRoom::_listen()
{
    MediaRoom *room = _room.get();
    // Each connection is kept in _roomEvents, so that leave and the destructor can cut them all
    // before the room is disposed.
    const auto on = [this, room](auto signal, auto handler) {
        _roomEvents.append(QObject::connect(room, signal, this, handler));
    };
    on(&MediaRoom::connected, [this] { _state(QStringLiteral("connected")); });
    on(&MediaRoom::reconnecting, [this] { _state(QStringLiteral("reconnecting")); });
    on(&MediaRoom::reconnected, [this] {
        if (_left)
            return;
        _state(QStringLiteral("connected"));
        if (_onReconnected)
            _onReconnected();
        // Checked again because the owner may have called leave from _onReconnected.
        if (!_left)
            _queue([this] { return _synchronizeRoom(); });
    });
    on(&MediaRoom::disconnected, [this](const QString &reason) {
        if (_left)
            return;
        _state(QStringLiteral("disconnected"));
        if (_onDisconnected)
            _onDisconnected(reason);
    });
    on(&MediaRoom::activeSpeakersChanged, [this](const QStringList &identities) {
        if (!_left)
            emit activeSpeakers(identities);
    });
    on(&MediaRoom::participantConnected, [this](const std::shared_ptr<MediaParticipant> &participant) {
        _queue([this, participant] { return _participantJoined(participant); });
    });
    // The person stays in _silenced, so they are silenced again if they come back.
    on(&MediaRoom::participantDisconnected, [this] { _emitRemoteMuted(); });
    on(&MediaRoom::trackUnpublished, [this] { _emitRemoteMuted(); });
    on(&MediaRoom::trackPublished,
       [this](const PublicationPtr &publication) { _queue([this, publication] { return _subscribe(publication); }); });
    on(&MediaRoom::trackMuted, [this](const PublicationPtr &publication) {
        _emitRemoteMuted();
        // Reported as the server's doing only if this side wants the microphone on and its key is
        // committed; otherwise the mute may come from _updateMic.
        if (!_left && publication->local && publication->source == MediaSource::microphone && _micWanted
            && _committed())
            emit localMutedByServer(true);
    });
    on(&MediaRoom::trackUnmuted, [this](const PublicationPtr &publication) {
        _emitRemoteMuted();
        if (!_left && publication->local && publication->source == MediaSource::microphone)
            emit localMutedByServer(false);
    });
    on(&MediaRoom::trackSubscribed,
       [this](const std::shared_ptr<MediaTrack> &track, const PublicationPtr &publication) {
           _onTrackSubscribed(track, publication);
       });
    on(&MediaRoom::frameCryptorStateChanged, [this](const QString &, FrameCryptorState state) {
        if (state == FrameCryptorState::missingKey || state == FrameCryptorState::decryptionFailed)
            _keys->onInvalidKey();
    });
}

} // namespace doz
