// The plan card of a bot message: which rows it shows and what its "more" line says, the message's
// own view while the card names another plan or none, and building once per plan object and minute.

#include "appearance/doz_palette.h"
#include "l10n/l10n.h"
#include "live/live_fixture.h"
#include "plans/ui/plan_card.h"
#include "state/plans_state.h"
#include "support/print_qstring.h"
#include "support/shown_words.h"
#include "support/stand_in_plans.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {

namespace plan_card_test {

using P = StandInPlans;
// Two kinds of test share this fixed instant. The view tests parse a plan from JSON and pass it
// with the time to planCardView, then read the rows, label and "more" text it returns. The widget
// tests send plan events through the live fixture, whose local time is set to the same instant,
// and watch a PlanCard follow the state. Item times are counted back from it, so the results don't
// depend on the day of the run. The app language is global, so a test that changes it switches
// back to Vietnamese at its end.
const QDateTime kCardNow(QDate(2026, 3, 10), QTime(14, 0));
const double kCardT = double(kCardNow.toSecsSinceEpoch());

// A plan that fails to parse becomes an empty ChatPlan, so a broken fixture shows up as wrong
// counts in the checks. An item's group must be among the groups passed here.
ChatPlan cardPlanOf(const QJsonArray &items,
                    const QList<std::pair<qint64, QString>> &groups = {{1, "G"}, {2, "H"}, {3, "K"}})
{
    return ChatPlan::tryParse(P::plan("abcd1234", 1, groups, items)).value_or(ChatPlan{});
}

// Ids run from first to first + n - 1, so batches joined into one plan need separate starts: two
// items from 1 take ids 1 and 2, and the next batch starts at 3.
QJsonArray many(int n, const QString &status, qint64 group = 1, int first = 1)
{
    QJsonArray items;
    for (int i = 0; i < n; ++i)
        items.append(
            P::item(first + i, group, QStringLiteral("v%1").arg(first + i), status, {{"started_at", kCardT - 60}}));
    return items;
}

// Values are copied one by one because appending a whole array would nest it as a single element.
QJsonArray joined(std::initializer_list<QJsonArray> parts)
{
    QJsonArray out;
    for (const QJsonArray &part : parts)
        for (const QJsonValue &v : part)
            out.append(v);
    return out;
}

} // namespace plan_card_test

using namespace plan_card_test;

TEST(PlanCardView, RowsAndTheMoreLine)
{
    // Four rows are the limit: 6 doing items leave 6 - 4 = 2 for the "more" line, while the label
    // still counts all six.
    const PlanCardView six = planCardView(cardPlanOf(many(6, "doing")), kCardNow);
    EXPECT_EQ(six.lines.size(), 4);
    EXPECT_EQ(six.more, "+2 đang làm");
    EXPECT_EQ(six.label, "KẾ HOẠCH · 6 đang làm");

    // Without doing items the pending ones fill the rows. Ids 1 to 4 take them, which leaves id 5,
    // alone in group 3: one waiting in one group.
    const PlanCardView pending = planCardView(
        cardPlanOf(joined({many(2, "pending", 1, 1), many(2, "pending", 2, 3), many(1, "pending", 3, 5)})), kCardNow);
    EXPECT_EQ(pending.lines.size(), 4);
    EXPECT_EQ(pending.more, "1 chờ ở 1 nhóm");

    // Doing items keep the pending ones out of the rows even with two rows free. The "more" line
    // counts 2 pending in group 1 and 1 in group 2.
    const PlanCardView mixed = planCardView(
        cardPlanOf(joined({many(2, "doing", 1, 1), many(2, "pending", 1, 3), many(1, "pending", 2, 5)})), kCardNow);
    EXPECT_EQ(mixed.lines.size(), 2);
    EXPECT_EQ(mixed.more, "3 chờ ở 2 nhóm");

    // With nothing open there is neither bar nor row. Only the done item counts as finished; the
    // cancelled one doesn't.
    const PlanCardView ended = planCardView(
        cardPlanOf({P::item(1, 1, "a", "done", {{"ended_at", kCardT - 60}}), P::item(2, 1, "b", "cancelled")}),
        kCardNow);
    EXPECT_EQ(ended.label, "KẾ HOẠCH · không còn việc đang mở");
    EXPECT_TRUE(ended.bar.isEmpty());
    EXPECT_TRUE(ended.lines.isEmpty());
    EXPECT_EQ(ended.more, "1 xong trong 24 giờ");

    // The item's own status stays "doing"; the failed mark on its row comes from the job.
    QJsonObject broke = P::job("j1", "failed", {{"started_at", kCardT - 90}, {"ended_at", kCardT - 30}});
    const PlanCardView failed = planCardView(cardPlanOf({P::item(1, 1, "a", "doing", {{"job", broke}})}), kCardNow);
    ASSERT_EQ(failed.lines.size(), 1);
    EXPECT_TRUE(failed.lines[0].failed);
}

class PlanCardTest : public LiveTest {
protected:
    // Set in the constructor, which GoogleTest runs before SetUp and the test body.
    PlanCardTest() { localNow = kCardNow; }
    void send(const QString &planId, qint64 revision, const QJsonArray &items)
    {
        live().onEvent(QJsonObject{{"type", "plan"},
                                   {"bot_id", kBot},
                                   {"plan", P::plan(planId, revision, {{1, "G"}}, items)},
                                   {"hidden_at", 0}},
                       QString());
    }
};

TEST_F(PlanCardTest, TheCardFollowsItsPlanAndOtherwiseShowsTheText)
{
    send("abcd1234", 1, many(2, "doing"));
    int opens = 0;
    auto *text = new QLabel("tin nhắn");
    PlanCard card(*state, kBot, "abcd1234", text);
    QObject::connect(&card, &PlanCard::openAsked, [&] { ++opens; });
    card.show();
    EXPECT_TRUE(card.showsCard());
    EXPECT_LE(card.maximumWidth(), 396);
    // The link is found by its object name, so renaming the widget breaks this lookup.
    QTest::mouseClick(card.findChild<QWidget *>("plan-card-open"), Qt::LeftButton);
    EXPECT_EQ(opens, 1);
    // Change signals within the minute for the same plan object build nothing new.
    const int built = card.builds();
    emit state->changed();
    emit state->changed();
    EXPECT_EQ(card.builds(), built);
    // Neither the plan nor the minute has changed, so the one extra build comes from the language
    // alone.
    setAppLanguage("en");
    card.refresh();
    EXPECT_EQ(card.builds(), built + 1);
    setAppLanguage("vi");
    // A newer plan replaces it: the message's text shows.
    send("efgh5678", 1, many(1, "doing"));
    EXPECT_FALSE(card.showsCard());
    EXPECT_TRUE(text->isVisible());
    state->plans()._dropPlan(kBot);
    card.refresh();
    EXPECT_FALSE(card.showsCard());
}

TEST_F(PlanCardTest, InEnglishTheCardSpeaksEnglish)
{
    send("abcd1234", 1, joined({many(2, "doing"), many(5, "pending", 1, 3)}));
    setAppLanguage(QStringLiteral("en"));
    PlanCard card(*state, kBot, "abcd1234", nullptr);
    card.show();
    ASSERT_TRUE(card.showsCard());
    const QStringList words = shownWords(card);
    // An empty word list would pass this check too; the two checks below prove that the card's
    // words were really collected.
    EXPECT_EQ(vietnameseAmong(words), QStringList());
    EXPECT_TRUE(words.contains("Open the plan")) << words.join(" | ").toStdString();
    EXPECT_TRUE(words.contains("PLAN · 2 in progress · 5 waiting")) << words.join(" | ").toStdString();
    setAppLanguage(QStringLiteral("vi"));
}

TEST_F(PlanCardTest, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/plan");
    QDir().mkpath(folder);
    live().onEvent(QJsonObject{{"type", "plan"}, {"bot_id", kBot}, {"plan", P::demoPlan(kCardT)}, {"hidden_at", 0}},
                   QString());
    QWidget frame;
    // The style rule selects by this name, so the background applies to the frame and not to the
    // card inside it.
    frame.setObjectName("cardframe");
    frame.setStyleSheet(
        QStringLiteral("#cardframe{background:%1;}").arg(rgba(DozPalette::current().theirBubble).name()));
    auto *card = new PlanCard(*state, kBot, "demo0001", nullptr, &frame);
    card->move(12, 10);
    card->resize(396, card->sizeHint().height());
    // The frame leaves 12 on each side of the card (396 + 24 = 420) and 10 above and below.
    frame.resize(420, card->sizeHint().height() + 20);
    frame.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(frame.grab().save(folder + QStringLiteral("/card.png")));
}

} // namespace doz::test
