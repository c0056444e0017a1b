// The joined room of the group call rooms: join, microphone, key and media events, reconnects,
// ticket refresh, moderation and the end. Coroutines hold the controller by QPointer and compare
// the generation after every await.

#include "call_rooms/room_calls.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "call_rooms/device_key_store.h"
#include "call_rooms/live_kit_room.h"
#include "call_rooms/media_room_unit.h"
#include "call_rooms/room_key_session.h"
#include "call_rooms/room_native.h"
#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "models/json_read.h"

#include "device_key.h"
#include "key_client.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

namespace doz {

namespace {

// Chat ids of server groups lie below the negative of this base: group 42 is chat -1000000000042.
// chatOfGroup goes one way and _join goes back, so both must use the same number.
constexpr qint64 kGroupBase = 1'000'000'000'000;
// The time counts from the first drop. Further drops before a restore has finished do not start it
// anew.
constexpr qint64 kReconnectMs = 30'000;
// The two ticket times belong together. A ticket is replaced when it has under 540 s left and is
// looked at every 480 s, so one that passes the look still outlasts the next by at least a minute.
// Raising the interval above the threshold would let a ticket run out between two looks.
constexpr qint64 kTicketRefreshMs = 480'000;
constexpr qint64 kTicketLowMs = 540'000;
constexpr int kMicOnAtMost = 8;

void note(const QString &text)
{
    zlog(QStringLiteral("rooms"), text);
}

// The token goes in the address's query, so only an encrypted connection may carry it; a plain one
// only to this machine (a local server).
bool mediaUrlAllowed(const QString &text)
{
    // Strict parsing makes a malformed address invalid, where the tolerant mode would repair it
    // into something the server did not send.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss"))
        return true;
    if (scheme != QLatin1String("ws"))
        return false;
    // The name is compared as text because QHostAddress reads only numeric addresses and would
    // give null for it.
    if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

// The chat of a server group; none where the sum would leave the integers.
std::optional<qint64> chatOfGroup(qint64 groupId)
{
    // Within this bound on either side, groupId plus the base stays inside qint64. The lower bound
    // also keeps the smallest integer out, whose negation would overflow.
    constexpr qint64 kWidest = std::numeric_limits<qint64>::max() - kGroupBase;
    if (groupId > kWidest || groupId < -kWidest)
        return std::nullopt;
    return -groupId - kGroupBase;
}

// A failure of the media stage: it ends the room lost with "connect".
struct MediaFailure {};

} // namespace

RoomCallsHost::~RoomCallsHost() = default;

// Without a clock in the arguments the shared current one is used, so _clock can be used without a
// null check.
RoomCalls::RoomCalls(RoomCallsArgs args) : _args(std::move(args)), _clock(_args.clock ? _args.clock : &Clock::current())
{
    if (_args.native)
        _nativeActions = _args.native->listen(*this);
}

RoomCalls::~RoomCalls()
{
    // Disposing twice is harmless, since the second call returns at once. An owner may therefore
    // dispose early and destroy later.
    dispose();
}

std::unique_ptr<RoomCalls> makeRoomCalls(RoomCallsArgs args)
{
    return std::make_unique<RoomCalls>(std::move(args));
}

void RoomCalls::_notify()
{
    // Teardown still runs through methods that notify, so the check sits here and listeners hear
    // nothing from a disposed controller.
    if (!_disposed)
        emit changed();
}

bool RoomCalls::busy() const
{
    // The phases idle, ended and lost are not busy. _end sets its phase only after the teardown,
    // so a room that is still being left counts as busy and blocks a new join.
    const RoomPhase p = phase();
    return p == RoomPhase::joining || p == RoomPhase::waitingKey || p == RoomPhase::active
           || p == RoomPhase::reconnecting;
}

QList<RoomPerson> RoomCalls::people() const
{
    QList<RoomPerson> out;
    const QString self = _identity.value_or(QString());
    bool selfListed = false;
    const auto row = [&](const RoomMember &m) {
        RoomPerson p;
        p.identity = m.identity;
        p.id = m.id;
        p.name = m.name;
        p.avatar = m.avatar;
        p.keeper = m.keeper;
        p.isSelf = !self.isEmpty() && m.identity == self;
        // The own row follows the local microphone, and switched on but not yet allowed by the
        // keys still shows as muted. Another person counts as muted until the media room has
        // reported otherwise.
        p.muted = p.isSelf ? (!_micOn || !_micAllowed) : _remoteMuted.value(m.identity, true);
        p.speaking = _speaking.contains(m.identity);
        p.blocked = _blockedSilenced.contains(m.identity);
        return p;
    };
    for (const RoomMember &m : _members) {
        out << row(m);
        selfListed = selfListed || out.last().isSelf;
    }
    // The identity is known from the join reply, possibly before any roster names it. Until then
    // the own row is added with the identity alone, so the list does not lack this device.
    if (!selfListed && !self.isEmpty())
        out << row(RoomMember{.identity = self});
    return out;
}

bool RoomCalls::iAmKeeper() const
{
    for (const RoomMember &m : _members)
        if (_identity && m.identity == *_identity && m.keeper)
            return true;
    return false;
}

bool RoomCalls::libraryLoadFailed() const
{
    // The phase matters as much as the code: a server refusal can carry the same
    // "livekit_unavailable", but it leaves the room in phase ended, not lost.
    return _phase == RoomPhase::lost && _code == QStringLiteral("livekit_unavailable");
}

bool RoomCalls::hasLiveRooms() const
{
    // A block without a session is a room that has ended and is kept for its id and title, so the
    // session decides whether a room is live.
    for (const RoomBlock &b : _rooms)
        if (b.session)
            return true;
    return false;
}

QSet<qint64> RoomCalls::liveChats() const
{
    QSet<qint64> live;
    for (auto it = _rooms.cbegin(); it != _rooms.cend(); ++it)
        if (it->session)
            live.insert(it.key());
    return live;
}

std::optional<RoomBlock> RoomCalls::roomOfChat(qint64 chatId) const
{
    const auto it = _rooms.constFind(chatId);
    if (it == _rooms.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<RoomBlock> RoomCalls::roomOfId(const QString &roomId) const
{
    // The walk follows _roomOrder, so if two chats carry the same room id the one stored first is
    // returned.
    for (const qint64 chat : _roomOrder)
        if (_rooms.value(chat).id == roomId)
            return _rooms.value(chat);
    return std::nullopt;
}

// --- Operations -----------------------------------------------------------------------------------

QCoro::Task<> RoomCalls::startOrJoin(qint64 chatId)
{
    // A room is already on, so the press brings back its screen and starts no second join.
    if (busy()) {
        showScreen();
        co_return;
    }
    co_await _requestJoin(QPointer<RoomCalls>(this), chatId, std::nullopt, std::nullopt);
}

QCoro::Task<> RoomCalls::acceptRing(bool fromNative)
{
    if (_disposed || !_ring || _accepting)
        co_return;
    if (busy()) {
        showScreen();
        co_return;
    }
    // The ring is copied because _join clears _ring, and because it may be stopped or replaced
    // during the await below. The copy is what the later comparison and the join work from.
    const RoomRing ring = *_ring;
    const QPointer<RoomCalls> self(this);
    const int g = _gen;
    // This stays set over the awaits, so a second press cannot answer the same ring twice. Each
    // way out from here has to clear it while the object lives.
    _accepting = true;
    if (!fromNative && _args.native) {
        // The native side is told before the join. Its failure is swallowed, since the ring can be
        // answered without it.
        try {
            co_await _args.native->answering(ring.session);
        } catch (...) {
        }
        if (!self)
            co_return;
        // While the native side was answering, the ring may have timed out, been stopped or been
        // replaced. Only the ring that was accepted is joined.
        if (_disposed || _gen != g || _ring != ring || busy()) {
            _accepting = false;
            co_return;
        }
    }
    // The last group whose block has the ring's room; none joins the room by its id alone.
    std::optional<qint64> chat;
    for (const qint64 id : std::as_const(_roomOrder))
        if (_rooms.value(id).id == ring.roomId)
            chat = id;
    // An exception here would skip the reset of _accepting and block later rings from being
    // accepted, so none is let through.
    try {
        co_await _requestJoin(self, chat, ring.roomId, ring.title);
    } catch (...) {
    }
    if (self)
        self->_accepting = false;
}

QCoro::Task<> RoomCalls::declineRing()
{
    if (_disposed || !_ring)
        co_return;
    // The id is taken first, as _clearRing empties _ring. The ring then goes from the screen
    // before the server is asked, and a failed request does not bring it back.
    const QString roomId = _ring->roomId;
    _clearRing(QStringLiteral("decline"), true);
    _notify();
    const QPointer<Api> api(_args.api);
    if (!api)
        co_return;
    try {
        co_await api->declineGroupCall(roomId);
    } catch (...) {
    }
}

QCoro::Task<> RoomCalls::leave()
{
    if (_disposed)
        co_return;
    // This also works during a join: _end raises the generation, and the join coroutine stops at
    // its next check of it.
    co_await _end(QPointer<RoomCalls>(this), RoomPhase::ended, RoomEndReason::left, std::nullopt);
}

void RoomCalls::setMuted(bool muted, bool fromNative)
{
    if (_disposed)
        return;
    // Marks the state as the user's choice, so a join still under way does not replace it with the
    // default for the room's size.
    _micChosen = true;
    _micOn = !muted;
    // A change that came from the native side is not sent back to it, which would make the two
    // sides echo each other.
    if (!fromNative && _args.native && _nativeSession)
        detach(_args.native->setMuted(*_nativeSession, muted), "room mute report");
    // Switching on before the media room is connected is only remembered here. _pushMic holds it
    // back, and _join pushes again once connected.
    detach(_pushMic(QPointer<RoomCalls>(this), _gen), "room microphone");
    _notify();
}

QCoro::Task<> RoomCalls::removeMember(QString identity)
{
    co_await _manage(QStringLiteral("remove"), std::move(identity));
}

QCoro::Task<> RoomCalls::muteMember(QString identity)
{
    co_await _manage(QStringLiteral("mute"), std::move(identity));
}

void RoomCalls::retryKey()
{
    if (_disposed)
        return;
    // The hint goes away at once. If the new attempt stalls too, the key session's retry event
    // sets it again.
    _keyRetryNeeded = false;
    if (_keys)
        _keys->retry();
    _notify();
}

QCoro::Task<> RoomCalls::rejoin()
{
    if (busy()) {
        showScreen();
        co_return;
    }
    // _end leaves the chat, room id and title in place for this, while dismiss clears them, so
    // after a dismiss there is nothing to rejoin.
    if (!_chatId && !_roomId)
        co_return;
    // The values are passed as copies, which matters because _join calls dismiss on the old room
    // and so clears these very fields before using its arguments.
    co_await _requestJoin(QPointer<RoomCalls>(this), _chatId, _roomId, _title);
}

void RoomCalls::dismiss()
{
    if (_disposed || busy())
        return;
    // Raised before the teardown, so a coroutine that is still waiting finds its generation stale
    // and leaves the cleared fields alone.
    ++_gen;
    detach(_cleanup(), "room teardown");
    _phase = RoomPhase::idle;
    _endReason.reset();
    _identity.reset();
    _session.reset();
    _roomId.reset();
    _message.reset();
    _code.reset();
    _chatId.reset();
    _startedAt.reset();
    _title.clear();
    _micAllowed = false;
    _micOn = false;
    _notify();
}

void RoomCalls::minimize()
{
    if (_minimized || _disposed)
        return;
    _minimized = true;
    _notify();
}

void RoomCalls::showScreen()
{
    if (!_minimized || _disposed)
        return;
    _minimized = false;
    _notify();
}

void RoomCalls::onFrame(const QJsonObject &frame)
{
    if (_disposed)
        return;
    // The "room_key_" frames belong to the key session.
    const QString type = frame.value(QLatin1String("type")).toString();
    if (type == QLatin1String("room_state")) {
        _onRoomState(frame);
    } else if (type == QLatin1String("room_roster")) {
        // Before the join reply the session is unknown: the join applies the last one once it is.
        if (_phase == RoomPhase::joining && !_session) {
            // Just the latest roster is held, each new one replacing the last, because a roster is
            // a full list and not a change to one.
            _pendingRoster = frame;
            return;
        }
        const QJsonValue session = frame.value(QLatin1String("session"));
        // A roster for another session is dropped, so a late frame of an earlier room cannot fill
        // this one. _onRoster comes last in the chain and runs only when the other conditions
        // hold.
        if (_session && session.isString() && session.toString() == *_session && busy() && _onRoster(frame))
            _notify();
    } else if (type == QLatin1String("room_ring")) {
        _onRing(frame);
    } else if (type == QLatin1String("room_ring_stop")) {
        _onRingStop(frame);
    }
}

void RoomCalls::onChats(const QList<ChatSummary> &chats)
{
    if (_disposed)
        return;
    bool stored = false;
    for (const ChatSummary &row : chats) {
        if (!row.chat.isGroup)
            continue;
        // Titles are kept even for groups without a room, because a join that creates one has no
        // block to take the title from.
        _chatTitles.insert(row.chat.id, row.chat.name());
        RoomBlock block;
        if (row.room) {
            block = *row.room;
        } else {
            // A room the list no longer carries has ended: its block stays, without a session.
            const auto known = _rooms.constFind(row.chat.id);
            if (known == _rooms.cend())
                continue;
            block = RoomBlock{.id = known->id,
                              .startedAt = known->startedAt,
                              .title = known->title,
                              .groupId = known->groupId};
        }
        _storeBlock(row.chat.id, block);
        // A block without a session, or with a different one, silences a ring for that room. This
        // catches rings whose stop frame did not arrive.
        _stopRingFor(block);
        stored = true;
    }
    if (stored)
        _notify();
}

void RoomCalls::blocksChanged()
{
    if (!_disposed && _applyBlocks())
        _notify();
}

void RoomCalls::restorePending()
{
    if (_args.native)
        detach(RoomNative::restorePending(QPointer<RoomCalls>(this)), "room pending call");
}

void RoomCalls::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    // Coroutines in flight compare this number after each await, so raising it stops them before
    // the fields are torn down.
    ++_gen;
    QObject::disconnect(_nativeActions);
    // A ring that is still held is reported here too, as _holdRing made its session the native
    // one. That is why the _clearRing below gets no reason and reports nothing itself.
    if (_args.native && _nativeSession)
        detach(_args.native->ended(*std::exchange(_nativeSession, std::nullopt), QStringLiteral("hangup"), true),
               "room end report");
    // A QCoro task starts running when it is called, so the part of _cleanup that touches this
    // object is done before dispose goes on. Only the leaving of the media room may finish later.
    detach(_cleanup(), "room teardown");
    _clearRing();
    _rooms.clear();
    _roomOrder.clear();
}

// --- Joining --------------------------------------------------------------------------------------

QCoro::Task<> RoomCalls::_requestJoin(QPointer<RoomCalls> self, std::optional<qint64> chatId,
                                      std::optional<QString> forcedRoomId, std::optional<QString> ringTitle)
{
    if (!self || self->_disposed || self->_requesting)
        co_return;
    if (self->_args.host && self->_args.host->callBusy()) {
        // Set while the question is open and the other call is hanging up, so a further request in
        // that time is dropped and no second question appears.
        self->_requesting = true;
        const int g = self->_gen;
        std::optional<bool> answer;
        try {
            if (self->confirmSwitch) {
                auto asking = self->confirmSwitch();
                answer = co_await asking;
            }
        } catch (...) {
        }
        if (!self)
            co_return;
        // An empty answer counts as no, whether the question could not be asked or it failed. A
        // yes also lapses if another room or a teardown came in meanwhile.
        if (answer != true || !self->_current(g) || self->busy()) {
            self->_requesting = false;
            co_return;
        }
        // The other call is hung up before the join begins. A failed hangup does not stop the
        // join.
        try {
            auto hanging = self->_args.host->hangupCall();
            co_await hanging;
        } catch (...) {
        }
        if (!self)
            co_return;
        // The flag can be released here because _join sets the phase to joining before its first
        // await, and from then on busy() turns further requests away.
        self->_requesting = false;
        if (!self->_current(g) || self->busy())
            co_return;
    }
    if (!self->_disposed && !self->busy())
        co_await _join(self, chatId, std::move(forcedRoomId), std::move(ringTitle));
}

QCoro::Task<> RoomCalls::_join(QPointer<RoomCalls> self, std::optional<qint64> chatId,
                               std::optional<QString> forcedRoomId, std::optional<QString> ringTitle)
{
    // The plain pointer is good only until the next await, during which the object may be freed.
    // After each one self is checked first and r is read again before use.
    RoomCalls *r = self.data();
    // This has to come before the fields below are set and the generation is taken: dismiss clears
    // the chat, room and title and raises the generation itself.
    if (r->_phase == RoomPhase::ended || r->_phase == RoomPhase::lost)
        r->dismiss();
    if (r->_args.host)
        r->_args.host->endBotVoiceForRoom();
    // This number is the join's ticket. Anything that ends or replaces the room raises it, and the
    // join then stops at its next check without touching the newer state.
    const int g = ++r->_gen;

    const std::optional<RoomBlock> block = chatId ? r->roomOfChat(*chatId) : std::nullopt;
    r->_chatId = chatId;
    // The id of an accepted ring goes before that of the stored block. With neither, the id stays
    // empty until a room_state frame brings one.
    r->_roomId = forcedRoomId ? forcedRoomId : block ? std::optional<QString>(block->id) : std::nullopt;
    if (ringTitle)
        r->_title = *ringTitle;
    else if (block)
        r->_title = block->title;
    else
        r->_title = chatId ? r->_chatTitles.value(*chatId) : QString();
    r->_startedAt = block ? block->startedAt : std::nullopt;
    r->_endReason.reset();
    r->_message.reset();
    r->_code.reset();
    r->_micChosen = r->_connected = r->_micAllowed = r->_micOn = false;
    r->_audioWaitDone = r->_held = r->_keyRetryNeeded = r->_minimized = false;
    r->_verifyIndexes.reset();
    r->_keyChangedName.reset();
    r->_members.clear();
    r->_publicKeys.clear();
    r->_speaking.clear();
    r->_remoteMuted.clear();
    r->_blockedSilenced.clear();
    r->_pendingRoster.reset();
    r->_pendingRestore.reset();
    r->_reconnects = 0;
    // Cleared without a reason, so the native side gets no end report and _nativeSession keeps the
    // ring's session: the ring is turning into the call.
    r->_clearRing();
    r->_phase = RoomPhase::joining;
    r->_notify();

    // The pointer stays null if loading throws. The branch below then ends the room, because an
    // await is not allowed inside a catch block.
    std::shared_ptr<MediaRoomClient> client;
    try {
        auto loading = loadMediaRoomUnit();
        client = co_await loading;
    } catch (const std::exception &e) {
        note(QStringLiteral("media-room client not loaded (%1)").arg(QString::fromUtf8(typeid(e).name())));
    }
    if (!self || !self->_current(g))
        co_return;
    if (!client) {
        // A missing media library may be mended by a newer build, so the host looks for one before
        // the room ends as lost, the state libraryLoadFailed reports.
        if (self->_args.host)
            self->_args.host->checkForUpdate();
        co_await _end(self, RoomPhase::lost, std::nullopt, QStringLiteral("livekit_unavailable"));
        co_return;
    }

    // Divides the failures. Before it is set, an exception ends the room as refused or failed;
    // afterwards it counts as a lost connection that can be tried again with rejoin.
    bool mediaStage = false;
    // The exception is carried out of the handler, since ending the room needs an await and a
    // catch block cannot hold one.
    std::exception_ptr failure;
    try {
        if (!self->_args.keys || !self->_args.api)
            throw std::logic_error("room calls made without keys or client");
        auto loadingKey = self->_args.keys->load();
        const dov::DeviceKeyPair pair = co_await loadingKey;
        if (!self || !self->_current(g))
            co_return;
        const QString publicKey = pair.publicB64u();

        std::optional<QString> joinRoom = forcedRoomId;
        // A stored room is joined by its id only while it has a session. One that has ended goes
        // down the other branch, which asks the server to create a group call.
        if (!joinRoom && block && block->session)
            joinRoom = block->id;
        QJsonObject reply;
        if (joinRoom) {
            auto asking = self->_args.api->joinCallRoom(*joinRoom, self->_args.deviceId, publicKey);
            reply = co_await asking;
        } else {
            // Only ids below the negative base stand for server groups: -1000000000042 passes and
            // gives group 42 below, while -1000000000000 would give 0 and is refused. The
            // exception has the form of a server refusal, so the end card shows the same reason.
            if (!chatId || *chatId >= -kGroupBase)
                throw ApiException(403, QString(), QStringLiteral("not_allowed"));
            auto asking = self->_args.api->createGroupCall(-*chatId - kGroupBase, self->_args.deviceId, publicKey);
            reply = co_await asking;
        }
        if (!self || !self->_current(g))
            co_return;
        r = self.data();

        const QString token = json::strictText(reply, "token");
        const QString session = json::strictText(reply, "session");
        const QJsonValue keyValue = reply.value(QLatin1String("key"));
        // Only an explicit "create" lets this device make the room key. A missing or unknown mode
        // means waiting for one, so that two devices do not each make their own.
        const dov::KeyMode mode = keyValue.isObject()
                                          && keyValue.toObject().value(QLatin1String("mode")).toString()
                                                 == QLatin1String("create")
                                      ? dov::KeyMode::create
                                      : dov::KeyMode::wait;

        // The identity can come from the reply, from the token or from both. One source is enough,
        // but two that differ end the join, because keys and roster would then be matched to the
        // wrong person. A token that cannot be read just leaves this empty.
        std::optional<QString> tokenIdentity;
        try {
            tokenIdentity = RoomKeySession::identityFromToken(token);
        } catch (...) {
        }
        const QJsonValue identityValue = reply.value(QLatin1String("identity"));
        const bool identityMismatch = identityValue.isString() && tokenIdentity
                                      && identityValue.toString() != *tokenIdentity;
        const std::optional<QString> own = identityValue.isString() ? std::optional<QString>(identityValue.toString())
                                                                    : tokenIdentity;
        if (identityMismatch || !own || !isRoomIdentity(*own)) {
            co_await _end(self, RoomPhase::lost, std::nullopt, QStringLiteral("identity_mismatch"));
            co_return;
        }
        r->_identity = own;
        // From here on roster frames are applied as they come. The one held back until now is
        // handled further down, once the room and its keys exist.
        r->_session = session;

        if (r->_args.native) {
            auto reporting = RoomNative::joinReports(self, g, session);
            if (!co_await reporting)
                co_return;
            r = self.data();
        }

        // A room created just now had no id at the start. A room_state frame may have stored its
        // block during the awaits, so the id is looked up again.
        if (!r->_roomId && chatId)
            if (const std::optional<RoomBlock> now = r->roomOfChat(*chatId))
                r->_roomId = now->id;
        if (!r->_startedAt)
            r->_startedAt = r->_clock->now();

        RoomKeySessionArgs keyArgs;
        keyArgs.api = r->_args.api;
        keyArgs.identity = *own;
        keyArgs.keys = r->_args.keys;
        keyArgs.mode = mode;
        keyArgs.session = session;
        keyArgs.token = token;
        keyArgs.clock = r->_clock;
        auto keys = std::make_shared<RoomKeySession>(std::move(keyArgs));
        // The callbacks carry the weak pointer and this join's generation, so a late call from the
        // media room finds either no object or a stale number and does nothing.
        auto room = std::shared_ptr<LiveKitRoom>(makeLiveKitRoom({.keys = keys,
                                                                  .client = client,
                                                                  .onDisconnected =
                                                                      [self, g](const QString &reason) {
                                                                          if (self)
                                                                              self->_onDisconnected(g, reason);
                                                                      },
                                                                  .onError =
                                                                      [self, g](const QString &code) {
                                                                          if (self)
                                                                              self->_onRoomError(g, code);
                                                                      },
                                                                  .onReconnected =
                                                                      [self, g] {
                                                                          if (self)
                                                                              self->_restoreAfterReconnect(g);
                                                                      }}));
        r->_keys = keys;
        r->_room = room;
        // Turns the key client's event variants into KeyNote. Four kinds matter to the controller
        // and the others pass without effect. The connection is kept so that _cleanup can cut it.
        r->_keyEvents = QObject::connect(
            keys.get(), &RoomKeySession::events, r, [self, g](const dov::KeyClientEvent &e) {
                if (!self)
                    return;
                std::visit(
                    [&](const auto &event) {
                        using T = std::decay_t<decltype(event)>;
                        if constexpr (std::is_same_v<T, dov::KeyRetryNeeded>)
                            self->_onKeyEvent(g, KeyNote{.kind = KeyNote::retryNeeded});
                        else if constexpr (std::is_same_v<T, dov::KeyVerify>)
                            self->_onKeyEvent(
                                g, KeyNote{.kind = KeyNote::verify,
                                           .indexes = QList<int>(event.indexes.begin(), event.indexes.end())});
                        else if constexpr (std::is_same_v<T, dov::MicAllowed>)
                            self->_onKeyEvent(g, KeyNote{.kind = KeyNote::micAllowed, .flag = event.allowed});
                        else if constexpr (std::is_same_v<T, dov::KeySwitch>)
                            self->_onKeyEvent(g, KeyNote{.kind = KeyNote::keySwitch});
                    },
                    e);
            });
        // Connected before the media room is, so that no speaker, mute or state signal sent during
        // the connect is missed.
        r->_listenRoom(g);

        // The held roster may belong to an earlier session of the room, so it counts only if its
        // session is the one just joined.
        if (std::optional<QJsonObject> held = std::exchange(r->_pendingRoster, std::nullopt))
            if (held->value(QLatin1String("session")) == QJsonValue(session))
                r->_onRoster(*held);

        // Set before the checks of the reply below, so a malformed address or server list is
        // treated as a failed connection too.
        mediaStage = true;
        // The key exchange runs beside the connect and not before it. If it fails, _startKeys ends
        // the room itself, and the raised generation stops this coroutine.
        detach(_startKeys(self, g, keys), "room key session start");

        const QJsonValue urlValue = reply.value(QLatin1String("url"));
        if (!urlValue.isString())
            throw TypeError(QStringLiteral("\"url\" must be text"));
        const QJsonValue iceValue = reply.value(QLatin1String("ice_servers"));
        // An absent or null list is accepted and becomes an empty array below. Entries that are
        // not objects are left out one by one, without failing the join.
        if (!iceValue.isUndefined() && !iceValue.isNull() && !iceValue.isArray())
            throw TypeError(QStringLiteral("\"ice_servers\" must be a list"));
        QJsonArray ice;
        for (const QJsonValue &entry : iceValue.toArray())
            if (entry.isObject())
                ice.append(entry);
        const QJsonValue peopleValue = reply.value(QLatin1String("people"));
        if (!peopleValue.isUndefined() && !peopleValue.isNull() && !peopleValue.isDouble())
            throw TypeError(QStringLiteral("\"people\" must be a number"));
        const qint64 people = peopleValue.isDouble() ? json::_int(peopleValue) : 0;
        // This must stay ahead of the connect, which is where the token would leave the device.
        if (!mediaUrlAllowed(urlValue.toString())) {
            note(QStringLiteral("media server address refused: not an encrypted connection"));
            throw MediaFailure();
        }

        auto connecting = room->connect(ice, token, urlValue.toString());
        co_await connecting;
        if (!self || !self->_current(g))
            co_return;
        // The device list is wrapped around this room's own audio media. The lambda shares
        // ownership of the room, so _cleanup has to drop _roomDevices for the room to be freed.
        if (self->_args.devices)
            self->_roomDevices = self->_args.devices->over(
                [room](std::shared_ptr<WebrtcMedia> listing) { return room->audioMedia(std::move(listing)); });
        if (CallDevices *devices = self->_devices()) {
            auto reapplying = devices->reapply();
            co_await reapplying;
            if (!self || !self->_current(g))
                co_return;
        }
        r = self.data();
        // Set only after the devices were applied. It is what lets _pushMic switch the microphone
        // on.
        r->_connected = true;
        if (r->_args.native) {
            try {
                auto reporting = r->_args.native->connected(session);
                co_await reporting;
            } catch (...) {
            }
            if (!self || !self->_current(g))
                co_return;
            r = self.data();
        }
        // Without a choice by the user, small rooms start with the microphone on. The one added is
        // this device: 7 people give 8 and it starts on, 8 give 9 and it starts off. A missing
        // count is taken as 0.
        if (!r->_micChosen)
            r->_micOn = people + 1 <= kMicOnAtMost;
        // The keys may have allowed the microphone while the connect was still running.
        // _onKeyEvent then only stored the flag, and the phase is worked out from it here.
        r->_phase = r->_micAllowed ? RoomPhase::active : RoomPhase::waitingKey;
        auto pushing = _pushMic(self, g);
        co_await pushing;
        if (!self || !self->_current(g))
            co_return;
        r = self.data();
        // Following device changes begins after the first microphone push. The returned function
        // ends it and is kept for _cleanup to call.
        if (CallDevices *devices = r->_devices())
            r->_stopFollow = devices->follow();
        r->_ticketTimer = r->_clock->repeating(kTicketRefreshMs, r, [self, g] {
            if (self)
                detach(_refreshTicket(self, g), "room ticket refresh");
        });
        r->_notify();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure in a join that has been replaced or ended is dropped, since the state now belongs
    // to someone else.
    if (!failure || !self || !self->_current(g))
        co_return;
    if (mediaStage) {
        co_await _end(self, RoomPhase::lost, std::nullopt, QStringLiteral("connect"));
        co_return;
    }
    // A refusal of the server ends the room with its code; anything else before the media stage fails it.
    std::optional<QString> refusal;
    std::optional<QString> message;
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        refusal = e.code;
        // The server's own text is shown only for a plain refusal and only if it is not blank.
        // Other codes are told by their reason.
        if (e.code == QLatin1String("not_allowed") && !e.message.trimmed().isEmpty())
            message = e.message;
    } catch (...) {
    }
    if (refusal)
        co_await _end(self, RoomPhase::ended, _reasonFor(*refusal), refusal, message);
    else
        co_await _end(self, RoomPhase::ended, RoomEndReason::failed, QStringLiteral("failed"));
}

// The key session is held by the argument, so it outlives a _cleanup that drops _keys while start
// is still running.
QCoro::Task<> RoomCalls::_startKeys(QPointer<RoomCalls> self, int g, std::shared_ptr<RoomKeySession> keys)
{
    bool failed = false;
    try {
        auto starting = keys->start();
        co_await starting;
    } catch (...) {
        failed = true;
    }
    if (failed && self && self->_current(g))
        co_await _end(self, RoomPhase::lost, std::nullopt, QStringLiteral("keys"));
}

RoomEndReason RoomCalls::_reasonFor(const QString &code)
{
    static const QHash<QString, RoomEndReason> reasons{
        {QStringLiteral("room_full"), RoomEndReason::full},
        {QStringLiteral("machine_full"), RoomEndReason::machineFull},
        {QStringLiteral("livekit_unavailable"), RoomEndReason::unavailable},
        {QStringLiteral("locked"), RoomEndReason::locked},
        {QStringLiteral("ended"), RoomEndReason::ended},
        {QStringLiteral("no_session"), RoomEndReason::ended},
        {QStringLiteral("not_allowed"), RoomEndReason::notAllowed},
        {QStringLiteral("group_calls_off"), RoomEndReason::off},
        {QStringLiteral("tickets_limit"), RoomEndReason::limited},
        {QStringLiteral("starts_limit"), RoomEndReason::limited},
    };
    // A code missing from the table counts as a general failure, so a new server code still ends
    // the room in a defined way.
    return reasons.value(code, RoomEndReason::failed);
}

QString RoomCalls::_ringEndReason(const QString &reason)
{
    if (reason == QLatin1String("answered_elsewhere"))
        return QStringLiteral("answeredElsewhere");
    if (reason == QLatin1String("timeout"))
        return QStringLiteral("timeout");
    if (reason == QLatin1String("decline"))
        return QStringLiteral("declinedElsewhere");
    // A missing or unknown reason ends up here, as if the caller had stopped the ring.
    return QStringLiteral("remote");
}

// --- The running room -----------------------------------------------------------------------------

QCoro::Task<> RoomCalls::_pushMic(QPointer<RoomCalls> self, int g)
{
    if (!self || !self->_current(g))
        co_return;
    // Before the media room is connected only a switch-off goes through.
    if (!self->_connected && self->_micOn)
        co_return;
    // Where the native side manages the audio, the microphone must not open before its audio is
    // ready. The wait is needed once per join, as _join resets the flag. Switching off skips it
    // and takes effect at once.
    if (self->_micOn && !self->_held && self->_args.native && self->_args.native->managesAudio()
        && !self->_audioWaitDone) {
        auto waiting = RoomNative::audioReady(self);
        co_await waiting;
        // The media room may have dropped during the wait. Nothing is lost by stopping, because
        // the restore pushes the microphone again.
        if (!self || !self->_current(g) || !self->_connected)
            co_return;
        self->_audioWaitDone = true;
    }
    if (const std::shared_ptr<LiveKitRoom> room = self->_room) {
        // The wish is read after the wait, so a mute made in the meantime is the one that counts.
        // The local pointer keeps the room alive over the await.
        auto switching = room->setMicEnabled(self->_micOn && !self->_held);
        co_await switching;
    }
}

void RoomCalls::_onKeyEvent(int g, const KeyNote &event)
{
    if (!_current(g))
        return;
    switch (event.kind) {
    case KeyNote::retryNeeded:
        _keyRetryNeeded = true;
        _notify();
        return;
    case KeyNote::verify:
        _verifyIndexes = event.indexes;
        _notify();
        return;
    case KeyNote::micAllowed:
        _micAllowed = event.flag;
        // Being allowed the microphone shows that the keys have arrived, so the retry hint is out
        // of date.
        if (event.flag)
            _keyRetryNeeded = false;
        break;
    case KeyNote::keySwitch:
        break;
    }
    // While joining or reconnecting only the flag is stored; _join and _restoreDevices set the
    // phase from it when they finish. Setting it here would show a room as active with no
    // connection.
    if (_connected && _phase != RoomPhase::reconnecting) {
        _phase = _micAllowed ? RoomPhase::active : RoomPhase::waitingKey;
        // A new key or a fresh permission pushes the microphone again. A withdrawn permission only
        // moves the phase back to waitingKey.
        if (event.kind == KeyNote::keySwitch || event.flag)
            detach(_pushMic(QPointer<RoomCalls>(this), g), "room microphone");
    }
    _notify();
}

void RoomCalls::_listenRoom(int g)
{
    LiveKitRoom *room = _room.get();
    _roomEvents << QObject::connect(room, &LiveKitRoom::activeSpeakers, this, [this, g](const QStringList &ids) {
        if (!_current(g))
            return;
        const QSet<QString> now(ids.begin(), ids.end());
        // Only a real change of the set is announced, as the signal may repeat the same speakers.
        if (now != _speaking) {
            _speaking = now;
            _notify();
        }
    });
    _roomEvents << QObject::connect(room, &LiveKitRoom::remoteMuted, this, [this, g](const QMap<QString, bool> &m) {
        if (_current(g) && m != _remoteMuted) {
            _remoteMuted = m;
            _notify();
        }
    });
    // A mute by the server is treated as the user's own: it is marked as chosen and reported to
    // the native side. An unmute from the server is not followed, so only this side can open the
    // microphone again.
    _roomEvents << QObject::connect(room, &LiveKitRoom::localMutedByServer, this, [this, g](bool muted) {
        if (_current(g) && muted)
            setMuted(true);
    });
    _roomEvents << QObject::connect(room, &LiveKitRoom::connectionState, this,
                                    [this, g](const QString &state) { _onConnectionState(g, state); });
}

void RoomCalls::_onConnectionState(int g, const QString &state)
{
    // During the join _join itself watches the connection, and after an end there is nothing to
    // restore, so states are ignored in those phases.
    if (!_current(g)
        || (_phase != RoomPhase::waitingKey && _phase != RoomPhase::active && _phase != RoomPhase::reconnecting))
        return;
    if (state == QLatin1String("reconnecting")) {
        // Each drop gets its own number, by which _restoreDevices can tell that another drop came
        // while it was waiting.
        ++_reconnects;
        _phase = RoomPhase::reconnecting;
        _connected = false;
        // Forgetting the earlier restore lets the next "connected" start one for this drop.
        _pendingRestore.reset();
        // A running timer is left alone: with drops at 0 s and 10 s and no finished restore
        // between them, the room is still given up at 30 s.
        if (!_clock->isActive(_reconnectTimer)) {
            const QPointer<RoomCalls> self(this);
            _reconnectTimer = _clock->singleShot(kReconnectMs, this, [self, g] {
                if (self && self->_current(g)) {
                    // The timer has fired, so its id is cleared first and the teardown does not
                    // try to cancel it.
                    self->_reconnectTimer = 0;
                    detach(_end(self, RoomPhase::lost, std::nullopt, QStringLiteral("reconnect")), "room end");
                }
            });
        }
        _notify();
    } else if (state == QLatin1String("connected")) {
        if (_phase == RoomPhase::reconnecting || _pendingRestore)
            _restoreAfterReconnect(g);
    }
}

void RoomCalls::_restoreAfterReconnect(int g)
{
    // One reconnect can be told twice, by the room's callback and by the "connected" state. The
    // first starts the restore, and the mark stays until the next drop, so the second does
    // nothing.
    if (!_current(g) || !busy() || _phase == RoomPhase::joining || _pendingRestore)
        return;
    _pendingRestore = _reconnects;
    detach(_restoreDevices(QPointer<RoomCalls>(this), g, _reconnects), "room device restore");
}

// Here r is the number of the drop being repaired, not a pointer to the controller as in _join.
QCoro::Task<> RoomCalls::_restoreDevices(QPointer<RoomCalls> self, int g, int r)
{
    bool failed = false;
    try {
        // Holds back switching the microphone on until the devices are back in place. Using self
        // unchecked is fine here, as the task runs up to its first await within the call.
        self->_connected = false;
        if (CallDevices *devices = self->_devices()) {
            auto reapplying = devices->reapply();
            co_await reapplying;
        }
        // If drop 2 comes while the restore for drop 1 waits, the count is 2 and r is 1, so this
        // one stops and leaves the phase and timer to the next.
        if (!self || !self->_current(g) || self->_reconnects != r)
            co_return;
        self->_connected = true;
        // Cancelled only now, so the time limit also covers applying the devices again.
        self->_cancelTimer(self->_reconnectTimer);
        self->_phase = self->_micAllowed ? RoomPhase::active : RoomPhase::waitingKey;
        auto pushing = _pushMic(self, g);
        co_await pushing;
        if (self && self->_current(g))
            self->_notify();
    } catch (...) {
        failed = true;
    }
    if (failed && self && self->_current(g))
        co_await _end(self, RoomPhase::lost, std::nullopt, QStringLiteral("reconnect"));
}

void RoomCalls::_onRoomError(int g, const QString &code)
{
    if (!_current(g))
        return;
    _code = code;
    // After an encryption error the room goes on but this device stops sending. Marking the
    // microphone as chosen keeps a join in progress from switching it on by default.
    if (code == QLatin1String("room_encryption")) {
        _micOn = false;
        _micChosen = true;
        detach(_pushMic(QPointer<RoomCalls>(this), g), "room microphone");
    }
    _notify();
}

void RoomCalls::_onDisconnected(int g, const QString &reason)
{
    // The client's own leave also arrives as a disconnect. It must not start a second end.
    if (!_current(g) || reason == QLatin1String("clientInitiated"))
        return;
    const QPointer<RoomCalls> self(this);
    if (reason == QLatin1String("participantRemoved"))
        detach(_end(self, RoomPhase::ended, RoomEndReason::removed, std::nullopt), "room end");
    else if (reason == QLatin1String("duplicateIdentity"))
        detach(_end(self, RoomPhase::ended, RoomEndReason::movedDevice, std::nullopt), "room end");
    else if (reason == QLatin1String("roomDeleted"))
        detach(_end(self, RoomPhase::ended, RoomEndReason::ended, std::nullopt), "room end");
    else
        detach(_end(self, RoomPhase::lost, std::nullopt,
                    _phase == RoomPhase::joining ? QStringLiteral("connect") : QStringLiteral("disconnected")),
               "room end");
}

QCoro::Task<> RoomCalls::_refreshTicket(QPointer<RoomCalls> self, int g)
{
    // One refresh at a time: a slow request may still be running when the timer fires again.
    if (!self || !self->_current(g) || self->_refreshing || !self->_args.turnTickets)
        co_return;
    self->_refreshing = true;
    try {
        auto taking = self->_args.turnTickets->fresh();
        TurnTicket ticket = co_await taking;
        if (!self || !self->_current(g))
            co_return;
        // With 500 s left the ticket is below the 540 s threshold and the server is asked for a
        // new one. If that fails, the old ticket is kept and used below for as long as it lasts.
        if (ticket.left(self->_clock->now()) < kTicketLowMs && self->_args.api) {
            try {
                auto asking = self->_args.api->turnTicket();
                const QJsonObject reply = co_await asking;
                ticket = TurnTicket::fromJson(reply);
            } catch (...) {
            }
            if (!self || !self->_current(g))
                co_return;
        }
        if (ticket.left(self->_clock->now()) > 0)
            if (const std::shared_ptr<LiveKitRoom> room = self->_room)
                room->updateIceServers(ticket.iceServers);
    } catch (...) {
    }
    // After a change of generation the flag is left alone: _cleanup has already reset it, and a
    // refresh of the next room may have set it again.
    if (self && self->_current(g))
        self->_refreshing = false;
}

// --- Ending ---------------------------------------------------------------------------------------

QCoro::Task<> RoomCalls::_end(QPointer<RoomCalls> self, RoomPhase phase, std::optional<RoomEndReason> reason,
                              std::optional<QString> code, std::optional<QString> message)
{
    if (!self)
        co_return;
    // Stops the join, restore and refresh coroutines still waiting. It also settles rival ends: if
    // a second one starts during the teardown, this one finds a newer number below and the later
    // reason stands.
    const int e = ++self->_gen;
    // Taken out before the await, so a dispose or a second end in the meantime does not report the
    // same session again.
    const std::optional<QString> reported = std::exchange(self->_nativeSession, std::nullopt);
    // A copy of the pointer and of the session lets the report go out even if the controller is
    // freed during the teardown.
    const std::shared_ptr<RoomNative> native = self->_args.native;
    self->_clearRing();
    auto tearing = self->_cleanup();
    co_await tearing;
    if (reported && native) {
        try {
            auto reporting = native->ended(*reported, RoomNative::endText(phase, reason),
                                           RoomNative::endIsLocal(phase, reason));
            co_await reporting;
        } catch (...) {
        }
    }
    // Only the end that is still the latest may write the result. The phase changes after the
    // media room has been left, so no new join can overlap with the old connection.
    if (!self || self->_disposed || self->_gen != e)
        co_return;
    self->_phase = phase;
    self->_endReason = reason;
    self->_code = std::move(code);
    self->_message = std::move(message);
    self->_micAllowed = false;
    self->_micOn = false;
    self->_notify();
}

QCoro::Task<> RoomCalls::_cleanup()
{
    // Cleared before the audio wait is opened, so a _pushMic that resumes there stops and does not
    // switch the microphone on. Callers also raise the generation before they come here.
    _connected = false;
    _cancelAudioWait();
    _held = false;
    _cancelTimer(_reconnectTimer);
    _cancelTimer(_ticketTimer);
    // Taken out before it is called, so that a second cleanup cannot run it again.
    if (std::function<void()> stop = std::exchange(_stopFollow, {}))
        stop();
    _roomDevices.reset();
    _pendingRestore.reset();
    _refreshing = false;
    _pendingRoster.reset();
    // The signals are cut before the leave, so what the room sends while closing does not reach
    // the controller.
    for (const QMetaObject::Connection &c : std::as_const(_roomEvents))
        QObject::disconnect(c);
    _roomEvents.clear();
    QObject::disconnect(std::exchange(_keyEvents, {}));
    const std::shared_ptr<LiveKitRoom> room = std::exchange(_room, nullptr);
    const std::shared_ptr<RoomKeySession> keys = std::exchange(_keys, nullptr);
    // Nothing of this object is touched past here: a dispose may free it while the leave runs.
    if (room) {
        try {
            auto leaving = room->leave();
            co_await leaving;
        } catch (const std::exception &e) {
            note(QStringLiteral("media room leave failed (%1)").arg(QString::fromUtf8(typeid(e).name())));
        }
    }
    // The keys go last, after the leave, because the media room uses them until it is closed.
    if (keys)
        keys->dispose();
}

QCoro::Task<> RoomCalls::_manage(QString action, QString identity)
{
    // Fails with the same code the server gives for a missing session, so callers handle one kind
    // of error. The member list is not changed here; that comes with the next roster.
    if (!_roomId || !busy() || !_args.api)
        throw ApiException(409, QString(), QStringLiteral("no_session"));
    const QPointer<Api> api(_args.api);
    auto asking = api->manageCallRoom(*_roomId, action, identity);
    co_await asking;
}

bool RoomCalls::_applyBlocks()
{
    bool any = false;
    for (const RoomMember &m : std::as_const(_members)) {
        if (_identity && m.identity == *_identity)
            continue;
        const bool blocked = _args.host && _args.host->isBlocked(m.id);
        // Only a change in the blocked state goes on to the media room, which keeps repeated
        // rosters from sending the same command again.
        if (blocked == _blockedSilenced.contains(m.identity))
            continue;
        if (blocked)
            _blockedSilenced.insert(m.identity);
        else
            _blockedSilenced.remove(m.identity);
        // While the room is held everyone stays silent, so unblocking a person then does not make
        // them heard yet.
        if (_room)
            detach(_room->setSilenced(m.identity, _held || blocked), "room silencing");
        any = true;
    }
    return any;
}

void RoomCalls::_onRoomState(const QJsonObject &frame)
{
    const std::optional<RoomBlock> block = RoomBlock::tryParse(frame);
    if (!block)
        return;
    // A block without a group, or with one outside the range, has no chat. It is not stored, but
    // it can still end the joined room or a ring by its id.
    const std::optional<qint64> chat = block->groupId ? chatOfGroup(*block->groupId) : std::nullopt;
    if (chat)
        _storeBlock(*chat, *block);
    // The joined room's group, or the end card of the last one.
    if (chat && _chatId == chat) {
        if (!_roomId)
            _roomId = block->id;
        // The title is taken over even when the block has no session, so the end card shows the
        // latest name. The start time is replaced only by a real one.
        _title = block->title;
        if (block->startedAt)
            _startedAt = block->startedAt;
    }
    // The server's room moved on to another session or stopped: so does the call here.
    if (_roomId == block->id && _session && block->session != _session && _phase != RoomPhase::ended
        && _phase != RoomPhase::idle)
        detach(_end(QPointer<RoomCalls>(this), RoomPhase::ended, RoomEndReason::ended, std::nullopt), "room end");
    _stopRingFor(*block);
    _notify();
}

bool RoomCalls::_onRoster(const QJsonObject &frame)
{
    const QJsonValue list = frame.value(QLatin1String("members"));
    // A frame without a list leaves the old roster as it was; an empty list is valid and clears
    // it.
    if (!list.isArray())
        return false;
    QList<RoomMember> members;
    QMap<QString, QString> keys;
    QSet<QString> seen;
    for (const QJsonValue &value : list.toArray()) {
        const std::optional<RoomMember> member = RoomMember::tryParse(value);
        if (!member || seen.contains(member->identity))
            continue; // the first entry of an identity wins
        seen.insert(member->identity);
        const QJsonValue key = value.toObject().value(QLatin1String("public_key"));
        if (key.isString()) {
            // Only a key that replaces an earlier one is a change; a first key is not.
            const auto before = _publicKeys.constFind(member->identity);
            // The comparison is with the roster just before. Someone who is missing from one
            // roster and returns with another key therefore counts as new, not as changed.
            if (before != _publicKeys.cend() && *before != key.toString())
                _keyChangedName = member->name;
            keys.insert(member->identity, key.toString());
        }
        members << *member;
    }
    _members = std::move(members);
    _publicKeys = std::move(keys);
    // Runs after the new list is in place, as it walks _members and silences blocked people who
    // have just come in.
    _applyBlocks();
    // _applyBlocks passes on changes of the block alone, so newcomers during a hold need silencing
    // here. This device's own entry is left out.
    if (_held && _room)
        for (const RoomMember &m : std::as_const(_members))
            if (!_identity || m.identity != *_identity)
                detach(_room->setSilenced(m.identity, true), "room silencing");
    return true;
}

void RoomCalls::_onRing(const QJsonObject &frame)
{
    // One ring at a time, and none while this device is in a room or a call.
    if (busy() || (_args.host && _args.host->callBusy()) || _ring)
        return;
    std::optional<RoomRing> ring = RoomRing::tryParse(frame, _clock->now());
    if (!ring)
        return;
    if (_args.native)
        detach(_args.native->ringing(*ring), "room ring report");
    _holdRing(std::move(*ring));
    _notify();
}

void RoomCalls::_onRingStop(const QJsonObject &frame)
{
    const QJsonValue session = frame.value(QLatin1String("session"));
    // The session must match, so a late stop for an earlier ring does not silence the one ringing
    // now.
    if (!_ring || !session.isString() || session.toString() != _ring->session)
        return;
    const QJsonValue reason = frame.value(QLatin1String("reason"));
    _clearRing(_ringEndReason(reason.isString() ? reason.toString() : QString()));
    _notify();
}

void RoomCalls::_holdRing(RoomRing ring)
{
    // A ring that expired 5 s ago gives 0 and ends as soon as the timer runs. An expiry far ahead,
    // such as from a wrong clock, is cut to the longest ring.
    const qint64 left = std::clamp<qint64>(_clock->now().msecsTo(ring.expiresAt), 0, RoomRing::kLongestMs);
    // From now on the native side knows this session as the current call, and whoever ends it must
    // report it once.
    _nativeSession = ring.session;
    _ring = std::move(ring);
    _cancelTimer(_ringTimer);
    const QPointer<RoomCalls> self(this);
    _ringTimer = _clock->singleShot(left, this, [self] {
        if (!self)
            return;
        // Cleared first because the timer has already fired, and _clearRing would otherwise cancel
        // its old id.
        self->_ringTimer = 0;
        self->_clearRing(QStringLiteral("timeout"));
        self->_notify();
    });
}

void RoomCalls::_stopRingFor(const RoomBlock &block)
{
    // An empty session differs from the ring's too, so a room that has stopped ends its ring like
    // one that moved on to another session.
    if (_ring && _ring->roomId == block.id && block.session != _ring->session)
        _clearRing(QStringLiteral("remote"));
}

void RoomCalls::_storeBlock(qint64 chatId, const RoomBlock &block)
{
    // The order is that of first arrival. A later block for the same chat replaces the old one and
    // keeps its place.
    if (!_rooms.contains(chatId))
        _roomOrder << chatId;
    _rooms.insert(chatId, block);
}

void RoomCalls::_clearRing(std::optional<QString> reason, bool local)
{
    // With a reason the end is reported to the native side. Without one the ring just disappears,
    // which suits a join, an end or a dispose, as they deal with the native session themselves.
    if (_ring && reason) {
        // Forgotten here because the report below covers it; otherwise a later end or dispose
        // would report the same session again.
        if (_nativeSession == _ring->session)
            _nativeSession.reset();
        if (_args.native)
            detach(_args.native->ended(_ring->session, *reason, local), "room ring end report");
    }
    _cancelTimer(_ringTimer);
    _ring.reset();
}

void RoomCalls::_cancelAudioWait()
{
    _cancelTimer(_audioTimer);
    // The list is emptied before the gates open, so a waiter that resumes and changes it does not
    // disturb this loop.
    for (const std::shared_ptr<Gate> &wait : std::exchange(_audioWaiters, {}))
        wait->open();
}

void RoomCalls::_cancelTimer(TimerId &id)
{
    // An id of 0 means no timer. It is set back to 0 on cancelling, so repeated calls do nothing.
    if (id != 0)
        _clock->cancel(std::exchange(id, 0));
}

} // namespace doz
