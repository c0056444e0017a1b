// The live share state against the stand-in on a manual clock: alerts from events and their
// refusals, coalesced refreshes, seen requests racing newer alerts, the scan's page limit, the ban
// flag, owner changes and disposal.

#include "api/api.h"
#include "engine/clock.h"
#include "share/share_client.h"
#include "state/share_state.h"
#include "state/live_events.h"
#include "support/stand_in.h"
#include "support/stand_in_shares.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace share_state_test {

const QString kFiles = QStringLiteral("/api/v1/share-links/files");
const QString kList = QStringLiteral("/api/v1/share-links");

class ShareStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link exists before the first refresh, so that refresh finds file f1 of chat 202 as
        // shared.
        links.add({.id = 1, .chat = 202, .file = "f1"});
        signIn(1, true);
    }
    // Other features can be passed along, such as share_banned; share_links is inserted last and
    // wins over a passed value. The user is set before the listeners are told, so they read the
    // new account.
    void signIn(qint64 id, bool sharing, QJsonObject features = {})
    {
        Account me;
        me.id = id;
        me.username = QStringLiteral("user%1").arg(id);
        features.insert(QStringLiteral("share_links"), sharing);
        me.features.raw = features;
        state->setUser(me);
        state->notifyListeners();
    }
    void signOut()
    {
        state->setUser(std::nullopt);
        state->notifyListeners();
    }
    // Counts reads since the server started. The path is matched without its query, so the active
    // and the ended tab both count towards kList.
    int fetches(const QString &path) const { return int(server.requests("GET", path).size()); }
    // Makes the state and lets its first full refresh end.
    ShareLinksState &started()
    {
        ShareLinksState &s = state->shares();
        // The spy must exist before the clock moves, or the signal of the first refresh could be
        // missed.
        QSignalSpy spy(&s, &ShareLinksState::changed);
        // Advancing by 0 fires the refresh that is already due, without using up any time.
        clock.advance(0);
        // The recorded read only shows that the request arrived; the signal shows that its answer
        // was taken in.
        EXPECT_TRUE(spinUntil([&] { return fetches(kFiles) == 1 && spy.count() >= 1; }));
        return s;
    }
    // Both values are raw JSON values, so tests can send an id or an alert of the wrong type.
    static QJsonObject alert(const QJsonValue &id, const QJsonValue &text)
    {
        return {{"type", "share_alert"}, {"link_id", id}, {"alert", text}};
    }
    static QJsonObject linksChanged() { return {{"type", "share_links_changed"}}; }

    // The order of these members matters: the clock is in place and the server has an origin
    // before the state is built, and the state is destroyed before either of them.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInShares links{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
};

TEST_F(ShareStateTest, AnAlertEventMarksItsLinkAndMalformedOrForeignOnesDoNot)
{
    ShareLinksState &s = started();
    EXPECT_TRUE(s.sharesFile(202, "f1"));
    QSignalSpy spy(&s, &ShareLinksState::changed);
    // The first four cases each spoil one field. The last has a good frame, the same one that is
    // accepted below, and is refused only for the node it came from.
    const struct {
        const char *name;
        QJsonObject frame;
        QString from;
    } ignored[] = {
        {"empty alert", alert(42, ""), {}},
        {"text id", alert("42", "daily_cap"), {}},
        {"fractional id", alert(42.5, "daily_cap"), {}},
        {"alert not a text", alert(42, true), {}},
        {"from a node", alert(42, "daily_cap"), QStringLiteral("https://node.example")},
    };
    for (const auto &c : ignored) {
        state->live().onEvent(c.frame, c.from);
        EXPECT_FALSE(s.hasAlert()) << c.name;
        EXPECT_EQ(s.alertFor(42), std::nullopt) << c.name;
        EXPECT_EQ(spy.count(), 0) << c.name;
    }
    state->live().onEvent(alert(42, "daily_cap"));
    EXPECT_TRUE(s.hasAlert());
    EXPECT_EQ(s.alertFor(42), QStringLiteral("daily_cap"));
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(ShareStateTest, NothingHappensWhileSharingIsOff)
{
    // Replaces the account from SetUp before shares() is first called, so the state never sees
    // sharing switched on.
    signIn(1, false);
    ShareLinksState &s = state->shares();
    QSignalSpy spy(&s, &ShareLinksState::changed);
    state->live().onEvent(alert(42, "daily_cap"));
    state->live().onEvent(linksChanged());
    // Longer than both the 300 ms wait and the 1500 ms ceiling, so a wrongly scheduled refresh
    // would have run by now.
    clock.advance(5000);
    spinOnce();
    EXPECT_FALSE(s.enabled());
    EXPECT_FALSE(s.hasAlert());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(fetches(kFiles), 0);
    EXPECT_EQ(fetches(kList), 0);
}

TEST_F(ShareStateTest, ChangesAreCoalescedAndACeilingKeepsAStreamRefreshing)
{
    ShareLinksState &s = started();
    const qint64 revision = s.revision();

    // Two events 100 ms apart: one fetch, 300 ms after the second.
    s.onEvent(linksChanged());
    clock.advance(100);
    s.onEvent(linksChanged());
    // This is 399 ms after the first event but 299 ms after the second: the second event restarted
    // the wait, so nothing is read yet.
    clock.advance(299);
    spinOnce();
    EXPECT_EQ(fetches(kFiles), 1);
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return s.revision() == revision + 1; }));
    EXPECT_EQ(fetches(kFiles), 2);
    EXPECT_EQ(fetches(kList), 2); // only the first full refresh read the lists

    // One every 200 ms without pause: the 1500 ms ceiling still fetches.
    for (int tick = 1; tick <= 16; ++tick) {
        // Events come at 0, 200, up to 3000 ms, so the 300 ms wait is restarted before it can end.
        // The ceiling counts from the first event of a run: armed at 0 it fires at 1500, armed
        // again by the event at 1600 it fires at 3100.
        s.onEvent(linksChanged());
        clock.advance(200);
        if (tick == 8) // 1600 ms in: the ceiling fired at 1500
            ASSERT_TRUE(spinUntil([&] { return fetches(kFiles) == 3; }));
    }
    ASSERT_TRUE(spinUntil([&] { return fetches(kFiles) == 4; })); // and at 3100
    spinOnce();
    EXPECT_EQ(fetches(kFiles), 4);
}

TEST_F(ShareStateTest, ASeenRequestLeavesAnAlertThatArrivedAfterItStarted)
{
    ShareLinksState &s = started();
    s.onEvent(alert(42, "daily_cap"));
    // Holding the answer back lets a second alert arrive between the start of the request and its
    // success.
    server.replace("POST", "/api/v1/share-links/42/seen").stall();
    auto seen = shareLinkSeen(*state->api, 42);
    // Without this wait the second alert could come before the request and would not be the newer
    // one.
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/share-links/42/seen", 1));
    s.onEvent(alert(42, "password"));
    server.release();
    await(std::move(seen));
    EXPECT_EQ(s.alertFor(42), QStringLiteral("password"));

    server.replace("POST", "/api/v1/share-links/42/seen").json(200, QJsonObject{});
    QSignalSpy spy(&s, &ShareLinksState::changed);
    await(shareLinkSeen(*state->api, 42));
    // An empty text means the link is known to have no alert, while nullopt means nothing is known
    // about it.
    EXPECT_EQ(s.alertFor(42), QString());
    EXPECT_FALSE(s.hasAlert());
    EXPECT_EQ(spy.count(), 1);

    // A failed seen request leaves the alert.
    s.onEvent(alert(42, "daily_cap"));
    server.replace("POST", "/api/v1/share-links/42/seen").json(500, QJsonObject{});
    EXPECT_ANY_THROW(await(shareLinkSeen(*state->api, 42)));
    EXPECT_EQ(s.alertFor(42), QStringLiteral("daily_cap"));
}

TEST_F(ShareStateTest, AFullScanReadsAtMostTwoPagesOfEachTabForAlerts)
{
    // With one link to a page and the newest first, links 5 and 4 are read from the active tab and
    // 8 and 7 from the ended one. Links 1 to 3 and 6 lie beyond the second page.
    links.pageSize = 1;
    for (qint64 id = 2; id <= 5; ++id)
        links.add({.id = id, .chat = 202, .file = QStringLiteral("f%1").arg(id), .alert = id == 5 ? "daily_cap" : ""});
    for (qint64 id = 6; id <= 8; ++id)
        links.add({.id = id, .chat = 202, .file = QStringLiteral("e%1").arg(id), .status = "expired"});
    ShareLinksState &s = started();
    QStringList asked;
    // Cutting the path off the target leaves the query, which shows the tab and the page cursor.
    for (const RecordedRequest &r : server.requests("GET", kList))
        asked << QString::fromUtf8(r.target.mid(kList.size()));
    EXPECT_EQ(asked, QStringList({"?tab=active", "?tab=active&before=5", "?tab=ended", "?tab=ended&before=8"}));
    // Alerts found by a scan count, yet say nothing newer about a link than the caller's copy.
    EXPECT_TRUE(s.hasAlert());
    EXPECT_EQ(s.alertFor(5), std::nullopt);

    // A refresh asked for directly passes its failure on.
    server.replace("GET", kFiles).json(500, QJsonObject{});
    EXPECT_ANY_THROW(await(s.refresh()));
}

TEST_F(ShareStateTest, TheBanFollowsRefusedAndSuccessfulWritesAndNewFeatures)
{
    ShareLinksState &s = started();
    EXPECT_FALSE(s.banned());
    links.banned = true;
    EXPECT_ANY_THROW(await(createShareLink(*state->api, 202, "f9", false, std::nullopt, std::nullopt)));
    EXPECT_TRUE(s.banned());
    links.banned = false;
    // The update concerns another link than the refused create: a successful write is enough to
    // clear the flag.
    await(updateShareLink(*state->api, 1, {.expiresDays = 3}));
    EXPECT_FALSE(s.banned());

    // A 403 with another code leaves the flag.
    server.replace("POST", kList).json(403, QJsonObject{{"code", "share_off"}});
    EXPECT_ANY_THROW(await(createShareLink(*state->api, 202, "f9", false, std::nullopt, std::nullopt)));
    EXPECT_FALSE(s.banned());

    // New features carry the ban while an update is on its way: its later success does not clear it.
    server.replace("PATCH", "/api/v1/share-links/1").stall();
    auto update = updateShareLink(*state->api, 1, {.expiresDays = 5});
    ASSERT_TRUE(server.waitForRequests("PATCH", "/api/v1/share-links/1", 1));
    // The features arrive after the update started, so they are newer than its answer and must win
    // over it.
    signIn(1, true, QJsonObject{{"share_banned", true}});
    EXPECT_TRUE(s.banned());
    server.replace("PATCH", "/api/v1/share-links/1").json(200, QJsonObject{{"link", QJsonObject{{"id", 1}}}});
    server.release();
    await(std::move(update));
    EXPECT_TRUE(s.banned());
}

TEST_F(ShareStateTest, SigningOutEmptiesEverythingAndSigningInRefreshesAtOnce)
{
    ShareLinksState &s = started();
    s.onEvent(alert(42, "daily_cap"));
    QSignalSpy spy(&s, &ShareLinksState::changed);
    signOut();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_FALSE(s.enabled());
    EXPECT_FALSE(s.banned());
    EXPECT_FALSE(s.hasAlert());
    EXPECT_EQ(s.alertFor(42), std::nullopt);
    EXPECT_FALSE(s.sharesFile(202, "f1"));

    signIn(2, true);
    // Still the two tab reads of the first account: signing in only schedules the refresh, and the
    // clock has to move for it to run.
    EXPECT_EQ(fetches(kList), 2);
    clock.advance(0);
    ASSERT_TRUE(spinUntil([&] { return fetches(kFiles) == 2; }));
    // Two more tab reads show that the new account got a full refresh, not the files alone.
    EXPECT_EQ(fetches(kList), 4);
    ASSERT_TRUE(spinUntil([&] { return s.sharesFile(202, "f1"); }));
}

TEST_F(ShareStateTest, DisposingTwiceIsHarmlessAndAScheduledRefreshNeverRuns)
{
    ShareLinksState &s = started();
    const int armed = clock.armedCount();
    s.onEvent(linksChanged());
    // One change event arms two timers, the 300 ms wait and the 1500 ms ceiling.
    EXPECT_EQ(clock.armedCount(), armed + 2);
    s.dispose();
    s.dispose();
    EXPECT_TRUE(s.disposed());
    clock.advance(5000);
    spinOnce();
    EXPECT_EQ(fetches(kFiles), 1);
    // Back to the earlier count: disposing cancelled both timers instead of leaving them to fire
    // into a disposed state.
    EXPECT_EQ(clock.armedCount(), armed);
}

} // namespace share_state_test
} // namespace doz::test
