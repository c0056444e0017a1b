// The live socket against the stand-in: handshake, keep-alive, reconnection, wake, refusal.
#include "socket_fixture.h"

#include "models/json_read.h"
#include "api/pong_watch.h"

#include <algorithm>
#include <cmath>

using namespace doz;
using doz::test::LiveSocketFixture;
using doz::test::PingMode;
using doz::test::spinUntil;
using doz::test::WsConnection;

namespace {

// The commas are percent-encoded as %2C, so this matches the query only when it is read fully
// encoded.
const QString kCaps = QStringLiteral("caps=people%2Ccallsmic%2Cgroupcall");

// Counts the request before any waiting, so a test can see that a ticket was asked for while it is
// still on its way. With 0 ms it finishes without suspending. The value is taken by copy because
// the coroutine may outlive the caller's string.
QCoro::Task<QString> ticketAfter(ManualClock *clock, qint64 ms, QString value, int *asked)
{
    ++*asked;
    if (ms > 0) {
        auto wait = sleepFor(ms, clock);
        co_await std::move(wait);
    }
    co_return value;
}

QCoro::Task<QString> noTicket()
{
    throw std::runtime_error("ticket refused");
    // Never reached, but it makes the function a coroutine. The exception is therefore stored in
    // the task and thrown where the task is awaited, not at the call.
    co_return QString();
}

// https becomes wss and http becomes ws, whatever the case of the scheme, and a port in the origin
// is kept.
TEST(SocketAddress, UrlAndHeadersFollowTheOrigin)
{
    struct Case {
        const char *origin;
        const char *url;
    };
    const Case cases[] = {
        {"https://doz.chat", "wss://doz.chat/api/v1/ws?caps=people%2Ccallsmic%2Cgroupcall"},
        {"https://doz.chat:8443", "wss://doz.chat:8443/api/v1/ws?caps=people%2Ccallsmic%2Cgroupcall"},
        {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/api/v1/ws?caps=people%2Ccallsmic%2Cgroupcall"},
        {"HTTPS://doz.chat", "wss://doz.chat/api/v1/ws?caps=people%2Ccallsmic%2Cgroupcall"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(LiveSocket::socketUrl(QUrl(c.origin), "people,callsmic,groupcall").toString(QUrl::FullyEncoded),
                  c.url);
    }
    EXPECT_EQ(LiveSocket::socketHeaders(true, "t"), (QMap<QString, QString>{{"Authorization", "Bearer t"}}));
    // An empty token gives no header at all, not a "Bearer " with nothing after it.
    EXPECT_TRUE(LiveSocket::socketHeaders(true, "").isEmpty());
    EXPECT_TRUE(LiveSocket::socketHeaders(false, "t").isEmpty());
}

TEST(SocketFrame, DecodesObjectsAndKeepsWholeFractionsApart)
{
    EXPECT_EQ(decodeSocketFrame("pong").kind, SocketFrame::Pong);
    // An array or a string is valid JSON but not an object, so it counts as malformed just like
    // the broken text.
    for (const char *text : {"[1]", "{", "\"x\"", "ping"})
        EXPECT_EQ(decodeSocketFrame(QString::fromUtf8(text)).kind, SocketFrame::Malformed) << text;
    const SocketFrame frame = decodeSocketFrame(QStringLiteral(R"({"type":"plan","revision":5.0,"v":1})"));
    ASSERT_EQ(frame.kind, SocketFrame::Object);
    // 5.0 has a whole value but was written as a fraction, so it must not pass as an integer,
    // while the plain 1 does.
    EXPECT_FALSE(json::isInt(frame.object.value("revision")));
    EXPECT_TRUE(json::isInt(frame.object.value("v")));
}

TEST_F(LiveSocketFixture, OwnOriginSendsTheBearerAndNoSubprotocols)
{
    ASSERT_TRUE(openReady(own("tok-1")));
    const auto &h = server.ws().handshakes().first();
    EXPECT_EQ(h.path, "/api/v1/ws");
    EXPECT_EQ(h.queryItem("caps"), "people,callsmic,groupcall");
    EXPECT_EQ(LiveSocket::socketUrl(QUrl(server.origin()), "people,callsmic,groupcall").query(QUrl::FullyEncoded),
              kCaps);
    EXPECT_EQ(h.headers.value("authorization"), "Bearer tok-1");
    EXPECT_TRUE(h.protocols.isEmpty());
    EXPECT_EQ(states, QList<bool>{true});
    EXPECT_TRUE(socket->isReady());
}

TEST_F(LiveSocketFixture, NodeOriginOffersTheTicketAndNoBearer)
{
    int asked = 0;
    // The server accepts the fixed name; the ticket rides along as the second offer, in the form
    // "ticket.t-42".
    server.ws().selectProtocol("zazazid");
    ASSERT_TRUE(openReady(node([&] { return ticketAfter(&clock, 0, "t-42", &asked); })));
    const auto &h = server.ws().handshakes().first();
    EXPECT_EQ(h.protocols, (QStringList{"zazazid", "ticket.t-42"}));
    EXPECT_FALSE(h.headers.has("authorization"));
    EXPECT_EQ(h.queryItem("caps"), "people,callsmic,groupcall");
    EXPECT_EQ(asked, 1);
}

// A ping leaves after kPingIntervalMs. With no answer the link turns suspect 5000 ms later and is
// given up 10000 ms after the ping. Each limit is tested one millisecond before it and exactly on
// it.
TEST_F(LiveSocketFixture, SilenceAfterAPingMakesTheLinkSuspectThenLost)
{
    WsConnection *conn = openReady(own());
    ASSERT_TRUE(conn);
    conn->setPingMode(PingMode::Ignore);

    clock.advance(LiveSocket::kPingIntervalMs - 1);
    EXPECT_TRUE(receivedUpToNow(conn).isEmpty());
    clock.advance(1);
    EXPECT_EQ(receivedUpToNow(conn), QStringList{"ping"});

    clock.advance(4999);
    EXPECT_TRUE(suspects.isEmpty());
    clock.advance(1);
    EXPECT_EQ(suspects, QList<bool>{true});
    EXPECT_TRUE(socket->isSuspect());

    clock.advance(4999);
    EXPECT_EQ(states, QList<bool>{true});
    clock.advance(1);
    EXPECT_EQ(states, (QList<bool>{true, false}));
    // Losing the link also clears the suspicion, so the owner is not left with a suspect link that
    // no longer exists.
    EXPECT_EQ(suspects, (QList<bool>{true, false}));

    EXPECT_EQ(pendingDelay(), 500); // jitter 0: the first retry waits half a second
    clock.advance(500);
    ASSERT_TRUE(reports(3));
    EXPECT_EQ(states.last(), true);
    EXPECT_EQ(server.ws().handshakes().size(), 2);
}

TEST_F(LiveSocketFixture, AnyFrameAnswersThePing)
{
    WsConnection *conn = openReady(own());
    ASSERT_TRUE(conn);
    conn->setPingMode(PingMode::Ignore);
    // This passes the ping and the 5000 ms limit for suspicion, and stops 4000 ms before the link
    // would be given up.
    clock.advance(LiveSocket::kPingIntervalMs + 6000);
    ASSERT_EQ(suspects, QList<bool>{true});

    // An ordinary frame proves the link alive as well as a pong does, so it clears the suspicion.
    conn->sendJson(QJsonObject{{"type", "typing"}});
    ASSERT_TRUE(spinUntil([&] { return frames.size() == 1; }));
    EXPECT_EQ(suspects, (QList<bool>{true, false}));

    clock.advance(10000); // past the first ping's lost deadline
    EXPECT_EQ(states, QList<bool>{true});
    EXPECT_TRUE(socket->isReady());
}

// With pings at 0 and 3000 ms, the link is suspect at 5000 and lost at 10000, both counted from
// the first. Were the deadlines moved by each ping, a steady flow of pings could put off the loss
// without end.
TEST(PongWatch, LaterPingsDoNotExtendTheDeadlines)
{
    ManualClock clock;
    int lost = 0;
    QList<bool> suspects;
    PongWatch watch(PongWatch::kLostAfterMs, &clock);
    QObject::connect(&watch, &PongWatch::lost, [&] { ++lost; });
    QObject::connect(&watch, &PongWatch::suspectChanged, [&](bool s) { suspects.append(s); });
    watch.asked();
    clock.advance(3000);
    watch.asked();
    clock.advance(2000);
    EXPECT_EQ(suspects, QList<bool>{true});
    clock.advance(5000);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(suspects, (QList<bool>{true, false}));
    // Once the loss is reported, no timer may remain to report it again.
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(LiveSocketFixture, RetryDelaysGrowWithJitterAndResetOnceReady)
{
    server.ws().reject(503);
    // base seconds per failure: 1, 2, 4, 8, 15, 30, 30
    const double draws[] = {0.0, 0.999, 0.5, 0.25, 0.0, 0.999, 0.5};
    const qint64 bases[] = {1000, 2000, 4000, 8000, 15000, 30000, 30000};
    for (double r : draws)
        jitter.push_back(r);
    make(own());
    socket->open();
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(reports(i + 1));
        EXPECT_FALSE(states.last());
        const qint64 delay = pendingDelay();
        EXPECT_EQ(delay, std::llround(bases[i] * (0.5 + 0.5 * draws[i])));
        EXPECT_GE(delay, bases[i] / 2);
        EXPECT_LT(delay, bases[i]);
        // One millisecond early there must be no new attempt; the next one brings exactly one.
        clock.advance(delay - 1);
        EXPECT_EQ(server.ws().handshakes().size(), i + 1);
        clock.advance(1);
        ASSERT_TRUE(handshakes(i + 2));
    }

    server.ws().accept();
    ASSERT_TRUE(reports(8)); // the 8th attempt was refused too
    clock.advance(pendingDelay());
    ASSERT_TRUE(reports(9));
    ASSERT_TRUE(states.last());
    ASSERT_TRUE(server.ws().waitForConnections(1));
    // The attempt count starts over only after the link has held this long, so a link that opens
    // and drops at once keeps backing off.
    clock.advance(LiveSocket::kSteadyAfterMs); // up long enough to count as working
    server.ws().last()->drop();
    ASSERT_TRUE(spinUntil([&] { return !states.last(); }));
    // This is the first base of 1000 ms halved, so the seven-step climb has been forgotten.
    EXPECT_EQ(pendingDelay(), 500);
}

TEST_F(LiveSocketFixture, ALinkClosedRightAfterTheHandshakeBacksOffLikeARefusal)
{
    // The server takes the link and closes it at once, silently or after greeting on it.
    for (const bool greets : {false, true}) {
        SCOPED_TRACE(greets ? "greets, then closes" : "closes");
        states.clear();
        frames.clear();
        // The server keeps its handshakes over both passes, so the counts below are taken from
        // this starting point.
        const int before = int(server.ws().handshakes().size());
        const qint64 bases[] = {1000, 2000, 4000, 8000, 15000, 30000, 30000};
        // Draws of 0 halve every base, so the waits are 500, 1000, 2000, 4000, 7500, 15000 and
        // 15000 ms and the attempts fall at 0, 500, 1500, 3500, 7500, 15000, 30000 and 45000 ms.
        for (int i = 0; i < 7; ++i)
            jitter.push_back(0.0);
        const auto closing = QObject::connect(
            &server.ws(), &doz::test::WsHub::connected, [greets](doz::test::WsConnection *c) {
                if (greets)
                    c->sendJson(QJsonObject{{"type", "hello"}, {"sync", QJsonObject{{"epoch", "e"}, {"pts", 1}}}});
                c->close(1000);
            });
        make(own());
        const qint64 start = clock.nowMs();
        socket->open();
        // Each attempt first reports up and then down, so the losses are counted rather than all
        // reports.
        auto losses = [&] { return int(std::count(states.cbegin(), states.cend(), false)); };
        QStringList times{QStringLiteral("0")};
        for (int i = 0; i < 7; ++i) {
            SCOPED_TRACE(i);
            // Waiting for the delay as well as the loss makes sure the retry timer is set before
            // the clock moves.
            ASSERT_TRUE(spinUntil([&] { return losses() == i + 1 && pendingDelay() > 0; }));
            EXPECT_EQ(pendingDelay(), bases[i] / 2);
            clock.advance(pendingDelay());
            ASSERT_TRUE(handshakes(before + i + 2));
            times << QString::number(clock.nowMs() - start);
        }
        EXPECT_GE(states.count(true), 7) << "every attempt came up before it was closed";
        if (greets)
            EXPECT_GE(frames.size(), 7) << "every greeting reached the owner";
        std::printf("%s: attempts at ms %s\n", greets ? "greet-then-close" : "close", qPrintable(times.join(' ')));
        // Otherwise the second pass would have two handlers closing every connection. The socket
        // goes too, since its eighth attempt is still under way and would report into the lists
        // the next pass clears.
        QObject::disconnect(closing);
        socket.reset();
    }
}

TEST_F(LiveSocketFixture, WakeCutsAWaitShortAndResetsTheAttempts)
{
    server.ws().reject(503);
    make(own());
    socket->open();
    ASSERT_TRUE(reports(1));
    clock.advance(pendingDelay());
    ASSERT_TRUE(reports(2));
    // The second failure in a row waits half of 2000 ms.
    EXPECT_EQ(pendingDelay(), 1000);

    socket->wake();
    ASSERT_TRUE(handshakes(3)); // at once, no time passed
    ASSERT_TRUE(reports(3));
    // Without the reset this third failure would wait half of 4000 ms; 500 ms shows that wake
    // started the count over.
    EXPECT_EQ(pendingDelay(), 500);
}

// A wake leaves a young attempt alone, since it may still succeed. Once the attempt has lasted
// kSlowAfterMs, the wake reports it as lost and starts another at once.
TEST_F(LiveSocketFixture, WakeRestartsOnlyASlowConnection)
{
    server.ws().holdHandshakes(true);
    make(own());
    socket->open();
    ASSERT_TRUE(handshakes(1));

    clock.advance(LiveSocket::kSlowAfterMs - 1);
    socket->wake();
    EXPECT_TRUE(states.isEmpty());

    clock.advance(1);
    socket->wake();
    // The loss is reported inside wake itself, with no event loop in between.
    EXPECT_EQ(states, QList<bool>{false});
    ASSERT_TRUE(handshakes(2));

    server.ws().holdHandshakes(false);
    server.ws().releaseHandshakes();
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(states, (QList<bool>{false, true}));
    ASSERT_TRUE(server.ws().waitForConnections(1));
    EXPECT_EQ(server.ws().connections().size(), 1); // the abandoned handshake never became a link
}

// On a ready link a wake sends a ping and allows the given time for a sign of life. The first
// deadline falls at 4000 ms; the second wake, at 1000 ms, would end at 5000, so the first stays
// and no second ping is sent.
TEST_F(LiveSocketFixture, WakeProbesAReadyLinkAndTheEarliestDeadlineWins)
{
    WsConnection *conn = openReady(own());
    ASSERT_TRUE(conn);
    conn->setPingMode(PingMode::Ignore);

    socket->wake(4000);
    clock.advance(1000);
    socket->wake(4000); // would end later: nothing changes
    EXPECT_EQ(receivedUpToNow(conn), QStringList{"ping"});
    clock.advance(2999);
    EXPECT_EQ(states, QList<bool>{true});
    clock.advance(1);
    EXPECT_EQ(states, (QList<bool>{true, false}));
    EXPECT_TRUE(suspects.isEmpty()); // a wake probe does not arm the ping watch
}

// The first probe would end at 4000 ms. The wake at 1000 ms ends at 3000, so it takes over and
// sends its own ping. The frame arrives at 2999 ms, one millisecond before the link would be lost,
// and the long advance then shows that neither deadline is left.
TEST_F(LiveSocketFixture, AnEarlierWakeDeadlineReplacesTheProbeAndAFrameEndsIt)
{
    WsConnection *conn = openReady(own());
    ASSERT_TRUE(conn);
    conn->setPingMode(PingMode::Ignore);

    socket->wake(4000);
    clock.advance(1000);
    socket->wake(LiveSocket::kWakePatienceMs / 2); // calls: 2 s, ends before the first
    EXPECT_EQ(receivedUpToNow(conn), (QStringList{"ping", "ping"}));
    clock.advance(1999);
    EXPECT_EQ(states, QList<bool>{true});
    conn->sendJson(QJsonObject{{"type", "typing"}});
    ASSERT_TRUE(spinUntil([&] { return frames.size() == 1; }));
    clock.advance(10000);
    EXPECT_EQ(states, QList<bool>{true});
}

TEST_F(LiveSocketFixture, RefusedSessionOnTheOwnOriginClosesForGood)
{
    WsConnection *conn = openReady(own());
    ASSERT_TRUE(conn);
    conn->close(4001, "session refused");
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(states, (QList<bool>{true, false}));
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(socket->isClosed());
    EXPECT_EQ(clock.armedCount(), 0); // no reconnection waits
    // A refused session cannot be revived: open and wake after it set no timer and report nothing.
    socket->open();
    socket->wake();
    EXPECT_EQ(clock.armedCount(), 0);
    EXPECT_EQ(states.size(), 2);
}

// The same close code means a lost login only on the own origin. A node may refuse a ticket while
// the login is still good, so the socket retries and asks for a ticket again.
TEST_F(LiveSocketFixture, RefusedCodeOnANodeIsAnOrdinaryLoss)
{
    int asked = 0;
    WsConnection *conn = openReady(node([&] { return ticketAfter(&clock, 0, "t", &asked); }));
    ASSERT_TRUE(conn);
    conn->close(4001);
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(socket->isClosed());
    clock.advance(pendingDelay());
    ASSERT_TRUE(reports(3));
    EXPECT_TRUE(states.last());
    EXPECT_EQ(asked, 2); // every attempt asks for a ticket
}

TEST_F(LiveSocketFixture, ATicketThatFailsOrTakesTooLongFailsTheAttempt)
{
    int asked = 0;
    bool fail = true;
    // This lambda only passes on a task and is no coroutine itself, so switching fail between
    // attempts chooses which ticket the next attempt gets.
    make(node([&]() -> QCoro::Task<QString> {
        if (fail)
            return noTicket();
        return ticketAfter(&clock, 60'000, "slow", &asked);
    }));
    socket->open();
    // Nothing has run the event loop or moved the clock: the failure is reported before open
    // returns.
    EXPECT_EQ(states, QList<bool>{false}); // a refused ticket fails at once
    EXPECT_EQ(server.ws().handshakes().size(), 0);

    fail = false;
    clock.advance(pendingDelay());
    // Moving the clock by the delay starts the next attempt, which has already asked for the slow
    // ticket.
    EXPECT_EQ(asked, 1);
    // The deadline for the whole attempt also covers the ticket fetch, so a ticket that takes 60
    // seconds fails it before any handshake begins.
    clock.advance(LiveSocket::kOpenDeadlineMs - 1);
    EXPECT_EQ(states.size(), 1);
    clock.advance(1);
    EXPECT_EQ(states, (QList<bool>{false, false}));
    // Half of 2000 ms: failures before the handshake count towards the back-off like any others.
    EXPECT_EQ(pendingDelay(), 1000); // the second failure in a row

    // This also drops the pending retry; otherwise advancing the clock would start an attempt and
    // add a report.
    socket->close();
    clock.advance(60'000); // the late ticket finds the socket closed
    EXPECT_EQ(states.size(), 2);
}

TEST_F(LiveSocketFixture, CloseDuringTheTicketFetchRequestsNoChannel)
{
    int asked = 0;
    make(node([&] { return ticketAfter(&clock, 1000, "t", &asked); }));
    socket->open();
    // Closing while the ticket is on its way reports nothing, since the link was never up. The
    // code that resumes with the ticket must notice the close and stop there.
    socket->close();
    clock.advance(1000); // the ticket arrives after the close
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(states.isEmpty());
    EXPECT_EQ(clock.armedCount(), 0); // a requested channel would have armed its deadlines
}

TEST_F(LiveSocketFixture, HandshakeThatNeverCompletesIsLostAfterTenSeconds)
{
    server.ws().holdHandshakes(true);
    make(own());
    socket->open();
    ASSERT_TRUE(handshakes(1));
    clock.advance(LiveSocket::kHandshakeDeadlineMs - 1);
    EXPECT_TRUE(states.isEmpty());
    clock.advance(1);
    EXPECT_EQ(states, QList<bool>{false});
    // The time limit counts as a first failure, with the usual half-second wait.
    EXPECT_EQ(pendingDelay(), 500);
}

TEST_F(LiveSocketFixture, MalformedFramesAndFailingHandlersNeverEndTheSocket)
{
    int calls = 0;
    LiveSocketOptions options;
    options.clock = &clock;
    // The socket is built here by hand because the test needs a frame handler of its own, one that
    // throws.
    socket = std::make_unique<LiveSocket>(own(), options);
    QObject::connect(socket.get(), &LiveSocket::frameArrived, [&](const QJsonObject &f) {
        ++calls;
        if (f.value("type") == "boom")
            throw std::runtime_error("handler failed");
        frames.append(f);
    });
    QObject::connect(socket.get(), &LiveSocket::stateChanged, [&](bool up) { states.append(up); });
    socket->open();
    ASSERT_TRUE(reports(1));
    ASSERT_TRUE(server.ws().waitForConnections(1));
    WsConnection *conn = server.ws().last();
    // None of the next four reaches the frame handler: two are not JSON objects, "pong" is handled
    // inside the socket, and binary data is not a frame.
    conn->sendText("not json");
    conn->sendText("[1, 2]");
    conn->sendText("pong");
    conn->sendBinary("\x01\x02");
    conn->sendJson(QJsonObject{{"type", "boom"}});
    conn->sendJson(QJsonObject{{"type", "message"}, {"n", 1}});
    ASSERT_TRUE(spinUntil([&] { return frames.size() == 1; }));
    // Just "boom" and "message" were handed over. The second arriving shows that the exception
    // from the first did not stop delivery.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(frames.first().value("n").toInt(), 1);
    EXPECT_EQ(states, QList<bool>{true});
}

TEST_F(LiveSocketFixture, SendWithoutAChannelIsDroppedAndEarlySendsWaitForTheHandshake)
{
    make(own());
    // A message sent before open is not kept for later; the list received at the end holds "early"
    // alone.
    socket->send(QJsonObject{{"type", "lost"}}); // no channel: dropped
    server.ws().holdHandshakes(true);
    socket->open();
    ASSERT_TRUE(handshakes(1));
    // A channel exists although its handshake is held back, so this message is queued and goes out
    // once the link is up.
    socket->send(QJsonObject{{"type", "early"}});
    server.ws().holdHandshakes(false);
    server.ws().releaseHandshakes();
    ASSERT_TRUE(reports(1));
    ASSERT_TRUE(server.ws().waitForConnections(1));
    WsConnection *conn = server.ws().last();
    EXPECT_EQ(receivedUpToNow(conn), QStringList{R"({"type":"early"})"});
}

// Order must hold when frames arrive faster than they are handled one at a time. The count is
// checked before the contents, so that indexing stays in range.
TEST_F(LiveSocketFixture, ABurstOfTenThousandFramesArrivesInOrder)
{
    WsConnection *conn = openReady(own());
    ASSERT_TRUE(conn);
    constexpr int kCount = 10'000;
    for (int i = 0; i < kCount; ++i)
        conn->sendJson(QJsonObject{{"type", "message"}, {"seq", i}});
    ASSERT_TRUE(spinUntil([&] { return frames.size() >= kCount; }, 60'000));
    ASSERT_EQ(frames.size(), kCount);
    // ASSERT stops at the first frame out of place, where EXPECT could print thousands of
    // failures.
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(frames[i].value("seq").toInt(), i) << "at " << i;
    EXPECT_EQ(states, QList<bool>{true});
}

} // namespace

namespace {

// An exception from the owner while it is told that the link is up counts as a loss: the socket
// reports down and retries after the usual delay.
TEST_F(LiveSocketFixture, AnOwnerThatFailsOnReadyLosesTheLink)
{
    bool failOnce = true;
    LiveSocketOptions options;
    options.clock = &clock;
    socket = std::make_unique<LiveSocket>(own(), options);
    QObject::connect(socket.get(), &LiveSocket::stateChanged, [&](bool up) {
        states.append(up);
        // The flag is used up only when the link comes up, because && skips the exchange on a down
        // report. The first ready throws and the one after the retry does not.
        if (up && std::exchange(failOnce, false))
            throw std::runtime_error("owner failed");
    });
    socket->open();
    ASSERT_TRUE(reports(2));
    EXPECT_EQ(states, (QList<bool>{true, false}));
    EXPECT_FALSE(socket->isReady());
    clock.advance(pendingDelay());
    ASSERT_TRUE(reports(3));
    EXPECT_TRUE(socket->isReady());
}

} // namespace
