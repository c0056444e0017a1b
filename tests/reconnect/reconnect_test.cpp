// The reconnecting verdict, the health probe and the recovery after the connection, the network,
// the window or the application comes back, against the stand-ins with the real sockets, on the
// manual clock, with network and lifecycle sources the test drives.

#include "lists/lists_fixture.h"

#include "net/lifecycle_events.h"
#include "api/live_socket.h"
#include "net/network_events.h"
#include "state/chat_list_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"

#include <QMap>
#include <QSet>

#include <algorithm>

namespace doz::test {

namespace {

class ReconnectTest : public ListsTest {
protected:
    static constexpr qint64 kChat = 100;

    ReconnectTest()
    {
        origins()._networkChanges = &network;
        origins()._lifecycleSource = &lifecycle;
        server.on("GET", "/api/v1/version").json(200, QJsonObject{{"version", "1"}});
        // The HTTP stack sends a request again on its own when a reused connection is reset: an
        // ask of the probe is told by the moment it arrives.
        QObject::connect(&server, &StandIn::requestReceived, &server, [this](int index) {
            if (server.requests().at(index).path == QLatin1String("/api/v1/version")) {
                askTimes.insert(clock.nowMs());
                verdictAtAsk.append(verdict());
            }
        });
    }

    // Signed in with one bot chat and the own socket up.
    void ready(const QStringList &nodes = {})
    {
        own.putChat(botRow(kChat));
        signIn(nodes);
        ASSERT_TRUE(server.ws().waitForConnections(1));
        ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
        settle();
        ASSERT_FALSE(verdict());
    }
    bool verdict() { return origins().reconnecting.value(); }
    int probes() const { return int(askTimes.size()); }
    // One request of the own client answered as the route says (a reset, a status).
    void ask(const std::function<void(Route &)> &answer)
    {
        answer(server.replace("GET", "/api/v1/desktop/macos"));
        auto request = [](Api *client) -> QCoro::Task<> {
            try {
                auto build = client->desktopBuild();
                co_await build;
            } catch (...) {
            }
        };
        await(request(api.get()));
        settle();
    }
    // The version route resets the connection, or answers 503 (a failure that is neither transport
    // nor degraded, for tests about the waits between asks).
    void failVersion(bool reset = true)
    {
        Route &route = server.replace("GET", "/api/v1/version");
        if (reset)
            route.reset();
        else
            route.json(503, QJsonObject{{"error", "busy"}});
    }
    void answerVersion() { server.replace("GET", "/api/v1/version").json(200, QJsonObject{{"version", "1"}}); }
    // Text "ping" frames the latest connection of a stand-in received.
    static int pings(StandIn &where)
    {
        WsConnection *link = where.ws().last();
        return link ? int(link->received().count("ping")) : 0;
    }
    // Advances the clock a second at a time, letting what each step set off reach the stand-in and
    // back (the sockets' pings are answered as they would be).
    void pass(qint64 ms)
    {
        while (ms > 0) {
            const qint64 step = std::min<qint64>(ms, 1'000);
            clock.advance(step);
            settle();
            ms -= step;
        }
    }
    bool probesReach(int count)
    {
        const bool reached = spinUntil([&] { return probes() >= count; }, 3000) && probes() == count;
        if (!reached)
            ADD_FAILURE() << "version asked " << probes() << " times, not " << count;
        return reached;
    }

    QSet<qint64> askTimes;
    QList<bool> verdictAtAsk;
    NetworkEvents network;
    LifecycleEvents lifecycle;
};

} // namespace

TEST_F(ReconnectTest, OneTransportFailureIsProvedByTheProbe)
{
    struct Case {
        bool probeFails;
        bool verdictAfter;
    };
    ready();
    for (const Case &c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.probeFails);
        pass(1);
        const int before = probes();
        if (c.probeFails)
            failVersion();
        ask([](Route &route) { route.reset(); });
        // Everything else is fine: one failure asks the version at once and raises nothing.
        ASSERT_TRUE(probesReach(before + 1));
        EXPECT_FALSE(verdictAtAsk.last());
        ASSERT_TRUE(spinUntil([&] { return verdict() == c.verdictAfter; }, 3000));
        if (!c.probeFails) {
            // The verdict was never raised: wait for the probe's answer itself.
            ASSERT_TRUE(spinUntil([&] { return !origins().probing(); }));
            settle();
            EXPECT_FALSE(state->origins().transportFailed());
            EXPECT_FALSE(state->origins().httpDown());
        }
        if (c.probeFails) {
            ASSERT_TRUE(spinUntil([&] { return origins().probeWaiting(); }));
            answerVersion();
            pass(2'000); // the run's next ask succeeds and clears everything
        }
        ASSERT_TRUE(spinUntil([&] { return !verdict() && !origins().probing(); }, 3000));
    }
}

TEST_F(ReconnectTest, ASocketStillOpeningPastItsGraceRaisesTheVerdictUntilARequestSucceeds)
{
    server.ws().holdHandshakes(true);
    own.putChat(botRow(kChat));
    signIn();
    ASSERT_TRUE(spinUntil([&] { return server.ws().heldCount() == 1; }));
    settle();
    EXPECT_FALSE(verdict()) << "opening inside the grace";
    pass(2'999);
    EXPECT_FALSE(verdict());
    pass(1);
    EXPECT_TRUE(verdict());

    failVersion(false);
    const int before = probes();
    server.ws().releaseHandshakes();
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    // Back up, the verdict holds until a request succeeds: the probe asks at once, then after
    // 2, 5, 10, 30 and 30 s.
    ASSERT_TRUE(probesReach(before + 1));
    EXPECT_TRUE(verdict());
    int count = before + 1;
    for (qint64 wait : {2'000, 5'000, 10'000, 30'000, 30'000}) {
        SCOPED_TRACE(wait);
        ASSERT_TRUE(spinUntil([&] { return origins().probeWaiting(); }));
        pass(wait - 1);
        EXPECT_EQ(probes(), count);
        pass(1);
        ASSERT_TRUE(probesReach(++count));
        EXPECT_TRUE(verdict());
    }
    answerVersion();
    ASSERT_TRUE(spinUntil([&] { return origins().probeWaiting(); }));
    pass(30'000);
    ASSERT_TRUE(probesReach(count + 1));
    ASSERT_TRUE(spinUntil([&] { return !verdict(); }, 3000));
    pass(120'000);
    EXPECT_EQ(probes(), count + 1) << "a success ends the probe";
}

TEST_F(ReconnectTest, TwoDegradedAnswersWithin30SecondsRaiseTheVerdict)
{
    struct Step {
        qint64 afterMs;
        int status;
        bool verdict;
    };
    ready();
    const Step steps[] = {
        {0, 502, false}, {30'000, 520, true},
        {0, 200, false}, {1'000, 527, true}, // continues the run of 520 (within 30 s of it)
        {0, 200, false}, {5'000, 502, true},
        {0, 200, false}, {31'000, 503, false}, // not degraded: no run
        {0, 502, false}, {31'000, 524, false}, // 31 s after the last: a new run
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(QStringLiteral("%1 after %2 ms").arg(step.status).arg(step.afterMs).toStdString());
        pass(step.afterMs);
        ask([&](Route &route) { route.json(step.status, QJsonObject{{"error", "x"}}); });
        EXPECT_EQ(verdict(), step.verdict);
    }
}

TEST_F(ReconnectTest, TheForegroundRestartsTheProbeAndWakesEverySocket)
{
    ready({a()});
    origins()._watch(a());
    ASSERT_TRUE(nodeA.ws().waitForConnections(1));
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketsDown().isEmpty(); }));
    failVersion(false);
    const int before = probes();
    ask([](Route &route) { route.reset(); });
    ASSERT_TRUE(probesReach(before + 1));
    ASSERT_TRUE(spinUntil([&] { return origins().probeWaiting(); }));
    pass(2'000);
    ASSERT_TRUE(probesReach(before + 2));
    ASSERT_TRUE(spinUntil([&] { return origins().probeWaiting(); }));

    lifecycle.set(LifecycleState::paused);
    EXPECT_FALSE(origins().probing());
    pass(60'000);
    EXPECT_EQ(probes(), before + 2) << "no probe in the background";

    int retried = 0;
    syncOf(QString()).failed("job", [&]() -> QCoro::Task<> {
        ++retried;
        co_return;
    });
    const int mes = requests("GET", "/api/v1/me");
    const int ownPings = pings(server);
    const int nodePings = pings(nodeA);
    // The account refresh fails too, so that only the probe's waits are seen.
    server.replace("GET", "/api/v1/me").json(503, QJsonObject{{"error", "busy"}});
    lifecycle.set(LifecycleState::resumed);
    ASSERT_TRUE(probesReach(before + 3));
    ASSERT_TRUE(spinUntil([&] { return pings(server) == ownPings + 1 && pings(nodeA) == nodePings + 1; }));
    ASSERT_TRUE(spinUntil([&] { return requests("GET", "/api/v1/me") == mes + 1; }));
    EXPECT_EQ(retried, 0) << "coming to the front retries no sync job";
    ASSERT_TRUE(spinUntil([&] { return origins().probeWaiting(); }));
    pass(1'999);
    EXPECT_EQ(probes(), before + 3);
    pass(1);
    EXPECT_TRUE(probesReach(before + 4)) << "the waits start again at 2 s";
    EXPECT_EQ(requests("GET", "/api/v1/me"), mes + 1);
    answerVersion();
    pass(5'000);
}

TEST_F(ReconnectTest, NetworkBackWakesOnceEveryTwoSecondsAndNothingWhileSignedOut)
{
    ready();
    int retried = 0;
    syncOf(QString()).failed("job", [&]() -> QCoro::Task<> {
        ++retried;
        co_return;
    });
    const int ownPings = pings(server);
    emit network.changed(false);
    EXPECT_TRUE(verdict());
    emit network.changed(true);
    pass(1'000);
    emit network.changed(true);
    settle();
    EXPECT_EQ(retried, 1);
    ASSERT_TRUE(spinUntil([&] { return pings(server) == ownPings + 1; }));
    settle();
    EXPECT_EQ(pings(server), ownPings + 1);
    EXPECT_EQ(seams(*state).recovery.steps.count("networkCameBack"), 2) << "calls hear every event";

    await(state->session().signOut());
    settle();
    EXPECT_FALSE(verdict());
    emit network.changed(false);
    EXPECT_FALSE(verdict());
    EXPECT_FALSE(state->origins().networkAway());
    emit network.changed(true);
    EXPECT_EQ(seams(*state).recovery.steps.count("networkCameBack"), 2);
}

TEST_F(ReconnectTest, A4001CloseAndA401InTheSameTurnSignOutOnce)
{
    ready();
    const int generation = state->generation();
    server.replace("GET", "/api/v1/desktop/macos").json(401, QJsonObject{{"error", "unauthorized"}});
    auto request = [](Api *client) -> QCoro::Task<> {
        try {
            auto build = client->desktopBuild();
            co_await build;
        } catch (...) {
        }
    };
    detach(request(api.get()), "test request");
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/desktop/macos", 1));
    server.ws().last()->close(4001);
    ASSERT_TRUE(spinUntil([&] { return !state->user(); }));
    settle();
    EXPECT_EQ(state->generation(), generation + 1);
    EXPECT_FALSE(verdict());
}

TEST_F(ReconnectTest, LaterReconnectionsReloadPreferencesAndTheSavedChat)
{
    ready();
    const qint64 own = state->user()->id;
    // The first up after entering loaded nothing twice.
    EXPECT_EQ(requests("GET", "/api/v1/prefs"), 1);
    EXPECT_EQ(requests("GET", "/api/v1/saved"), 1);
    EXPECT_EQ(origins()._socketUps.value(), 1);
    state->chatsState().putWindow(own, QList<ChatMessage>(), true);

    // Each link holds long enough to count as a new one when it is lost.
    pass(LiveSocket::kSteadyAfterMs);
    const int lists = asked(server, "/api/v1/chats");
    server.ws().last()->drop();
    ASSERT_TRUE(spinUntil([&] { return !origins().socketUp(); }));
    EXPECT_TRUE(verdict());
    pass(1'000);
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    ASSERT_TRUE(
        spinUntil([&] { return seams(*state).chats.steps.contains(QStringLiteral("openChat %1 reload").arg(own)); }));
    settle();
    EXPECT_EQ(requests("GET", "/api/v1/prefs"), 2);
    EXPECT_EQ(requests("GET", "/api/v1/saved"), 2);
    EXPECT_EQ(origins()._socketUps.value(), 2);
    EXPECT_EQ(asked(server, "/api/v1/chats"), lists) << "a short drop refetches no list";

    // Down for more than an hour: the own list is fetched again, once.
    pass(LiveSocket::kSteadyAfterMs);
    server.ws().last()->drop();
    ASSERT_TRUE(spinUntil([&] { return !origins().socketUp(); }));
    clock.setNow(clock.nowMs() + 3'601'000);
    pass(1'000);
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    ASSERT_TRUE(spinUntil([&] { return asked(server, "/api/v1/chats") == lists + 1; }));
    settle();
    EXPECT_EQ(asked(server, "/api/v1/chats"), lists + 1);
}

TEST_F(ReconnectTest, AReconnectFetchesTheOwnListAgainOnlyWhileTheRoomsWantIt)
{
    ready();
    bool want = false;
    origins().roomsWantList = [&want] { return want; };
    for (const bool wanted : {false, true}) {
        SCOPED_TRACE(wanted ? "wanted" : "not wanted");
        want = wanted;
        pass(LiveSocket::kSteadyAfterMs);
        const int lists = asked(server, "/api/v1/chats");
        server.ws().last()->drop();
        ASSERT_TRUE(spinUntil([&] { return !origins().socketUp(); }));
        pass(1'000);
        ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
        if (wanted)
            ASSERT_TRUE(spinUntil([&] { return asked(server, "/api/v1/chats") == lists + 1; }));
        settle();
        EXPECT_EQ(asked(server, "/api/v1/chats"), lists + (wanted ? 1 : 0));
    }
    origins().roomsWantList = nullptr;
}

TEST_F(ReconnectTest, AServerThatGreetsAndClosesBacksOffAndIsRecoveredOncePerSteadyLink)
{
    ready();
    pass(LiveSocket::kSteadyAfterMs); // the first link has held: its loss starts a new link
    settle();
    const int prefs = requests("GET", "/api/v1/prefs");
    const int saved = requests("GET", "/api/v1/saved");
    // From now on every link is greeted and closed at once.
    const auto greetAndClose = QObject::connect(&server.ws(), &WsHub::connected, [this](WsConnection *c) {
        c->sendJson(QJsonObject{{"type", "hello"}, {"sync", QJsonObject{{"epoch", own.epoch()}, {"pts", own.pts()}}}});
        c->close(1000);
    });
    LiveSocket *socket = origins().homeSocket();
    ASSERT_TRUE(socket);
    const int upsBefore = origins()._socketUps.value();
    server.ws().last()->drop();
    ASSERT_TRUE(spinUntil([&] { return socket->isWaiting(); }));

    // Each attempt is seen when its wait ends (to within one step of the clock); it comes up, is
    // greeted, is closed, and waits again.
    constexpr qint64 kStep = 100;
    const qint64 bases[] = {1'000, 2'000, 4'000, 8'000, 15'000, 30'000, 30'000};
    const qint64 start = clock.nowMs();
    qint64 last = start;
    QStringList times;
    for (const qint64 base : bases) {
        const int ups = origins()._socketUps.value();
        qint64 waited = 0;
        while (socket->isWaiting() && waited <= base) {
            clock.advance(kStep);
            waited += kStep;
        }
        ASSERT_FALSE(socket->isWaiting()) << "no attempt within " << base << " ms";
        const qint64 at = clock.nowMs();
        times << QString::number(at - start);
        EXPECT_GE(at - last, base / 2);
        EXPECT_LT(at - last, base + kStep);
        ASSERT_TRUE(spinUntil([&] { return origins()._socketUps.value() == ups + 1 && socket->isWaiting(); }));
        last = at;
    }
    std::printf("greet-then-close reconnections at ms %s\n", qPrintable(times.join(' ')));
    ASSERT_TRUE(spinUntil([&] { return requests("GET", "/api/v1/saved") == saved + 1; }));
    settle();
    EXPECT_EQ(requests("GET", "/api/v1/prefs"), prefs + 1) << "recovered once for seven short links";
    EXPECT_EQ(requests("GET", "/api/v1/saved"), saved + 1);

    // A link that holds is recovered again after its loss.
    QObject::disconnect(greetAndClose);
    const int ups = origins()._socketUps.value();
    pass(30'000);
    ASSERT_TRUE(spinUntil([&] { return origins()._socketUps.value() == ups + 1; }));
    pass(LiveSocket::kSteadyAfterMs);
    EXPECT_EQ(requests("GET", "/api/v1/prefs"), prefs + 1);
    server.ws().last()->drop();
    ASSERT_TRUE(spinUntil([&] { return socket->isWaiting(); }));
    pass(1'000);
    ASSERT_TRUE(spinUntil([&] {
        return requests("GET", "/api/v1/prefs") == prefs + 2 && requests("GET", "/api/v1/saved") == saved + 2;
    }));
    std::printf("recoveries: %d for %d links up\n", requests("GET", "/api/v1/prefs") - prefs,
                origins()._socketUps.value() - upsBefore);
}

TEST_F(ReconnectTest, ACatchUpCutByADroppedConnectionResumesFromTheLastAppliedPage)
{
    own.serve(3);
    ready();
    for (qint64 id = 1; id <= 9; ++id)
        own.pushMessage(kChat, id, QStringLiteral("m%1").arg(id), true, std::nullopt, StandInSync::withhold);
    own.dropDifferencePage(2);
    own.hello();
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats/difference", 2));
    server.dropAllConnections();
    ASSERT_TRUE(spinUntil([&] { return !origins().socketUp(); }));
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).owes("difference"); }));
    EXPECT_TRUE(verdict());
    EXPECT_EQ(syncOf(QString()).mark()->pts, 3);

    pass(1'000);
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    own.hello();
    // The owed catch-up goes again on its own retry clock once the health probe has answered; under
    // load its timer may be set only after the step above, so the clock moves on until it has run.
    const auto caughtUp = [&] { return syncOf(QString()).mark()->pts == 9; };
    for (int step = 0; step < 30 && !spinUntil(caughtUp, 300); ++step)
        pass(1'000);
    ASSERT_EQ(syncOf(QString()).mark()->pts, 9);
    settle();
    const auto asks = server.requests("GET", "/api/v1/chats/difference");
    ASSERT_GE(asks.size(), 3);
    EXPECT_EQ(asks[2].queryItem("pts"), "3") << "resumed from the last applied mark";
    ASSERT_TRUE(rowOf(kChat) && rowOf(kChat)->lastMessage);
    EXPECT_EQ(rowOf(kChat)->lastMessage->id, 9);
    const QMap<qint64, int> puts = putsOf(kChat);
    EXPECT_EQ(puts.size(), 9);
    EXPECT_EQ(std::count(puts.cbegin(), puts.cend(), 1), 9) << "one store put per message";
    ASSERT_TRUE(spinUntil([&] { return !verdict(); }, 3000)) << "the catch-up's answers confirm HTTP";
}

TEST_F(ReconnectTest, PausedFlushesTheStoreAndAnActiveWindowRefreshes)
{
    ready();
    const int checkpoints = fake->checkpoints;
    lifecycle.set(LifecycleState::paused);
    ASSERT_TRUE(spinUntil([&] { return fake->checkpoints == checkpoints + 1; }));
    EXPECT_FALSE(origins().inFront());

    int changes = 0;
    QObject::connect(state.get(), &AppState::changed, [&] { ++changes; });
    const int mes = requests("GET", "/api/v1/me");
    const int wipes = state->session().notificationWipes;
    origins().windowActivityChanged(); // the window counts as active under the test runner
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(spinUntil([&] { return requests("GET", "/api/v1/me") == mes + 1; }));
    EXPECT_EQ(state->session().notificationWipes, wipes + 1);
}

TEST_F(ReconnectTest, SignOutEndsTheVerdictAndTheProbeAndKeepsWhatOutlivesSessions)
{
    ready();
    failVersion();
    ask([](Route &route) { route.reset(); });
    ASSERT_TRUE(spinUntil([&] { return verdict(); }, 3000));
    const int ups = origins()._socketUps.value();
    await(state->session().signOut());
    settle();
    EXPECT_FALSE(verdict());
    EXPECT_FALSE(origins().probing());
    const int after = probes();
    pass(120'000);
    EXPECT_EQ(probes(), after);
    EXPECT_EQ(origins()._socketUps.value(), ups);

    // The network watch and the last network-back wake outlive the session: an event right after
    // the next sign-in is heard, and the one just before it still holds the wakes off.
    signInTestState(*state, accounts, "alice", "password-a");
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    emit network.changed(true);
    settle();
    signInTestState(*state, accounts, "alice", "password-a");
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    settle();
    const int heard = int(seams(*state).recovery.steps.count("networkCameBack"));
    const int ownPings = pings(server);
    emit network.changed(true);
    settle();
    EXPECT_EQ(seams(*state).recovery.steps.count("networkCameBack"), heard + 1);
    EXPECT_EQ(pings(server), ownPings) << "within 2 s of the last wake";
}

} // namespace doz::test
