// The live plan card in a bot chat's painted rows: a bot message naming the current plan shows the
// card in its bubble in place of its text, at most 396 wide, and its link opens the plan board; a
// message naming another plan, a person chat and a new plan show the text.

#include "conversation/ui/row_fixture.h"

#include "appearance/doz_palette.h"
#include "plans/ui/plan_parts.h"
#include "state/plans_state.h"
#include "support/stand_in_plans.h"

#include <QDir>
#include <QJsonArray>

namespace doz::test {
namespace {

class PlanRowActions : public RecordedRowActions {
public:
    bool opensPlan() const override { return botChat; }
    void openPlan() override { ++opens; }
    bool botChat = true;
    int opens = 0;
};

class PlanCardRowTest : public RowTest {
protected:
    void SetUp() override
    {
        RowTest::SetUp();
        actions = planActions;
        addPlanRowParts(conversation);
    }
    void sendPlan(const QString &planId, qint64 revision = 1)
    {
        const double now = double(state->plans().planNow().toSecsSinceEpoch());
        const QJsonArray items{StandInPlans::item(1, 1, "Dựng khung", "doing", {{"started_at", now - 180}}),
                               StandInPlans::item(2, 1, "Viết thử", "pending")};
        state->plans()._onPlanEvent(QJsonObject{{"type", "plan"},
                                                {"bot_id", kRowBot},
                                                {"plan", StandInPlans::plan(planId, revision, {{1, "Khung"}}, items)},
                                                {"hidden_at", 0}});
        emit state->changed();
    }
    ChatMessage cardMessage(qint64 id, const QString &planId, qint64 chat = kRowBot)
    {
        ChatMessage m = fixtureMessage(chat, id, true, "Kế hoạch đã sẵn sàng");
        m.card = PlanCardRef{planId};
        return m;
    }
    std::shared_ptr<PlanRowActions> planActions = std::make_shared<PlanRowActions>();
};

TEST_F(PlanCardRowTest, TheCardTakesTheTextsPlaceAndItsLinkOpensTheBoard)
{
    sendPlan("abcd1234");
    const MessageElement &element = show({cardMessage(40, "abcd1234")}, 700);
    ASSERT_TRUE(element.rowElements().card);
    const QRect card = element.planCardRect();
    ASSERT_FALSE(card.isEmpty());
    EXPECT_TRUE(element.bubbleRect().contains(card)) << "in the bubble";
    EXPECT_TRUE(element.partRect(RowHit::Part::text).isEmpty()) << "the text gives way";
    EXPECT_LE(card.width(), 396);
    // A tap on the card away from its link opens nothing; the link opens the board.
    painterOf(kRowBot).tap(shown, card.topLeft() + QPoint(3, 3), Qt::LeftButton);
    EXPECT_EQ(planActions->opens, 0);
    EXPECT_TRUE(tap(RowHit::Part::planCard, 1));
    EXPECT_EQ(planActions->opens, 1);

    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/plan");
    QDir().mkpath(folder);
    EXPECT_TRUE(paintShown(DozPalette::current()).save(folder + QStringLiteral("/bubble_card.png")));

    // A new revision of the plan builds the card again: it keeps its size and its link.
    sendPlan("abcd1234", 2);
    const MessageElement &again = show({cardMessage(40, "abcd1234")}, 700);
    EXPECT_EQ(again.planCardRect(), card);
    EXPECT_TRUE(tap(RowHit::Part::planCard, 1));
    EXPECT_EQ(planActions->opens, 2);

    // A newer plan: the card no longer applies and the bubble shows the message's text.
    sendPlan("efgh5678");
    const MessageElement &after = show({cardMessage(40, "abcd1234")}, 700);
    EXPECT_TRUE(after.planCardRect().isEmpty());
    EXPECT_FALSE(after.partRect(RowHit::Part::text).isEmpty());
    EXPECT_LT(after.height(), card.bottom());

    // The chat's plan dropped: the text again.
    sendPlan("abcd1234", 3);
    ASSERT_FALSE(show({cardMessage(40, "abcd1234")}, 700).planCardRect().isEmpty());
    state->plans()._onPlanEvent(
        QJsonObject{{"type", "plan"}, {"bot_id", kRowBot}, {"plan", QJsonValue::Null}, {"hidden_at", 0}});
    emit state->changed();
    const MessageElement &dropped = show({cardMessage(40, "abcd1234")}, 700);
    EXPECT_TRUE(dropped.planCardRect().isEmpty());
    EXPECT_FALSE(dropped.partRect(RowHit::Part::text).isEmpty());
}

TEST_F(PlanCardRowTest, NoCardWhereItDoesNotApply)
{
    sendPlan("abcd1234");
    struct Case {
        const char *name;
        QString planId;
        bool botChat;
        bool fromBot;
    };
    for (const Case &c : {Case{"another plan", "zzzz0000", true, true}, Case{"no bot chat", "abcd1234", false, true},
                          Case{"own message", "abcd1234", true, false}}) {
        planActions->botChat = c.botChat;
        ChatMessage m = cardMessage(50, c.planId);
        m.fromBot = c.fromBot;
        const MessageElement &element = show({m}, 700);
        EXPECT_TRUE(element.planCardRect().isEmpty()) << c.name;
        EXPECT_FALSE(element.partRect(RowHit::Part::text).isEmpty()) << c.name;
        EXPECT_EQ(element.text(), "Kế hoạch đã sẵn sàng") << c.name;
    }
}

} // namespace
} // namespace doz::test
