// The plans the state holds: live "plan" frames through the real dispatch, pin bars, hiding and
// showing through the stand-in (routed to the chat's home), and the folded sections with their file.

#include "lists/lists_fixture.h"
#include "live/live_fixture.h"

#include "api/api_exception.h"
#include "base/copied.h"
#include "base/serial_chain.h"
#include "cache/plan_collapse_store.h"
#include "models/plan.h"
#include "plans/plan_rules.h"
#include "state/plans_state.h"
#include "support/stand_in_plans.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace doz::test {

namespace plans_state_test {

using P = StandInPlans;

// A plan of one group whose one item has the status.
QJsonObject board(const QString &planId, qint64 revision, const QString &status = QStringLiteral("doing"),
                  const QJsonObject &times = {})
{
    return P::plan(planId, revision, {{1, "G"}}, {P::item(1, 1, "a", status, times)});
}

// An empty option leaves its key out of the frame instead of sending null. The tests use both
// gaps: no "plan" means the chat has none, and no "hidden_at" is read as 0.
QJsonObject planFrame(qint64 chat, const std::optional<QJsonObject> &plan, const std::optional<double> &hiddenAt)
{
    QJsonObject frame{{"type", "plan"}, {"bot_id", chat}};
    if (plan)
        frame.insert("plan", *plan);
    if (hiddenAt)
        frame.insert("hidden_at", *hiddenAt);
    return frame;
}

void waitIdle(PlansState &plans)
{
    // The state goes in as a parameter, not a capture. A coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object.
    await([](PlansState *p) -> QCoro::Task<> { co_await p->_collapseIdle(); }(&plans));
}

// A store whose read waits until the test lets it go; reads and writes never fail, as the file's.
class HeldCollapse : public PlanCollapseStore {
public:
    QCoro::Task<std::optional<QString>> read() override
    {
        auto opened = ChainGate::Awaiter{gate};
        co_await opened;
        // The text is copied after the wait, so a test may set it any time before it opens the
        // gate.
        co_return copied(text);
    }
    // Records each text whole and finishes without waiting, so the list shows how many writes were
    // made and in which order.
    QCoro::Task<> write(QString written) override
    {
        writes.append(written);
        co_return;
    }
    std::shared_ptr<ChainGate> gate = std::make_shared<ChainGate>();
    QString text;
    QStringList writes;
};

// Text that is not a JSON object gives an empty list, and an entry that is not a string gives an
// empty key.
QStringList orderIn(const QString &text)
{
    QStringList keys;
    for (const QJsonValue &key : QJsonDocument::fromJson(text.toUtf8()).object().value("order").toArray())
        keys << key.toString();
    return keys;
}

// Frames go straight into the live handler, with no socket between. The from argument names the
// origin a frame came by; left out, the frame counts as one of the own origin. The clock is
// localNow, which a test moves by hand.
class PlanFramesTest : public LiveTest {
protected:
    PlansState &plans() { return state->plans(); }
    void frame(const std::optional<QJsonObject> &plan, const std::optional<double> &hiddenAt = std::nullopt,
               const QString &from = QString())
    {
        live().onEvent(planFrame(kBot, plan, hiddenAt), from);
    }
    // Needs a held plan, so check that there is one before calling it.
    qint64 revision() const { return state->plans().plan(kBot)->revision; }
};

class PlanHidingTest : public ListsTest {
protected:
    static constexpr qint64 kChat = 300;
    PlansState &plans() { return state->plans(); }
    QString hiddenPath() const { return QStringLiteral("/api/v1/chats/%1/plan/hidden").arg(kChat); }
    // Signed in with the chat at home on the own origin and its plan held from a pin bar.
    void ready(const QJsonObject &plan)
    {
        signIn({a(), b()});
        // Both origins hold the same plan, so a request passed on to the second one finds it there
        // as well.
        ownPlans.set(kChat, plan);
        nodePlans.set(kChat, plan);
        server.on("GET", QStringLiteral("/api/v1/chats/%1/pinbar").arg(kChat))
            .json(200, QJsonObject{{"pins", QJsonObject{{"total", 0}}}, {"plan", plan}, {"hidden_at", 0}});
        await(chats().loadPinBar(kChat));
        ASSERT_TRUE(plans().plan(kChat));
    }
    StandInPlans ownPlans{server};
    StandInPlans nodePlans{nodeB};
};

} // namespace plans_state_test

using namespace plans_state_test;

TEST_F(PlanFramesTest, AnOlderRevisionOfTheSamePlanIsIgnoredWithItsHiddenTime)
{
    frame(board("abcd1234", 7), 100);
    // Keeps the pointer itself, since an unchanged pointer proves that the plan was not replaced,
    // not even by an equal one.
    const std::shared_ptr<const ChatPlan> seven = plans().plan(kBot);
    const int before = changes;
    // Revision 5 is below the held 7, so the frame is dropped whole: its hidden time of 200 must
    // not replace 100 either.
    frame(board("abcd1234", 5), 200);
    EXPECT_EQ(plans().plan(kBot), seven);
    EXPECT_EQ(plans().hiddenAt(kBot), 100);
    EXPECT_EQ(changes, before) << "nobody is told";

    frame(board("abcd1234", 7, "review"));
    EXPECT_NE(plans().plan(kBot), seven) << "the same revision replaces the plan whole";
    EXPECT_EQ(plans().plan(kBot)->items.first().status, PlanStatus::review);
    EXPECT_EQ(plans().hiddenAt(kBot), 0) << "a frame without a hidden time shows the plan again";

    // Revisions are compared only within one plan id. Under another id even revision 1 takes the
    // place of 7.
    frame(board("zzzz0001", 1));
    EXPECT_EQ(plans().plan(kBot)->planId, "zzzz0001");
    EXPECT_EQ(revision(), 1);
}

TEST_F(PlanFramesTest, APlanThatRunsOutOfOpenWorkNotesTheMoment)
{
    frame(board("abcd1234", 1));
    ASSERT_TRUE(plans().planShown(kBot, localNow));
    EXPECT_FALSE(plans().planEmptiedAt(kBot));

    frame(std::nullopt);
    EXPECT_EQ(plans().planEmptiedAt(kBot), localNow);
    EXPECT_FALSE(plans().plan(kBot));
    // Having no plan and not knowing about one are two states; a frame without a plan leads to the
    // first.
    EXPECT_TRUE(plans().knowsPlan(kBot)) << "the server said there is none";
    EXPECT_FALSE(plans().planShown(kBot, localNow));

    // A plan that closes its last item notes it too; one that needed no row before leaves it.
    frame(board("abcd1234", 2));
    // Moves the clock, so that the new moment cannot be mistaken for the one noted above.
    localNow = localNow.addSecs(60);
    frame(board("abcd1234", 3, "done", {{"ended_at", 1.7e9}}));
    EXPECT_EQ(plans().planEmptiedAt(kBot), localNow);
    const QDateTime emptied = localNow;
    localNow = localNow.addSecs(60);
    // The item was already done, so no open work runs out here. The clock is a minute further on,
    // but the noted moment stays where it was.
    frame(board("abcd1234", 4, "cancelled", {{"ended_at", 1.7e9}}));
    EXPECT_EQ(plans().planEmptiedAt(kBot), emptied);
}

TEST_F(PlanFramesTest, OnlyTheChatsHomeMayChangeItsPlan)
{
    listed(botRecord(kBot, "Bot")); // a chat of the own origin
    const int before = changes;
    // The chat belongs to the own origin, so a frame from another one must neither store a plan
    // nor signal a change.
    frame(board("abcd1234", 1), std::nullopt, QStringLiteral("https://b.example"));
    EXPECT_FALSE(plans().knowsPlan(kBot));
    EXPECT_EQ(changes, before);
    frame(board("abcd1234", 1));
    ASSERT_TRUE(plans().plan(kBot));
    // Not a chat id: nothing.
    live().onEvent(QJsonObject{{"type", "plan"}, {"bot_id", "7"}, {"plan", board("abcd1234", 2)}}, QString());
    EXPECT_EQ(revision(), 1);
}

TEST_F(PlanFramesTest, ForgettingAChatDropsItsPlanHiddenTimeAndEmptiedMoment)
{
    // The two frames leave something of each kind to forget: a known absence of a plan, a hidden
    // time of 60 and the moment the plan emptied.
    frame(board("abcd1234", 1), 50);
    frame(std::nullopt, 60);
    ASSERT_TRUE(plans().planEmptiedAt(kBot));
    chats()._forgetPinsAndWindow(kBot);
    // Forgetting goes back to not knowing, which is more than having no plan.
    EXPECT_FALSE(plans().knowsPlan(kBot));
    EXPECT_EQ(plans().hiddenAt(kBot), 0);
    EXPECT_FALSE(plans().planEmptiedAt(kBot));
}

TEST_F(PlanHidingTest, APinBarBringsThePlanAndA404DropsIt)
{
    ready(board("abcd1234", 3));
    // An older revision from a later pin bar does not replace the held one.
    server.replace("GET", QStringLiteral("/api/v1/chats/%1/pinbar").arg(kChat))
        .json(200, QJsonObject{{"pins", QJsonObject{{"total", 0}}}, {"plan", board("abcd1234", 2)}, {"hidden_at", 9}})
        .json(404, QJsonObject{{"error", "Not found"}});
    // The replies are used in turn, so this load gets revision 2. The held revision 3 stays, and
    // the hidden time of 9 that came with the old plan is dropped too.
    await(chats().loadPinBar(kChat));
    EXPECT_EQ(plans().plan(kChat)->revision, 3);
    EXPECT_EQ(plans().hiddenAt(kChat), 0);
    // This load gets the 404, which is taken as an answer: the plan goes, but the chat still
    // counts as known.
    await(chats().loadPinBar(kChat));
    EXPECT_FALSE(plans().plan(kChat));
    EXPECT_TRUE(plans().knowsPlan(kChat));
    EXPECT_EQ(plans().hiddenAt(kChat), 0);
}

TEST_F(PlanHidingTest, PlanFramesCountOnlyFromTheSocketOfTheChatsHome)
{
    syncB.putChat(botRow(kChat, 1));
    signIn({a(), b()});
    // Both sockets must be up and the home of the chat settled before a push, or the frames would
    // not test the routing.
    ASSERT_TRUE(server.ws().waitForConnections(1));
    ASSERT_TRUE(nodeB.ws().waitForConnections(1));
    ASSERT_TRUE(spinUntil([&] { return origins().homes().value(kChat) == b(); }));
    // The own origin gets the higher revision on purpose. If its frame were taken, revision 9
    // would block the 2 that the home sends later, and the last check would fail.
    ownPlans.set(kChat, board("abcd1234", 9));
    ownPlans.set(kChat + 1, board("abcd1234", 1));
    ownPlans.pushPlan(kChat);
    ownPlans.pushPlan(kChat + 1); // a chat of no node: it counts, and it comes after the first
    // That a frame was ignored cannot be waited for. The second frame follows the first on the
    // same socket, so once it has arrived the first has been handled.
    ASSERT_TRUE(spinUntil([&] { return plans().knowsPlan(kChat + 1); }));
    EXPECT_FALSE(plans().knowsPlan(kChat)) << "the own origin does not serve the chat";

    nodePlans.set(kChat, board("abcd1234", 2));
    nodePlans.pushPlan(kChat);
    ASSERT_TRUE(spinUntil([&] { return plans().knowsPlan(kChat); }));
    EXPECT_EQ(plans().plan(kChat)->revision, 2);
}

TEST_F(PlanHidingTest, HidingWithoutAPlanSendsNothing)
{
    signIn({a(), b()});
    // No pin bar was loaded, so there is no plan id to put into the request.
    await(plans().hidePlan(kChat));
    EXPECT_TRUE(server.requests("PUT", hiddenPath()).isEmpty());
}

TEST_F(PlanHidingTest, HidingFollowsTheChatsHomeAndCoversTheServersLatestNews)
{
    // The server's clock runs ahead of the device's: the item was made 500 s "from now".
    const double ahead = double(clock.nowMs()) / 1000 + 500;
    ready(board("abcd1234", 1, "doing", {{"created_at", ahead}}));
    // The own origin answers 421 and names the new home, so the request has to be repeated there
    // with the same body.
    server.on("PUT", hiddenPath()).json(421, QJsonObject{{"error", "moved"}, {"home", b()}});
    await(plans().hidePlan(kChat));
    const QList<RecordedRequest> moved = nodeB.requests("PUT", hiddenPath());
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(moved.first().json().toObject(), (QJsonObject{{"plan_id", "abcd1234"}}));
    // The hidden time is the item's creation time, 500 s ahead of the device. With the device's
    // own time the item would count as later news, and the plan would show again at once.
    EXPECT_EQ(plans().hiddenAt(kChat), ahead);
    EXPECT_FALSE(plans().planShown(kChat, state->plans().planNow())) << "hidden until there is news";

    await(plans().showPlan(kChat));
    EXPECT_EQ(nodeB.requests("DELETE", hiddenPath()).size(), 1);
    EXPECT_EQ(plans().hiddenAt(kChat), 0);
    EXPECT_TRUE(plans().planShown(kChat, state->plans().planNow()));
}

TEST_F(PlanHidingTest, AFailedHideOrShowReachesTheCallerAndChangesNothing)
{
    ready(board("abcd1234", 1));
    server.on("PUT", hiddenPath()).json(500, QJsonObject{{"error", "boom"}});
    server.on("DELETE", hiddenPath()).json(500, QJsonObject{{"error", "boom"}});
    int changes = 0;
    // Connected after ready(), so that the change made by loading the plan is not counted.
    QObject::connect(&plans(), &PlansState::plansChanged, [&changes] { ++changes; });
    for (const bool hide : {true, false}) {
        try {
            await(hide ? plans().hidePlan(kChat) : plans().showPlan(kChat));
            ADD_FAILURE() << "no failure, hide " << hide;
        } catch (const ApiException &e) {
            EXPECT_EQ(e.status, 500);
        }
        // Checked after each failure: the hidden time must not move before the server has agreed.
        EXPECT_EQ(plans().hiddenAt(kChat), 0);
    }
    EXPECT_EQ(changes, 0);
}

TEST_F(PlanFramesTest, AFullListOfFoldedSectionsDropsTheOldestFromMemoryAndFile)
{
    auto held = std::make_unique<HeldCollapse>();
    // The state takes over the store below; the reference stays usable for as long as the state
    // keeps it.
    HeldCollapse &store = *held;
    store.gate->open();
    plans()._useCollapseStore(std::move(held));
    // Sets 201 folds where 200 fit, so the last one pushes out "0", the oldest. Even numbers are
    // folded and odd ones open, which lets the checks tell a stored false from a missing entry.
    for (int i = 0; i <= 200; ++i)
        plans().setPlanCollapsed(kBot, QString::number(i), i % 2 == 0);
    waitIdle(plans());
    // The result is an optional: "0" has no value at all, while "1" has the value false.
    EXPECT_FALSE(plans().planCollapsed(kBot, "0"));
    EXPECT_EQ(plans().planCollapsed(kBot, "1"), false);
    EXPECT_EQ(plans().planCollapsed(kBot, "200"), true);
    // Every change writes the whole list once.
    ASSERT_EQ(store.writes.size(), 201);
    const QString last = store.writes.last();
    const QStringList order = orderIn(last);
    EXPECT_EQ(order.size(), 200);
    EXPECT_EQ(order.first(), PlansState::_collapseKey(kBot, "1"));
    EXPECT_FALSE(QJsonDocument::fromJson(last.toUtf8())
                     .object()
                     .value("collapsed")
                     .toObject()
                     .contains(PlansState::_collapseKey(kBot, "0")));

    // The next start reads the file back.
    QTemporaryDir dir;
    const QString path = dir.filePath("plan-collapsed.json");
    await(FilePlanCollapse(path).write(last));
    StateParts next;
    next.state->plans()._useCollapseStore(std::make_unique<FilePlanCollapse>(path));
    // The read has to finish before the keys are compared; they must come back in the order of the
    // file.
    waitIdle(next.state->plans());
    EXPECT_EQ(next.state->plans()._collapseKeys(), order);
    EXPECT_EQ(next.state->plans().planCollapsed(kBot, "200"), true);
}

TEST_F(PlanFramesTest, AFoldSetBeforeTheFileIsReadKeepsItsValueAndStaysNewest)
{
    auto held = std::make_unique<HeldCollapse>();
    HeldCollapse &store = *held;
    const QString a = PlansState::_collapseKey(kBot, "1");
    const QString b = PlansState::_collapseKey(kBot, "done");
    const QString c = PlansState::_collapseKey(kBot, "unfiled");
    // The file holds an older value for a, lists b twice, gives c a value that is no flag, and
    // ends its order with a number.
    store.text = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"collapsed", QJsonObject{{a, false}, {b, true}, {c, "yes"}}},
                                  {"order", QJsonArray{a, b, b, c, 5}}})
            .toJson());
    plans()._useCollapseStore(std::move(held));
    // Set while the read is still held, so the true given here has to win over the false in the
    // file.
    plans().setPlanCollapsed(kBot, "1", true);
    EXPECT_TRUE(store.writes.isEmpty()) << "no write before the read";
    store.gate->open();
    waitIdle(plans());
    EXPECT_EQ(plans().planCollapsed(kBot, "1"), true);
    EXPECT_EQ(plans().planCollapsed(kBot, "done"), true);
    EXPECT_FALSE(plans().planCollapsed(kBot, "unfiled")) << "a value that is no flag is skipped";
    // Entries from the file come first and the key set meanwhile goes last, although the file had
    // it in front. The double b appears once, and c and the number are gone.
    EXPECT_EQ(plans()._collapseKeys(), (QStringList{b, a}));
    ASSERT_FALSE(store.writes.isEmpty());
    EXPECT_EQ(orderIn(store.writes.last()), (QStringList{b, a}));
}

TEST_F(PlanFramesTest, ABrokenFileLeavesNoFoldsAndNoError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("plan-collapsed.json");
    // In turn: an empty file, text that is not JSON, two members of the wrong type, a good flag
    // without an order, and an array at the top. The fourth shows that a flag missing from the
    // order is not taken over.
    for (const QByteArray &text : {QByteArray(), QByteArray("{not json"), QByteArray(R"({"collapsed":[],"order":[]})"),
                                   QByteArray(R"({"collapsed":{"plan.collapsed.100.1":true}})"), QByteArray("[1,2]")}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        const int before = changes;
        // Each round gets a new store, so every text is read from the start.
        plans()._useCollapseStore(std::make_unique<FilePlanCollapse>(path));
        waitIdle(plans());
        EXPECT_TRUE(plans()._collapseKeys().isEmpty()) << text.constData();
        EXPECT_FALSE(plans().planCollapsed(kBot, "1")) << text.constData();
        // A read that brings no folds must not signal a change.
        EXPECT_EQ(changes, before) << text.constData();
    }
}

} // namespace doz::test
