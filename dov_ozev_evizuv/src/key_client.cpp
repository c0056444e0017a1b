/*
 * Drives room keys from creation or arrival to use. The steps start and onFrame each take a Turn
 * and keep a Hold, so they run one after another. A key made by freshKey or opened from a box goes
 * through install into the ring, and switchTo makes it current only once the server has accepted
 * its epoch. m_floor holds the last accepted epoch, m_sources who supplied each key not yet
 * committed, and m_generation voids old wait timers. Calls outside the queue can change the roster
 * or dispose the client during an await, so state is checked again after each sealing or opening.
 */
#include "key_client.h"

#include "box.h"
#include "bytes.h"
#include "errors.h"
#include "primitives.h"
#include "verify.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QVariant>

#include <utility>

namespace doz::dov {

using namespace std::chrono_literals;

namespace {

// Runs from the moment the last box of a new key has been handled until the commit is requested,
// which gives members time to open theirs.
constexpr auto kCommitDelay = 1500ms;
constexpr auto kWaitTime = 10s;
constexpr auto kDecryptRequestGap = 1s;

// The default CryptoRunner. It finishes without suspending, so no other call slips in during the
// job; an exception from the job surfaces at the caller's co_await.
QCoro::Task<void> runInline(std::function<void()> job)
{
    job();
    co_return;
}

// An integer 1..4294967295 held as a JSON number: 1.5 and "1" are refused.
std::int64_t frameEpoch(const QJsonObject &frame)
{
    const QJsonValue value = frame.value(QLatin1String("epoch"));
    // isDouble is true for every JSON number; the variant's type is what tells a stored integer
    // from a fraction.
    const int type = value.toVariant().typeId();
    const bool integer = value.isDouble() && (type == QMetaType::LongLong || type == QMetaType::Int);
    // A value of the wrong type becomes 0 and fails the range check below, so both cases throw the
    // same RangeError.
    const std::int64_t epoch = integer ? value.toInteger() : 0;
    if (epoch < 1 || epoch > 4294967295LL)
        throw RangeError("epoch", "epoch ngoài 1..4294967295");
    return epoch;
}

} // namespace

// Waits for the serial queue's turn.
class RoomKeyClient::Turn {
public:
    explicit Turn(RoomKeyClient *client) : m_client(client) {}
    // A free queue is taken on the spot and the step goes on without suspending. Otherwise the
    // caller is parked at the back of m_queued, and m_busy is already true when it wakes.
    bool await_ready()
    {
        if (m_client->m_busy)
            return false;
        m_client->m_busy = true;
        return true;
    }
    void await_suspend(std::coroutine_handle<> waiting) { m_client->m_queued.push_back(waiting); }
    void await_resume() {}

private:
    RoomKeyClient *m_client;
};

// Hands the queue to the next step when the current one ends, however it ends.
class RoomKeyClient::Hold {
public:
    explicit Hold(RoomKeyClient *client) : m_client(client) {}
    // A copy would pass the turn on twice, letting two steps run at once.
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    ~Hold()
    {
        // m_busy is cleared only when nobody waits. On a handover it stays true, so a new call
        // cannot overtake the step being resumed.
        if (m_client->m_queued.empty()) {
            m_client->m_busy = false;
            return;
        }
        const auto next = m_client->m_queued.front();
        // Taken off before resuming, because the resumed step runs right here and may itself end
        // and hand the queue on.
        m_client->m_queued.pop_front();
        next.resume();
    }

private:
    RoomKeyClient *m_client;
};

// m_ring is built from m_clock, not from the moved-out parameter, which relies on m_clock being
// declared before m_ring.
RoomKeyClient::RoomKeyClient(DeviceKeyPair device, QString identity, KeyMode mode, KeyClock clock, RandomSource random,
                             const KeyRoster &roster, KeyScheduler schedule, QString session, CryptoRunner crypto)
    : m_device(std::move(device)), m_identity(std::move(identity)), m_mode(mode), m_clock(std::move(clock)),
      m_random(std::move(random)), m_schedule(std::move(schedule)), m_session(std::move(session)),
      m_crypto(crypto ? std::move(crypto) : CryptoRunner(runInline)), m_ring(m_clock), m_roster(roster)
{
    // The device's own key belongs in the roster because indexes computes the verification values
    // over all roster keys, this one included.
    m_roster.insert(m_identity, m_device.publicKey());
}

void RoomKeyClient::listen(Listener listener)
{
    if (!m_disposed)
        m_listeners.push_back(std::move(listener));
}

// Loops over a copy, so a listener that calls listen cannot invalidate the iteration; the one it
// adds first hears the next event.
void RoomKeyClient::emitEvent(KeyClientEvent event)
{
    // A listener may dispose the client, which drops the list; nothing reaches the others after that.
    const auto listeners = m_listeners;
    for (std::size_t i = 0; i < listeners.size() && !m_disposed; ++i)
        listeners[i](event);
}

void RoomKeyClient::send(const QString &type, QJsonObject fields)
{
    fields.insert(QLatin1String("type"), type);
    fields.insert(QLatin1String("session"), m_session);
    emitEvent(KeySend{fields});
}

// Reports changes only. m_mic starts false, so a refusal before the first key emits nothing.
void RoomKeyClient::announceMic(bool allowed)
{
    if (m_mic == allowed)
        return;
    m_mic = allowed;
    emitEvent(MicAllowed{allowed});
}

// Each call voids the timers armed before it. A timer armed at generation 3 does nothing if a box
// or a switch has since raised the counter to 4, so scheduled actions need not be cancelled.
void RoomKeyClient::armWait()
{
    const auto generation = ++m_generation;
    m_schedule(kWaitTime, [this, generation] {
        if (!m_disposed && m_generation == generation && m_phase == KeyPhase::waiting)
            emitEvent(KeyRetryNeeded{});
    });
}

std::array<std::uint8_t, 4> RoomKeyClient::indexes(std::int64_t epoch) const
{
    return verifyIndexes(epoch, m_roster.values(), m_session);
}

// True only for another member whose stated key equals the roster's. Unreadable base64url counts
// as a mismatch instead of throwing, so one bad entry does not end the loop in handleCreate.
bool RoomKeyClient::recipientOk(const QJsonValue &identity, const QJsonValue &publicKey) const
{
    if (!identity.isString() || !publicKey.isString())
        return false;
    const QString id = identity.toString();
    if (id == m_identity || !m_roster.contains(id))
        return false;
    try {
        return bytesEqual(m_roster.value(id), unB64u(publicKey.toString()));
    } catch (const MalformedInput &) {
        return false;
    }
}

RoomKey RoomKeyClient::freshKey(std::int64_t epoch)
{
    const Secret bytes(m_random(32));
    return RoomKey(bytes.bytes(), epoch);
}

// The committed epoch, or 0 when there is none. Frame epochs start at 1, so before the first
// commit none is refused as already committed.
std::int64_t RoomKeyClient::epoch()
{
    const auto current = m_ring.current();
    return current ? current->epoch() : 0;
}

QCoro::Task<void> RoomKeyClient::start()
{
    co_await Turn(this);
    const Hold hold(this);
    // Checked after the wait for the turn, since the client may have been disposed or started
    // meanwhile.
    if (m_disposed || m_started)
        co_return;
    m_started = true;
    if (m_mode == KeyMode::create) {
        m_phase = KeyPhase::creating;
        // Epoch 1 has no member list to serve, so the commit is requested at once, without boxes
        // or delay.
        m_candidate = freshKey(1);
        install(*m_candidate, m_identity);
        send(QStringLiteral("room_key_commit"), {{QLatin1String("epoch"), 1}});
    } else {
        m_phase = KeyPhase::waiting;
        armWait();
    }
}

// Frames of another session are dropped silently, as are unknown types with a valid epoch. The
// epoch is parsed before the type is looked at, so a bad one gives a KeyError whatever the type.
QCoro::Task<void> RoomKeyClient::onFrame(QJsonObject frame)
{
    co_await Turn(this);
    const Hold hold(this);
    if (m_disposed)
        co_return;
    const QJsonValue session = frame.value(QLatin1String("session"));
    if (!session.isString() || session.toString() != m_session)
        co_return;
    bool refused = false;
    // Exceptions thrown inside the awaited handlers arrive here too. The listed ones all become a
    // single KeyError, and the queue moves on to the next frame.
    try {
        const auto epoch = frameEpoch(frame);
        const QString type = frame.value(QLatin1String("type")).toString();
        if (type == QLatin1String("room_key_commit"))
            handleCommit(frame, epoch);
        else if (type == QLatin1String("room_key_box"))
            co_await handleBox(frame, epoch);
        else if (type == QLatin1String("room_key_request"))
            co_await handleRequest(frame, epoch);
        else if (type == QLatin1String("room_key_create"))
            co_await handleCreate(frame, epoch);
    } catch (const BoxError &) {
        refused = true;
    } catch (const MalformedInput &) {
        refused = true;
    } catch (const InvalidArgument &) {
        refused = true;
    } catch (const RangeError &) {
        refused = true;
    } catch (const InvalidState &) {
        refused = true;
    }
    if (refused && !m_disposed)
        emitEvent(KeyError{});
}

// Makes a key for the requested epoch, installs it as this device's own, seals it to each listed
// member in turn and then schedules the commit request. A member that does not match the roster
// costs a KeyError, but the rest are still served.
QCoro::Task<void> RoomKeyClient::handleCreate(QJsonObject frame, std::int64_t epoch)
{
    // With epoch 4 committed and 5 as candidate, a repeated create for 5 is ignored, so members
    // are not sent a second, different key; one for 6 starts afresh.
    if (epoch <= this->epoch() || epoch < m_floor || (m_candidate && m_candidate->epoch() == epoch))
        co_return;
    const QJsonValue members = frame.value(QLatin1String("members"));
    if (!members.isArray())
        throw MalformedInput("room_key_create không có members");
    const RoomKey key = freshKey(epoch);
    m_candidate = key;
    m_phase = KeyPhase::creating;
    // Voids a wait timer still running from an earlier waiting phase.
    ++m_generation;
    install(key, m_identity);
    QSet<QString> served;
    for (const QJsonValue &entry : members.toArray()) {
        const QJsonObject member = entry.toObject();
        const QJsonValue identity = member.value(QLatin1String("identity"));
        if (entry.isObject() && identity.isString() && identity.toString() == m_identity)
            continue;
        if (!entry.isObject() || !recipientOk(identity, member.value(QLatin1String("public_key")))) {
            emitEvent(KeyError{});
            continue;
        }
        const QString to = identity.toString();
        // A member listed twice gets one box.
        if (served.contains(to))
            continue;
        served.insert(to);
        co_await sealAndSend(key, to, m_roster.value(to));
        if (m_disposed)
            co_return;
    }
    m_schedule(kCommitDelay, [this, epoch] {
        // During the delay the candidate may have been refused, replaced or committed; only the
        // same epoch, still in the creating phase, asks for its commit.
        if (!m_disposed && m_candidate && m_candidate->epoch() == epoch && m_phase == KeyPhase::creating)
            send(QStringLiteral("room_key_commit"), {{QLatin1String("epoch"), qint64(epoch)}});
    });
}

// Seals the current key again for one member. It answers only in the ready phase and for exactly
// the committed epoch; a valid request for another epoch is dropped without an error.
QCoro::Task<void> RoomKeyClient::handleRequest(QJsonObject frame, std::int64_t epoch)
{
    const QJsonValue to = frame.value(QLatin1String("to"));
    if (!recipientOk(to, frame.value(QLatin1String("public_key")))) {
        emitEvent(KeyError{});
        co_return;
    }
    const auto current = m_ring.current();
    if (current && current->epoch() == epoch && m_phase == KeyPhase::ready)
        co_await sealAndSend(*current, to.toString(), m_roster.value(to.toString()));
}

// Opens a box, installs its key and reports it with room_key_have. Boxes for a committed epoch or
// one below the floor are ignored before any decoding.
QCoro::Task<void> RoomKeyClient::handleBox(QJsonObject frame, std::int64_t epoch)
{
    if (epoch <= this->epoch() || epoch < m_floor)
        co_return;
    const QJsonValue fromValue = frame.value(QLatin1String("from"));
    const QJsonValue boxValue = frame.value(QLatin1String("box"));
    const QString from = fromValue.toString();
    if (!fromValue.isString() || !m_roster.contains(from) || !boxValue.isString()) {
        emitEvent(KeyError{});
        co_return;
    }
    // A copy taken before the await, so it can be compared with the roster as it stands
    // afterwards.
    const QByteArray senderKey = m_roster.value(from);
    const QByteArray box = unB64u(boxValue.toString());
    std::optional<BoxPayload> payload;
    co_await m_crypto([&] { payload = openRoomKeyBox(box, epoch, senderKey, m_device, m_identity, m_session); });
    if (m_disposed)
        co_return;
    // The member's device changed while the box was opening.
    if (!m_roster.contains(from) || !bytesEqual(m_roster.value(from), senderKey))
        co_return;
    const RoomKey key(payload->key(), epoch);
    const auto held = m_ring.byEpoch(epoch);
    // A repeat of the same key from the same member changes nothing and is not reported again.
    if (m_sources.value(epoch) == from && held && bytesEqual(held->bytes(), key.bytes()))
        co_return;
    install(key, from);
    ++m_generation;
    send(QStringLiteral("room_key_have"), {{QLatin1String("epoch"), qint64(epoch)}});
    // An epoch equal to the floor was accepted before its key arrived, so it goes into use now. A
    // higher one waits in the ring for its commit.
    if (epoch == m_floor)
        switchTo(epoch);
}

// Applies the server's verdict on an epoch. A refusal discards the own candidate and waits for
// another key. An acceptance raises the floor, then either switches to the held key, if it came
// from the named holder, or drops it and requests the right one.
void RoomKeyClient::handleCommit(const QJsonObject &frame, std::int64_t epoch)
{
    const QJsonValue accepted = frame.value(QLatin1String("accepted"));
    if (!accepted.isBool())
        return;
    if (!accepted.toBool()) {
        // Only a refusal of the candidate now being created counts; a late one for another epoch
        // must not remove a key.
        if (m_phase != KeyPhase::creating || !m_candidate || m_candidate->epoch() != epoch)
            return;
        m_ring.remove(epoch);
        m_sources.remove(epoch);
        m_candidate.reset();
        emitEvent(KeyDrop{});
        m_phase = KeyPhase::waiting;
        announceMic(false);
        armWait();
        return;
    }
    if (epoch <= this->epoch() || epoch < m_floor)
        return;
    const QJsonValue holderValue = frame.value(QLatin1String("holder"));
    if (!holderValue.isString())
        throw MalformedInput("room_key_commit không có holder");
    const QString holder = holderValue.toString();
    // From here on creates, boxes and commits below this epoch are refused, even if its key is not
    // held yet.
    m_floor = epoch;
    // Puts the own key back if a box from another member replaced it.
    if (m_candidate && m_candidate->epoch() == epoch && holder == m_identity)
        install(*m_candidate, m_identity);
    const bool held = m_ring.has(epoch);
    // Holding some key for the epoch is not enough: it must come from the holder, or this device
    // could use a different key from the rest of the room.
    if (held && m_sources.value(epoch) == holder) {
        // Switching comes first, so room_key_have is sent for a key already current.
        switchTo(epoch);
        send(QStringLiteral("room_key_have"), {{QLatin1String("epoch"), qint64(epoch)}});
        return;
    }
    if (held) {
        m_ring.remove(epoch);
        m_sources.remove(epoch);
        emitEvent(KeyDrop{});
    }
    if (m_candidate && m_candidate->epoch() == epoch)
        m_candidate.reset();
    m_phase = KeyPhase::waiting;
    announceMic(false);
    // The request names the committed epoch, which is still the old one: with 4 in use and 5
    // accepted but missing, it says 4.
    send(QStringLiteral("room_key_request"), {{QLatin1String("have"), qint64(this->epoch())}});
    armWait();
}

// Puts a key into the ring and records who supplied it. Different bytes for an epoch not yet
// committed replace the old key, with KeyDrop before KeyLoad; identical bytes only update the
// source.
void RoomKeyClient::install(const RoomKey &key, const QString &source)
{
    const auto epoch = key.epoch();
    const auto held = m_ring.byEpoch(epoch);
    const bool fresh = !held || !bytesEqual(held->bytes(), key.bytes());
    if (held && fresh) {
        // A key in use must not change under its epoch. The exception reaches onFrame and becomes
        // a KeyError.
        if (this->epoch() >= epoch)
            throw InvalidState("Không thay khoá đã commit");
        m_ring.remove(epoch);
        emitEvent(KeyDrop{});
    }
    if (fresh) {
        m_ring.put(key);
        emitEvent(KeyLoad{key, m_roster.keys()});
    }
    m_sources.insert(epoch, source);
    // The ring decides which epochs exist; sources of keys it no longer holds are removed.
    m_sources.removeIf([this](const auto &entry) { return !m_ring.has(entry.key()); });
}

// Takes its arguments by value, because onRoster may replace the roster while the coroutine is
// suspended and a reference into it would dangle. Each call draws a new nonce and ephemeral key,
// so no two boxes share them by design.
QCoro::Task<void> RoomKeyClient::sealAndSend(RoomKey key, QString to, QByteArray rosterKey)
{
    const BoxPayload payload(BoxPayloadKind::roomKey, key.bytes());
    const QByteArray nonce = m_random(12);
    const Secret ephemeralPrivate(m_random(32));
    const DeviceKeyPair ephemeral = DeviceKeyPair::fromPrivate(ephemeralPrivate.bytes());
    QByteArray sealed;
    co_await m_crypto(
        [&] { sealed = sealRoomKeyBox(ephemeral, key.epoch(), nonce, payload, to, rosterKey, m_device, m_session); });
    if (m_disposed)
        co_return;
    // The member's device changed while the box was sealed for the old one.
    if (!m_roster.contains(to) || !bytesEqual(m_roster.value(to), rosterKey))
        co_return;
    send(QStringLiteral("room_key_box"), {{QLatin1String("epoch"), qint64(key.epoch())},
                                          {QLatin1String("to"), to},
                                          {QLatin1String("box"), b64u(sealed)}});
}

// Makes an accepted epoch current. Listeners get KeySwitch before the microphone is allowed, then
// the new verification values.
void RoomKeyClient::switchTo(std::int64_t epoch)
{
    if (this->epoch() == epoch)
        return;
    m_ring.commit(epoch);
    m_candidate.reset();
    // Sources matter only until the commit, as later verdicts on these epochs are ignored.
    m_sources.removeIf([epoch](const auto &entry) { return entry.key() <= epoch; });
    m_phase = KeyPhase::ready;
    ++m_generation;
    emitEvent(KeySwitch{epoch});
    announceMic(true);
    emitEvent(KeyVerify{indexes(epoch)});
    // Older keys outlive the switch by the grace period. When it ends, one KeyDrop is emitted for
    // each epoch the ring reports as expired.
    m_schedule(KeyRing::kGrace, [this] {
        if (m_disposed)
            return;
        const auto expired = m_ring.expiredEpochs();
        for (qsizetype i = 0; i < expired.size(); ++i)
            emitEvent(KeyDrop{});
    });
}

void RoomKeyClient::onRoster(const KeyRoster &roster)
{
    if (m_disposed)
        return;
    const auto committed = epoch();
    // Must be computed before m_roster is replaced, or there would be nothing to compare with.
    const auto before = indexes(committed);
    m_roster = roster;
    // The given roster replaces everything, so the own key is put back, as in the constructor.
    m_roster.insert(m_identity, m_device.publicKey());
    if (committed == 0)
        return;
    const auto after = indexes(committed);
    if (after != before)
        emitEvent(KeyVerify{after});
}

// Tells the server where this device stands: a request with have 0 if no key is committed,
// otherwise a room_key_have for the committed epoch.
void RoomKeyClient::onSocketReconnected()
{
    if (m_disposed)
        return;
    const auto committed = epoch();
    if (committed == 0)
        send(QStringLiteral("room_key_request"), {{QLatin1String("have"), 0}});
    else
        send(QStringLiteral("room_key_have"), {{QLatin1String("epoch"), qint64(committed)}});
}

void RoomKeyClient::onDecryptFailed()
{
    if (m_disposed)
        return;
    // A media client reports failures per frame; one request a second is enough.
    const auto now = m_clock();
    // Suppressed failures do not move m_lastDecryptRequest. Failures at 5.0, 5.4 and 6.0 s send
    // requests at 5.0 and 6.0, so a steady stream cannot hold requests back.
    if (m_lastDecryptRequest && now - *m_lastDecryptRequest < kDecryptRequestGap)
        return;
    m_lastDecryptRequest = now;
    send(QStringLiteral("room_key_request"), {{QLatin1String("have"), qint64(epoch())}});
}

// Has no rate limit, unlike onDecryptFailed, and arms a new wait, so KeyRetryNeeded comes again if
// the client is still waiting when it ends.
void RoomKeyClient::retry()
{
    if (m_disposed)
        return;
    send(QStringLiteral("room_key_request"), {{QLatin1String("have"), qint64(epoch())}});
    armWait();
}

void RoomKeyClient::dispose()
{
    if (m_disposed)
        return;
    // Set before anything is cleared. Suspended and queued steps still resume, see the flag and
    // return; timers see it too. No KeyDrop is emitted for the keys cleared here.
    m_disposed = true;
    ++m_generation;
    m_roster.clear();
    m_ring.clear();
    m_sources.clear();
    m_candidate.reset();
    m_listeners.clear();
}

} // namespace doz::dov
