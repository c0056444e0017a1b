// The request frame against the stand-in service.
#include "test_api.h"

#include "engine/clock.h"
#include "models/json_read.h"
#include "support/stand_in.h"

#include <QDateTime>

#include <memory>

#include <gtest/gtest.h>

using doz::AbortSignal;
using doz::Api;
using doz::ApiException;
using doz::ManualClock;
using doz::ScopedClock;
using doz::test::apiError;
using doz::test::await;
using doz::test::capture;
using doz::test::Outcome;
using doz::test::spinUntil;
using doz::test::StandIn;
using doz::test::TestApi;

namespace {

// Connects to an Api's three signals and keeps what they report. The connections capture this and
// have no context object, so after attach a Watch must stay where it is and live for as long as
// the Api can still emit.
struct Watch {
    int refused = 0;
    int transport = 0;
    // Pairs of success and degraded, in the order they were reported.
    QList<std::pair<bool, bool>> results;

    void attach(doz::Api &api)
    {
        QObject::connect(&api, &Api::tokenRefused, [this] { ++refused; });
        QObject::connect(&api, &Api::transportFailure, [this] { ++transport; });
        QObject::connect(&api, &Api::requestResult, [this](bool success, bool degraded) {
            results.append({success, degraded});
        });
    }
};

// The lifetime comes in milliseconds, but expires_at is in seconds. With the clock at 1'000'000
// and a lifetime of 3'600'000, expires_at is 4600. The time is read from Clock::current, so under
// a test clock the ticket ages with that clock.
QJsonObject ticketAnswer(const QString &ticket, qint64 validForMs)
{
    const double expiresAt = double(doz::Clock::current().nowMs() + validForMs) / 1000.0;
    return {{"ticket", ticket}, {"expires_at", expiresAt}};
}

} // namespace

TEST(ApiFrame, RefusedTokenListenerOnlyForOwnOriginAndNeverForMe)
{
    StandIn server;
    server.on("GET", "/api/v1/me").json(401, QJsonObject{{"error", "unauthorized"}});
    server.on("GET", "/api/v1/chats").json(401, QJsonObject{{"error", "unauthorized"}});
    server.on("POST", "/api/v1/ticket").json(200, ticketAnswer("node-ticket", 3'600'000));
    TestApi api(QUrl(server.origin()));
    api.token = "own-token";
    Watch watch;
    watch.attach(api);

    // A 401 from this path still reaches the caller as an error, but it must not be reported as a
    // refused token.
    ApiException me = apiError(api._get("/api/v1/me"));
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.message, "unauthorized");
    EXPECT_EQ(watch.refused, 0);
    EXPECT_EQ(server.last().header("authorization"), "Bearer own-token");

    // Notes whether the caller was still waiting when the signal came. Connecting after the
    // request has started is early enough, because the answer arrives once spinUntil runs the
    // event loop.
    bool refusedBeforeError = false;
    Outcome<QJsonObject> chats;
    auto runner = capture(api._get("/api/v1/chats"), chats);
    QObject::connect(&api, &Api::tokenRefused, [&] { refusedBeforeError = !chats.done; });
    ASSERT_TRUE(spinUntil([&] { return chats.done; }));
    ASSERT_TRUE(chats.error);
    EXPECT_EQ(chats.error->status, 401);
    EXPECT_EQ(watch.refused, 1);
    EXPECT_TRUE(refusedBeforeError);

    // A node does not send the own token: it first fetches a ticket through the own Api and sends
    // that as its bearer token.
    auto node = doz::test::nodeOf(api, server.origin());
    QObject::connect(node.get(), &Api::tokenRefused,
                     [&] { ++watch.refused; }); // even if one were set, a node never calls it
    EXPECT_EQ(apiError(node->_get("/api/v1/chats")).status, 401);
    EXPECT_EQ(watch.refused, 1);
    EXPECT_EQ(server.last().header("authorization"), "Bearer node-ticket");
    const auto tickets = server.requests("POST", "/api/v1/ticket");
    // The node's 401 does not make it fetch a second ticket and try again.
    ASSERT_EQ(tickets.size(), 1);
    // The ticket is asked for by the node's origin and with the own token, while the request to
    // the node above carried the ticket.
    EXPECT_EQ(tickets.first().json().toObject().value("url").toString(), server.origin());
    EXPECT_EQ(tickets.first().header("authorization"), "Bearer own-token");
}

TEST(ApiFrame, ErrorPagesAndOddBodies)
{
    StandIn server;
    server.on("GET", "/api/v1/list").json(200, QJsonArray{1, 2});
    server.on("POST", "/api/v1/conflict")
        .json(409, QJsonObject{{"error", "đã có"}, {"code", "taken"}, {"home", "https://b.example"}});
    TestApi api(QUrl(server.origin()));
    Watch watch;
    watch.attach(api);

    ApiException missing = apiError(api._get("/api/v1/nowhere")); // the stand-in's HTML 404 page
    EXPECT_EQ(missing.status, 404);
    // A page that is not JSON has no error text to show, so the message is made from the status
    // number, and code, home and body stay empty.
    EXPECT_EQ(missing.message, "Máy chủ báo lỗi 404.");
    EXPECT_EQ(missing.code, "");
    EXPECT_EQ(missing.home, "");
    EXPECT_TRUE(missing.body.isEmpty());
    EXPECT_FALSE(missing.retryAfter);
    EXPECT_FALSE(missing.rejectedBeforeWrite);

    // A 200 with an array where an object was expected gives an empty object and no error.
    EXPECT_TRUE(await(api._get("/api/v1/list")).isEmpty());

    ApiException conflict = apiError(api._send("POST", "/api/v1/conflict"));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.message, "đã có");
    EXPECT_EQ(conflict.code, "taken");
    EXPECT_EQ(conflict.home, "https://b.example");
    EXPECT_EQ(conflict.body.value("code").toString(), "taken");
    // One entry for each request: the 404, the list and the 409. Both errors are failures but not
    // degraded, because the server did answer.
    EXPECT_EQ(watch.results, (QList<std::pair<bool, bool>>{{false, false}, {true, false}, {false, false}}));
    EXPECT_EQ(api.inFlightCount(), 0);

    // A 400 is the server's answer too, not a broken connection.
    server.on("POST", "/api/v1/bad").json(400, QJsonObject{{"error", "Nút này đã hết hạn."}, {"code", "expired"}});
    ApiException bad = apiError(api._send("POST", "/api/v1/bad"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.message, "Nút này đã hết hạn.");
    EXPECT_EQ(bad.code, "expired");
    EXPECT_EQ(watch.transport, 0);
}

TEST(ApiFrame, AnswersKeepWholeFractionsApartFromIntegers)
{
    StandIn server;
    // Sent as raw text so that the numbers arrive exactly as written. 9223372036854775807 is the
    // largest qint64; as a double it would round up to the next power of two, so it comes back
    // intact only if it is read as an integer.
    server.on("GET", "/api/v1/plan").raw(200, R"({"revision":5.0,"id":9223372036854775807})", "application/json");
    TestApi api(QUrl(server.origin()));
    const QJsonObject answer = await(api._get("/api/v1/plan"));
    // 5.0 has a whole value but was written as a fraction, so it does not count as an integer,
    // though number still reads it.
    EXPECT_FALSE(doz::json::isInt(answer.value("revision")));
    EXPECT_EQ(doz::json::number(answer.value("revision")), 5.0);
    EXPECT_EQ(doz::json::intOrNone(answer.value("id")), 9223372036854775807LL);
}

TEST(ApiFrame, WritesCarryTheClientHeaderAndJson)
{
    StandIn server;
    server.on("POST", "/api/v1/a").json(200, QJsonObject{{"ok", true}});
    server.on("DELETE", "/api/v1/b").json(200, QJsonObject{});
    server.on("GET", "/api/v1/a").json(200, QJsonObject{});
    TestApi api(QUrl(server.origin()));
    api.token = "t";
    // The body "ý" is outside ASCII, so this also shows that the JSON is sent and read as UTF-8.
    EXPECT_EQ(await(api._send("POST", "/api/v1/a", {.body = QJsonObject{{"x", "ý"}}, .query = {{"caps", "c"}}})),
              (QJsonObject{{"ok", true}}));
    const auto &post = server.last();
    EXPECT_EQ(post.header("x-zazazid-client"), "desktop");
    EXPECT_EQ(post.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(post.header("authorization"), "Bearer t");
    EXPECT_EQ(post.json().toObject(), (QJsonObject{{"x", "ý"}}));
    EXPECT_EQ(post.queryItem("caps"), "c");

    await(api._send("DELETE", "/api/v1/b"));
    EXPECT_EQ(server.last().header("x-zazazid-client"), "desktop");
    // A write without a body still names a content type, but without the charset that goes with a
    // JSON body.
    EXPECT_EQ(server.last().header("content-type"), "application/json");
    EXPECT_TRUE(server.last().body.isEmpty());

    // A GET carries neither.
    await(api._get("/api/v1/a"));
    EXPECT_FALSE(server.last().headers.has("x-zazazid-client"));
    EXPECT_FALSE(server.last().headers.has("content-type"));
}

// Checks the limit to the millisecond: the request is still open one before the deadline and has
// failed at it.
TEST(ApiFrame, StalledHeadersFailAtTheDeadline)
{
    struct Case {
        QByteArray method;
        // Left empty, the default for the method applies.
        std::optional<qint64> timeout;
        qint64 deadline;
    } cases[] = {{"GET", std::nullopt, 20'000}, {"POST", std::nullopt, 30'000}, {"GET", 5'000, 5'000}};
    // The first two cases show the defaults, 20 seconds for a GET and 30 for a write; the third
    // shows that a timeout given by the caller replaces the default.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " " + std::to_string(c.deadline));
        ManualClock clock;
        ScopedClock scoped(clock);
        StandIn server;
        server.on(c.method, "/api/v1/slow").stall();
        TestApi api(QUrl(server.origin()));
        Watch watch;
        watch.attach(api);
        Outcome<QJsonObject> out;
        auto runner = c.method == "GET" ? capture(api._get("/api/v1/slow", {.timeoutMs = c.timeout}), out)
                                        : capture(api._send(c.method, "/api/v1/slow", {.timeoutMs = c.timeout}), out);
        // The clock moves after the request has reached the server, so the advances below count
        // against a request that is really under way.
        ASSERT_TRUE(server.waitForRequests(1));
        clock.advance(c.deadline - 1);
        doz::test::spinOnce();
        EXPECT_FALSE(out.done);
        clock.advance(1);
        ASSERT_TRUE(spinUntil([&] { return out.done; }));
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->status, 0);
        EXPECT_EQ(out.error->message, "Không kết nối được máy chủ.");
        EXPECT_TRUE(out.error->timedOut);
        // A write that timed out may have reached the server, so it must not be marked as rejected
        // before the write.
        EXPECT_FALSE(out.error->rejectedBeforeWrite);
        // A timeout counts as degraded, unlike an abort or a reset, yet it is not reported as a
        // transport failure.
        EXPECT_EQ(watch.results, (QList<std::pair<bool, bool>>{{false, true}}));
        EXPECT_EQ(watch.transport, 0);
        EXPECT_EQ(api.inFlightCount(), 0);
        // No timer may stay armed after the failure, or it could fire for a request that is over.
        EXPECT_EQ(clock.armedCount(), 0);
    }
}

TEST(ApiFrame, AbortsGiveStatusZeroWithoutTransportFailure)
{
    // Ending one request through the caller's signal and ending them through abortRequests must
    // look the same from outside.
    for (const bool byCaller : {true, false}) {
        SCOPED_TRACE(byCaller ? "caller abort" : "abortRequests");
        StandIn server;
        server.on("GET", "/api/v1/slow").stall();
        TestApi api(QUrl(server.origin()));
        Watch watch;
        watch.attach(api);
        AbortSignal abort = AbortSignal::create();
        Outcome<QJsonObject> out;
        auto runner = capture(api._get("/api/v1/slow", {.abort = abort}), out);
        // Waits until the request is on its way, so that the abort hits one in flight and not one
        // that has yet to start.
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_EQ(api.inFlightCount(), 1);
        if (byCaller)
            abort.fire();
        else
            api.abortRequests();
        ASSERT_TRUE(spinUntil([&] { return out.done; }));
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->status, 0);
        // Status 0 is shared with timeouts and broken connections; timedOut is what tells an abort
        // from a timeout here.
        EXPECT_FALSE(out.error->timedOut);
        EXPECT_EQ(watch.transport, 0);
        // An abort is still reported as a result, so that each request started gets one, but it is
        // not held against the connection as degraded.
        EXPECT_EQ(watch.results, (QList<std::pair<bool, bool>>{{false, false}}));
        EXPECT_EQ(api.inFlightCount(), 0);
    }
}

TEST(ApiFrame, BrokenConnectionsReachTheTransportListener)
{
    StandIn server;
    server.on("GET", "/api/v1/reset").reset();
    // The headers promise the full answer, with 4000 characters in it, and the connection breaks
    // after 100 bytes of the body.
    server.on("GET", "/api/v1/drop")
        .dropMidBody(doz::test::Reply::json(200, QJsonObject{{"k", QString(4000, 'x')}}), 100);
    TestApi api(QUrl(server.origin()));
    Watch watch;
    watch.attach(api);
    EXPECT_EQ(apiError(api._get("/api/v1/reset")).status, 0);
    EXPECT_EQ(watch.transport, 1);
    EXPECT_EQ(watch.results, (QList<std::pair<bool, bool>>{{false, false}}));

    // A body that breaks after good headers: the answer counted as a success, then the failure.
    EXPECT_EQ(apiError(api._get("/api/v1/drop")).status, 0);
    EXPECT_EQ(watch.transport, 2);
    // The result is reported when the headers arrive. The break in the body adds a transport
    // failure but no second result, so the last entry is still the success.
    EXPECT_EQ(watch.results.last(), std::make_pair(true, false));
    EXPECT_EQ(api.inFlightCount(), 0);
}

TEST(ApiFrame, CompletingHoldsTheCallersSignalOnlyDuringTheReport)
{
    StandIn server;
    server.on("GET", "/api/v1/x").json(502, QJsonObject{});
    TestApi api(QUrl(server.origin()));
    AbortSignal mine = AbortSignal::create();
    // Stays null until the slot runs, so it can equal the caller's signal only if the slot really
    // saw it.
    AbortSignal seen;
    bool degraded = false;
    // The signal's own arguments do not say which request they are about; a listener can find out
    // by reading completing while the slot runs.
    QObject::connect(&api, &Api::requestResult, [&](bool, bool d) {
        seen = api.completing;
        degraded = d;
    });
    EXPECT_EQ(apiError(api._get("/api/v1/x", {.abort = mine})).status, 502);
    EXPECT_TRUE(seen == mine);
    // A 502 counts as degraded, unlike the 404 and 409 of the test on error pages.
    EXPECT_TRUE(degraded);
    // Cleared after the report, so a later reader does not take an old signal for the current
    // request's.
    EXPECT_TRUE(api.completing.isNull());
}

TEST(ApiFrame, ServerRejectionsBeforeWrite)
{
    StandIn server;
    // Same status and same body as plain503 below. The Retry-After header is the one difference,
    // and it decides whether the 503 means that the write was turned away before anything was
    // done.
    server.on("POST", "/api/v1/closed")
        .json(503, QJsonObject{{"error", "Máy chủ vùng này chưa mở."}}, {{"Retry-After", "7"}});
    server.on("POST", "/api/v1/maint")
        .raw(503, "DOZ Chat đang bảo trì vài phút, ứng dụng sẽ tự kết nối lại.", "text/plain; charset=utf-8",
             {{"Retry-After", "30"}, {"Cache-Control", "private, no-store"}});
    server.on("POST", "/api/v1/plain503").json(503, QJsonObject{{"error", "Máy chủ vùng này chưa mở."}});
    TestApi api(QUrl(server.origin()));

    ApiException closed = apiError(api._send("POST", "/api/v1/closed"));
    EXPECT_TRUE(closed.rejectedBeforeWrite);
    // Kept as the text of the header and not turned into a number.
    EXPECT_EQ(closed.retryAfter, QString("7"));
    ApiException maint = apiError(api._send("POST", "/api/v1/maint"));
    EXPECT_TRUE(maint.rejectedBeforeWrite);
    // The maintenance text is plain and not JSON, so the message falls back to the one with the
    // status number; the rejection is recognised all the same.
    EXPECT_EQ(maint.message, "Máy chủ báo lỗi 503.");
    EXPECT_FALSE(apiError(api._send("POST", "/api/v1/plain503")).rejectedBeforeWrite);
}

// A node write needs a ticket first. If fetching it fails, the write itself is not sent, and the
// caller gets the ticket request's error instead.
TEST(ApiFrame, NodeWriteWhoseTicketFailsIsRejectedOnlyForTemporaryCauses)
{
    struct Case {
        int status;
        // In all three cases the write stayed unsent, but the mark is kept for causes that may
        // pass. A 401 will not go away by sending the same write again.
        bool rejected;
    } cases[] = {{502, true}, {524, true}, {401, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        StandIn server;
        server.on("POST", "/api/v1/ticket").json(c.status, QJsonObject{{"error", "no ticket"}});
        TestApi own(QUrl(server.origin()));
        auto node = doz::test::nodeOf(own, server.origin());
        ApiException e = apiError(node->_send("POST", "/api/v1/write", {.body = QJsonObject{}}));
        // Status and message come from the ticket answer unchanged, so the caller sees the real
        // cause.
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.message, "no ticket");
        EXPECT_EQ(e.rejectedBeforeWrite, c.rejected);
        // Proves that the write did not go out; no answer is set up for it either, so one that did
        // would end in a 404.
        EXPECT_TRUE(server.requests("POST", "/api/v1/write").isEmpty());
    }
}

TEST(ApiFrame, ConcurrentNodeRequestsShareOneTicketFetch)
{
    StandIn server;
    server.on("POST", "/api/v1/ticket").json(200, ticketAnswer("shared", 3'600'000));
    server.on("GET", "/api/v1/x").json(200, QJsonObject{{"n", 1}});
    TestApi own(QUrl(server.origin()));
    auto node = doz::test::nodeOf(own, server.origin());
    Outcome<QJsonObject> a, b;
    auto ra = capture(node->_get("/api/v1/x"), a);
    // Starts while the first request's ticket is still on its way. It has to join that fetch, not
    // begin another.
    auto rb = capture(node->_get("/api/v1/x"), b);
    ASSERT_TRUE(spinUntil([&] { return a.done && b.done; }));
    EXPECT_TRUE(a.value && b.value);
    EXPECT_EQ(server.requests("POST", "/api/v1/ticket").size(), 1);
    // Image headers come back directly, without waiting, so they are built from the ticket that
    // the two requests left behind.
    EXPECT_EQ(node->imageHeaders(), (doz::HeaderList{{"Authorization", "Bearer shared"}}));
}

TEST(ApiFrame, VersionAndDesktopBuild)
{
    StandIn server;
    server.on("GET", "/api/v1/version").json(200, QJsonObject{{"version", "1.2.3"}});
    server.on("GET", "/api/v1/desktop/macos").json(200, QJsonObject{{"version", "9"}, {"url", "u"}});
    TestApi api(QUrl(server.origin()));
    // webVersion takes the version text out of the answer, while desktopBuild hands back the whole
    // object.
    EXPECT_EQ(await(api.webVersion({})), "1.2.3");
    EXPECT_EQ(await(api.desktopBuild()).value("url").toString(), "u");
}

// A redirect comes back as an error with its own status. Following one could carry the token or a
// password to an address that the answer chose.
TEST(ApiFrame, RedirectsAreAnswersAndAreNeverFollowed)
{
    StandIn elsewhere;
    // Accepts any method and path with a 200, so a followed redirect would show twice: as a
    // success at the caller and as a request in this server's list.
    elsewhere.on("*", "/*").json(200, QJsonObject{{"id", 1}});
    // Clients that follow redirects commonly turn a POST into a GET on a 302, while a 307 repeats
    // the method and body, which for the login would include the password.
    for (const int status : {302, 307}) {
        SCOPED_TRACE(status);
        StandIn server;
        const doz::HeaderList to{{"location", elsewhere.url("/api/v1/x").toUtf8()}};
        server.on("*", "/*").raw(status, QByteArray(), "text/plain", to);
        TestApi api(QUrl(server.origin()));
        api.token = "secret-token";
        EXPECT_EQ(apiError(api._get("/api/v1/me")).status, status);
        EXPECT_EQ(
            apiError(api._send("POST", "/api/v1/login", {.body = QJsonObject{{"username", "an"}, {"password", "pw"}}}))
                .status,
            status);
        // The file calls are separate entry points, so they are checked beside _get and _send.
        EXPECT_EQ(apiError(api.openFile("f1")).status, status);
        EXPECT_EQ(apiError(api.checkFile("f1")).status, status);
        // Four calls make four requests: none was sent again to the same server either.
        EXPECT_EQ(server.requests().size(), 4);
    }
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

// HTTP clients commonly send a request again when a reused connection closes before an answer. For
// a write that could do the work twice, so a failure must reach the caller after a single attempt.
TEST(ApiFrame, AWriteWhoseKeptAliveConnectionClosesAtArrivalGoesOutOnce)
{
    StandIn server;
    server.on("GET", "/api/v1/me").json(200, QJsonObject{{"id", 1}});
    server.on("POST", "/api/v1/login").reset();
    server.on("POST", "/api/v1/register").reset();
    TestApi api(QUrl(server.origin()));
    // Takes the path twice, as the ApiPath to send to and as the text under which the server's
    // requests are counted.
    auto once = [&](doz::ApiPath path, const QString &name) {
        SCOPED_TRACE(name.toStdString());
        await(api._get("/api/v1/me")); // a kept-alive connection to the server now exists
        const ApiException e = apiError(api._send("POST", path, {.body = QJsonObject{}}));
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.message, "Không kết nối được máy chủ.");
        // The reset happens after the request has arrived, so the server has it on record; a
        // silent second attempt would make this 2.
        EXPECT_EQ(server.requests("POST", name).size(), 1);
    };
    once("/api/v1/login", "/api/v1/login");
    once("/api/v1/register", "/api/v1/register");
}

TEST(ApiFrame, ABodyThatStopsComingFailsAfterThirtyIdleSeconds)
{
    // Both runs share the first 20 seconds; after that the body either continues or stays away for
    // good.
    for (const bool resumes : {false, true}) {
        SCOPED_TRACE(resumes ? "bytes come again" : "stalled for good");
        ManualClock clock;
        ScopedClock scoped(clock);
        StandIn server;
        // The body stalls right after the headers: body bytes that came in a later read would arm the
        // bound afresh at whatever the test clock read by then, and the count below starts at the headers.
        server.on("GET", "/api/v1/chats")
            .stallMidBody(doz::test::Reply::json(200, QJsonObject{{"k", QString(4000, 'x')}}), 0);
        TestApi api(QUrl(server.origin()));
        Watch watch;
        watch.attach(api);
        Outcome<QJsonObject> out;
        auto runner = capture(api._get("/api/v1/chats"), out);
        // The headers are in and the body read waits on its idle bound.
        ASSERT_TRUE(spinUntil([&] { return watch.results.size() == 1 && clock.armedCount() == 1; }));
        // Also the default header deadline of a GET. That the request is still open afterwards
        // shows that this deadline no longer applies once the body is being read.
        clock.advance(20'000);
        doz::test::spinOnce();
        EXPECT_FALSE(out.done);
        if (resumes) {
            // The rest of the body comes within the idle bound, so the request succeeds although
            // it took longer than a pause-free answer.
            server.release();
            ASSERT_TRUE(spinUntil([&] { return out.done; }));
            EXPECT_TRUE(out.value);
            continue;
        }
        // 20'000 and 9'999 make 29'999, one short of the bound; the final 1 reaches 30'000.
        clock.advance(9'999);
        doz::test::spinOnce();
        EXPECT_FALSE(out.done);
        clock.advance(1);
        ASSERT_TRUE(spinUntil([&] { return out.done; }));
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->status, 0);
        EXPECT_EQ(watch.transport, 1); // as a connection that dropped
        EXPECT_EQ(api.inFlightCount(), 0);
        EXPECT_EQ(clock.armedCount(), 0);
    }
}

TEST(AbortSignalTest, AListenerThatEndsAnotherSubscriptionKeepsItFromRunning)
{
    AbortSignal signal = AbortSignal::create();
    int ran = 0;
    // On the heap and declared first, so that the first listener can name the second one's
    // subscription before it exists and end it from inside its own call.
    auto later = std::make_unique<AbortSignal::Subscription>();
    // The first listener frees what the second one points at, as a resumed coroutine finishing
    // would; the second must then not run.
    auto first = signal.subscribe([&] { later.reset(); });
    *later = signal.subscribe([&] { ++ran; });
    // Shows that dropping the second listener in the middle of fire does not cut off those behind
    // it.
    auto third = signal.subscribe([&] { ++ran; });
    signal.fire();
    // The one run is the third listener's. A 2 would mean that the ended second one was still
    // called, a 0 that the round stopped early.
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(signal.fired());
}
