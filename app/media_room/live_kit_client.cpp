/*
 * Keeps one device in a media room: it joins over a signal channel, lets a room model track the
 * participants and their tracks, and rejoins when the link drops. Channel messages feed the model,
 * whose signals the room passes on as its own; an optional media transport works with the same
 * frame cryptor. Subscriptions and the microphone wish are stored apart from any link, so they can
 * be replayed on a new one. Joins and rejoins compare a generation number after each wait, which
 * is how ending the room stops them. The client pairs each new key provider's cryptor with the
 * next room made.
 */
#include "media_room/live_kit_client.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "media_room/frame_cryptor.h"
#include "media_room/media_room_entry.h"
#include "media_room/media_transport.h"
#include "media_room/room_model.h"
#include "media_room/signal_channel.h"
#include "media_room/transport.h"

#include <QPointer>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

// Delays before the rejoins of one lost link.
constexpr qint64 kRejoinDelaysMs[] = {0, 1'000, 2'000, 4'000, 8'000};

// Moves from fresh through connecting to connected, then back and forth with reconnecting until
// ended or disposed. No path leads back to fresh, so a room serves for one connect.
class LiveKitRoom final : public MediaRoom {
public:
    LiveKitRoom(MediaRoomOptions options, std::shared_ptr<FrameCryptor> cryptor,
                std::unique_ptr<MediaTransport> transport)
        : _options(std::move(options)), _reconnectOptions(_options), _cryptor(std::move(cryptor)),
          _transport(std::move(transport))
    {
        // The cryptor is shared and can outlive the room, hence the guarded pointer here and the
        // reset of onState in dispose.
        _cryptor->onState = [self = QPointer<LiveKitRoom>(this)](const QString &identity, FrameCryptorState state) {
            if (self)
                emit self->frameCryptorStateChanged(identity, state);
        };
        // Without a transport the room still does all its signalling. The callbacks hold a bare
        // this because the room owns the transport and destroys it in dispose.
        if (_transport) {
            _transport->ownerOf = [this](const QString &trackId) {
                const std::shared_ptr<TrackPublication> publication = _publication(trackId);
                return publication ? publication->identity : QString();
            };
            _transport->subscribed = [this](const QString &trackId, std::shared_ptr<MediaTrack> track) {
                if (const std::shared_ptr<TrackPublication> publication = _publication(trackId))
                    emit trackSubscribed(track, publication);
            };
        }
        const auto forward = [this](auto signal, auto to) { QObject::connect(&_model, signal, this, to); };
        forward(&RoomModel::participantConnected, &MediaRoom::participantConnected);
        forward(&RoomModel::participantDisconnected, &MediaRoom::participantDisconnected);
        forward(&RoomModel::trackPublished, &MediaRoom::trackPublished);
        forward(&RoomModel::trackUnpublished, &MediaRoom::trackUnpublished);
        forward(&RoomModel::trackMuted, &MediaRoom::trackMuted);
        forward(&RoomModel::trackUnmuted, &MediaRoom::trackUnmuted);
        forward(&RoomModel::activeSpeakersChanged, &MediaRoom::activeSpeakersChanged);
    }

    ~LiveKitRoom() override { dispose(); }

    LiveKitRoom(const LiveKitRoom &) = delete;
    LiveKitRoom &operator=(const LiveKitRoom &) = delete;

    QCoro::Task<> connect(QString url, QString token, MediaRoomOptions options) override
    {
        // A failed connect leaves the room ended, so trying again takes a new room.
        if (_phase != Phase::fresh)
            throw std::logic_error("the room was connected before");
        _phase = Phase::connecting;
        _url = url;
        _token = token;
        _reconnectOptions = options;
        QPointer<LiveKitRoom> self(this);
        // Compared after each wait. If the room starts at 0 and disconnect() runs during the join,
        // _end makes it 1, and the join wakes to 0 != 1 and throws instead of going on.
        const int generation = _generation;
        std::optional<SignalJoin> join;
        std::exception_ptr failure;
        try {
            join = co_await _open(options);
        } catch (...) {
            // Kept rather than handled here, because members may be touched only after the check
            // below that the room still exists and was not left.
            failure = std::current_exception();
        }
        if (!self || _generation != generation)
            throw SignalFailed("the room was left");
        if (failure) {
            _phase = Phase::ended;
            std::rethrow_exception(failure);
        }
        _joined(*join);
        _model.applyJoin(*join);
        if (_transport) {
            try {
                co_await _transport->connected();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self || _generation != generation)
                throw SignalFailed("the room was left");
            if (failure) {
                // Ending comes before closing the channel, so a loss reported by that channel
                // finds the phase ended and starts no rejoin.
                _end();
                _dropChannel();
                std::rethrow_exception(failure);
            }
        }
        _phase = Phase::connected;
        // What was asked while the media connection came up goes out now.
        for (const QString &sid : std::as_const(_subscribed))
            _channel->subscribe(sid, true);
        for (const QString &sid : std::as_const(_disabled))
            _channel->setDisabled(sid, true);
        emit connected();
    }

    QMap<QString, std::shared_ptr<MediaParticipant>> remoteParticipants() const override
    {
        return _model.participants();
    }

    QCoro::Task<> subscribe(std::shared_ptr<TrackPublication> publication) override
    {
        _usable();
        // The set holds the wish and the channel call below carries it out. While connecting or
        // reconnecting, _live() is false and just the set changes; connect or _rejoined sends it
        // later.
        _subscribed.insert(publication->trackId);
        if (_transport)
            _transport->setSubscribed(publication->trackId, true);
        if (_live())
            _channel->subscribe(publication->trackId, true);
        co_return;
    }

    QCoro::Task<> unsubscribe(std::shared_ptr<TrackPublication> publication) override
    {
        _usable();
        _subscribed.remove(publication->trackId);
        if (_transport)
            _transport->setSubscribed(publication->trackId, false);
        if (_live())
            _channel->subscribe(publication->trackId, false);
        co_return;
    }

    QCoro::Task<> enable(std::shared_ptr<TrackPublication> publication) override
    {
        _usable();
        _disabled.remove(publication->trackId);
        if (_live())
            _channel->setDisabled(publication->trackId, false);
        co_return;
    }

    QCoro::Task<> disable(std::shared_ptr<TrackPublication> publication) override
    {
        _usable();
        _disabled.insert(publication->trackId);
        if (_live())
            _channel->setDisabled(publication->trackId, true);
        co_return;
    }

    QCoro::Task<> setMicrophoneEnabled(bool on) override
    {
        // Switching off skips _usable and so throws in no phase. If a publish is still waiting
        // there is no _mic to mute yet; _publishMicrophone then sees _micOn false and mutes the
        // track as soon as it is confirmed.
        if (!on) {
            _micOn = false;
            if (_transport)
                _transport->setMicrophoneOn(false);
            if (_mic && !_mic->muted && _live()) {
                _channel->mute(_mic->trackId, true);
                _model.setLocalMuted(_mic->trackId, true);
            }
            co_return;
        }
        _usable();
        _micOn = true;
        if (_phase == Phase::reconnecting)
            co_return; // published again once the room is back
        if (!_mic) {
            co_await _publishMicrophone();
            // The wait may have ended without a track because the link went, or the microphone may
            // have been switched off meanwhile; either way the transport must not start sending.
            if (!_mic || !_micOn)
                co_return;
        } else if (_mic->muted && _live()) {
            _channel->mute(_mic->trackId, false);
            _model.setLocalMuted(_mic->trackId, false);
        }
        if (_transport)
            _transport->setMicrophoneOn(true);
    }

    void setKeyIndex(int index) override
    {
        // Goes to the provider from the options and not straight to _cryptor, since that provider
        // may wrap it.
        if (_options.keyProvider)
            _options.keyProvider->setCurrentIndex(index);
    }

    // Read afresh at each rejoin attempt, so a change during a running rejoin counts from the next
    // attempt. The key provider and the publish timeout still come from _options.
    void setReconnectOptions(MediaRoomOptions options) override { _reconnectOptions = std::move(options); }

    QCoro::Task<> disconnect() override
    {
        if (_phase == Phase::ended || _phase == Phase::disposed)
            co_return;
        // Read before _end overwrites the phase. A room that was never connected ends without a
        // disconnected signal.
        const bool wasOpen = _phase != Phase::fresh;
        _end();
        // Must follow _end: if leaving makes the channel report a loss, _lost ignores it because
        // the phase is no longer connected.
        if (_channel)
            _channel->leave();
        if (wasOpen)
            emit disconnected(QStringLiteral("clientInitiated"));
    }

    std::shared_ptr<WebrtcMedia> audioMedia(std::shared_ptr<WebrtcMedia> listing) override
    {
        return _transport ? _transport->audioMedia(std::move(listing)) : nullptr;
    }

    void dispose() override
    {
        // Runs again from the destructor after an explicit call, so a second run has to do
        // nothing.
        if (_phase == Phase::disposed)
            return;
        _end();
        _phase = Phase::disposed;
        _dropChannel();
        QObject::disconnect(&_model, nullptr, this, nullptr);
        _transport.reset();
        _cryptor->onState = nullptr;
    }

private:
    enum class Phase { fresh, connecting, connected, reconnecting, ended, disposed };

    // Lets connecting and reconnecting through, since wishes made then are stored and sent later.
    // Code that needs to reach the server now asks _live() instead.
    void _usable() const
    {
        if (_phase == Phase::fresh || _phase == Phase::ended || _phase == Phase::disposed)
            throw std::logic_error("the room is not connected");
    }
    bool _live() const { return _phase == Phase::connected && _channel && _channel->isOpen(); }

    // No later step of a join, a rejoin or a publish goes on after this.
    void _end()
    {
        // Outdates the number that a suspended connect or _rejoin holds, so each gives up at its
        // next check.
        ++_generation;
        _phase = Phase::ended;
        _dropPublish();
    }

    // A publish the link took with it ends without a track, and the one who asked for it goes on.
    void _dropPublish()
    {
        // _publishing is cleared before the waiter is released, so a publish on the next link can
        // start its own outcome. The empty result tells _publishMicrophone to add no track.
        if (auto publishing = std::exchange(_publishing, {}); publishing && !publishing->done())
            publishing->succeed(std::nullopt);
    }

    // The old link goes later: its own signal may be what asked for the new one.
    void _dropChannel()
    {
        if (!_channel)
            return;
        // The pointer is released instead of reset because reset would delete the channel at once,
        // perhaps inside its own signal. Afterwards _channel is null and _live() is false.
        _channel->close();
        _channel.release()->deleteLater();
    }

    // Used by the first join and by each rejoin attempt, so it also discards the channel of a
    // failed attempt. All handlers are connected before open is called, so no message from the new
    // link can arrive unheard.
    QCoro::Task<SignalJoin> _open(MediaRoomOptions options)
    {
        _dropChannel();
        _channel = std::make_unique<SignalChannel>();
        SignalChannel *channel = _channel.get();
        QObject::connect(channel, &SignalChannel::participantsUpdated, &_model, &RoomModel::applyUpdate);
        QObject::connect(channel, &SignalChannel::trackUnpublished, &_model, &RoomModel::applyUnpublished);
        QObject::connect(channel, &SignalChannel::speakersChanged, &_model, &RoomModel::applySpeakers);
        // A server mute also stops the transport's microphone. A server unmute changes the model
        // but does not start the microphone again.
        QObject::connect(channel, &SignalChannel::mutedByServer, this, [this](const QString &sid, bool muted) {
            if (muted && _mic && _mic->trackId == sid && _transport)
                _transport->setMicrophoneOn(false);
            _model.applyServerMute(sid, muted);
        });
        // Matches the answer to the waiting publish by the id sent in addTrack. The done() check
        // skips an answer that comes after the deadline has already settled the outcome.
        QObject::connect(channel, &SignalChannel::trackPublished, this,
                         [this](const QString &cid, const SignalTrack &track) {
                             if (_publishing && cid == _micCid && !_publishing->done())
                                 _publishing->succeed(track);
                         });
        // The next _open joins with this token. An empty one is ignored, so the last usable token
        // stays.
        QObject::connect(channel, &SignalChannel::tokenRefreshed, this, [this](const QString &token) {
            if (!token.isEmpty())
                _token = token;
        });
        // Action 0 ends the room for good, which also stops a join or rejoin under way. Any other
        // action is treated like a lost link.
        QObject::connect(channel, &SignalChannel::leaveAsked, this, [this](int reason, int action) {
            if (action == 0) {
                _end();
                emit disconnected(RoomModel::leaveReasonName(reason));
            } else {
                _lost();
            }
        });
        QObject::connect(channel, &SignalChannel::lost, this, [this] { _lost(); });
        // Each link gets connections of its own: they follow its descriptions from the first frame.
        if (_transport)
            _transport->attach(*channel, _url, options.iceServers);
        return channel->open(_url, _token, options.protocolVersion, options.clientProtocol);
    }

    // What the join tells the frames: who this device is, and what the server's own frames end with.
    void _joined(const SignalJoin &join)
    {
        _cryptor->setServerTrailer(join.sifTrailer);
        _cryptor->setSender(join.participant.identity, _options.keyProvider);
    }

    // Searches the participants in turn and returns null for an unknown track id; ownerOf turns
    // that into an empty identity.
    std::shared_ptr<TrackPublication> _publication(const QString &trackId) const
    {
        const auto participants = _model.participants();
        for (const auto &participant : participants)
            if (const auto publication = participant->publications.value(trackId))
                return publication;
        return nullptr;
    }

    void _lost()
    {
        // One loss can be reported more than once, by leaveAsked and by lost. The first report
        // changes the phase, so later ones cannot start a second rejoin loop. During the first
        // join, failures go to the caller of connect instead.
        if (_phase != Phase::connected)
            return;
        _phase = Phase::reconnecting;
        _dropPublish(); // the rejoin publishes the microphone again
        if (_transport) {
            _transport->setMicrophoneOn(false);
            _transport->detach();
        }
        emit reconnecting();
        detach(_rejoin(QPointer<LiveKitRoom>(this), _generation), "media room rejoin");
    }

    // Static and given a QPointer, because the coroutine can outlive the room: self is checked
    // after each wait before it is used. There is no limit on attempts; the loop goes on until a
    // join succeeds or the generation changes.
    static QCoro::Task<> _rejoin(QPointer<LiveKitRoom> self, int generation)
    {
        for (int attempt = 0;; ++attempt) {
            // Attempts 0 to 4 wait 0, 1, 2, 4 and 8 seconds. From attempt 5 on the index is
            // capped, min(5, 4) = 4, so each further wait is 8 seconds.
            const qint64 delay = kRejoinDelaysMs[std::min<size_t>(attempt, std::size(kRejoinDelaysMs) - 1)];
            if (delay > 0)
                co_await sleepFor(delay);
            if (!self || self->_generation != generation)
                co_return;
            std::optional<SignalJoin> join;
            try {
                join = co_await self->_open(self->_reconnectOptions);
            } catch (const SignalFailed &) {
            }
            if (!self || self->_generation != generation)
                co_return;
            if (!join)
                continue;
            self->_joined(*join);
            if (self->_transport) {
                bool up = true;
                try {
                    co_await self->_transport->connected();
                } catch (const SignalFailed &) {
                    up = false;
                }
                if (!self || self->_generation != generation)
                    co_return;
                // The signal link came up but the media did not, so the whole join is repeated on
                // a fresh channel.
                if (!up)
                    continue;
            }
            self->_rejoined(*join);
            co_return;
        }
    }

    void _rejoined(const SignalJoin &join)
    {
        _phase = Phase::connected;
        // This publication belonged to the old link. With _mic empty, setMicrophoneEnabled(true)
        // publishes anew instead of just unmuting.
        _mic.reset();
        _model.applyJoin(join);
        // The server forgot what this client asked of it on the old link.
        const auto participants = _model.participants();
        QSet<QString> present;
        for (const auto &participant : participants)
            for (const QString &sid : participant->publications.keys())
                present.insert(sid);
        // Drops wishes for tracks that vanished during the gap. With A and B subscribed and B and
        // C now listed, only B is asked for again; C waits for a subscribe call.
        _subscribed.intersect(present);
        _disabled.intersect(present);
        for (const QString &sid : std::as_const(_subscribed))
            _channel->subscribe(sid, true);
        for (const QString &sid : std::as_const(_disabled))
            _channel->setDisabled(sid, true);
        emit reconnected();
        // The phase is checked again because a slot on reconnected may have ended the room.
        if (_micOn && _phase == Phase::connected)
            detach(setMicrophoneEnabled(true), "media room microphone");
    }

    QCoro::Task<> _publishMicrophone()
    {
        // One publish runs at a time, and a second caller shares its outcome. The local copy keeps
        // that outcome alive when the first caller resets _publishing.
        if (_publishing) {
            auto waiting = _publishing;
            co_await SharedOutcome<std::optional<SignalTrack>>::wait(waiting);
            co_return;
        }
        // Stricter than _usable: a publish asked for while the first join is still running throws.
        if (!_live())
            throw std::logic_error("the room is not connected");
        // With a transport the id has to be that of its own microphone track. Otherwise one is
        // made up from the prefix and 32 hex digits. It is set before addTrack, so the answer can
        // be matched.
        _micCid = _transport ? _transport->microphoneTrackId()
                             : QStringLiteral("TR_") + QUuid::createUuid().toString(QUuid::Id128);
        auto publishing = std::make_shared<SharedOutcome<std::optional<SignalTrack>>>();
        _publishing = publishing;
        Timer deadline;
        // Captures the outcome and not the room, so it needs no check that the room still exists.
        // Confirmation and deadline both test done(), so whichever comes first settles it.
        deadline.start(_options.publishTimeout.count(), [publishing] {
            if (!publishing->done())
                publishing->fail(std::make_exception_ptr(SignalFailed("the server did not confirm the track")));
        });
        QPointer<LiveKitRoom> self(this);
        _channel->addTrack(_micCid);
        const std::optional<SignalTrack> track = co_await SharedOutcome<std::optional<SignalTrack>>::wait(publishing);
        // An empty track means the link or the room ended. A different _publishing means this
        // publish has been replaced, and its track must not become _mic.
        if (!track || !self || self->_publishing != publishing)
            co_return;
        _publishing.reset();
        _mic = _model.addLocal(*track);
        if (_transport)
            _transport->published();
        if (!_micOn && _live()) {
            _channel->mute(_mic->trackId, true);
            _model.setLocalMuted(_mic->trackId, true);
        }
    }

    MediaRoomOptions _options;
    MediaRoomOptions _reconnectOptions;
    std::shared_ptr<FrameCryptor> _cryptor;
    std::unique_ptr<MediaTransport> _transport;
    std::unique_ptr<SignalChannel> _channel;
    RoomModel _model;
    Phase _phase = Phase::fresh;
    // Raised by _end alone. A lost link leaves it unchanged, so the rejoin can run under the same
    // number.
    int _generation = 0;
    QString _url;
    QString _token; // the newest the server gave
    // Wishes by track id, which outlive a link; _rejoined trims them to the tracks still listed.
    QSet<QString> _subscribed;
    QSet<QString> _disabled;
    // What the user wants, which can differ from _mic: true with no _mic while a publish or rejoin
    // is under way.
    bool _micOn = false;
    QString _micCid;
    // Null until the server confirms the track, and again after each rejoin.
    std::shared_ptr<TrackPublication> _mic;
    std::shared_ptr<SharedOutcome<std::optional<SignalTrack>>> _publishing;
};

} // namespace

// The provider the caller holds (and may wrap) sets the keys of the cryptor the next room's frames go
// through.
class SharedCryptor final : public FrameKeyProvider {
public:
    explicit SharedCryptor(std::shared_ptr<FrameCryptor> cryptor) : _cryptor(std::move(cryptor)) {}
    QCoro::Task<void> setKey(QString identity, int index, QString keyText) override
    {
        // This copy keeps the cryptor alive through the wait even if the provider is destroyed
        // meanwhile.
        const std::shared_ptr<FrameCryptor> cryptor = _cryptor;
        co_await cryptor->setKey(identity, index, keyText);
    }
    int getLatestIndex(const QString &identity) const override { return _cryptor->getLatestIndex(identity); }
    int currentIndex() const override { return _cryptor->currentIndex(); }
    void setCurrentIndex(int index) override { _cryptor->setCurrentIndex(index); }

private:
    std::shared_ptr<FrameCryptor> _cryptor;
};

// The client owns the factory here, while makeRoom goes through _transports. As that is read from
// _owned, _owned has to be declared first.
LiveKitClient::LiveKitClient(std::unique_ptr<MediaTransportFactory> transports)
    : _owned(std::move(transports)), _transports(_owned.get())
{
}

LiveKitClient::~LiveKitClient() = default;

QCoro::Task<std::unique_ptr<FrameKeyProvider>> LiveKitClient::makeKeyProvider(FrameKeyOptions)
{
    auto cryptor = std::make_shared<FrameCryptor>();
    // Does not keep the cryptor alive: if the provider is dropped before makeRoom, lock() there
    // yields null and the room gets a cryptor without keys. A second provider made before the room
    // replaces the first.
    _latestCryptor = cryptor;
    co_return std::make_unique<SharedCryptor>(cryptor);
}

std::unique_ptr<MediaRoom> LiveKitClient::makeRoom(const MediaRoomOptions &options)
{
    // A room is made right after its provider; one made without any gets a cryptor with no keys,
    // which sends nothing.
    std::shared_ptr<FrameCryptor> cryptor = std::exchange(_latestCryptor, {}).lock();
    if (!cryptor || !options.keyProvider)
        cryptor = std::make_shared<FrameCryptor>();
    // Must come before the move below, so that transport and room use the same cryptor.
    std::unique_ptr<MediaTransport> transport = _transports ? _transports->makeTransport(cryptor) : nullptr;
    return std::make_unique<LiveKitRoom>(options, std::move(cryptor), std::move(transport));
}

} // namespace doz

doz::MediaRoomClient *doz_media_room_client(doz::MediaTransportFactory *transports)
{
    // The caller receives a bare pointer to a new client and has to delete it.
    return new doz::LiveKitClient(transports);
}

doz::MediaTransportFactory *doz_media_room_transports(const doz::RoomTransportOptions *options)
{
    // Null options stand for default-constructed ones.
    return new doz::RoomTransports(options ? *options : doz::RoomTransportOptions{});
}

doz::MediaRoomClient *doz_media_room_default_client()
{
    // Owns its transport factory, so deleting the client deletes the factory too.
    return new doz::LiveKitClient(std::make_unique<doz::RoomTransports>());
}
