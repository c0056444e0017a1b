// Message search: outcome kinds, the one retry of a busy server on the engine clock, aborts, and
// that nothing in a query text or an id can change the request.
#include "endpoint_test.h"

#include "engine/clock.h"
#include "search/search_client.h"

#include <gtest/gtest.h>

using namespace doz;
using namespace doz::test;

namespace {

// Checks message search from the raw answer to the outcome a caller sees, and that typed texts and
// ids keep to their place in the request. Search calls are started into an OpRun, and kindOf
// reduces the value or exception to one Kind. Tests of the busy retry install a ManualClock before
// the call and use inBusyWait to learn when the retry timer is armed; only then may they advance
// the time. The encoding test looks at the requests recorded by the StandIn and not at the
// results.
const QJsonObject kEmptyPage{{"results", QJsonArray{}}};
const QString kSearch = "/api/v1/chats/search";

// Whether the search is in its busy wait: a timer of at most 5 s is armed (the header deadline is 20 s).
bool inBusyWait(const ManualClock &clock)
{
    // A negative nextDue counts as no timer. The 5 s limit is the longest wait a busy answer can
    // cause, so the 20 s header deadline on its own does not pass for a retry wait.
    return clock.nextDue() >= 0 && clock.nextDue() - clock.nowMs() <= 5'000;
}

enum class Kind { Page, Offline, Off, Unsupported, Api, Aborted };

// errorAs catches by reference and so matches base classes as well. The search-specific types are
// therefore tried before the general ApiException, which would hide them if they derived from it.
Kind kindOf(const OpRun<SearchPage> &run)
{
    if (run.value)
        return Kind::Page;
    if (run.errorAs<SearchOffline>())
        return Kind::Offline;
    if (run.errorAs<SearchOff>())
        return Kind::Off;
    if (run.errorAs<SearchUnsupported>())
        return Kind::Unsupported;
    if (run.errorAs<ApiException>())
        return Kind::Api;
    // Only a transport error caused by an abort counts here; other transport errors fall through.
    if (auto t = run.errorAs<TransportError>(); t && t->isAbort())
        return Kind::Aborted;
    // Equals none of the enumerators, so an unexpected exception, or a run without any result,
    // fails the comparison with every expected kind.
    return Kind(-1);
}

} // namespace

TEST(SearchClient, OutcomeOfEachAnswer)
{
    struct Case {
        const char *name;
        QList<Reply> answers;
        Kind kind;
        int status = 0; // of the ApiException
        // Counts the first request and the retry together, so 2 means the server was asked once
        // more.
        int requests = 1;
    };
    // A 404 or 405 counts as an answer of the search itself only if it carries a code as text. An
    // HTML page or a numeric code means the server does not know the route, so the kind is
    // Unsupported. A 200 also needs valid UTF-8 JSON with results in it.
    const QList<Case> cases{
        {"page", {Reply::json(200, kEmptyPage)}, Kind::Page},
        {"200 html page of a proxy", {Reply::raw(200, "<html>ok</html>", "text/html")}, Kind::Unsupported},
        {"200 json without results", {Reply::json(200, QJsonObject{{"hits", QJsonArray{}}})}, Kind::Unsupported},
        {"200 json that is not UTF-8",
         {Reply::raw(200, "{\"results\":[],\"x\":\"\xff\"}", "application/json")},
         Kind::Unsupported},
        {"404 with a code", {Reply::json(404, QJsonObject{{"code", "chat_not_found"}})}, Kind::Api, 404},
        {"404 html", {Reply::html404()}, Kind::Unsupported},
        {"405 with a numeric code", {Reply::json(405, QJsonObject{{"code", 5}})}, Kind::Unsupported},
        {"503 search_off", {Reply::json(503, QJsonObject{{"code", "search_off"}})}, Kind::Off},
        {"busy twice",
         {Reply::json(503, QJsonObject{{"code", "search_busy"}}),
          Reply::json(503, QJsonObject{{"code", "search_busy"}})},
         Kind::Api,
         503,
         2},
        {"429 then a page", {Reply::json(429, QJsonObject{}), Reply::json(200, kEmptyPage)}, Kind::Page, 0, 2},
        {"500", {Reply::json(500, QJsonObject{{"error", "hỏng"}})}, Kind::Api, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScopedClock scoped(clock);
        StandIn server;
        Route &route = server.on("GET", kSearch);
        // Replies are handed out in the order they are added, one for each request.
        for (const Reply &answer : c.answers)
            route.reply(answer);
        auto api = apiFor(server);

        OpRun<SearchPage> run;
        auto runner = start(api->searchMessages("an", {}), run);
        // Each turn waits until the call has ended or sits in its busy wait, then jumps straight
        // to the moment the timer is due. Answers without a retry leave the loop on the first
        // turn. Advancing earlier could run into the header deadline instead of the retry.
        while (!run.done) {
            ASSERT_TRUE(spinUntil([&] { return run.done || inBusyWait(clock); }));
            if (!run.done)
                clock.advance(clock.nextDue() - clock.nowMs());
        }
        EXPECT_EQ(int(kindOf(run)), int(c.kind));
        if (c.kind == Kind::Api) {
            EXPECT_EQ(run.errorAs<ApiException>()->status, c.status);
        }
        // For "busy twice" this shows that the second busy answer is final: two requests and no
        // third.
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST(SearchClient, NoServerIsOffline)
{
    QString deadOrigin;
    {
        StandIn gone;
        deadOrigin = gone.origin();
    }
    Api api{QUrl(deadOrigin)};
    EXPECT_TRUE(finish(api.searchMessages("an", {})).errorAs<SearchOffline>());
}

TEST(SearchClient, BusyServerIsAskedOnceMoreAfterItsRetryAfter)
{
    struct Case {
        const char *name;
        Reply busy;
        // The time on the manual clock between the busy answer and the second request.
        qint64 waitMs;
    };
    // Retry-After is read in seconds, with fractions and surrounding blanks allowed, and held to 5
    // s at most: " 0.5 " gives 500 ms and "30" gives 5'000 ms. A missing header or one holding a
    // date gives 1'000 ms.
    const QList<Case> cases{
        {"search_busy, 2 s", Reply::json(503, QJsonObject{{"code", "search_busy"}}, {{"Retry-After", "2"}}), 2'000},
        {"429, 30 s held to 5 s", Reply::json(429, QJsonObject{}, {{"Retry-After", "30"}}), 5'000},
        {"429, half a second", Reply::json(429, QJsonObject{}, {{"Retry-After", " 0.5 "}}), 500},
        {"429 without retry-after", Reply::json(429, QJsonObject{}), 1'000},
        {"429 with a date", Reply::json(429, QJsonObject{}, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 1'000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScopedClock scoped(clock);
        StandIn server;
        server.on("GET", kSearch).reply(c.busy).json(200, kEmptyPage);
        auto api = apiFor(server);

        OpRun<SearchPage> run;
        auto runner = start(api->searchMessages("an", {}), run);
        ASSERT_TRUE(spinUntil([&] { return inBusyWait(clock) || run.done; }));
        // The busy answer must not end the call; if it did, there would be no wait left to
        // measure.
        ASSERT_FALSE(run.done);
        if (c.waitMs > 1) {
            // One millisecond before the end the server must still have seen a single request. For
            // the half-second case the clock goes to 499 ms here, and the next step brings it to
            // 500.
            clock.advance(c.waitMs - 1);
            spinOnce();
            EXPECT_EQ(server.requests().size(), 1);
        }
        clock.advance(c.waitMs > 1 ? 1 : c.waitMs);
        ASSERT_TRUE(spinUntil([&] { return run.done; }));
        EXPECT_TRUE(run.value);
        EXPECT_EQ(server.requests().size(), 2);
    }
}

TEST(SearchClient, AbortEndsTheCallAtOnce)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    StandIn server;
    server.on("GET", kSearch).json(429, QJsonObject{}, {{"Retry-After", "3"}}).json(200, kEmptyPage);
    auto api = apiFor(server);

    // During the busy wait: no second request, ever.
    AbortSignal abort = AbortSignal::create();
    OpRun<SearchPage> run;
    auto runner = start(api->searchMessages("an", abort), run);
    ASSERT_TRUE(spinUntil([&] { return inBusyWait(clock); }));
    abort.fire();
    // Checked without spinning the event loop: firing the signal has to end a call in its busy
    // wait before fire returns.
    EXPECT_TRUE(run.done);
    EXPECT_EQ(int(kindOf(run)), int(Kind::Aborted));
    // Goes well past the 3 s of Retry-After, so a retry timer left armed would fire now and show
    // up as a second request.
    clock.advance(10'000);
    spinOnce();
    EXPECT_EQ(server.requests().size(), 1);

    // While waiting for the answer.
    server.clearRoutes();
    // The page queued for the retry was never used. The routes are cleared so that the next call
    // meets the stalled answer and not that page.
    server.on("GET", kSearch).stall(Reply::json(200, kEmptyPage));
    AbortSignal second = AbortSignal::create();
    OpRun<SearchPage> waiting;
    auto runner2 = start(api->searchMessages("an", second), waiting);
    // Clearing the routes keeps the recorded requests, so the one from the first part still counts
    // and this call's request is the second.
    ASSERT_TRUE(server.waitForRequests(2));
    second.fire();
    // Unlike in the busy wait, a request is on its way here, so the end is awaited and not
    // expected at once.
    ASSERT_TRUE(spinUntil([&] { return waiting.done; }));
    EXPECT_EQ(int(kindOf(waiting)), int(Kind::Aborted));

    // Already fired: nothing is sent.
    auto before = finish(api->searchMessages("an", second));
    EXPECT_EQ(int(kindOf(before)), int(Kind::Aborted));
    EXPECT_EQ(server.requests().size(), 2);
    // Lets the held answer go, after which no request may remain counted as in flight.
    server.release();
    EXPECT_TRUE(spinUntil([&] { return api->inFlightCount() == 0; }));
}

TEST(SearchClient, PageReadsHitsWithTheirServer)
{
    QJsonObject msg = message(9, kGroupChat);
    msg.insert("from", QJsonObject{{"id", 3}, {"username", "binh"}});
    // The pair in hl is wrapped in a QJsonValue because braces around a lone QJsonArray can be
    // taken as a copy of it, which would leave a flat list of two numbers in place of a list with
    // one pair.
    const QJsonObject hit{
        {"message", msg},
        {"chat", kGroupChat},
        {"kind", "group"},
        {"match",
         QJsonObject{{"field", "text"}, {"snippet", "xin chào"}, {"hl", QJsonArray{QJsonValue(QJsonArray{4, 4})}}}}};
    const SearchPage page = SearchPage::fromJson(
        {{"results", QJsonArray{hit}}, {"next", "c2"}, {"total", 12}, {"total_capped", "yes"}, {"building", true}},
        "https://a.example");
    ASSERT_EQ(page.hits.size(), 1);
    // The server is not part of the JSON; every hit gets it from the second argument.
    EXPECT_EQ(page.hits[0].server, "https://a.example");
    EXPECT_EQ(page.hits[0].sender, "binh");
    EXPECT_EQ(page.hits[0].hl, (QList<std::pair<int, int>>{{4, 4}}));
    EXPECT_EQ(page.next, "c2");
    EXPECT_EQ(page.total, 12);
    // The text "yes" is not a boolean, so the flag stays false without failing the page.
    EXPECT_FALSE(page.totalCapped);
    EXPECT_TRUE(page.building);
    QJsonObject broken = hit;
    broken.remove("kind");
    // A single hit without its kind rejects the whole page; it is not skipped the way unreadable
    // call history entries are.
    EXPECT_THROW(SearchPage::fromJson({{"results", QJsonArray{broken}}}, ""), TypeError);
}

// Whatever the user types or an id holds stays one query value or one path segment.
TEST(EndpointEncoding, TextsAndIdsCannotChangeTheRequest)
{
    StandIn server;
    auto api = apiFor(server);
    // The wildcard route answers whatever arrives, so a request that strayed to another path would
    // be recorded and could be compared with the expected one.
    server.on("*", "/api/v1/*").json(200, QJsonObject{{"results", QJsonArray{}}, {"bot", bot()}});

    // Holds the characters that separate parts of a URL, along with names of real query items, so
    // a missed escape would add or replace an item.
    const QString typed = "a+b&limit=1&caps=x/../?#%20";
    finish(api->searchMessages(typed, {}, std::nullopt, true, QString("c&d=e")));
    const RecordedRequest search = server.last();
    EXPECT_EQ(search.path, "/api/v1/chats/search");
    EXPECT_EQ(queryText(search), "q=" + typed + "&limit=30&" + kCaps + "&cursor=c&d=e");
    // In the decoded text above, the typed & signs look like separators. The count settles it: q,
    // limit, caps and cursor are the only items.
    EXPECT_EQ(search.query.size(), 4);
    EXPECT_EQ(search.queryItem("q"), typed);
    // A bare + in a query is commonly decoded as a blank, so it has to be sent percent-encoded.
    EXPECT_FALSE(search.target.contains('+')) << search.target.constData();

    struct Case {
        const char *name;
        std::function<QCoro::Task<>(Api &)> call;
        // The target as sent, still encoded, since decoding would hide the difference between a
        // slash in an id and a real path separator.
        QByteArray target;
    };
    // Separators inside a value are escaped while the path's own stay: "a/b#c" becomes the one
    // segment a%2Fb%23c. The dots in "..%2Fmybots" may stay as they are, because with the slash
    // escaped the segment is no longer a bare step upwards.
    const QList<Case> cases{
        {"bot name", [](Api &a) { return drop(a.findBot("@../mybots?x=1")); }, "/api/v1/bots/..%2Fmybots%3Fx%3D1"},
        {"person name", [](Api &a) { return drop(a.person("a/b#c")); }, "/api/v1/people/by-name/a%2Fb%23c"},
        {"call id", [](Api &a) { return drop(a.reportCall("x/../y")); }, "/api/v1/calls/x%2F..%2Fy/report"},
        {"room id", [](Api &a) { return drop(a.joinCallRoom("r?caps=", "d", "k")); },
         "/api/v1/call-rooms/r%3Fcaps%3D/join?caps=people%2Ccallsmic%2Cgroupcall"},
        {"share link id",
         [](Api &a) {
             return drop(a.shareGet({"../storage", "where"}));
         },
         "/api/v1/share-links/..%2Fstorage/where"},
        {"search query", [](Api &a) { return drop(a.searchPeople("x&q=y")); }, "/api/v1/people/search?q=x%26q%3Dy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        // The result is ignored, as the shared reply need not suit every operation; finish keeps
        // an error in the run it returns, so only the target matters.
        finish(c.call(*api));
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_EQ(server.last().target, c.target);
    }

    // "." and ".." would be read as steps up the path even when encoded: nothing is sent.
    server.clearRequests();
    for (const char *dots : {".", ".."}) {
        SCOPED_TRACE(dots);
        // The @ is stripped before the check, so a prefixed name is refused just like the bare
        // dots.
        auto person = finish(api->person(QString("@") + dots));
        ASSERT_TRUE(person.errorAs<ApiException>());
        EXPECT_EQ(person.errorAs<ApiException>()->message, "Không tìm thấy người này.");
        EXPECT_EQ(finish(api->findBot(dots)).errorAs<ApiException>()->status, 404);
        // Name lookups report dots as a person or bot that was not found, since a user may type
        // them. Ids do not come from typing, so for them the same input is an invalid argument.
        EXPECT_TRUE(finish(api->reportCall(dots)).errorAs<std::invalid_argument>());
        EXPECT_TRUE(finish(api->joinCallRoom(dots, "d", "k")).errorAs<std::invalid_argument>());
        EXPECT_TRUE(finish(api->shareSend("DELETE", {dots})).errorAs<std::invalid_argument>());
    }
    // Checked after both rounds, so it covers every call in the loop.
    EXPECT_TRUE(server.requests().isEmpty());
}
