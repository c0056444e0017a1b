// The room controller against the stand-in's room routes and key coordinator, with a real room key
// session and call devices, the media room over the scripted media-room client, on the manual clock.
#include "room_key_fixture.h"

#include "api/api_exception.h"
#include "base/await_gate.h"
#include "base/copied.h"
#include "base/debug_log.h"
#include "call_rooms/live_kit_room.h"
#include "call_rooms/media_room_unit.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/room_native.h"
#include "calls/call_devices.h"
#include "calls/native_calls.h"
#include "calls/turn_tickets.h"
#include "support/fake_media_room.h"
#include "support/print_qstring.h"
#include "support/stand_in_calls.h"
#include "support/stand_in_rooms.h"
#include "voice/audio_devices.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace room_calls_test {

using namespace doz;
using doz::test::FakeMediaRoom;
using doz::test::FakeMediaRoomClient;
using doz::test::RoomDevice;
using doz::test::spinUntil;
using doz::test::StandInCalls;
using doz::test::StandInRooms;

namespace {

// Identities are "p_" and 16 hex digits. kAn is this device's own; the other two are members the
// tests bring in. The form matters: a reply naming "p_XYZ" loses the join, and a roster entry
// "p_short" is dropped.
const QString kAn = QStringLiteral("p_00000000000000a1");
const QString kBinh = QStringLiteral("p_00000000000000b2");
const QString kCuong = QStringLiteral("p_00000000000000c3");
// A group's chat id is -1'000'000'000'000 minus its number, so this one turns into the 5 in
// "/api/v1/groups/5/call". The bare -1'000'000'000'000 leaves no number and is refused before a
// request.
constexpr qint64 kGroup = -1'000'000'000'005; // group 5
constexpr qint64 kOtherGroup = -1'000'000'000'006;
// The bridge knows a session by its id without the "gc_" in front, so where a round has a session
// of its own the tests take `stand.session.mid(3)` instead of this constant.
const QString kRoomCall = QStringLiteral("0123456789abcdef0123456789abcdef"); // the bridge's id of the session

// The stack's media with no devices; it counts the listings each re-apply makes.
class CountingMedia : public WebrtcMedia {
public:
    QCoro::Task<QList<MediaDevice>> enumerateDevices() override
    {
        // Listing nothing leaves no device to select, so a re-apply shows only in this count. The
        // reconnect test compares it with the count after the join, since a join may list too.
        ++listed;
        co_return QList<MediaDevice>{};
    }
    QCoro::Task<std::shared_ptr<MicStream>> getUserMedia(std::optional<QString>) override
    {
        // The `co_return` behind the throw is never reached, but it makes this function a
        // coroutine. The exception is therefore stored in the task and surfaces where the task is
        // awaited, not at the call.
        throw std::runtime_error("no microphone here");
        co_return std::shared_ptr<MicStream>();
    }
    QCoro::Task<> selectInput(QString) override { co_return; }
    QCoro::Task<> selectOutput(QString) override { co_return; }
    int listed = 0;
};

// The microphones the registry lists, as the sound server would.
class ListedInputs final : public AudioDeviceBackend {
public:
    QCoro::Task<QList<InputDevice>> listInputs() override
    {
        // The ids must be the ones ListingMedia lists: the choice is made in the registry by id
        // and name, and then has to be found among the media's devices.
        co_return QList<InputDevice>{{QStringLiteral("mic-a"), QStringLiteral("Mic A")},
                                     {QStringLiteral("mic-b"), QStringLiteral("Mic B")}};
    }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener>) override
    {
        return std::make_unique<OutputSubscription>();
    }
};

// A stack's media over the same two microphones and a speaker, noting what is selected on it.
class ListingMedia : public WebrtcMedia {
public:
    QCoro::Task<QList<MediaDevice>> enumerateDevices() override
    {
        co_return QList<MediaDevice>{
            {QStringLiteral("mic-a"), QStringLiteral("audioinput"), QStringLiteral("Mic A"), true},
            {QStringLiteral("mic-b"), QStringLiteral("audioinput"), QStringLiteral("Mic B")},
            {QStringLiteral("spk-a"), QStringLiteral("audiooutput"), QStringLiteral("Loa A"), true}};
    }
    QCoro::Task<std::shared_ptr<MicStream>> getUserMedia(std::optional<QString>) override
    {
        throw std::runtime_error("no microphone here");
        co_return std::shared_ptr<MicStream>();
    }
    QCoro::Task<> selectInput(QString id) override
    {
        // One list serves both directions, with a prefix for each, so a test can also check that
        // the input is selected before the output.
        selected << QStringLiteral("in:") + id;
        co_return;
    }
    QCoro::Task<> selectOutput(QString id) override
    {
        selected << QStringLiteral("out:") + id;
        co_return;
    }
    QStringList selected;
};

// The controller owns the host and destroys it, so the log is a reference into the fixture and
// outlives both. What it holds therefore adds up over several controllers unless a test clears it.
class RecordingHost : public RoomCallsHost {
public:
    explicit RecordingHost(QStringList &log) : log(log) {}
    // Writes "hangup" on entry and "hung up" only once the gate, if any, is open, and `callRuns`
    // stays true in between. That lets a test look at the controller while the hang-up is still
    // pending. The gate is held in a local so that it lives through the wait even if the member is
    // replaced.
    QCoro::Task<> hangupCall() override
    {
        log << QStringLiteral("hangup");
        const std::shared_ptr<Gate> gate = hangupGate;
        if (gate) {
            auto waiting = gate->wait();
            co_await waiting;
        }
        log << QStringLiteral("hung up");
        callRuns = false;
    }
    // Blocks go by the numeric account id, not by the "p_" identity. Somebody in the media room
    // can be matched to a block only once a roster has tied the identity to an id.
    bool isBlocked(qint64 id) const override { return blocked.contains(id); }
    void checkForUpdate() override { log << QStringLiteral("update check"); }
    bool callBusy() const override { return callRuns; }
    void endBotVoiceForRoom() override { log << QStringLiteral("voice chat ends"); }

    QStringList &log;
    bool callRuns = false;
    QSet<qint64> blocked;
    std::shared_ptr<Gate> hangupGate;
};

// A platform call bridge with room operations; every call is written to the log.
class ScriptedBridge : public NativeCalls, public NativeRoomBridge {
public:
    // QCoro tasks start running at the call, so the entry is in the log before the caller awaits
    // the task. `note` returns nothing, which is why its call can stand in the `co_return`.
    QCoro::Task<> reportIncoming(CallInfo call) override { co_return note("incoming " + call.callId); }
    QCoro::Task<> reportOutgoing(CallInfo call) override
    {
        // The peer's name comes last even when it is empty. A room without a title therefore
        // leaves an entry ending in a space, which the expected logs must repeat.
        co_return note("outgoing " + call.callId + " " + call.peer.storedName);
    }
    QCoro::Task<> reportAnswering(QString id) override { co_return note("answering " + id); }
    QCoro::Task<> reportConnected(QString id) override { co_return note("connected " + id); }
    QCoro::Task<> reportEnded(QString id, QString reason, bool local) override
    {
        // "local" is added only for an end made on this side: "ended <id> hangup local" against
        // "ended <id> remote".
        co_return note("ended " + id + " " + reason + (local ? " local" : ""));
    }
    QCoro::Task<> setMuted(QString id, bool muted) override
    {
        co_return note("muted " + id + (muted ? " on" : " off"));
    }
    QCoro::Task<std::optional<PendingNativeCall>> takePendingCall() override { co_return std::nullopt; }
    QCoro::Task<std::optional<NativeVoipToken>> takeVoipToken() override { co_return std::nullopt; }
    QCoro::Task<> clearMissed() override { co_return; }
    bool managesAudio() const override { return ownsAudio; }
    bool ringsNatively() const override { return true; }
    std::optional<QCoro::Task<>> ringsNativelyPending() override { return std::nullopt; }
    void dispose() override {}

    void claimRoom(const QString &id) override { note("claim " + id); }
    void releaseRoom(const QString &id) override { note("release " + id); }
    QCoro::Task<std::optional<PendingNativeRoom>> takePendingRoom() override { co_return copied(pending); }
    bool audioActive() const override { return active; }
    // Room actions are the ordinary `actions` signal of NativeCalls. With both ends on one thread
    // the handler runs inside the `emit`, so a test can check the controller on the next line; the
    // connection goes when `context` is destroyed.
    QMetaObject::Connection onRoomActions(QObject *context,
                                          std::function<void(const NativeCallAction &)> handler) override
    {
        return QObject::connect(this, &NativeCalls::actions, context, std::move(handler));
    }

    void note(const QString &entry) { log << entry; }

    QStringList log;
    bool ownsAudio = false;
    bool active = false;
    std::optional<PendingNativeRoom> pending;
};

const QString kRoom = QStringLiteral("fedcba9876543210fedcba9876543210");

// Without a block the row is still a statement about the group: it says that no room runs there,
// which ends a block stored earlier.
ChatSummary groupRow(qint64 chatId, std::optional<RoomBlock> room = std::nullopt)
{
    ChatSummary row;
    row.chat.id = chatId;
    row.chat.isGroup = true;
    row.chat.storedName = QStringLiteral("Nhóm năm");
    row.room = std::move(room);
    return row;
}

// The group number 5 belongs to kGroup, so the block must sit in that group's row. A test that has
// moved to a new round passes that round's session, or the join would not continue the session the
// block names.
RoomBlock liveBlock(const QString &session = StandInRooms::kSession)
{
    return RoomBlock{.id = kRoom, .session = session, .people = 2, .title = QStringLiteral("Nhóm năm"), .groupId = 5};
}

QJsonObject roster(const QString &session, const QJsonArray &members)
{
    return QJsonObject{{"type", "room_roster"}, {"session", session}, {"members", members}};
}

// An undefined key leaves the "public_key" field out altogether, which a roster reader can tell
// from a field that is there. "p" is the identity in the media room and "id" the account number
// that blocks go by.
QJsonObject member(const QString &identity, qint64 id, const QString &name,
                   const QJsonValue &key = QJsonValue::Undefined)
{
    QJsonObject m{{"p", identity}, {"id", id}, {"name", name}};
    if (!key.isUndefined())
        m.insert("public_key", key);
    return m;
}

// The client's log also holds connects, key loads and microphone switches. Only the entries that
// play or silence a member's track are kept, in their order.
QStringList silencingOf(const QStringList &log)
{
    QStringList out;
    for (const QString &e : log)
        if (e.startsWith("enable ") || e.startsWith("disable "))
            out << e;
    return out;
}

// At namespace scope because the debug sink is a plain function with no state of its own. The
// lines outlive a test, so the test that uses them clears them first.
QStringList printed;
void capture(const QString &line)
{
    printed << line;
}

// The controller gets bare pointers to the API, the devices, the tickets and the clock, so all of
// these must outlive it. Members are destroyed in reverse order, and the destructor drops the
// controller before anything else. Server, coordinator, clock and devices come from the base
// fixture.
struct RoomCallsTest : test::RoomKeysFixture {
    StandInRooms stand{server, coordinator};
    StandInCalls calls{server};
    std::shared_ptr<FakeMediaRoomClient> client = std::make_shared<FakeMediaRoomClient>();
    std::shared_ptr<CountingMedia> media = std::make_shared<CountingMedia>();
    CallDevices devices{nullptr, media};
    // make() hands on whatever this points to, so a test with its own devices must set it before
    // calling make().
    CallDevices *useDevices = &devices;
    RoomDevice *me = nullptr;
    std::unique_ptr<TurnTickets> tickets;
    QStringList hostLog;
    // Points into the object the controller owns: valid from make() until that controller is
    // dropped, and set anew by the next make().
    RecordingHost *host = nullptr;
    std::unique_ptr<RoomCalls> rooms;
    // Counts on across all controllers of a test and is never reset, so tests note the value first
    // and compare with `before + 1`.
    int changes = 0;

    // The loader is installed outside the fixture and holds a share of the client. The destructor
    // puts an empty one in its place, so that the next test does not start with this test's
    // client.
    RoomCallsTest() { installMediaRoomUnit(unitOf(client)); }
    ~RoomCallsTest() override
    {
        rooms.reset();
        installMediaRoomUnit({});
    }

    static MediaRoomUnitLoader unitOf(std::shared_ptr<MediaRoomClient> loaded)
    {
        return [loaded]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> { co_return loaded; };
    }

    // Builds a new controller for kAn's device. The raw host pointer is taken before the unique
    // pointer moves into the arguments. Without `native` the controller runs as on a platform that
    // has no room bridge. After a joined round, call nextRound() first: it drops the old
    // controller before the tickets it points to are replaced here.
    void make(std::shared_ptr<RoomNative> native = nullptr)
    {
        me = &device(kAn);
        tickets = makeTurnTickets(me->api);
        RoomCallsArgs args;
        args.api = &me->api;
        auto recording = std::make_unique<RecordingHost>(hostLog);
        host = recording.get();
        args.host = std::move(recording);
        args.deviceId = QStringLiteral("dev-1");
        args.devices = useDevices;
        args.turnTickets = tickets.get();
        args.keys = me->keys;
        args.native = std::move(native);
        args.clock = &clock;
        rooms = std::make_unique<RoomCalls>(std::move(args));
        QObject::connect(rooms.get(), &RoomCalls::changed, [this] { ++changes; });
    }

    // Joins group 5 and waits until the key is committed here (the only member creates it).
    void joinActive()
    {
        // The join's task can finish before the room key is committed, so the phase is polled
        // after it. A failed ASSERT here leaves only this helper; the calling test runs on with a
        // room that is not active.
        test::await(rooms->startOrJoin(kGroup));
        ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; })) << int(rooms->phase());
    }

    // There is no media room until a join gets as far as connecting, so call this only after one;
    // before that `client->room` is null.
    FakeMediaRoom &room() { return *client->room; }

    // Leaves and drops the controller; the next round joins a session of its own.
    void nextRound()
    {
        if (rooms)
            test::await(rooms->leave());
        rooms.reset();
        stand.session = QStringLiteral("gc_%1").arg(++rounds, 32, 16, QLatin1Char('0'));
    }
    int rounds = 0;
};

} // namespace

// The limit lies between 7 and 8 people: at 7 the microphone starts on, at 8 it starts off. The
// last case has 0 people, which alone would mean on, so its silence can only come from the mute
// during the join.
TEST_F(RoomCallsTest, TheMicrophoneRuleFollowsThePeopleCountUnlessChosenWhileJoining)
{
    struct Case {
        QJsonValue people;
        bool muteWhileJoining;
        bool micOn;
    };
    // `QJsonValue()` is JSON null, so the third case sends a "people" that is no number. That
    // counts as a small room and the microphone starts on.
    for (const Case &c :
         {Case{7, false, true}, Case{8, false, false}, Case{QJsonValue(), false, true}, Case{0, true, false}}) {
        make();
        if (c.people.isUndefined())
            stand.reply.remove("people");
        else
            stand.reply["people"] = c.people;
        // The call runs as far as the joining phase before it returns its task. The mute below
        // therefore falls inside the join, ahead of the server's reply.
        auto joining = rooms->startOrJoin(kGroup);
        EXPECT_EQ(rooms->phase(), RoomPhase::joining);
        if (c.muteWhileJoining)
            rooms->setMuted(true);
        test::await(std::move(joining));
        ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; })) << c.people.toInt();
        EXPECT_EQ(rooms->micOn(), c.micOn) << c.people.toInt();
        EXPECT_EQ(rooms->identity(), kAn);
        EXPECT_EQ(rooms->session(), stand.session);
        // The request: group 5, this device, its public key.
        ASSERT_FALSE(stand.joins.isEmpty());
        EXPECT_EQ(stand.joins.last().path, "/api/v1/groups/5/call");
        EXPECT_EQ(stand.joins.last().json().toObject(),
                  (QJsonObject{{"public_key", me->publicKey}, {"device_id", "dev-1"}}));
        // Once the committed key is here the media room sends exactly when the rule says.
        ASSERT_TRUE(spinUntil([&] { return room().microphoneOn == c.micOn; }));
        nextRound();
    }
    // Entries of all four rounds are in this log. A join ends a running voice chat with a bot,
    // which would otherwise share the microphone with the room.
    EXPECT_TRUE(hostLog.contains("voice chat ends"));
}

TEST_F(RoomCallsTest, TheOwnIdentityMustAgreeWithTheToken)
{
    struct Case {
        const char *name;
        std::optional<QJsonValue> identity; // none: left out
        std::optional<QString> token;       // none: the stand-in's good one
        std::optional<QString> joined;      // none: lost "identity_mismatch"
    };
    // The identity in the reply and the one in the token must both be this device's. Left out of
    // the reply, it is read from the token: the good token gives kAn, an unreadable one gives
    // nothing to compare and loses the join.
    for (const Case &c : {Case{"other", QJsonValue(kBinh), std::nullopt, std::nullopt},
                          Case{"none, good token", std::nullopt, std::nullopt, kAn},
                          Case{"none, bad token", std::nullopt, QStringLiteral("not.a-token"), std::nullopt},
                          Case{"malformed", QJsonValue(QStringLiteral("p_XYZ")), QStringLiteral("x"), std::nullopt}}) {
        make();
        stand.omit.clear();
        stand.reply.remove("identity");
        stand.reply.remove("token");
        if (c.identity)
            stand.reply["identity"] = *c.identity;
        else
            stand.omit << "identity";
        if (c.token)
            stand.reply["token"] = *c.token;
        test::await(rooms->startOrJoin(kGroup));
        if (c.joined) {
            EXPECT_TRUE(rooms->busy()) << c.name;
            EXPECT_EQ(rooms->identity(), *c.joined) << c.name;
        } else {
            EXPECT_EQ(rooms->phase(), RoomPhase::lost) << c.name;
            EXPECT_EQ(rooms->code(), "identity_mismatch") << c.name;
            EXPECT_EQ(rooms->endReason(), std::nullopt) << c.name;
            // The second case does make a room, so for the two after it this also needs the
            // earlier room to be gone once its round is over.
            EXPECT_EQ(client->room, nullptr) << c.name; // no media room was made
        }
        nextRound();
    }
}

TEST_F(RoomCallsTest, AChatThatIsNoGroupEndsNotAllowedWithoutARequest)
{
    make();
    // This is the base that group ids are counted from, with no group number left over, so no
    // request path can be built from it.
    test::await(rooms->startOrJoin(-1'000'000'000'000));
    EXPECT_EQ(rooms->phase(), RoomPhase::ended);
    EXPECT_EQ(rooms->endReason(), RoomEndReason::notAllowed);
    EXPECT_EQ(rooms->code(), "not_allowed");
    EXPECT_EQ(rooms->message(), std::nullopt);
    EXPECT_TRUE(stand.joins.isEmpty());
}

// The status is 403 throughout, so the reason can only come from the code. Codes are compared
// exactly: "Room_Full" is unknown and ends as `failed`, though the code itself is kept as sent.
// One controller serves all cases, because an ended room does not stand in the way of the next
// join.
TEST_F(RoomCallsTest, ServerRefusalsEndWithTheirReasonAndCode)
{
    make();
    struct Case {
        QString code;
        RoomEndReason reason;
    };
    for (const Case &c :
         {Case{"room_full", RoomEndReason::full}, Case{"machine_full", RoomEndReason::machineFull},
          Case{"livekit_unavailable", RoomEndReason::unavailable}, Case{"locked", RoomEndReason::locked},
          Case{"ended", RoomEndReason::ended}, Case{"no_session", RoomEndReason::ended},
          Case{"not_allowed", RoomEndReason::notAllowed}, Case{"group_calls_off", RoomEndReason::off},
          Case{"tickets_limit", RoomEndReason::limited}, Case{"starts_limit", RoomEndReason::limited},
          Case{"Room_Full", RoomEndReason::failed}, Case{"weird", RoomEndReason::failed}}) {
        stand.refuse(403, c.code, QStringLiteral("Không vào được"));
        test::await(rooms->startOrJoin(kGroup));
        EXPECT_EQ(rooms->phase(), RoomPhase::ended) << c.code.toStdString();
        EXPECT_EQ(rooms->endReason(), c.reason) << c.code.toStdString();
        EXPECT_EQ(rooms->code(), c.code);
        // Only a "not_allowed" keeps the server's text.
        EXPECT_EQ(rooms->message().has_value(), c.code == "not_allowed") << c.code.toStdString();
    }
    // A text of blanks alone counts as no text, while a real one is kept exactly as sent, with the
    // spaces around it.
    stand.refuse(403, "not_allowed", "   ");
    test::await(rooms->startOrJoin(kGroup));
    EXPECT_EQ(rooms->message(), std::nullopt);
    stand.refuse(403, "not_allowed", " Chỉ quản trị viên mới bắt đầu được ");
    test::await(rooms->startOrJoin(kGroup));
    EXPECT_EQ(rooms->message(), " Chỉ quản trị viên mới bắt đầu được ");
}

// Covers the three ways a second action meets a room: another group while one runs, a dismiss
// before and after the end, and a leave while the join is still waiting.
TEST_F(RoomCallsTest, OneRoomAtATimeAndLeavingWhileJoiningStopsTheJoinSilently)
{
    make();
    ChatSummary group;
    group.chat.id = kGroup;
    group.chat.isGroup = true;
    group.chat.storedName = QStringLiteral("Nhóm năm");
    rooms->onChats({group});
    joinActive();
    EXPECT_EQ(rooms->title(), "Nhóm năm");
    rooms->minimize();
    // The request for the other group is not queued and does not replace the room. It only brings
    // the running room's screen back, and the count of joins stays at 1.
    test::await(rooms->startOrJoin(kOtherGroup));
    EXPECT_FALSE(rooms->minimized()); // the screen is back
    EXPECT_EQ(rooms->chatId(), kGroup);
    EXPECT_EQ(stand.joins.size(), 1);

    // dismiss does nothing while busy; after the end it clears the room.
    rooms->dismiss();
    EXPECT_EQ(rooms->phase(), RoomPhase::active);
    // A lost room is no longer busy, so from here on a dismiss takes the controller back to idle.
    emit room().disconnected(QStringLiteral("signalClosed"));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::lost; }));
    EXPECT_EQ(rooms->code(), "disconnected");
    rooms->dismiss();
    EXPECT_EQ(rooms->phase(), RoomPhase::idle);
    EXPECT_EQ(rooms->title(), "");
    EXPECT_EQ(rooms->code(), std::nullopt);

    // A join held at the media-room client's load, left meanwhile.
    auto gate = std::make_shared<Gate>();
    // The captures `gate` and `c` live in the lambda object, not in the coroutine, and `c` is read
    // only after the wait. The loader must therefore outlive the wait; it stays installed until
    // the fixture is destroyed.
    installMediaRoomUnit([gate, c = client]() -> QCoro::Task<std::shared_ptr<MediaRoomClient>> {
        auto opened = gate->wait();
        co_await opened;
        co_return c;
    });
    auto joining = rooms->startOrJoin(kGroup);
    EXPECT_EQ(rooms->phase(), RoomPhase::joining);
    // The leave ends the room while the loader is still held. When the gate opens, the old join
    // resumes and has to notice that it was left: it must send no request and must not touch the
    // phase. The one join counted below is the earlier, active one.
    test::await(rooms->leave());
    EXPECT_EQ(rooms->phase(), RoomPhase::ended);
    EXPECT_EQ(rooms->endReason(), RoomEndReason::left);
    gate->open();
    test::await(std::move(joining));
    EXPECT_EQ(rooms->phase(), RoomPhase::ended);
    EXPECT_EQ(rooms->endReason(), RoomEndReason::left);
    EXPECT_EQ(stand.joins.size(), 1);
}

TEST_F(RoomCallsTest, TheRoomsOwnMicrophoneAndSpeakerAreTheOnesChosenForCalls)
{
    AudioDevices registry(std::make_unique<ListedInputs>(), nullptr);
    const std::function<void()> stopWatch = registry.watch();
    test::await(registry.refreshInputs());
    // mic-b is chosen because it is not first in either list, so a selection that ignored the
    // choice would show up as mic-a.
    test::await(registry.chooseInput(InputDevice{QStringLiteral("mic-b"), QStringLiteral("Mic B")}));
    const auto sessionMedia = std::make_shared<ListingMedia>();
    // Both `chosen` and `registry` are locals and go before the fixture does. nextRound() at the
    // end drops the controller while they still exist.
    CallDevices chosen(&registry, sessionMedia);
    chosen.log = [](const QString &) {};
    useDevices = &chosen;
    const auto roomMedia = std::make_shared<ListingMedia>();
    client->roomMedia = roomMedia;
    make();
    joinActive();
    EXPECT_EQ(client->roomMediaListing, sessionMedia) << "the room's devices are the ones the session lists";
    // No speaker was chosen, yet the output is selected as well and lands on the one speaker
    // listed. The session's media serves only for the listing; selecting on it would change the
    // devices of a call, not of the room.
    EXPECT_EQ(roomMedia->selected, (QStringList{"in:mic-b", "out:spk-a"}));
    EXPECT_TRUE(sessionMedia->selected.isEmpty());

    // A reconnection chooses them again, on the room's own media.
    emit room().reconnecting();
    emit room().connected();
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    EXPECT_EQ(roomMedia->selected, (QStringList{"in:mic-b", "out:spk-a", "in:mic-b", "out:spk-a"}));
    nextRound();
    stopWatch();
}

// The interruption starts a limit of 30 s, which the restore cancels. The first half checks that
// the limit is really gone, the second that it strikes at exactly 30'000 ms.
TEST_F(RoomCallsTest, ReconnectsRestoreTheDevicesOnceAndGiveUpAfterThirtySeconds)
{
    make();
    joinActive();
    const int listed = media->listed;
    emit room().reconnecting();
    EXPECT_EQ(rooms->phase(), RoomPhase::reconnecting);
    EXPECT_FALSE(rooms->connected());
    // The client may report the same connection twice. Only the first report ends the
    // interruption, so the devices are listed once more and not twice.
    emit room().connected();
    emit room().connected();
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    EXPECT_TRUE(rooms->connected());
    EXPECT_EQ(media->listed, listed + 1);
    // The restore stopped the 30 s limit.
    clock.advance(30'000);
    EXPECT_EQ(rooms->phase(), RoomPhase::active);

    emit room().reconnecting();
    // 29'999 ms keep the room waiting and the one more makes 30'000, where it is lost. The clock
    // moves by hand, so nothing here depends on real time.
    clock.advance(29'999);
    EXPECT_EQ(rooms->phase(), RoomPhase::reconnecting);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::lost; }));
    EXPECT_EQ(rooms->code(), "reconnect");
    // Interruptions are counted when they begin: the one that was restored and the one that was
    // given up make 2.
    EXPECT_EQ(rooms->reconnects(), 2);
}

// A reason the server means for good ends the room with its own end reason and no code. Any other
// break loses it with the code "disconnected". "clientInitiated" reports a disconnect from this
// side and by itself changes nothing.
TEST_F(RoomCallsTest, DisconnectReasonsEndTheRoomTheirWay)
{
    struct Case {
        QString reason;
        RoomPhase phase;
        std::optional<RoomEndReason> endReason;
        std::optional<QString> code;
    };
    for (const Case &c : {Case{"participantRemoved", RoomPhase::ended, RoomEndReason::removed, std::nullopt},
                          Case{"duplicateIdentity", RoomPhase::ended, RoomEndReason::movedDevice, std::nullopt},
                          Case{"roomDeleted", RoomPhase::ended, RoomEndReason::ended, std::nullopt},
                          Case{"serverShutdown", RoomPhase::lost, std::nullopt, QStringLiteral("disconnected")},
                          Case{"clientInitiated", RoomPhase::active, std::nullopt, std::nullopt}}) {
        make();
        joinActive();
        emit room().disconnected(c.reason);
        // `busy` turns false for both an ended and a lost room, so one wait does for all cases but
        // the last. That one has nothing to wait for and is checked at once.
        if (c.phase != RoomPhase::active)
            ASSERT_TRUE(spinUntil([&] { return !rooms->busy(); })) << c.reason.toStdString();
        EXPECT_EQ(rooms->phase(), c.phase) << c.reason.toStdString();
        EXPECT_EQ(rooms->endReason(), c.endReason) << c.reason.toStdString();
        EXPECT_EQ(rooms->code(), c.code) << c.reason.toStdString();
        nextRound();
    }
}

TEST_F(RoomCallsTest, AFailedEncryptionSwitchesTheMicrophoneOffAndTheRoomRunsOn)
{
    make();
    joinActive();
    ASSERT_TRUE(rooms->micOn());
    // A second member makes the holder key a new epoch, whose load the client refuses.
    client->failing << "key";
    coordinator.join(StandInRooms::kSession, kBinh, dov::DeviceKeyPair::generate().publicB64u(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return rooms->code() == QStringLiteral("room_encryption"); }));
    // The controller's own choice is already off when the code shows, while the media room follows
    // a little later. So this is checked directly and `microphoneOn` further down is waited for.
    EXPECT_FALSE(rooms->micOn());
    EXPECT_TRUE(rooms->busy());
    ASSERT_TRUE(spinUntil([&] { return !room().microphoneOn; }));

    // The choice stands: a reconnect's restore keeps the microphone off.
    emit room().reconnecting();
    emit room().reconnected();
    ASSERT_TRUE(spinUntil([&] { return rooms->connected(); }));
    EXPECT_FALSE(rooms->micOn());
}

TEST_F(RoomCallsTest, ARunningCallGivesWayOnlyWhenTheHostSaysSo)
{
    make();
    // With a call running, a join first asks `confirmSwitch`. No hook counts as a refusal, and a
    // refusal leaves no trace: no phase, no request and no hang-up.
    host->callRuns = true;
    // No hook, a refusal: nothing changes.
    test::await(rooms->startOrJoin(kGroup));
    rooms->confirmSwitch = []() -> QCoro::Task<std::optional<bool>> { co_return false; };
    test::await(rooms->startOrJoin(kGroup));
    EXPECT_EQ(rooms->phase(), RoomPhase::idle);
    EXPECT_TRUE(stand.joins.isEmpty());
    EXPECT_FALSE(hostLog.contains("hangup"));

    // A confirmation: the hang-up is awaited, then the join.
    rooms->confirmSwitch = []() -> QCoro::Task<std::optional<bool>> { co_return true; };
    // The closed gate holds the hang-up half way, which shows the order: as long as the call has
    // not ended, the room stays idle and the server is asked nothing.
    host->hangupGate = std::make_shared<Gate>();
    auto joining = rooms->startOrJoin(kGroup);
    ASSERT_TRUE(spinUntil([&] { return hostLog.contains("hangup"); }));
    EXPECT_EQ(rooms->phase(), RoomPhase::idle);
    EXPECT_TRUE(stand.joins.isEmpty());
    host->hangupGate->open();
    test::await(std::move(joining));
    EXPECT_TRUE(rooms->busy());
    EXPECT_EQ(stand.joins.size(), 1);
}

TEST_F(RoomCallsTest, ModerationNeedsARoom)
{
    make();
    try {
        // The refusal is made on this side with the status and code a server would use, so callers
        // handle one kind of error. `manage` stays empty because no request goes out.
        test::await(rooms->removeMember(kBinh));
        ADD_FAILURE() << "no failure";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.status, 409);
        EXPECT_EQ(e.code, "no_session");
    }
    EXPECT_TRUE(stand.manage.isEmpty());

    // The group's block names the room; it has no session yet, so the join starts it.
    ChatSummary group;
    group.chat.id = kGroup;
    group.chat.isGroup = true;
    group.chat.storedName = QStringLiteral("Nhóm năm");
    group.room = RoomBlock{.id = QStringLiteral("fedcba9876543210fedcba9876543210")};
    rooms->onChats({group});
    joinActive();
    // The block has no title, and the room takes that over the group's stored name. Without a
    // block the same group gives "Nhóm năm", as the test with the second group shows.
    EXPECT_EQ(rooms->title(), "");
    EXPECT_EQ(rooms->roomId(), "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(stand.joins.last().path, "/api/v1/groups/5/call");
    // Moderation names its target by identity, so it works for members that no roster has listed
    // yet.
    test::await(rooms->muteMember(kBinh));
    test::await(rooms->removeMember(kCuong));
    EXPECT_EQ(stand.manage, (QList<QJsonObject>{QJsonObject{{"action", "mute"}, {"identity", kBinh}},
                                                QJsonObject{{"action", "remove"}, {"identity", kCuong}}}));
}

TEST_F(RoomCallsTest, ATicketLowAtTheRefreshIsAskedForOnceAndAFailedAskKeepsTheOld)
{
    // Counts the ticket requests the server has seen so far. A test has to compare two counts,
    // because the join may ask for a ticket as well.
    const auto turnPosts = [&] {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.path == QLatin1String("/api/v1/calls/turn") ? 1 : 0;
        return n;
    };
    // The first round answers the refresh with a new ticket, the second with a 503.
    for (const bool failing : {false, true}) {
        make();
        joinActive();
        // The held ticket has 110 s left when the refresh comes.
        calls.failStatus = 0;
        // The refresh comes 480 s after the join, and 590 - 480 leaves 110 s, which is low enough
        // to ask for a new ticket.
        calls.ttl = 590;
        test::await(tickets->fresh());
        calls.failStatus = failing ? 503 : 0;
        const int before = turnPosts();
        const auto updates = client->log.count("reconnectOptions");
        clock.advance(479'999);
        EXPECT_EQ(turnPosts(), before) << failing;
        clock.advance(1);
        // The reconnect options are set again even when the request failed, then with the ticket
        // already held. The room is left with usable options in both rounds.
        ASSERT_TRUE(spinUntil([&] { return client->log.count("reconnectOptions") == updates + 1; })) << failing;
        EXPECT_EQ(turnPosts(), before + 1) << failing;
        nextRound();
    }
}

// No loader at all, and the program's loader over a folder without the library.
TEST_F(RoomCallsTest, WithoutTheMediaRoomUnitTheJoinIsLostAndAnUpdateLookedFor)
{
    QTemporaryDir empty;
    // The two loaders fail differently, one by being empty and one by finding no library, but the
    // join must treat them alike. The library is loaded before the server is asked, so no seat is
    // taken in a room that cannot be shown.
    for (const MediaRoomUnitLoader &loader : {MediaRoomUnitLoader{}, mediaRoomLibrary(empty.path())}) {
        installMediaRoomUnit(loader);
        make();
        test::await(rooms->startOrJoin(kGroup));
        EXPECT_EQ(rooms->phase(), RoomPhase::lost);
        // The same code sent by the server ends the room as `unavailable`. Here the room is lost
        // instead, and `libraryLoadFailed` tells the two apart.
        EXPECT_EQ(rooms->code(), "livekit_unavailable");
        EXPECT_TRUE(rooms->libraryLoadFailed());
        EXPECT_EQ(hostLog.count("update check"), 1);
        EXPECT_TRUE(stand.joins.isEmpty());
        hostLog.clear();
    }
}

TEST_F(RoomCallsTest, ATeardownWhoseLeaveFailsStillDisposesTheKeySessionAndEnds)
{
    make();
    joinActive();
    // The fake notes the call and then fails it. The leave must carry on past that error, or the
    // key session would go on listening and the room would never end.
    client->failing << "disconnect";
    test::await(rooms->leave());
    EXPECT_EQ(rooms->phase(), RoomPhase::ended);
    EXPECT_EQ(rooms->endReason(), RoomEndReason::left);
    EXPECT_TRUE(client->log.contains("disconnect"));
    // The session's frames are free for another listener: the key session is gone.
    std::function<void()> stop;
    // Listening to a session that still has a listener would throw. If it does, `stop` stays
    // empty, hence the check below.
    EXPECT_NO_THROW(stop = me->api.roomKeys.listenRoomSession(StandInRooms::kSession, [](const QJsonObject &) {}));
    if (stop)
        stop();
}

// Only "wss" is accepted, or plain "ws" to this machine itself. Any other address loses the room
// with the code "connect" before the client sees it.
TEST_F(RoomCallsTest, OnlyAnEncryptedMediaAddressIsConnectedAndNoAddressOrTokenIsPrinted)
{
    // The sink is set before the first controller exists, so that whatever a join prints in any
    // round is caught.
    setDebugPrintSink(&capture);
    printed.clear();
    struct Case {
        QString url;
        bool connects;
    };
    for (const Case &c : {Case{"http://media.example/rtc", false}, Case{"ws://media.example/rtc", false},
                          Case{"ws://127.0.0.1:9/rtc", true}, Case{"wss://media.example/rtc", true}}) {
        make();
        stand.reply["url"] = c.url;
        client->log.clear();
        test::await(rooms->startOrJoin(kGroup));
        EXPECT_EQ(rooms->busy(), c.connects) << c.url.toStdString();
        EXPECT_EQ(client->log.contains("connect " + c.url), c.connects) << c.url.toStdString();
        if (!c.connects) {
            EXPECT_EQ(rooms->phase(), RoomPhase::lost);
            EXPECT_EQ(rooms->code(), "connect");
        }
        nextRound();
    }
    // Held-back lines must reach the sink before it is taken away, or they would escape the checks
    // below.
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    // Without a single line the two checks in the loop would pass without having tested anything.
    EXPECT_FALSE(printed.isEmpty());
    for (const QString &line : std::as_const(printed)) {
        EXPECT_FALSE(line.contains("media.example")) << line.toStdString();
        // The middle one of the token's dot-separated parts is looked for, so a token printed only
        // in part is found too.
        EXPECT_FALSE(line.contains(StandInRooms::token(kAn).section('.', 1, 1))) << line.toStdString();
    }
}

TEST_F(RoomCallsTest, TheDesktopBridgeHasNoRoomSide)
{
    NoNativeCalls none;
    // A null result is what make() passes by default: the controller then runs without a platform
    // call. ScriptedBridge gets a real one because it is also a NativeRoomBridge.
    EXPECT_EQ(RoomNative::of(&none), nullptr);
    EXPECT_EQ(RoomNative::of(nullptr), nullptr);
    ScriptedBridge bridge;
    EXPECT_NE(RoomNative::of(&bridge), nullptr);
}

// Blocks and holds both silence a member's track, and each change states every track again. A hold
// disables all of them; its release enables only those that are not blocked.
TEST_F(RoomCallsTest, TheBridgeHearsTheJoinInOrderAndAHoldSilencesAllButReleasesAllButTheBlocked)
{
    ScriptedBridge bridge;
    make(RoomNative::of(&bridge));
    host->blocked = {3};
    joinActive();
    EXPECT_EQ(bridge.log, (QStringList{"claim " + kRoomCall, "outgoing " + kRoomCall + " ", "connected " + kRoomCall}));

    room().join(kBinh);
    room().publish(kBinh, "TR_b");
    room().join(kCuong);
    room().publish(kCuong, "TR_c");
    // The two are in the media room already, but only the roster ties kCuong to id 3. From then on
    // the host's block applies to the track.
    rooms->onFrame(QJsonObject{{"type", "room_roster"},
                               {"session", StandInRooms::kSession},
                               {"members", QJsonArray{QJsonObject{{"p", kAn}, {"id", 1}},
                                                      QJsonObject{{"p", kBinh}, {"id", 2}, {"name", "Bình"}},
                                                      QJsonObject{{"p", kCuong}, {"id", 3}, {"name", "Cường"}}}}});
    // Reads the client's log at each call, so it can be polled. The log is cleared before each
    // action, and the entries found belong to that action alone.
    const auto silencing = [&] {
        QStringList out;
        for (const QString &e : std::as_const(client->log))
            if (e.startsWith("enable ") || e.startsWith("disable "))
                out << e;
        return out;
    };
    // The order in which tracks are handled is not fixed, so the entries are compared as sets. A
    // set would hide a repeated entry, which is why the size of the list is waited for first.
    const auto asSet = [](const QStringList &list) { return QSet<QString>(list.begin(), list.end()); };
    ASSERT_TRUE(spinUntil([&] { return silencing().contains("disable " + kCuong + "/TR_c"); }));
    const auto people = rooms->people();
    ASSERT_EQ(people.size(), 3);
    EXPECT_TRUE(people[2].blocked);
    EXPECT_TRUE(people[0].isSelf);

    client->log.clear();
    emit bridge.actions(NativeHold{kRoomCall, true});
    EXPECT_TRUE(rooms->held());
    ASSERT_TRUE(spinUntil([&] { return silencing().size() == 2; }));
    EXPECT_EQ(asSet(silencing()), (QSet<QString>{"disable " + kBinh + "/TR_b", "disable " + kCuong + "/TR_c"}));
    ASSERT_TRUE(spinUntil([&] { return !room().microphoneOn; }));

    client->log.clear();
    emit bridge.actions(NativeHold{kRoomCall, false});
    ASSERT_TRUE(spinUntil([&] { return silencing().size() == 2; }));
    // The blocked member gets another "disable" rather than nothing, so releasing a hold can never
    // play somebody who was blocked before or during it.
    EXPECT_EQ(asSet(silencing()), (QSet<QString>{"enable " + kBinh + "/TR_b", "disable " + kCuong + "/TR_c"}));
    ASSERT_TRUE(spinUntil([&] { return room().microphoneOn; }));

    // A mute from the platform is not reported back; a leave is, as the local hang-up.
    bridge.log.clear();
    // Sending the mute back would tell the platform what it has just said. The expected log below
    // has no "muted" entry for that reason.
    emit bridge.actions(NativeMute{kRoomCall, true});
    EXPECT_FALSE(rooms->micOn());
    test::await(rooms->leave());
    EXPECT_EQ(bridge.log, (QStringList{"ended " + kRoomCall + " hangup local", "release " + kRoomCall}));
}

TEST_F(RoomCallsTest, TheBridgeHearsEachEndInItsWords)
{
    struct Case {
        RoomPhase phase;
        std::optional<RoomEndReason> reason;
        const char *text;
        bool local;
    };
    // The phase is looked at before the reason: a lost room is "failed" even if its reason says
    // `left`. Only an ended room that was left counts as a local end, and an end such as `full` is
    // "failed" as well.
    for (const Case &c : {Case{RoomPhase::lost, std::nullopt, "failed", false},
                          Case{RoomPhase::lost, RoomEndReason::left, "failed", false},
                          Case{RoomPhase::ended, RoomEndReason::left, "hangup", true},
                          Case{RoomPhase::ended, RoomEndReason::removed, "remote", false},
                          Case{RoomPhase::ended, RoomEndReason::ended, "remote", false},
                          Case{RoomPhase::ended, RoomEndReason::movedDevice, "answeredElsewhere", false},
                          Case{RoomPhase::ended, RoomEndReason::full, "failed", false}}) {
        EXPECT_EQ(RoomNative::endText(c.phase, c.reason), c.text);
        EXPECT_EQ(RoomNative::endIsLocal(c.phase, c.reason), c.local) << c.text;
    }

    // A removal by the server ends the platform's call as a remote end.
    ScriptedBridge bridge;
    make(RoomNative::of(&bridge));
    joinActive();
    bridge.log.clear();
    emit room().disconnected(QStringLiteral("participantRemoved"));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::ended; }));
    EXPECT_EQ(bridge.log, (QStringList{"ended " + kRoomCall + " remote", "release " + kRoomCall}));
}

TEST_F(RoomCallsTest, ThePlatformOwningTheAudioHoldsTheMicrophoneUntilItsSessionIsActive)
{
    ScriptedBridge bridge;
    bridge.ownsAudio = true;
    make(RoomNative::of(&bridge));
    auto joining = rooms->startOrJoin(kGroup);
    // The platform hears "connected" while the join is still pending, because it starts its audio
    // session in answer to that. Waiting for the join first would leave both sides waiting.
    ASSERT_TRUE(spinUntil([&] { return bridge.log.contains("connected " + kRoomCall); }));
    EXPECT_FALSE(client->log.contains("mic on"));
    emit bridge.actions(NativeAudioSession{true});
    test::await(std::move(joining));
    EXPECT_TRUE(rooms->busy());

    // Without the platform's word the wait ends after 3 s.
    nextRound();
    // Leaving the first round has written to both logs, so they are cleared only after it;
    // otherwise its "mic on" could be taken for this round's.
    bridge.log.clear();
    client->log.clear();
    make(RoomNative::of(&bridge));
    auto again = rooms->startOrJoin(kGroup);
    ASSERT_TRUE(spinUntil([&] { return bridge.log.contains("connected " + stand.session.mid(3)); }));
    // 2999 ms are not enough and the one more makes the 3 s. After that the join goes through
    // although the platform never reported its audio.
    clock.advance(2999);
    EXPECT_FALSE(client->log.contains("mic on"));
    clock.advance(1);
    test::await(std::move(again));
    EXPECT_TRUE(rooms->busy());
}

TEST_F(RoomCallsTest, ACallThePlatformHeldIsDeclinedWhenEndedThereAndJoinedWhenAnswered)
{
    const QString roomId = QStringLiteral("fedcba9876543210fedcba9876543210");
    PendingNativeRoom pending{.call = {.callId = kRoomCall,
                                       .roomId = roomId,
                                       .session = StandInRooms::kSession,
                                       .from = 2,
                                       .name = QStringLiteral("Bình"),
                                       .title = QStringLiteral("Nhóm năm")}};
    // The person ended the ring on the platform while the app was not running. The server still
    // has to hear the decline, and the platform's call is closed as a local end without ever being
    // claimed or held as a ring.
    pending.ended = true;
    ScriptedBridge bridge;
    bridge.pending = pending;
    make(RoomNative::of(&bridge));
    rooms->restorePending();
    ASSERT_TRUE(spinUntil([&] { return bridge.log.contains("release " + kRoomCall); }));
    EXPECT_EQ(bridge.log, (QStringList{"ended " + kRoomCall + " decline local", "release " + kRoomCall}));
    EXPECT_EQ(server.requests().last().path, "/api/v1/group-calls/" + roomId + "/decline");
    EXPECT_EQ(rooms->ring(), std::nullopt);

    // Answered on the platform before the app started: the room is joined at once, not reported again.
    nextRound();
    stand.session = StandInRooms::kSession;
    pending.ended = false;
    pending.answered = true;
    bridge.pending = pending;
    bridge.log.clear();
    make(RoomNative::of(&bridge));
    rooms->restorePending();
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
    // The pending call names a room and no chat, so the join goes through the room's own path and
    // takes the title from the platform. The platform knows the call already, so "claim" and
    // "outgoing" are absent and only "connected" is logged.
    EXPECT_EQ(stand.joins.last().path, "/api/v1/call-rooms/" + roomId + "/join");
    EXPECT_EQ(rooms->title(), "Nhóm năm");
    EXPECT_EQ(bridge.log, QStringList{"connected " + kRoomCall});
}

// Any state of the joined room that does not show the joined session ends it: another session, one
// that is malformed because its hex digits are upper case, or none at all.
TEST_F(RoomCallsTest, TheJoinedRoomsStateChangesItsTitleAndEndsItWhenTheServerSessionMovesOn)
{
    struct Case {
        const char *name;
        QJsonValue session;
    };
    for (const Case &c : {Case{"another session", QStringLiteral("gc_11111111111111111111111111111111")},
                          Case{"a malformed one", QStringLiteral("gc_0123456789ABCDEF0123456789ABCDEF")},
                          Case{"none", QJsonValue::Undefined}}) {
        SCOPED_TRACE(c.name);
        make();
        const QString joined = stand.session;
        rooms->onChats({groupRow(kGroup, liveBlock(joined))});
        joinActive();
        ASSERT_EQ(rooms->roomId(), kRoom);

        // The joined session again, by "id" alone: only the title and the start time follow it.
        const int before = changes;
        // The room may be named by "id", as here, or by "room_id", as below. One frame that
        // changes title, start time and people together gives a single change signal.
        rooms->onFrame(QJsonObject{{"type", "room_state"},
                                   {"id", kRoom},
                                   {"session", joined},
                                   {"title", "Họp tối"},
                                   {"started_at", 1'700'000'000},
                                   {"people", 4},
                                   {"group_id", 5}});
        EXPECT_EQ(changes, before + 1);
        EXPECT_EQ(rooms->phase(), RoomPhase::active);
        EXPECT_EQ(rooms->title(), "Họp tối");
        EXPECT_EQ(rooms->startedAt()->toSecsSinceEpoch(), 1'700'000'000);
        EXPECT_EQ(rooms->roomOfChat(kGroup)->people, 4);

        // An upper-case room id is no room id.
        rooms->onFrame(QJsonObject{{"type", "room_state"}, {"room_id", kRoom.toUpper()}, {"group_id", 5}});
        EXPECT_EQ(changes, before + 1);
        EXPECT_EQ(rooms->phase(), RoomPhase::active);

        // Without "group_id" nothing is stored, yet the joined room ends.
        QJsonObject moved{{"type", "room_state"}, {"room_id", kRoom}};
        if (!c.session.isUndefined())
            moved.insert("session", c.session);
        rooms->onFrame(moved);
        ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::ended; }));
        EXPECT_EQ(rooms->endReason(), RoomEndReason::ended);
        EXPECT_EQ(rooms->roomOfChat(kGroup)->session, joined);
        nextRound();
    }
}

// A refused ring must leave no trace: the ring held before, if any, stays as it is and no change
// is signalled.
TEST_F(RoomCallsTest, ARingIsHeldOnlyWhenValidAndNothingElseRuns)
{
    const QString otherRoom = QStringLiteral("0123456789abcdef0123456789abcdef");
    struct Case {
        const char *name;
        QJsonObject frame;
        // Runs after make(), because the state it prepares belongs to the controller or host that
        // make() has just built.
        std::function<void()> before;
    };
    QJsonObject noFrom = StandInRooms::ring(kRoom, StandInRooms::kSession, 30);
    noFrom.remove("from");
    QJsonObject textId = StandInRooms::ring(kRoom, StandInRooms::kSession, 30);
    textId["from"] = QJsonObject{{"id", "2"}};
    // "expires_in" must be a number above zero and is not converted from text; the same goes for
    // the caller's id. The last three frames are valid and are refused only for what already runs.
    const QList<Case> cases{
        {"expires_in 0", StandInRooms::ring(kRoom, StandInRooms::kSession, 0), {}},
        {"expires_in -1", StandInRooms::ring(kRoom, StandInRooms::kSession, -1), {}},
        {"no expires_in", StandInRooms::ring(kRoom, StandInRooms::kSession, QJsonValue::Undefined), {}},
        {"expires_in as text", StandInRooms::ring(kRoom, StandInRooms::kSession, "30"), {}},
        {"no from", noFrom, {}},
        {"a from whose id is text", textId, {}},
        {"a ring held", StandInRooms::ring(kRoom, StandInRooms::kSession, 30),
         [&] { rooms->onFrame(StandInRooms::ring(otherRoom, "gc_" + otherRoom, 30)); }},
        {"a call runs", StandInRooms::ring(kRoom, StandInRooms::kSession, 30), [&] { host->callRuns = true; }},
        {"a room runs", StandInRooms::ring(kRoom, "gc_" + otherRoom, 30), [&] { joinActive(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make();
        if (c.before)
            c.before();
        // Taken after the preparation, so in the case of a ring already held the comparison shows
        // that the first ring, for the other room, has not been replaced.
        const std::optional<RoomRing> held = rooms->ring();
        const int before = changes;
        rooms->onFrame(c.frame);
        EXPECT_EQ(rooms->ring(), held);
        EXPECT_EQ(changes, before);
        nextRound();
    }

    make();
    // The expiry is given in seconds and may have a fraction: 1.5 must become 1500 ms and not be
    // cut to one second.
    rooms->onFrame(StandInRooms::ring(kRoom, StandInRooms::kSession, 1.5));
    ASSERT_TRUE(rooms->ring());
    EXPECT_EQ(*rooms->ring(), (RoomRing{.roomId = kRoom,
                                        .session = StandInRooms::kSession,
                                        .title = "Nhóm năm",
                                        .fromId = 2,
                                        .fromName = "Bình",
                                        .expiresAt = clock.now().addMSecs(1500)}));
}

TEST_F(RoomCallsTest, ARingTimesOutAtItsExpiryAndAHugeExpiryIsHeldADay)
{
    // 30 s are held for 30'000 ms. The second case asks for 1e12 s, which is cut to a day, 24 *
    // 3600 * 1000 = 86'400'000 ms, so no timer is set to an absurd length.
    for (const auto &[expiresIn, heldMs] : {std::pair<double, qint64>{30, 30'000}, {1e12, 86'400'000}}) {
        SCOPED_TRACE(heldMs);
        ScriptedBridge bridge;
        make(RoomNative::of(&bridge));
        rooms->onFrame(StandInRooms::ring(kRoom, StandInRooms::kSession, expiresIn));
        ASSERT_TRUE(rooms->ring());
        EXPECT_EQ(rooms->nativeSession(), StandInRooms::kSession);
        const int before = changes;
        clock.advance(heldMs - 1);
        EXPECT_TRUE(rooms->ring());
        clock.advance(1);
        EXPECT_FALSE(rooms->ring());
        EXPECT_EQ(changes, before + 1);
        // The ring and its native session go together with the clock's last millisecond, while the
        // bridge hears of the end a little later and is waited for.
        EXPECT_FALSE(rooms->nativeSession());
        ASSERT_TRUE(spinUntil([&] { return bridge.log.contains("ended " + kRoomCall + " timeout"); }));
        EXPECT_EQ(bridge.log.first(), "claim " + kRoomCall);
        EXPECT_TRUE(bridge.log.contains("incoming " + kRoomCall));
        nextRound();
    }
}

// The server's reason is translated for the platform: "decline" becomes "declinedElsewhere", since
// it was another device that declined, and an unknown or absent reason becomes "remote".
TEST_F(RoomCallsTest, ARingStopsForItsOwnSessionInTheBridgesWords)
{
    struct Case {
        QJsonValue reason;
        QString text;
    };
    for (const Case &c :
         {Case{"answered_elsewhere", "answeredElsewhere"}, Case{"timeout", "timeout"},
          Case{"decline", "declinedElsewhere"}, Case{"busy", "remote"}, Case{QJsonValue::Undefined, "remote"}}) {
        SCOPED_TRACE(c.text.toStdString());
        ScriptedBridge bridge;
        make(RoomNative::of(&bridge));
        rooms->onFrame(StandInRooms::ring(kRoom, StandInRooms::kSession, 30));
        // The first stop names a session that is not ringing. A late stop of an earlier call must
        // not silence the present one.
        QJsonObject stop{{"type", "room_ring_stop"}, {"session", "gc_11111111111111111111111111111111"}};
        if (!c.reason.isUndefined())
            stop.insert("reason", c.reason);
        const int before = changes;
        rooms->onFrame(stop);
        EXPECT_TRUE(rooms->ring()) << "another session's stop";
        stop["session"] = StandInRooms::kSession;
        rooms->onFrame(stop);
        EXPECT_FALSE(rooms->ring());
        EXPECT_EQ(changes, before + 1);
        ASSERT_TRUE(spinUntil([&] { return bridge.log.contains("ended " + kRoomCall + " " + c.text); }));
        nextRound();
    }

    // A room state of the ring's room stops it once it shows another session or none, group or not.
    make();
    rooms->onFrame(StandInRooms::ring(kRoom, StandInRooms::kSession, 30));
    // The same session keeps the ring. The frame has no group, so nothing is stored for the chat,
    // yet the ring is still checked against it by room id.
    rooms->onFrame(QJsonObject{{"type", "room_state"}, {"id", kRoom}, {"session", StandInRooms::kSession}});
    EXPECT_TRUE(rooms->ring());
    EXPECT_FALSE(rooms->roomOfChat(kGroup));
    rooms->onFrame(QJsonObject{{"type", "room_state"}, {"id", kRoom}});
    EXPECT_FALSE(rooms->ring());
}

TEST_F(RoomCallsTest, AcceptingJoinsTheRingsRoomOnceAndDecliningDropsItBeforeTheServerHears)
{
    make();
    // The one stored block belongs to another room, so the ring's room matches no known chat. That
    // is why `chatId` is empty after the join and the title comes from the ring.
    rooms->onChats({groupRow(kOtherGroup, RoomBlock{.id = QStringLiteral("0123456789abcdef0123456789abcdef")})});
    rooms->onFrame(StandInRooms::ring(kRoom, StandInRooms::kSession, 30));
    // Both are started before either is awaited, like a double tap. The first takes the ring, the
    // second finds none, and the server sees one join.
    auto first = rooms->acceptRing();
    auto second = rooms->acceptRing();
    test::await(std::move(first));
    test::await(std::move(second));
    ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; })) << int(rooms->phase());
    ASSERT_EQ(stand.joins.size(), 1);
    EXPECT_EQ(stand.joins[0].path, "/api/v1/call-rooms/" + kRoom + "/join");
    EXPECT_EQ(rooms->chatId(), std::nullopt);
    EXPECT_EQ(rooms->roomId(), kRoom);
    EXPECT_EQ(rooms->title(), "Nhóm năm");
    EXPECT_FALSE(rooms->ring());
    nextRound();

    // A decline the server fails: the ring is gone already.
    make();
    stand.declineStatus = 500;
    rooms->onFrame(StandInRooms::ring(kRoom, StandInRooms::kSession, 30));
    // The ring is dropped inside the call, before the request goes out, so the screen closes at
    // once. The server's 500 does not come out of the awaited task and does not bring the ring
    // back.
    auto declining = rooms->declineRing();
    EXPECT_FALSE(rooms->ring());
    EXPECT_TRUE(stand.declines.isEmpty());
    test::await(std::move(declining));
    EXPECT_EQ(stand.declines, QStringList{kRoom});
}

TEST_F(RoomCallsTest, ARosterKeepsTheFirstEntryOfAnIdentityAndNamesWhoseKeyChanged)
{
    make();
    joinActive();
    const QString session = StandInRooms::kSession;
    const auto names = [&] {
        QStringList out;
        for (const RoomMember &m : rooms->members())
            out << m.name;
        return out;
    };
    int before = changes;
    // Four entries leave two members: the second kBinh is ignored together with its id 9, so
    // nobody can be renamed by a repeated entry, and "p_short" is no identity.
    rooms->onFrame(roster(session, QJsonArray{member(kBinh, 2, "Bình", "a1"), member(kBinh, 9, "Giả"),
                                              QJsonObject{{"p", "p_short"}}, member(kCuong, 3, "Cường")}));
    EXPECT_EQ(names(), (QStringList{"Bình", "Cường"}));
    EXPECT_EQ(rooms->members()[0].id, 2);
    EXPECT_EQ(rooms->keyChangedName(), std::nullopt);
    EXPECT_EQ(changes, before + 1);

    // Bình's key changes; Cường's first key is no change.
    rooms->onFrame(roster(session, QJsonArray{member(kBinh, 2, "Bình", "b2"), member(kCuong, 3, "Cường", "c1")}));
    // A key counts as changed only against an earlier one: "a1" to "b2" is a change, while no key
    // to "c1" is the first one seen.
    EXPECT_EQ(rooms->keyChangedName(), "Bình");

    // Another session's roster, and one without a list, change nothing.
    before = changes;
    rooms->onFrame(roster("gc_11111111111111111111111111111111", QJsonArray{member(kAn, 1, "An")}));
    rooms->onFrame(QJsonObject{{"type", "room_roster"}, {"session", session}, {"members", "x"}});
    EXPECT_EQ(names(), (QStringList{"Bình", "Cường"}));
    EXPECT_EQ(changes, before);
}

// Until the reply comes the controller does not know its session, so it keeps the latest roster
// and judges it afterwards. In the first round the matching roster comes last and is used. In the
// second it comes first, is replaced by the other session's, and no members remain.
TEST_F(RoomCallsTest, ARosterBeforeTheJoinReplyCountsOnlyForTheSessionTheReplyNames)
{
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "the same session" : "another session");
        make();
        auto joining = rooms->startOrJoin(kGroup);
        ASSERT_EQ(rooms->phase(), RoomPhase::joining);
        ASSERT_FALSE(rooms->session());
        // The last roster counts.
        rooms->onFrame(roster(same ? "gc_11111111111111111111111111111111" : stand.session,
                              QJsonArray{member(kCuong, 3, "Cường")}));
        rooms->onFrame(
            roster(same ? stand.session : "gc_11111111111111111111111111111111", QJsonArray{member(kBinh, 2, "Bình")}));
        // A roster that is being kept is not shown before the reply has confirmed its session.
        EXPECT_TRUE(rooms->members().isEmpty());
        test::await(std::move(joining));
        ASSERT_TRUE(spinUntil([&] { return rooms->phase() == RoomPhase::active; }));
        ASSERT_EQ(rooms->members().size(), same ? 1 : 0);
        if (same)
            EXPECT_EQ(rooms->members()[0].identity, kBinh);
        nextRound();
    }
}

TEST_F(RoomCallsTest, ABlockedMemberStaysListedAndSilencedAndAnUnblockPlaysThemUnlessHeld)
{
    ScriptedBridge bridge;
    make(RoomNative::of(&bridge));
    host->blocked = {3};
    joinActive();
    room().join(kCuong);
    room().publish(kCuong, "TR_c");
    rooms->onFrame(roster(StandInRooms::kSession, QJsonArray{member(kCuong, 3, "Cường")}));
    ASSERT_TRUE(spinUntil([&] { return silencingOf(client->log).contains("disable " + kCuong + "/TR_c"); }));
    // The roster lists only kCuong, yet there are two people: this device's own member is added
    // after those in the roster.
    ASSERT_EQ(rooms->people().size(), 2);
    EXPECT_TRUE(rooms->people()[0].blocked);

    client->log.clear();
    host->blocked.clear();
    const int before = changes;
    // The controller does not watch the host's blocks. It asks again when told here, so a changed
    // block has no effect on a track before this call.
    rooms->blocksChanged();
    EXPECT_EQ(changes, before + 1);
    EXPECT_FALSE(rooms->people()[0].blocked);
    ASSERT_TRUE(spinUntil([&] { return !silencingOf(client->log).isEmpty(); }));
    EXPECT_EQ(silencingOf(client->log), QStringList{"enable " + kCuong + "/TR_c"});

    // Held: blocked and unblocked again, they stay silent; a roster while held silences everyone.
    emit bridge.actions(NativeHold{kRoomCall, true});
    host->blocked = {3};
    rooms->blocksChanged();
    client->log.clear();
    host->blocked.clear();
    // Unblocked during a hold, the track must stay silent, so the re-apply writes "disable" once
    // more. Only the end of the hold may play it.
    rooms->blocksChanged();
    ASSERT_TRUE(spinUntil([&] { return !silencingOf(client->log).isEmpty(); }));
    EXPECT_EQ(silencingOf(client->log), QStringList{"disable " + kCuong + "/TR_c"});
    client->log.clear();
    rooms->onFrame(roster(StandInRooms::kSession, QJsonArray{member(kCuong, 3, "Cường")}));
    ASSERT_TRUE(spinUntil([&] { return !silencingOf(client->log).isEmpty(); }));
    EXPECT_EQ(silencingOf(client->log), QStringList{"disable " + kCuong + "/TR_c"});
}

TEST_F(RoomCallsTest, AGroupRowWithoutARoomEndsItsStoredBlockAndOtherRowsAreSkipped)
{
    make();
    const RoomBlock started{.id = kRoom,
                            .session = StandInRooms::kSession,
                            .people = 3,
                            .startedAt = QDateTime::fromSecsSinceEpoch(1'700'000'000),
                            .title = QStringLiteral("Họp"),
                            .groupId = 5};
    ChatSummary person;
    person.chat.id = 7;
    person.chat.isPerson = true;
    // The same live block sits in a row that is no group, and the row must be skipped because of
    // its kind, not for lack of a room.
    person.room = started;
    rooms->onChats({groupRow(kGroup, started), person});
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(rooms->roomOfChat(7));
    EXPECT_TRUE(rooms->hasLiveRooms());

    // The first row ends the block stored for its group. The second group has nothing stored, so
    // its row adds nothing, and the whole list makes one change.
    rooms->onChats({groupRow(kGroup), groupRow(kOtherGroup)});
    EXPECT_EQ(changes, 2);
    // What ends is the session and the head count. Id, title, start time and group stay, so the
    // room can still be named and started again; a block without a session no longer counts as
    // live.
    EXPECT_EQ(rooms->roomOfChat(kGroup),
              (RoomBlock{.id = kRoom, .startedAt = started.startedAt, .title = QStringLiteral("Họp"), .groupId = 5}));
    EXPECT_FALSE(rooms->roomOfChat(kOtherGroup));
    EXPECT_FALSE(rooms->hasLiveRooms());

    // Rows that store nothing tell nothing.
    rooms->onChats({person, groupRow(kOtherGroup)});
    EXPECT_EQ(changes, 2);
}

} // namespace room_calls_test
