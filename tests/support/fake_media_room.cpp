/*
 * Imitates a media room in memory, with one log and one set of scripted failures, both kept in the
 * client. Operations that can fail go through step() before they change a field or emit a signal,
 * so a refused one leaves nothing but its log entry. The script methods, such as join() and
 * publish(), change the room's records first and then emit, without logging. Rooms, tracks and key
 * providers hold the client by reference, so it must outlive them.
 */
#include "support/fake_media_room.h"

#include <stdexcept>
#include <utility>

namespace doz::test {

namespace {

// Identity "alice" and track "TR_1" give "alice/TR_1". The own microphone has no identity set, so
// it reads "/TR_mic".
QString nameOf(const TrackPublication &publication)
{
    return publication.identity + QLatin1Char('/') + publication.trackId;
}

} // namespace

// Logs before it checks, so a refused operation is in the log too. The whole first word is
// compared: "key alice 2" is looked up as "key", which leaves "keyIndex 2" alone, while "mic on"
// and "mic off" both fail under "mic". From a coroutine the exception reaches the caller when the
// task is awaited; from makeRoom(), setKeyIndex() and setReconnectOptions() it leaves the call
// itself.
void FakeMediaRoomClient::step(const QString &entry)
{
    log << entry;
    if (failing.contains(entry.section(QLatin1Char(' '), 0, 0)))
        throw std::runtime_error("media room refused " + entry.toStdString());
}

QCoro::Task<std::unique_ptr<FrameKeyProvider>> FakeMediaRoomClient::makeKeyProvider(FrameKeyOptions options)
{
    step(QStringLiteral("provider"));
    keyOptions = options;
    auto provider = std::make_unique<FakeKeyProvider>(*this);
    // A QPointer to what the caller will own: it turns null by itself when the provider is
    // destroyed.
    keys = provider.get();
    co_return provider;
}

std::unique_ptr<MediaRoom> FakeMediaRoomClient::makeRoom(const MediaRoomOptions &options)
{
    step(QStringLiteral("room"));
    auto made = std::make_unique<FakeMediaRoom>(*this, options);
    room = made.get();
    return made;
}

FakeKeyProvider::FakeKeyProvider(FakeMediaRoomClient &client) : _client(client) {}

FakeKeyProvider::~FakeKeyProvider()
{
    // Set before the gates open, so whoever they wake already finds it true.
    _client.providerGone = true;
    // Held sets end; their coroutines touch nothing of the provider after waking.
    for (const auto &gate : _held)
        gate->open();
}

// The text and the slot are recorded before any wait, so getLatestIndex() reports the new slot
// while the set is still held.
QCoro::Task<void> FakeKeyProvider::setKey(QString identity, int index, QString keyText)
{
    _client.step(QStringLiteral("key %1 %2").arg(identity).arg(index));
    texts << keyText;
    _latest.insert(identity, index);
    if (!_client.holdKeys)
        co_return;
    auto gate = std::make_shared<ChainGate>();
    _held.push_back(gate);
    // Nothing may use `this` after the wait, since the destructor opens the gates as well.
    co_await ChainGate::Awaiter{gate};
}

int FakeKeyProvider::getLatestIndex(const QString &identity) const
{
    // An identity with no key reads as 0, the same as one whose latest key went into slot 0.
    return _latest.value(identity, 0);
}

bool FakeKeyProvider::releaseKey()
{
    if (_held.empty())
        return false;
    // Taken out of the list before it opens, so a key set started by the woken code joins a list
    // that no longer has this gate.
    const auto gate = _held.front();
    _held.erase(_held.begin());
    gate->open();
    return true;
}

void FakeTrack::disable()
{
    // Written straight to the log, so "track" in `failing` makes stop() throw but never disable().
    _client.log << QStringLiteral("track disable ") + _trackId;
}

QCoro::Task<> FakeTrack::stop()
{
    _client.step(QStringLiteral("track stop ") + _trackId);
    co_return;
}

FakeMediaRoom::FakeMediaRoom(FakeMediaRoomClient &client, MediaRoomOptions options)
    : options(std::move(options)), _client(client)
{
    // Stands apart from the participants: remoteParticipants() doesn't list it, and a test reaches
    // it through this field.
    microphone = std::make_shared<TrackPublication>();
    microphone->trackId = QStringLiteral("TR_mic");
    microphone->local = true;
    microphone->source = MediaSource::microphone;
    microphone->encryption = FrameEncryption::gcm;
}

FakeMediaRoom::~FakeMediaRoom() = default;

void FakeMediaRoom::_step(const QString &entry)
{
    _client.step(entry);
}

QCoro::Task<> FakeMediaRoom::connect(QString url, QString token, MediaRoomOptions options)
{
    _step(QStringLiteral("connect ") + url);
    // Token and options are stored before the signal, so a directly connected slot can read them.
    // Such a slot runs inside this call, before the task ends.
    this->token = token;
    connectOptions = std::move(options);
    emit connected();
    co_return;
}

QCoro::Task<> FakeMediaRoom::subscribe(std::shared_ptr<TrackPublication> publication)
{
    _step(QStringLiteral("subscribe ") + nameOf(*publication));
    co_return;
}

QCoro::Task<> FakeMediaRoom::unsubscribe(std::shared_ptr<TrackPublication> publication)
{
    _step(QStringLiteral("unsubscribe ") + nameOf(*publication));
    co_return;
}

QCoro::Task<> FakeMediaRoom::enable(std::shared_ptr<TrackPublication> publication)
{
    _step(QStringLiteral("enable ") + nameOf(*publication));
    co_return;
}

QCoro::Task<> FakeMediaRoom::disable(std::shared_ptr<TrackPublication> publication)
{
    _step(QStringLiteral("disable ") + nameOf(*publication));
    co_return;
}

QCoro::Task<> FakeMediaRoom::setMicrophoneEnabled(bool on)
{
    _step(on ? QStringLiteral("mic on") : QStringLiteral("mic off"));
    microphoneOn = on;
    co_return;
}

void FakeMediaRoom::setKeyIndex(int index)
{
    _step(QStringLiteral("keyIndex %1").arg(index));
    keyIndex = index;
}

void FakeMediaRoom::setReconnectOptions(MediaRoomOptions options)
{
    _step(QStringLiteral("reconnectOptions"));
    reconnectOptions = std::move(options);
}

QCoro::Task<> FakeMediaRoom::disconnect()
{
    _step(QStringLiteral("disconnect"));
    // Emitted whether or not connect() came first, and the participants stay in the map.
    emit disconnected(QStringLiteral("clientInitiated"));
    co_return;
}

std::shared_ptr<WebrtcMedia> FakeMediaRoom::audioMedia(std::shared_ptr<WebrtcMedia> listing)
{
    _client.roomMediaListing = std::move(listing);
    return _client.roomMedia;
}

void FakeMediaRoom::dispose()
{
    _client.log << QStringLiteral("dispose");
}

std::shared_ptr<MediaParticipant> FakeMediaRoom::join(const QString &identity)
{
    auto participant = std::make_shared<MediaParticipant>();
    participant->identity = identity;
    // In the map before the signal, so a slot finds it in remoteParticipants(). Joining again
    // under the same identity replaces the old record, its publications included.
    _participants.insert(identity, participant);
    emit participantConnected(participant);
    return participant;
}

void FakeMediaRoom::part(const QString &identity)
{
    // Removed before the signal; an identity that isn't there gives a null pointer and no signal.
    // No trackUnpublished is sent for the tracks that go with it.
    if (const auto participant = _participants.take(identity))
        emit participantDisconnected(participant);
}

// The identity must have joined first, because the participant is used without a null check. Any
// kind other than audio gets the camera as its source. A track id published again replaces the
// earlier entry, while holders of the old publication keep that object.
std::shared_ptr<TrackPublication> FakeMediaRoom::publish(const QString &identity, const QString &trackId,
                                                         FrameEncryption encryption, MediaKind kind)
{
    auto publication = std::make_shared<TrackPublication>();
    publication->trackId = trackId;
    publication->identity = identity;
    publication->kind = kind;
    publication->source = kind == MediaKind::audio ? MediaSource::microphone : MediaSource::camera;
    publication->encryption = encryption;
    _participants.value(identity)->publications.insert(trackId, publication);
    emit trackPublished(publication);
    return publication;
}

void FakeMediaRoom::unpublish(const QString &identity, const QString &trackId)
{
    // The participant must be present here too, but an unknown track id is passed over without a
    // signal.
    if (const auto publication = _participants.value(identity)->publications.take(trackId))
        emit trackUnpublished(publication);
}

void FakeMediaRoom::deliver(const std::shared_ptr<TrackPublication> &publication)
{
    // Makes a new track at each call and doesn't look at whether subscribe() was called, so a test
    // can deliver late, twice or unasked.
    emit trackSubscribed(std::make_shared<FakeTrack>(_client, publication->trackId), publication);
}

void FakeMediaRoom::serverMute(const std::shared_ptr<TrackPublication> &publication, bool muted)
{
    // Set before the signal so that slots read the new value. The signal goes out even when the
    // value was already the same.
    publication->muted = muted;
    if (muted)
        emit trackMuted(publication);
    else
        emit trackUnmuted(publication);
}

} // namespace doz::test
