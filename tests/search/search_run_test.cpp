// The search run against stand-in servers on the manual clock: merging several servers newest
// first, paging, notes, drops, the in-chat count, the one restart and cancelling.
#include "api/api.h"
#include "engine/clock.h"
#include "search/search_client.h"
#include "state/search_run.h"
#include "state/search_source.h"
#include "state/chat_gone.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_search.h"
#include "support/test_helpers.h"

#include <QJsonArray>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace doz::test {

namespace {

constexpr qint64 kDay = 1'700'000'000; // seconds

QJsonObject msg(qint64 id, qint64 chat, qint64 date, const QString &text = QStringLiteral("an com"))
{
    return {{"id", id}, {"bot_id", chat}, {"sender", "bot"}, {"text", text}, {"date", date}};
}

// Text and highlight are the same for every hit, so tests tell hits apart by chat and id alone.
QJsonObject hit(qint64 chat, qint64 id, qint64 date)
{
    return searchHitJson(chat, "bot", msg(id, chat, date), "an com", {{0, 2}});
}

// A default QJsonValue is JSON null, so a page built without `next` carries no cursor and is the
// server's last one.
QJsonObject page(const QJsonArray &hits, const QJsonValue &next = QJsonValue(), const QJsonObject &extra = {})
{
    QJsonObject p{{"results", hits}, {"next", next}};
    // Inserted last, so a key in `extra` would replace "results" or "next" if it had the same
    // name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        p.insert(it.key(), it.value());
    return p;
}

// Keeps the order of the view, so comparing the result checks the merge order as well as which
// hits are shown.
QList<std::pair<qint64, qint64>> keys(const MergedView &view)
{
    QList<std::pair<qint64, qint64>> out;
    for (const SearchHit &h : view.hits)
        out.append({h.chat, h.message.id});
    return out;
}

// The run is a local of each test while the subscription is a member, so the subscription normally
// outlives the run that made it.
class SearchRunTest : public ::testing::Test {
protected:
    // Servers 0 (the home one), 1 and 2 answer the search.
    SearchRunTest()
    {
        // Held by pointer because the sources keep using *apis[i] by reference, and growing a
        // vector of plain objects would move them.
        for (int i = 0; i < 3; ++i) {
            servers.push_back(std::make_unique<StandIn>());
            auto api = std::make_unique<Api>(QUrl(servers.back()->origin()));
            api->token = QStringLiteral("t");
            apis.push_back(std::move(api));
        }
    }

    // Replies chained on the route answer successive requests in order. A later call returns the
    // same route, so a test can queue more replies halfway through.
    Route &route(int server) { return servers[server]->on("GET", StandInSearch::path); }
    QString origin(int server) const { return apis[server]->origin.toString(); }
    int asked(int server) const { return int(servers[server]->requests("GET", StandInSearch::path).size()); }

    // A run over the first `count` servers.
    std::unique_ptr<SearchRun> makeRun(int count, bool inChat = false)
    {
        // The first `count` servers (none while offline); a message is gone when the test says so.
        struct Servers final : SearchRunHost {
            // A reference, not a copy: a test may flip `offline` or fill `goneHere` after the run
            // is built, and the next call to the host sees it.
            SearchRunTest &test;
            int count;
            Servers(SearchRunTest &test, int count) : test(test), count(count) {}
            std::vector<std::shared_ptr<SearchSource>> sources() override
            {
                std::vector<std::shared_ptr<SearchSource>> list;
                // An empty list is how the host tells the run that there is nobody to ask.
                if (test.offline)
                    return list;
                for (int i = 0; i < count; ++i)
                    list.push_back(std::make_shared<ApiSearchSource>(test.origin(i), *test.apis[i]));
                return list;
            }
            bool gone(qint64 chat, qint64 id) const override { return test.goneHere.contains({chat, id}); }
        };
        // The run gets plain pointers to the fixture's notifiers, so it must not outlive the
        // fixture. The host is handed over and belongs to the run.
        SearchRun::Wiring w;
        w.host = std::make_unique<Servers>(*this, count);
        w.inChat = inChat;
        w.deletions = &deletions;
        w.reconnects = &reconnects;
        // Shared by all runs of a test. This is what lets a later search know that a server was
        // already noted as unsupported.
        w.unsupportedHosts = hosts;
        return std::make_unique<SearchRun>(std::move(w));
    }

    // Starts the query and records what the stream brings.
    void start(SearchRun &run, const QString &query = QStringLiteral("an"))
    {
        // Old snapshots must go first, or settled() would accept the final snapshot of the
        // previous query at once.
        views.clear();
        errors.clear();
        // Connecting after run() loses nothing, because the first snapshot is delivered on a later
        // turn of the event loop. On a second start the new subscription exists before the
        // assignment destroys the old one.
        stream = run.run(query);
        QObject::connect(stream.get(), &SearchSubscription::view, [this](const MergedView &v) { views.append(v); });
        QObject::connect(stream.get(), &SearchSubscription::failed,
                         [this](const ApiException &e) { errors.append(e.status); });
    }
    // Waits for a snapshot that is not busy.
    bool settled()
    {
        // The emptiness check guards last(), which is invalid on an empty list. After more() or
        // retry() the list still ends with older snapshots, so tests await those calls before they
        // settle.
        return spinUntil([&] { return !views.isEmpty() && !views.last().busy; });
    }
    const MergedView &last() const { return views.last(); }

    // Declared first, so the manual clock is destroyed last and stays installed while servers,
    // clients and subscription shut down.
    ManualClock clock;
    ScopedClock scoped{clock};
    std::vector<std::unique_ptr<StandIn>> servers;
    std::vector<std::unique_ptr<Api>> apis;
    ValueNotifier<std::optional<DeletedMessages>> deletions;
    ValueNotifier<int> reconnects{0};
    std::shared_ptr<QSet<QString>> hosts = std::make_shared<QSet<QString>>();
    QSet<std::pair<qint64, qint64>> goneHere;
    bool offline = false;
    std::unique_ptr<SearchSubscription> stream;
    QList<MergedView> views;
    QList<int> errors;
};

} // namespace

// Three hits share the second kDay, so only the tie rule orders them: home first, then by server.
// Message (5, 11) comes from servers 0 and 1 but appears once.
TEST_F(SearchRunTest, HitsOfOneSecondGoHomeFirstThenByServerAndOneMessageShowsOnce)
{
    route(0).json(200, page({hit(5, 12, kDay), hit(5, 11, kDay - 60)}));
    route(1).json(200, page({hit(6, 20, kDay), hit(5, 11, kDay - 60)}));
    route(2).json(200, page({hit(7, 30, kDay)}));
    auto run = makeRun(3);
    start(*run);
    ASSERT_TRUE(settled());
    // Servers 1 and 2 are ordered by comparing their origins as text, which is known only at run
    // time, so the expected order is worked out here.
    const bool oneFirst = origin(1) < origin(2);
    const std::pair<qint64, qint64> nodeFirst = oneFirst ? std::pair<qint64, qint64>{6, 20}
                                                         : std::pair<qint64, qint64>{7, 30};
    const std::pair<qint64, qint64> nodeSecond = oneFirst ? std::pair<qint64, qint64>{7, 30}
                                                          : std::pair<qint64, qint64>{6, 20};
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{5, 12}, nodeFirst, nodeSecond, {5, 11}}));
    EXPECT_EQ(last().hits[0].server, origin(0));
    EXPECT_TRUE(last().done);
    EXPECT_TRUE(last().notes.isEmpty());
    EXPECT_FALSE(last().count.has_value()) << "only one-chat runs count";
}

// The stalled reply keeps the only server unanswered, so the first snapshot can only describe a
// search that has just begun.
TEST_F(SearchRunTest, FirstSnapshotComesOnTheNextTurnBusyAndEmpty)
{
    route(0).stall(Reply::json(200, page({})));
    auto run = makeRun(1);
    start(*run);
    EXPECT_TRUE(views.isEmpty()) << "nothing is delivered inside run()";
    ASSERT_TRUE(spinUntil([&] { return !views.isEmpty(); }));
    EXPECT_TRUE(views.first().busy);
    EXPECT_TRUE(views.first().hits.isEmpty());
    EXPECT_FALSE(views.first().done);
}

// Server 0 runs out of hits after (1, 100) but still has cursor "c2". Its next page may hold
// something newer than (2, 95), so that hit waits. The page then brings (1, 90) at kDay - 20,
// which belongs between (2, 95) at kDay - 10 and (2, 80) at kDay - 40.
TEST_F(SearchRunTest, ALaneEmptiedWithACursorLeftHoldsTheMergeAndMoreAsksOnlyIt)
{
    route(0).json(200, page({hit(1, 100, kDay)}, "c2")).json(200, page({hit(1, 90, kDay - 20)}));
    route(1).json(200, page({hit(2, 95, kDay - 10), hit(2, 80, kDay - 40)}));
    auto run = makeRun(2);
    start(*run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{1, 100}})) << "the home's next page may be newer";
    EXPECT_FALSE(last().done);
    EXPECT_TRUE(run->needsMore());

    await(run->more());
    ASSERT_TRUE(settled());
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{1, 100}, {2, 95}, {1, 90}, {2, 80}}));
    // Server 1 is not asked again: it gave no cursor, and its two hits were already fetched and
    // waiting.
    EXPECT_EQ(asked(0), 2);
    EXPECT_EQ(asked(1), 1);
    EXPECT_EQ(servers[0]->requests("GET", StandInSearch::path)[1].queryItem("cursor"), "c2");
    EXPECT_TRUE(last().done);
    const int before = asked(0) + asked(1);
    await(run->more());
    EXPECT_EQ(asked(0) + asked(1), before) << "nothing is left to ask";
}

TEST_F(SearchRunTest, ASlowFirstPageIsNotedStoppedAndAbandonedAndRetryAsksItAgain)
{
    route(0).stall(Reply::json(200, page({}))).json(200, page({hit(1, 7, kDay)}));
    route(1).json(200, page({hit(2, 5, kDay - 5)}));
    auto run = makeRun(2);
    start(*run);
    // Server 1 must have its answer in before the clock moves, or it would run into the time limit
    // too.
    ASSERT_TRUE(spinUntil([&] { return asked(0) == 1 && asked(1) == 1 && apis[1]->inFlightCount() == 0; }));
    // Past the limit for a first page, which the next test already meets at 3,000 ms.
    clock.advance(3'500);
    ASSERT_TRUE(settled());
    EXPECT_EQ(last().notes, (QList<ServerNote>{{origin(0), NoteKind::slow}}));
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{2, 5}}));
    EXPECT_TRUE(last().done) << "a stopped lane is used up";
    EXPECT_TRUE(spinUntil([&] { return apis[0]->inFlightCount() == 0; })) << "the request was abandoned";

    await(run->retry(origin(0)));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(last().notes.isEmpty());
    // Hits already shown stay where they are: the late ones follow them.
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{2, 5}, {1, 7}}));
    EXPECT_EQ(asked(0), 2);
    // The first page never arrived, so there is no cursor to go on from and the retry asks from
    // the start.
    EXPECT_FALSE(servers[0]->requests("GET", StandInSearch::path)[1].hasQuery("cursor"));
}

// The 429 asks for a wait of 3 seconds, which ends just when the page's limit is reached. The
// limit wins: the server is noted as slow and the good reply queued behind the 429 is not fetched.
TEST_F(SearchRunTest, ABusyServerWhoseWaitMeetsTheLimitIsSlow)
{
    route(0).json(429, QJsonObject{}, {{"retry-after", "3"}}).json(200, page({hit(1, 7, kDay)}));
    auto run = makeRun(1);
    start(*run);
    // The 429 must have been received before time moves, so that the wait and the limit are both
    // pending when the clock advances.
    ASSERT_TRUE(spinUntil([&] { return route(0).hits() == 1 && apis[0]->inFlightCount() == 0; }));
    clock.advance(3'000);
    ASSERT_TRUE(settled());
    EXPECT_EQ(last().notes, (QList<ServerNote>{{origin(0), NoteKind::slow}}));
    // Gives a second request a chance to arrive, so that the count below means something.
    spinOnce();
    EXPECT_EQ(asked(0), 1) << "the second ask was abandoned with the page";
}

// The same flag is noted differently by page: `timeout` on a first page, `unfinished` on a later
// one. Hits of a page that timed out are still shown, as (1, 9) and (2, 7) are.
TEST_F(SearchRunTest, TimeoutOnAFirstPageAndOnALaterOneKeepTheCursor)
{
    route(0).json(200, page({hit(1, 9, kDay)}, "c2", {{"timeout", true}})).json(200, page({}));
    route(1)
        .json(200, page({hit(2, 8, kDay - 1)}, "d2"))
        .json(200, page({hit(2, 7, kDay - 2)}, "d3", {{"timeout", true}, {"building", true}}));
    auto run = makeRun(2);
    start(*run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(last().notes, (QList<ServerNote>{{origin(0), NoteKind::timeout}}));
    await(run->more());
    ASSERT_TRUE(settled());
    EXPECT_EQ(last().notes, (QList<ServerNote>{{origin(0), NoteKind::timeout},
                                               {origin(1), NoteKind::building},
                                               {origin(1), NoteKind::unfinished}}));
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{1, 9}, {2, 8}, {2, 7}}));
    // Both servers sent a cursor with their timed-out page, yet the run counts as done; going on
    // is left to retry().
    EXPECT_TRUE(last().done);

    // Retrying the node asks from the cursor it kept.
    route(1).json(200, page({}));
    await(run->retry(origin(1)));
    ASSERT_TRUE(settled());
    // The retry uses "d2", the cursor that asked for the incomplete page, not the "d3" which that
    // page returned. Going on from "d3" could skip hits that the timeout left out.
    EXPECT_EQ(servers[1]->requests("GET", StandInSearch::path).last().queryItem("cursor"), "d2");
}

TEST_F(SearchRunTest, UnsupportedServersAreNotedOncePerSessionUnlessNobodyElseSearches)
{
    struct Case {
        const char *name;
        Reply answer;
    };
    const QList<Case> cases{
        {"search_off", Reply::json(503, QJsonObject{{"code", "search_off"}})},
        {"html 404", Reply::html404()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts like a new session; otherwise the second one would find server 1
        // already noted.
        hosts->clear();
        servers[1]->replace("GET", StandInSearch::path).reply(c.answer);
        servers[0]->replace("GET", StandInSearch::path).json(200, page({hit(1, 9, kDay)}));
        auto run = makeRun(2);
        start(*run);
        ASSERT_TRUE(settled());
        EXPECT_EQ(last().notes, (QList<ServerNote>{{origin(1), NoteKind::unsupported}}));
        EXPECT_FALSE(last().allOff);
        // The same run is started again with the same host set, so server 1 is known by now and
        // its note is left out.
        start(*run);
        ASSERT_TRUE(settled());
        EXPECT_TRUE(last().notes.isEmpty()) << "told once in the session";
        EXPECT_EQ(keys(last()).size(), 1);

        // Alone, it is noted in every run.
        servers[0]->replace("GET", StandInSearch::path).reply(c.answer);
        // Server 1 is already in the set, yet both servers are noted in both rounds: with no
        // server searching, the note is the only explanation for an empty result.
        for (int i = 0; i < 2; ++i) {
            start(*run);
            ASSERT_TRUE(settled());
            EXPECT_TRUE(last().allOff);
            EXPECT_EQ(last().notes,
                      (QList<ServerNote>{{origin(0), NoteKind::unsupported}, {origin(1), NoteKind::unsupported}}));
        }
        // Servers without search are noted, not reported as errors, so the stream does not fail
        // even when all of them lack it.
        EXPECT_TRUE(errors.isEmpty());
    }
}

// The count is the sum of the servers' totals, 2 + 40 = 42, and one capped total makes the sum
// capped. The four returned hits show as three because both servers sent (5, 12).
TEST_F(SearchRunTest, InChatCountFallsOnceForAHitTwoServersReturned)
{
    route(0).json(200, page({hit(5, 12, kDay), hit(5, 10, kDay - 9)}, QJsonValue(), {{"total", 2}}));
    route(1).json(
        200, page({hit(5, 12, kDay), hit(5, 11, kDay - 5)}, QJsonValue(), {{"total", 40}, {"total_capped", true}}));
    auto run = makeRun(2, true);
    start(*run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(last().count, 42);
    EXPECT_TRUE(last().capped);
    EXPECT_EQ(last().hits.size(), 3);

    deletions.setValue(DeletedMessages{5, {12}, std::nullopt});
    ASSERT_TRUE(spinUntil([&] { return last().hits.size() == 2; }));
    // Both servers returned message 12, but its deletion takes off one, not two: 42 becomes 41.
    EXPECT_EQ(last().count, 41);
    // 12 has already been taken off and 99 was never among the hits, so neither may lower the
    // count again.
    deletions.setValue(DeletedMessages{5, {12, 99}, std::nullopt});
    spinOnce();
    EXPECT_EQ(last().count, 41) << "a second notice of the same message changes nothing";
    run->drop(5, 11);
    ASSERT_TRUE(spinUntil([&] { return last().hits.size() == 1; }));
    EXPECT_EQ(last().count, 40);
}

// Clearing up to 500 removes 500 itself and 400. The total of 120 says nothing about how many
// matches lie above the mark, so the count becomes the two hits that are left. Cursor "c2" is
// given up, since pages run from newest to oldest.
TEST_F(SearchRunTest, ClearingAChatDropsTheHitsBelowStopsPagingAndCountsWhatIsLeft)
{
    route(0).json(200, page({hit(5, 700, kDay), hit(5, 600, kDay - 1), hit(5, 500, kDay - 2), hit(5, 400, kDay - 3)},
                            "c2", {{"total", 120}}));
    auto run = makeRun(1, true);
    start(*run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(last().count, 120);
    EXPECT_FALSE(last().done);

    deletions.setValue(DeletedMessages{5, {}, 500});
    ASSERT_TRUE(spinUntil([&] { return last().hits.size() == 2; }));
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{5, 700}, {5, 600}}));
    EXPECT_EQ(last().count, 2);
    EXPECT_TRUE(last().done) << "older pages lie below the mark";
    await(run->more());
    EXPECT_EQ(asked(0), 1);
}

// The server still counts message 11 in its total of 2. The run filters it through the host's
// gone() and takes it off, which leaves 1.
TEST_F(SearchRunTest, HitsGoneOnTheDeviceNeverShowAndLowerTheTotal)
{
    goneHere.insert({5, 11});
    route(0).json(200, page({hit(5, 12, kDay), hit(5, 11, kDay - 1)}, QJsonValue(), {{"total", 2}}));
    auto run = makeRun(1, true);
    start(*run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(keys(last()), (QList<std::pair<qint64, qint64>>{{5, 12}}));
    EXPECT_EQ(last().count, 1);
}

TEST_F(SearchRunTest, AnOfflineStartRestartsOnceWhenTheSocketIsBack)
{
    offline = true;
    route(0).json(200, page({hit(1, 9, kDay)}));
    auto run = makeRun(1);
    start(*run);
    ASSERT_TRUE(settled());
    // The note has an empty server name because there was no source it could belong to.
    EXPECT_EQ(last().notes, (QList<ServerNote>{{QString(), NoteKind::offline}}));
    EXPECT_TRUE(last().done);
    EXPECT_EQ(asked(0), 0);

    reconnects.setValue(1);
    spinOnce();
    EXPECT_EQ(asked(0), 0) << "still no source: no restart, and it stays owed";
    offline = false;
    reconnects.setValue(2);
    // Waiting for "not busy" alone would pass at once on the old offline snapshot, so the
    // condition also asks for hits.
    ASSERT_TRUE(spinUntil([&] { return !last().busy && !last().hits.isEmpty(); }));
    EXPECT_TRUE(last().notes.isEmpty());
    EXPECT_EQ(asked(0), 1);

    // The lanes are not offline now, and the run restarted once already.
    reconnects.setValue(3);
    spinOnce();
    EXPECT_EQ(asked(0), 1);
}

// Here a source exists but cannot be reached. Unlike the reconnect without sources above, the
// restart really happens, so it is used up even though the server is still offline afterwards.
TEST_F(SearchRunTest, AnOfflineServerRestartsOnlyOnce)
{
    const QString dead = [] {
        StandIn gone;
        return gone.origin();
    }();
    Api deadApi{QUrl(dead)};
    int starts = 0;
    // Holds references to locals of the test. They are declared before the run, so they are
    // destroyed after it.
    struct DeadServer final : SearchRunHost {
        const QString &origin;
        Api &api;
        int &starts;
        DeadServer(const QString &origin, Api &api, int &starts) : origin(origin), api(api), starts(starts) {}
        std::vector<std::shared_ptr<SearchSource>> sources() override
        {
            // The run asks for its sources once per start, so this counts starts: 1 after run(), 2
            // after the restart.
            ++starts;
            return {std::make_shared<ApiSearchSource>(origin, api)};
        }
    };
    SearchRun::Wiring w;
    w.host = std::make_unique<DeadServer>(dead, deadApi, starts);
    w.reconnects = &reconnects;
    w.unsupportedHosts = hosts;
    SearchRun run(std::move(w));
    start(run);
    ASSERT_TRUE(settled());
    EXPECT_EQ(last().notes, (QList<ServerNote>{{dead, NoteKind::offline}}));
    reconnects.setValue(1);
    ASSERT_TRUE(spinUntil([&] { return starts == 2; }));
    ASSERT_TRUE(spinUntil([&] { return !last().busy; }));
    reconnects.setValue(2);
    spinOnce();
    EXPECT_EQ(starts, 2);
}

// With no server answering, the failure is reported once and carries the 500, not the 403. One
// server that answers, even with an empty page, is enough to prevent it.
TEST_F(SearchRunTest, EveryServerFailingWithAServerErrorFailsTheStreamOnce)
{
    route(0).json(500, QJsonObject{{"error", "hỏng"}});
    route(1).json(403, QJsonObject{{"error", "hỏng"}});
    auto run = makeRun(2);
    start(*run);
    // The error follows the last snapshot, so settled() could return before it has arrived.
    ASSERT_TRUE(spinUntil([&] { return !errors.isEmpty(); }));
    EXPECT_EQ(errors, QList<int>{500});
    EXPECT_FALSE(last().busy) << "the snapshot came first and stays valid";
    EXPECT_EQ(last().notes.size(), 2);
    spinOnce();
    EXPECT_EQ(errors.size(), 1);

    // One server answering is no failure.
    route(1).json(200, page({}));
    start(*run);
    ASSERT_TRUE(settled());
    spinOnce();
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(SearchRunTest, CancelMidBatchOrDroppingTheSubscriptionEndsEverything)
{
    for (bool byDelete : {false, true}) {
        SCOPED_TRACE(byDelete ? "subscription deleted" : "cancel");
        servers[0]->replace("GET", StandInSearch::path).stall(Reply::json(200, page({hit(1, 9, kDay)})));
        auto run = makeRun(1);
        start(*run);
        // Also waits for the first snapshot, so that it is not still on its way when the views are
        // counted.
        ASSERT_TRUE(spinUntil([&] { return asked(0) == 1 && !views.isEmpty(); }));
        const qsizetype seen = views.size();
        if (byDelete)
            stream.reset();
        else
            run->cancel();
        EXPECT_FALSE(run->query().has_value());
        EXPECT_TRUE(spinUntil([&] { return apis[0]->inFlightCount() == 0; })) << "the request was abandoned";
        // The held answer is let go and the clock passes the time limit, so neither a late reply
        // nor a pending limit may produce another snapshot.
        servers[0]->release();
        clock.advance(5'000);
        for (int i = 0; i < 5; ++i)
            spinOnce();
        EXPECT_EQ(views.size(), seen);
        // asked(0) counts recorded requests, so the second pass has to start from zero.
        servers[0]->clearRequests();
    }
}

} // namespace doz::test
