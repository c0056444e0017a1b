// Calls and rooms in the state object, with recording parts in place of the real controllers: made
// and stopped with the account's features, the device's call id, the missed counts against the
// stand-in, and what the live socket, the network and the controllers hand each other.

#include "state_fixture.h"

#include "calls/call_devices.h"
#include "calls/turn_tickets.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "state/calls_state.h"
#include "state/chat_list_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "support/stand_in.h"
#include "support/scripted_calls.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_call_person.h"
#include "support/stand_in_calls.h"
#include "support/test_helpers.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// Stands in for the call controller and writes the calls it gets into the fixture's log, which the
// rooms and ticket recorders also write to. Because the list is shared, a test can check the order
// of steps across the three parts with one comparison. The frame types go to a list of their own,
// so they do not disturb that order.
class RecordingController : public CallController {
public:
    RecordingController(QStringList &log, CallControllerArgs args) : log(log), args(std::move(args)) {}
    CallPhase phase() const override { return _phase; }
    void cancelExit() override {}
    void dispose() override { log << QStringLiteral("controller dispose"); }
    // The co_return makes this a coroutine that finishes without suspending, so a caller awaiting
    // it goes straight on.
    QCoro::Task<> hangup() override
    {
        log << QStringLiteral("controller hangup");
        co_return;
    }
    QCoro::Task<> hangupBeforeExit() override { co_return; }
    void networkChanged() override { log << QStringLiteral("networkChanged"); }
    void onFrame(const QJsonObject &frame) override { frames << frame.value("type").toString(); }
    void restorePending() override { log << QStringLiteral("controller restorePending"); }
    // arg() prints the bool as a digit, so a socket that is down reads "socketState 0" in the
    // expected logs.
    void socketState(bool up) override { log << QStringLiteral("socketState %1").arg(up); }
    // Plays a phase change of a real call. The phase is stored before changed() goes out, so a
    // listener that asks phase() from its slot reads the new one.
    void setPhase(CallPhase phase)
    {
        _phase = phase;
        emit changed();
    }

    QStringList &log;
    // Kept whole, because the tests look at what the state handed over: the device id, the device
    // label and the host.
    CallControllerArgs args;
    QStringList frames;

private:
    CallPhase _phase = CallPhase::idle;
};

// Stands in for the room calls. Unlike the controller's phase, roomPhase and live are plain fields
// that a test sets directly, and setting them emits nothing; the state sees them when it next
// asks.
class RecordingRooms : public RoomCalls {
public:
    explicit RecordingRooms(QStringList &log) : log(log) {}
    RoomPhase phase() const override { return roomPhase; }
    void dismiss() override { log << QStringLiteral("rooms dismiss"); }
    void dispose() override { log << QStringLiteral("rooms dispose"); }
    bool hasLiveRooms() const override { return live; }
    void onChats(const QList<ChatSummary> &chats) override
    {
        log << QStringLiteral("rooms onChats %1").arg(chats.size());
    }
    void blocksChanged() override { log << QStringLiteral("rooms blocks"); }
    // Logs a fixed text without the frame's type, and blocksChanged() logs another, so a test can
    // tell which of the two ways a block list came in.
    void onFrame(const QJsonObject &) override { log << QStringLiteral("rooms frame"); }
    void restorePending() override { log << QStringLiteral("rooms restorePending"); }
    void showScreen() override {}

    QStringList &log;
    RoomPhase roomPhase = RoomPhase::idle;
    bool live = false;
};

// Logs when the tickets are started and stopped. fresh() answers at once with an empty ticket and
// sends no request.
class RecordingTickets : public TurnTickets {
public:
    explicit RecordingTickets(QStringList &log) : log(log) {}
    QCoro::Task<TurnTicket> fresh() override
    {
        log << QStringLiteral("turn fresh");
        co_return TurnTicket{};
    }
    void start() override { log << QStringLiteral("turn start"); }
    void stop() override { log << QStringLiteral("turn stop"); }
    QStringList &log;
};

// A keychain that takes no writes, answering as if it had (the real store reports by result).
class ForgetfulKeyring : public TestKeyring {
public:
    // Notes the write but does not pass it to the base class, so a later read of the key still
    // finds nothing.
    QCoro::Task<> write(QString key, QString value) override
    {
        writes << key + QLatin1Char('=') + value;
        co_return;
    }
};

class CallsTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so the factories can capture the log and the
    // counters. They have to be in place before the first sign-in, since that is when the state
    // uses them.
    CallsTest() { record(state); }

    // Takes the state as an argument so that a test can record a second one beside the fixture's;
    // both then share the log and the counters.
    void record(AppState &on)
    {
        CallFactories &made = on.calls().factories;
        // The returned unique_ptr hands the controller to the state. lastController only points at
        // it, for tests that cannot reach it through controller().
        made.callController = [this](CallControllerArgs args) {
            ++controllersMade;
            auto controller = std::make_unique<RecordingController>(log, std::move(args));
            lastController = controller.get();
            return controller;
        };
        made.roomCalls = [this](RoomCallsArgs) {
            ++roomsMade;
            auto rooms = std::make_unique<RecordingRooms>(log);
            lastRooms = rooms.get();
            return rooms;
        };
        made.turnTickets = [this](Api &) { return std::make_unique<RecordingTickets>(log); };
    }
    // Giving setUser() the same id with other flags plays a feature change on a signed-in account,
    // not a new sign-in.
    Account withFeatures(qint64 id, bool calls, bool groupCalls)
    {
        Account user = account(id);
        user.features.calls = calls;
        user.features.groupCalls = groupCalls;
        return user;
    }
    // Signs in the same account each time: idOf() gives 0 for an unknown name, so it is added on
    // the first call and found again on later ones, which lets a test call this in a loop.
    qint64 signIn(bool calls = true, bool groupCalls = true)
    {
        qint64 id = accounts.idOf(QStringLiteral("an"));
        if (!id)
            id = accounts.add(QStringLiteral("an"), QStringLiteral("pw"));
        // The token is set before the user, because setUser() already starts requests that need
        // it.
        parts.api->token = accounts.issueToken(id);
        state.setUser(withFeatures(id, calls, groupCalls));
        // The controller is made only after the device id has been read from the keychain; this
        // turn of the event loop lets that read finish.
        spinOnce();
        return id;
    }
    CallsState &calls() { return state.calls(); }
    // The cast holds because record() has the factory make this type only. Without a controller
    // the result is null.
    RecordingController *controller() { return static_cast<RecordingController *>(calls().callController()); }
    RecordingRooms *rooms() { return static_cast<RecordingRooms *>(calls().roomCalls()); }
    // Waits until the server's request count stops changing, so that the requests a sign-in sets
    // off do not mix with those a test counts.
    void settle()
    {
        spinUntilQuiet([this] { return int(server.requests().size()); }, 20);
    }

    // Members are built in this order, and later ones lean on earlier ones: the scoped clock needs
    // the manual one, the accounts and the state's parts need the server, and the two references
    // below need the parts.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    StateParts parts{server.origin()};
    TestKeyring &store = parts.store;
    AppState &state = *parts.state;
    QStringList log;
    int controllersMade = 0;
    int roomsMade = 0;
    RecordingController *lastController = nullptr;
    RecordingRooms *lastRooms = nullptr;
};

// Rooms need both flags, while the controller needs calls alone; group calls without calls give
// neither.
TEST_F(CallsTest, ControllersExistExactlyWhileTheFeaturesAllowThem)
{
    struct Case {
        const char *name;
        bool calls;
        bool groupCalls;
        bool controller;
        bool rooms;
    };
    const QList<Case> cases{
        {"no calls", false, false, false, false},
        {"group calls without calls", false, true, false, false},
        {"calls", true, false, true, false},
        {"calls and group calls", true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signIn(c.calls, c.groupCalls);
        EXPECT_EQ(calls().callController() != nullptr, c.controller);
        EXPECT_EQ(calls().roomCalls() != nullptr, c.rooms);
        // Signing out between the cases makes each one start without a controller, so the counts
        // below count real makings.
        state.setUser(std::nullopt);
        EXPECT_EQ(calls().callController(), nullptr);
    }
    // The last two cases make a controller each, and only the last one makes rooms as well.
    EXPECT_EQ(controllersMade, 2);
    EXPECT_EQ(roomsMade, 1);
}

// Pins the order of the steps on the way up and on the way down. The controller is the last to be
// disposed, after the rooms are gone and the tickets have stopped.
TEST_F(CallsTest, TurningCallsOffStopsBothAndDisposesTheControllerLast)
{
    const qint64 id = signIn(true, true);
    ASSERT_NE(controller(), nullptr);
    // The rooms get the chat list, still empty here, before they restore anything, and the
    // controller hears the socket's state before its own restorePending().
    EXPECT_EQ(log, (QStringList{"rooms onChats 0", "rooms restorePending", "turn start", "socketState 0",
                                "controller restorePending"}));
    // Sets both counts above zero, so that the zeros checked below show they were cleared.
    calls().noteMissed(2, 1, false);
    log.clear();

    // Group calls stay on in the account, yet the rooms go too, because they cannot exist without
    // calls.
    state.setUser(withFeatures(id, false, true));
    EXPECT_EQ(log, (QStringList{"rooms dispose", "turn stop", "controller dispose"}));
    EXPECT_EQ(calls().missedCalls(), 0);
    EXPECT_EQ(calls().missedRooms(), 0);
    EXPECT_EQ(calls().roomCalls(), nullptr);

    // Calls on again without group calls: a controller and no rooms; then group calls turn on.
    state.setUser(withFeatures(id, true, false));
    spinOnce();
    ASSERT_NE(controller(), nullptr);
    EXPECT_EQ(calls().roomCalls(), nullptr);
    // No spinOnce() is needed here: the controller is already there, so the rooms are made within
    // setUser().
    state.setUser(withFeatures(id, true, true));
    EXPECT_NE(calls().roomCalls(), nullptr);
    // One controller from the sign-in and one from turning calls back on. Adding group calls kept
    // the second.
    EXPECT_EQ(controllersMade, 2);
}

// Between the sign-in and the controller lies a wait for the keychain, and the account can change
// during it. A second setUser() for the same account must not lead to a second controller, and a
// sign-out must leave none.
TEST_F(CallsTest, AMakingThatWaitsForTheDeviceIdIsMadeOnceOrNotAtAll)
{
    for (const bool signOut : {false, true}) {
        SCOPED_TRACE(signOut ? "signed out meanwhile" : "the same account twice");
        controllersMade = 0;
        // Holds back only the read of the device id, so signIn() returns while the making is still
        // waiting.
        store.holdReads = {QStringLiteral("call_device_id")};
        const qint64 id = signIn();
        // The same account comes in again while the first making waits; the two must end in one
        // controller.
        state.setUser(withFeatures(id, true, true));
        if (signOut)
            await(state.session()._forget());
        // New reads pass from here on, and release() then lets the held ones finish, so the
        // waiting making goes on with whatever account is signed in by now.
        store.holdReads = false;
        store.release();
        spinOnce();
        EXPECT_EQ(controllersMade, signOut ? 0 : 1);
        EXPECT_EQ(calls().callController() != nullptr, !signOut);
        state.setUser(std::nullopt);
    }
}

TEST_F(CallsTest, ABadStoredDeviceIdIsReplacedByANewOne)
{
    // The form of a newly made id. None of the stored values below fits it, having 7, 9 and 14
    // characters, so a match shows that the stored one was not used.
    const QRegularExpression fresh(QStringLiteral("^[A-Za-z0-9]{24}$"));
    struct Case {
        const char *name;
        QString stored;
        bool kept;
    };
    // The kept id contains an underscore and a hyphen, so a stored id may use characters that a
    // new one does not.
    const QList<Case> cases{
        {"seven characters", "abcdefg", false},
        {"a space", "abcd efgh", false},
        {"a good one", "Ab_-0123456789", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Put in place before the sign-in, because the id is read while the controller is being
        // made.
        store.put(QStringLiteral("call_device_id"), c.stored);
        signIn();
        ASSERT_NE(controller(), nullptr);
        const QString given = controller()->args.deviceId;
        if (c.kept) {
            EXPECT_EQ(given, c.stored);
        } else {
            EXPECT_TRUE(fresh.match(given).hasMatch()) << given.toStdString();
            // The new id is written back as well as handed over, so the next start finds it.
            EXPECT_EQ(store.value(QStringLiteral("call_device_id")), given);
        }
        EXPECT_EQ(controller()->args.deviceLabel, QStringLiteral("Linux"));
        state.setUser(std::nullopt);
    }

    // A store that keeps nothing still gives an id.
    ForgetfulKeyring forgetful;
    // A second state with its own keychain. controller() looks at the fixture's state only, so
    // this one's controller is reached through lastController.
    Api api(QUrl(server.origin()));
    AppState other(&api, &forgetful, nullptr);
    record(other);
    other.setUser(withFeatures(7, true, false));
    spinOnce();
    ASSERT_NE(other.calls().callController(), nullptr);
    EXPECT_TRUE(fresh.match(lastController->args.deviceId).hasMatch());
    // The id above was given although the store still holds none, so making the controller does
    // not depend on the write having lasted.
    EXPECT_FALSE(forgetful.value(QStringLiteral("call_device_id")));
}

// When the account's own socket comes up, the state asks for the history and takes both counts
// from the answer. The room count is taken only while rooms exist, and an answer that arrives
// after calls were turned off changes nothing.
TEST_F(CallsTest, TheMissedCountsComeFromTheHistoryWhenTheOwnSocketComesUp)
{
    struct Case {
        const char *name;
        bool groupCalls;
        bool stopped;
        qint64 missedCalls;
        qint64 missedRooms;
    };
    const QList<Case> cases{
        {"with rooms", true, false, 3, 2},
        {"without rooms", false, false, 3, 0},
        {"stopped meanwhile", true, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.replace("GET", "/api/v1/calls")
            .json(200, QJsonObject{{"calls", QJsonArray()}, {"missed", 3}, {"room_missed", 2}});
        const qint64 id = signIn(true, c.groupCalls);
        // The history the sign-in loads has landed before the counts are cleared, so its answer
        // cannot arrive in place of the one looked at below.
        ASSERT_TRUE(spinUntil([&] { return parts.api->inFlightCount() == 0; }));
        settle();
        server.clearRequests();
        // The same numbers again, but held back, so the test can act between the request and its
        // answer.
        server.replace("GET", "/api/v1/calls")
            .stall(Reply::json(200, QJsonObject{{"calls", QJsonArray()}, {"missed", 3}, {"room_missed", 2}}));
        // Clears what the sign-in's load had set, so that a 3 or a 2 seen later can only come from
        // the held answer.
        calls().noteMissed(0, 0, false);

        state.origins().onOriginSocket(true);
        ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/calls", 1));
        // The counts stand beside the list in the answer, so a limit of 1 is enough to get them.
        EXPECT_EQ(server.requests("GET", "/api/v1/calls").first().queryItem("limit"), QStringLiteral("1"));
        // Turns calls off while the answer is on its way. Had it still been taken, this case would
        // end with 3 and 2.
        if (c.stopped)
            state.setUser(withFeatures(id, false, false));
        server.release();
        ASSERT_TRUE(spinUntil([&] { return parts.api->inFlightCount() == 0; }));
        settle();
        EXPECT_EQ(calls().missedCalls(), c.missedCalls);
        EXPECT_EQ(calls().missedRooms(), c.missedRooms);
        await(state.session()._forget());
    }
}

// Marking as seen clears the count on the device at once, even when the server refuses. The state
// then still owes the report and sends it again on the next call, until one succeeds.
TEST_F(CallsTest, SeenCallsAreReportedUntilTheServerHasHeard)
{
    signIn();
    settle();
    server.clearRequests();
    await(calls().markCallsSeen()); // nothing missed, nothing owed
    EXPECT_TRUE(server.requests("POST", "/api/v1/calls/seen").isEmpty());

    calls().setMissedCalls(2);
    // The answers are used in order: the first report is refused and the second accepted.
    server.replace("POST", "/api/v1/calls/seen").json(500, QJsonObject{{"error", "Lỗi."}}).json(200, QJsonObject());
    await(calls().markCallsSeen());
    EXPECT_EQ(calls().missedCalls(), 0);
    EXPECT_EQ(server.requests("POST", "/api/v1/calls/seen").size(), 1);
    await(calls().markCallsSeen()); // owed after the failure
    EXPECT_EQ(server.requests("POST", "/api/v1/calls/seen").size(), 2);
    await(calls().markCallsSeen()); // heard
    EXPECT_EQ(server.requests("POST", "/api/v1/calls/seen").size(), 2);
}

// Frames without an origin come from the account's own server and are passed on; a frame that
// names another origin stops before the controller.
TEST_F(CallsTest, LiveFramesReachTheControllersFromTheOwnSocketOnly)
{
    signIn(true, true);
    settle();
    state.live().onEvent(QJsonObject{{"type", "call_offer"}});
    state.live().onEvent(QJsonObject{{"type", "call_answer"}}, QStringLiteral("https://node.example"));
    // The frame does three things: it sets both counts, raises the log version and still reaches
    // the controller. The room count comes as 2.0 and must be read as the whole number 2.
    state.live().onEvent(QJsonObject{{"type", "calls"}, {"room_missed", 2.0}, {"missed", 1}});
    EXPECT_EQ(controller()->frames, (QStringList{"call_offer", "calls"}));
    EXPECT_EQ(calls().missedRooms(), 2);
    EXPECT_EQ(calls().missedCalls(), 1);
    EXPECT_EQ(state.live().callLogVersion(), 1);
    state.live().onEvent(QJsonObject{{"type", "room_ring"}});
    EXPECT_TRUE(log.contains("rooms frame"));
}

// A block list reaches the rooms as blocksChanged() and not as a frame: the log holds that one
// line and no "rooms frame".
TEST_F(CallsTest, ANewBlockListReachesTheRooms)
{
    signIn(true, true);
    settle();
    log.clear();
    state.live().onEvent(QJsonObject{{"type", "blocks"}, {"blocks", QJsonArray()}});
    EXPECT_EQ(log, QStringList{"rooms blocks"});
}

// The list is wanted when rooms exist and either a room is live or a group chat is on screen. Each
// condition is tried by itself, then the group once more without rooms.
TEST_F(CallsTest, TheRoomsWantTheOwnListAfterAReconnectWhileARoomIsLiveOrAGroupIsOnScreen)
{
    constexpr qint64 kGroupChat = -1'000'000'000'005;
    OriginsState &origins = state.origins();
    const qint64 id = signIn(true, true);
    ChatSummary group;
    group.chat.id = kGroupChat;
    group.chat.isGroup = true;
    ChatSummary person;
    person.chat.id = 7;
    person.chat.isPerson = true;
    state.chatsState().setChats({group, person});
    // Having a group in the list is not enough by itself.
    EXPECT_FALSE(origins._roomsWantList());

    rooms()->live = true;
    EXPECT_TRUE(origins._roomsWantList());
    rooms()->live = false;
    // chatOnScreen() returns a function that takes the chat off the screen again; it is called
    // before the group is shown, so the two do not overlap.
    const std::function<void()> personGone = state.chatsState().chatOnScreen(7, [] { return true; });
    EXPECT_FALSE(origins._roomsWantList()) << "a person chat is no group";
    personGone();
    const std::function<void()> groupGone = state.chatsState().chatOnScreen(kGroupChat, [] { return true; });
    EXPECT_TRUE(origins._roomsWantList());

    // Without rooms nothing is wanted.
    state.setUser(withFeatures(id, true, false));
    EXPECT_FALSE(origins._roomsWantList());
    groupGone();
}

// The badge adds the missed rooms to the missed calls only while rooms exist. Turning calls off
// empties the counts and the history together.
TEST_F(CallsTest, TheCallsBadgeFollowsTheCountsAndTheHistoryGoesWithTheCalls)
{
    const auto badge = [this] { return state.chatList().tabBadge(HomeTab::calls).count; };
    const qint64 id = signIn(true, false);
    // Lets the history that the sign-in loads arrive first; otherwise its counts could land on top
    // of those set below.
    settle();
    calls().noteMissed(2, 4, false);
    EXPECT_EQ(badge(), 2); // no rooms: their count adds nothing
    state.setUser(withFeatures(id, true, true));
    // An empty value leaves that count as it was: the 2 missed calls from before and these 4 rooms
    // make the 6 below.
    calls().noteMissed(std::nullopt, 4, false);
    EXPECT_EQ(badge(), 6);

    CallLogEntry entry;
    entry.id = QStringLiteral("c1");
    QSignalSpy history(&calls(), &CallsState::historyChanged);
    calls().setCallHistory({entry});
    EXPECT_EQ(history.count(), 1);
    ASSERT_EQ(calls().callHistory().size(), 1);

    state.setUser(withFeatures(id, false, false));
    EXPECT_EQ(badge(), 0);
    EXPECT_TRUE(calls().callHistory().isEmpty());
    // One signal for setting the history and a second for emptying it, so a view that listens
    // drops the old entries too.
    EXPECT_EQ(history.count(), 2);
}

TEST_F(CallsTest, TheNetworkTheForegroundAndTheCallReachTheirParts)
{
    signIn(true, true);
    log.clear();
    // Two network events with the manual clock moved by 500 between them; both must reach the
    // controller.
    state.origins()._networkEvent(true);
    clock.advance(500);
    state.origins()._networkEvent(true);
    EXPECT_EQ(log.count("networkChanged"), 2);

    state.origins()._lifecycleChanged(LifecycleState::paused);
    state.origins()._lifecycleChanged(LifecycleState::resumed);
    // The filter keeps only the ticket lines: pausing the program stops the tickets and resuming
    // starts them again.
    EXPECT_EQ(log.filter("turn "), (QStringList{"turn stop", "turn start"}));

    // A one-to-one call starting while a room shows its lost end card clears the card.
    rooms()->roomPhase = RoomPhase::lost;
    controller()->setPhase(CallPhase::connecting);
    EXPECT_TRUE(log.contains("rooms dismiss"));
    // The recorder's dismiss() only logs, so the rooms still say lost here: a lost room does not
    // count as busy.
    EXPECT_TRUE(controller()->args.host && !controller()->args.host->roomCallBusy());
}

// Two people signed in on the stand-in, each with the program's own call controller over the scripted
// engine; the stand-in relays their call frames.
class TwoPeopleCallTest : public ::testing::Test {
protected:
    // Only the engine is replaced; the controller and the other factories stay the program's own.
    // This is done before enter(), as the controller is made during the sign-in. The relay needs
    // accountOf to learn from a token whose frames it is handling.
    TwoPeopleCallTest()
    {
        relay.accountOf = [this](const QString &token) { return accounts.accountOfToken(token); };
        for (StateParts *parts : {&one, &two}) {
            parts->state->calls().factories.callEngine = [](CallDevices &) {
                return std::make_unique<ScriptedCallEngine>(QStringLiteral("x"));
            };
        }
    }
    // Unlike the fixture above, the feature is set on the server and arrives through a real
    // sign-in. The controller appears some time after that, hence the wait.
    qint64 enter(StateParts &parts, const QString &name)
    {
        const qint64 id = accounts.add(name, QStringLiteral("pw"));
        accounts.setFeatures(id, QJsonObject{{"calls", true}});
        signInTestState(*parts.state, accounts, name, QStringLiteral("pw"));
        EXPECT_TRUE(spinUntil([&] { return parts.state->calls().callController() != nullptr; }));
        return id;
    }
    // an calls binh, binh answers.
    void talk()
    {
        an = enter(one, QStringLiteral("an"));
        binh = enter(two, QStringLiteral("binh"));
        // Both sockets have to be up before the call starts, since the frames travel over them.
        ASSERT_TRUE(server.ws().waitForConnections(2));
        a = one.state->calls().callController();
        b = two.state->calls().callController();
        // Not awaited: the call goes on by itself while the test waits for the other side to ring.
        detach(a->start(BotInfo::fromPerson(QJsonObject{{"id", binh}, {"name", "Bình"}})), "call");
        ASSERT_TRUE(spinUntil([&] { return b->phase() == CallPhase::incoming; }));
        EXPECT_EQ(b->callId(), a->callId());
        EXPECT_EQ(b->peer()->id, an);
        await(b->answer());
        ASSERT_TRUE(spinUntil([&] { return a->phase() == CallPhase::active && b->phase() == CallPhase::active; }));
    }

    // The server comes first because the accounts, the relay and both states are built on it. The
    // two controller pointers at the end own nothing; the states do.
    StandIn server;
    StandInAccounts accounts{server};
    StandInCalls relay{server};
    StateParts one{server.origin()};
    StateParts two{server.origin()};
    qint64 an = 0;
    qint64 binh = 0;
    CallController *a = nullptr;
    CallController *b = nullptr;
};

// Follows a whole call: both ends agree on its id and emoji, one hangs up, and both show the same
// reason.
TEST_F(TwoPeopleCallTest, ACallIsAnsweredOnOneSideAndHungUpOnTheOther)
{
    talk();
    EXPECT_EQ(relay.sentBy(binh, "call_answer").first().value("device_label").toString(), QStringLiteral("Linux"));
    // The first half matters: two sides without an emoji would also compare equal.
    EXPECT_TRUE(a->emoji() && a->emoji() == b->emoji());

    // Set before the hang-up so that the end the relay passes on carries it. The other side keeps
    // this code beside the reason, which is still a plain hangup.
    relay.endCode = QStringLiteral("peer_left");
    await(a->hangup());
    ASSERT_TRUE(spinUntil([&] { return b->phase() == CallPhase::ended; }));
    EXPECT_EQ(a->endReason(), CallEndReason::hangup);
    EXPECT_EQ(b->endReason(), CallEndReason::hangup);
    EXPECT_EQ(b->endCode(), QStringLiteral("peer_left"));
    // The server keeps the call in both histories and tells both sides it has a new entry.
    ASSERT_EQ(relay.history.value(an).size(), 1);
    // Each account has an entry of its own: the caller's says the call went out, and the other's
    // says it was answered.
    EXPECT_EQ(relay.history.value(an).first().value("direction").toString(), QStringLiteral("out"));
    EXPECT_EQ(relay.history.value(binh).first().value("outcome").toString(), QStringLiteral("answered"));
    ASSERT_TRUE(
        spinUntil([&] { return one.state->calls().callLogVersion() > 0 && two.state->calls().callLogVersion() > 0; }));
}

// A hang-up made without a socket is kept and sent after the reconnect. Until then the other side
// goes on as if nothing had happened.
TEST_F(TwoPeopleCallTest, AHangUpWhileTheSocketIsDownReachesTheOtherSideAfterTheReconnect)
{
    talk();
    relay.dropSockets(binh);
    // Waits until the client itself has noticed the loss, so that the hang-up really happens while
    // it has no socket.
    ASSERT_TRUE(spinUntil([&] { return !two.state->origins().socketUp(); }));
    await(b->hangup());
    EXPECT_EQ(a->phase(), CallPhase::active);
    two.state->origins()._networkEvent(true); // back at once rather than after the retry delay
    ASSERT_TRUE(spinUntil([&] { return a->phase() == CallPhase::ended; }));
    EXPECT_EQ(a->endReason(), CallEndReason::hangup);
    QStringList after;
    for (const StandInCalls::Sent &sent : relay.sent) {
        if (sent.account == binh)
            after << sent.frame.value("type").toString();
    }
    // Only the last two frames count, as the earlier ones belong to setting up the call. The
    // resume has to come before the end.
    EXPECT_EQ(after.mid(after.size() - 2), (QStringList{"call_resume", "call_end"}));
}

// A person the stand-in program plays with the client's own controller, straight on the relay: she
// answers after a while, puts the ended call away, and calls back when asked (not while on a call).
TEST_F(TwoPeopleCallTest, APersonOfTheProgramAnswersPutsTheCallAwayAndCallsBack)
{
    // Declared before the person, who holds a pointer to it, so it is destroyed after her.
    ScriptedCallEngine engine{QStringLiteral("lan")};
    StandInCallPerson lan(
        relay,
        {.account = 3000, .engine = &engine, .answerAfterMs = 300, .callBackAfterMs = 100, .putAwayAfterMs = 100});
    an = enter(one, QStringLiteral("an"));
    // One connection is enough, because the other person works on the relay directly and has no
    // socket.
    ASSERT_TRUE(server.ws().waitForConnections(1));
    a = one.state->calls().callController();
    detach(a->start(personInfo(3000)), "call");
    // The answer is delayed by 300, which leaves time to see the ringing phase before the call
    // becomes active.
    ASSERT_TRUE(spinUntil([&] { return a->phase() == CallPhase::ringingOut; }));
    ASSERT_TRUE(spinUntil([&] { return a->phase() == CallPhase::active && lan.calls().phase() == CallPhase::active; }));
    EXPECT_TRUE(a->emoji() && a->emoji() == lan.calls().emoji());
    // Asked for during the call, so it must come to nothing; the count of invites further down
    // shows that it did.
    lan.callBackLater(personInfo(an));
    await(a->hangup());
    ASSERT_TRUE(spinUntil([&] { return lan.calls().phase() == CallPhase::idle; }));
    EXPECT_EQ(relay.history.value(3000).first().value("outcome").toString(), QStringLiteral("answered"));
    // Puts the caller's own ended call away before the next one comes in.
    a->dismiss();

    lan.callBackLater(personInfo(an));
    ASSERT_TRUE(spinUntil([&] { return a->phase() == CallPhase::incoming; }));
    EXPECT_EQ(a->peer()->id, 3000);
    EXPECT_EQ(relay.sentBy(3000, "call_invite").size(), 1); // the one asked for during the call never came
    await(a->decline());
    ASSERT_TRUE(spinUntil([&] { return lan.calls().phase() == CallPhase::idle; }));
    // The end reason can still be read after the call has been put away and the phase is idle
    // again.
    EXPECT_EQ(lan.calls().endReason(), CallEndReason::decline);
}

} // namespace
} // namespace doz::test
