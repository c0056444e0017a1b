// TURN tickets from the stand-in on the manual clock: what a reply means, the cached ticket while a
// minute of it is left, one fetch at a time, the refresh while started, and failures that keep the
// ticket held.

#include "api/api.h"
#include "api/api_exception.h"
#include "calls/turn_tickets.h"
#include "engine/clock.h"
#include "models/json_read.h"
#include "support/print_qstring.h"
#include "support/stand_in.h"
#include "support/stand_in_calls.h"
#include "support/test_helpers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <tuple>

namespace doz::test {
namespace {

constexpr qint64 kS = 1000;

class TurnTicketsTest : public ::testing::Test {
protected:
    int posts() const { return int(server.requests("POST", "/api/v1/calls/turn").size()); }
    // Waits for the fetch in flight to end.
    void settle()
    {
        // A failed assertion here leaves only this helper, not the test that called it. The extra
        // spin follows once nothing is in flight, so work queued by the finished reply can still
        // run.
        ASSERT_TRUE(spinUntil([&] { return api.inFlightCount() == 0; }));
        spinOnce();
    }
    qint64 leftS(const TurnTicket &ticket) const { return ticket.left(clock.now()) / kS; }

    // Members are built in this order and destroyed in reverse: the clock is in place before
    // anything that may read it, the server has its origin before the API takes it, and the
    // tickets go before the API they use.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInCalls calls{server};
    Api api{QUrl(server.origin())};
    ApiTurnTickets tickets{api};
};

TEST_F(TurnTicketsTest, TheReplySetsTheServersAndTheExpiry)
{
    const qint64 now = clock.nowMs();
    struct Case {
        const char *name;
        std::optional<QJsonValue> expiresAt;
        QJsonValue ttl;
        std::optional<QJsonValue> iceServers;
        qint64 expiresMs;  // 0: the reply is refused
        qsizetype servers; // entries kept
    };
    // An expiry of 1'800'000'000.2506 s rounds to 251 ms past the second, while a ttl of 90.4
    // counts as 90 s. A text inside the server list is skipped, but a list that is not an array,
    // or a ttl given as text, refuses the whole reply.
    const QList<Case> cases{
        {"expires_at beats ttl", 1'800'000'000.2506, 30, std::nullopt, 1'800'000'000'251, 2},
        {"neither: ten minutes", std::nullopt, QJsonValue(), std::nullopt, now + 600 * kS, 2},
        {"ttl", std::nullopt, 90.4, std::nullopt, now + 90 * kS, 2},
        {"a map and a text", std::nullopt, 600, QJsonArray{QJsonObject{{"urls", "turn:h:1"}}, "turn:h:2"},
         now + 600 * kS, 1},
        {"no list", std::nullopt, 600, QJsonValue("x"), 0, 0},
        {"a text ttl", std::nullopt, "600", std::nullopt, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.expiresAt = c.expiresAt;
        calls.ttl = c.ttl;
        calls.iceServers = c.iceServers;
        // Each row needs a new cache, or the ticket from an earlier row would be returned without
        // a fetch.
        ApiTurnTickets fresh(api);
        if (c.expiresMs == 0) {
            EXPECT_THROW(await(fresh.fresh()), TypeError);
            continue;
        }
        const TurnTicket ticket = await(fresh.fresh());
        EXPECT_EQ(ticket.expiresAt.toMSecsSinceEpoch(), c.expiresMs);
        EXPECT_EQ(ticket.iceServers.size(), c.servers);
    }
    // The stand-in's credentials are those of a TURN server sharing its secret.
    calls.expiresAt.reset();
    calls.ttl = 600;
    calls.iceServers.reset();
    calls.accountId = 42;
    calls.turnPort = 3479;
    const QJsonObject turn = await(ApiTurnTickets(api).fresh()).iceServers.value(1);
    const QString user = turn.value("username").toString();
    EXPECT_TRUE(user.endsWith(":42"));
    // The password is recomputed from the user name received, so the two must belong together.
    EXPECT_EQ(turn.value("credential").toString(), StandInCalls::turnCredential(user));
    EXPECT_EQ(turn.value("urls").toArray().first().toString(), "turn:127.0.0.1:3479?transport=udp");
}

TEST_F(TurnTicketsTest, AMinuteLeftIsEnoughAndCallersMeanwhileShareOneFetch)
{
    const TurnTicket first = await(tickets.fresh());
    EXPECT_EQ(posts(), 1);
    // A ticket lasts 600 s here, so 61 s remain and the cached one is returned; two seconds later
    // it falls below the minute.
    clock.advance(539 * kS); // 61 s left
    EXPECT_EQ(await(tickets.fresh()).expiresAt, first.expiresAt);
    EXPECT_EQ(posts(), 1);

    clock.advance(2 * kS); // 59 s left
    // Both calls are made before either is awaited, so the second must join the fetch of the
    // first: the post count goes from 1 to 2, not 3.
    auto one = tickets.fresh();
    auto two = tickets.fresh();
    const TurnTicket a = await(std::move(one));
    const TurnTicket b = await(std::move(two));
    EXPECT_EQ(posts(), 2);
    EXPECT_EQ(a.expiresAt, b.expiresAt);
    EXPECT_EQ(leftS(a), 600);
}

TEST_F(TurnTicketsTest, StartFetchesWhenLessThanTheRefreshIsLeftAndThenEveryEightMinutes)
{
    await(tickets.fresh());
    // 500 s is more than the 480 s refresh period, so starting only arms the timer. The second
    // start must neither fetch nor arm another one.
    clock.advance(100 * kS); // 500 s left
    tickets.start();
    tickets.start();
    EXPECT_EQ(api.inFlightCount(), 0);
    EXPECT_EQ(clock.armedCount(), 1);
    EXPECT_EQ(clock.dueAndInterval(clock.armedIds().first())->second, 480 * kS);

    clock.advance(480 * kS); // the tick
    settle();
    EXPECT_EQ(posts(), 2);
    EXPECT_EQ(leftS(await(tickets.fresh())), 600);

    tickets.stop();
    EXPECT_EQ(clock.armedCount(), 0);
    // With 300 s left, under the 480 s period, starting fetches at once as well as arming the
    // timer.
    clock.advance(300 * kS); // 300 s left
    tickets.start();
    EXPECT_EQ(api.inFlightCount(), 1);
    settle();
    EXPECT_EQ(posts(), 3);
    EXPECT_EQ(clock.armedCount(), 1);

    // Stopped, fresh still fetches and caches.
    tickets.stop();
    // The ticket has now run out, so the first call fetches and the second takes the result from
    // the cache, which makes four posts in all.
    clock.advance(600 * kS);
    EXPECT_EQ(leftS(await(tickets.fresh())), 600);
    EXPECT_EQ(leftS(await(tickets.fresh())), 600);
    EXPECT_EQ(posts(), 4);
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(TurnTicketsTest, AFailedFetchKeepsTheTicketHeld)
{
    const TurnTicket held = await(tickets.fresh());
    calls.failStatus = 503;
    clock.advance(200 * kS);
    tickets.start(); // 400 s left: a refresh, which fails quietly
    settle();
    EXPECT_EQ(posts(), 2);
    EXPECT_EQ(await(tickets.fresh()).expiresAt, held.expiresAt);
    EXPECT_EQ(posts(), 2);

    // These 341 s are short of the 480 s refresh period, so the timer stays quiet and the third
    // post is the caller's own.
    clock.advance(341 * kS); // 59 s left: the caller hears of the failure
    try {
        await(tickets.fresh());
        ADD_FAILURE() << "no failure";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.status, 503);
    }
    // A failure is not remembered: the next call posts again and succeeds.
    calls.failStatus = 0;
    EXPECT_EQ(leftS(await(tickets.fresh())), 600);
    EXPECT_EQ(posts(), 4);
}

TEST(NativeIceServers, OnePerUrlWithoutStunTurnOverUdpFirstAndAtMostEight)
{
    const auto entry = [](QJsonValue urls) {
        return QJsonObject{{"urls", urls}, {"username", "u"}, {"credential", "c"}};
    };
    // Dropping the STUN entries, whatever their case, leaves 11 URLs. Six go over UDP, counting
    // those that name no transport, then come two turn URLs over TCP, which fills the eight. The
    // two turns URLs and the unknown scheme rank last and are cut, in the order the log line
    // gives.
    const QList<QJsonObject> servers{
        entry(QJsonArray{"stun:s:1", "turns:t:443?transport=tcp", "turn:a:1?transport=tcp", "turn:b:1"}),
        entry("STUNS:s:2"),
        QJsonObject{{"url", "turn:c:1?transport=udp"}},
        entry(QJsonArray{"TURN:d:1", "x:e:1", "turn:f:1?transport=tcp", "turns:g:443"}),
        entry(QJsonArray{"turn:h:1", "turn:i:1", "turn:j:1"}),
    };
    QStringList logged;
    const QList<QJsonObject> native = nativeIceServers(servers, kCallPlatform,
                                                       [&](const QString &line) { logged.append(line); });
    QStringList urls;
    for (const QJsonObject &one : native) {
        urls.append(one.value("urls").toString());
        // An entry that used the old "url" key comes out with "urls" instead.
        EXPECT_FALSE(one.contains("url"));
    }
    EXPECT_EQ(urls, (QStringList{"turn:b:1", "turn:c:1?transport=udp", "TURN:d:1", "turn:h:1", "turn:i:1", "turn:j:1",
                                 "turn:a:1?transport=tcp", "turn:f:1?transport=tcp"}));
    EXPECT_EQ(native.first(), entry("turn:b:1"));
    EXPECT_EQ(logged, QStringList{"calls: ice servers cut to 8 of 11 (turns:t:443?transport=tcp, turns:g:443, x:e:1)"});
    // macOS takes the list as it is; eight or fewer are not cut.
    EXPECT_EQ(nativeIceServers(servers, CallPlatform::macos), servers);
    logged.clear();
    EXPECT_EQ(
        nativeIceServers({entry("turn:b:1")}, CallPlatform::windows, [&](const QString &line) { logged.append(line); })
            .size(),
        1);
    EXPECT_TRUE(logged.isEmpty());
}

TEST(WebrtcIceUris, EachTurnUrlCarriesItsCredentialsEncoded)
{
    const QString user = QStringLiteral("1700000600:42");
    // The colon, at sign, slash and plus have meanings of their own in a URI, so unencoded they
    // would shift where the password or host begins.
    const QString credential = QStringLiteral("a:b@c/d+e=");
    const QStringList uris = webrtcIceUris(
        {QJsonObject{{"urls", QJsonArray{"turn:127.0.0.1:3478?transport=udp", "stun:127.0.0.1:3478",
                                         "turns:relay.example:443?transport=tcp"}},
                     {"username", user},
                     {"credential", credential}}});
    // Two of three remain because the STUN URL is left out.
    ASSERT_EQ(uris.size(), 2);
    for (const auto &[uri, scheme, host, port, query] :
         {std::tuple{uris[0], "turn", "127.0.0.1", 3478, "transport=udp"},
          std::tuple{uris[1], "turns", "relay.example", 443, "transport=tcp"}}) {
        SCOPED_TRACE(uri.toStdString());
        // Strict parsing rejects badly encoded text instead of repairing it, and the fully decoded
        // parts must then equal the original user name and credential.
        const QUrl url(uri, QUrl::StrictMode);
        ASSERT_TRUE(url.isValid());
        EXPECT_EQ(url.scheme(), scheme);
        EXPECT_EQ(url.userName(QUrl::FullyDecoded), user);
        EXPECT_EQ(url.password(QUrl::FullyDecoded), credential);
        EXPECT_EQ(url.host(), host);
        EXPECT_EQ(url.port(), port);
        EXPECT_EQ(url.query(), query);
    }
}

} // namespace
} // namespace doz::test
