// The answer cards on the manual clock: the pending window and its shared pulse, scores growing
// in, a pick dimming the rest, a staged option, ties, keys and taps, the explanation's placement
// and the percentage column. Saves pictures of the three looks under review/choices.

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "choices/ui/choice_panel.h"
#include "engine/clock.h"
#include "widgets/display_settings.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace doz::test {

namespace choice_panel_test {

// The second of the three options is the recommended one, since recommended is an index from 0. No
// scores are set, and the state can be replaced, as the "off" case does.
ChoiceInfo three(const QString &state = QStringLiteral("pending"))
{
    ChoiceInfo choice;
    choice.options = {ChoiceOption{"clpick:a", "Gửi báo cáo tuần"}, ChoiceOption{"clpick:b", "Gọi cho chị Lan"},
                      ChoiceOption{"clpick:c", "Xem lại bản thiết kế trước khi họp chiều nay"}};
    choice.recommended = 1;
    choice.state = state;
    return choice;
}

// Scores match the options by position. The default list has its single top score, 50, on index 2
// while the recommendation is index 1, so a plain scored() choice disagrees with the
// recommendation. Tests that want agreement or a tie must pass their own list.
ChoiceInfo scored(QList<int> scores = {20, 30, 50})
{
    ChoiceInfo choice = three(QStringLiteral("scored"));
    choice.scores = std::move(scores);
    return choice;
}

// The clock is declared before the ScopedClock that refers to it, because members are destroyed in
// reverse order and the scope must end while the clock still exists.
struct PanelFixture : ::testing::Test {
    ManualClock clock;
    ScopedClock scoped{clock};
    int repaints = 0;
    QList<int> picks;

    // Reduced motion and text scale are process-wide, so a test that changes them would otherwise
    // affect the next one. This body runs before the members are destroyed, so the manual clock is
    // still installed during the reset.
    ~PanelFixture() override
    {
        resetPacedClockForTests();
        resetDisplaySettings();
    }

    // Both times come from the manual clock. sentAgoMs moves only sentAt into the past: 10'000
    // means a message sent ten seconds before it was first seen.
    ChoicePanelConfig config(ChoiceInfo choice, qint64 sentAgoMs = 0)
    {
        ChoicePanelConfig c;
        c.choiceInfo = std::move(choice);
        c.sentAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs() - sentAgoMs);
        c.firstSeenAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs());
        return c;
    }
    std::unique_ptr<ChoicePanel> make(ChoicePanelConfig c)
    {
        // Both callbacks capture the fixture and write to its counters, so a panel must not
        // outlive it. The tests keep their panels as locals for that reason.
        auto panel = std::make_unique<ChoicePanel>(std::move(c), [this] { ++repaints; });
        panel->onPick = [this](int index) { picks.append(index); };
        // The panel is laid out at 400 px before it is handed over, so the rectangles and the size
        // that tests read belong to that width.
        panel->layout(400);
        return panel;
    }
    QImage picture(ChoicePanel &panel)
    {
        // Laid out again because the clock or a new config may have changed the panel since
        // make(), and the image takes its size from the panel.
        panel.layout(400);
        QImage image(panel.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels, so the chat background goes in before the panel
        // paints over it.
        image.fill(rgba(DozPalette::current().chatBack));
        QPainter painter(&image);
        panel.paint(painter, QPoint(0, 0), DozPalette::current());
        return image;
    }
};

} // namespace choice_panel_test

using namespace choice_panel_test;

TEST_F(PanelFixture, APendingChoicePulsesUntilThirtyFiveSecondsAfterItWasSentOnOneSharedLoop)
{
    // The two waits end at different times on the same clock: the first panel has 25 s of its 35 s
    // left, the second all 35 s.
    auto first = make(config(three(), 10'000));
    auto second = make(config(three(), 0));
    EXPECT_TRUE(first->pending());
    EXPECT_TRUE(first->_shining());
    EXPECT_TRUE(ChoicePanel::_shineLoop().isLive()) << "both listen to the one loop";
    EXPECT_FALSE(first->sourceRect().isNull());
    EXPECT_EQ(first->sourceText(), "RIVude đang đánh giá…");
    // Only the difference counts, because building the panels may already have asked for repaints.
    // One beat that reaches both panels adds two.
    const int before = repaints;
    clock.advance(400);
    EXPECT_GE(repaints - before, 2) << "the loop's beats reach both panels";

    clock.advance(24'600); // 35 s after the first was sent
    EXPECT_FALSE(first->pending());
    EXPECT_TRUE(second->pending());
    // The wait ran out by the clock alone, so the panel is laid out again before its source line
    // is read.
    first->layout(400);
    EXPECT_TRUE(first->sourceRect().isNull()) << "no source line once the wait is over";
    // 400 + 24,600 + 10,000 = 35,000 ms since the second was sent. With its wait over the shared
    // loop has no listener left and must stop.
    clock.advance(10'000);
    EXPECT_FALSE(second->pending());
    EXPECT_FALSE(ChoicePanel::_shineLoop().isLive()) << "no placeholder listens any more";
}

TEST_F(PanelFixture, AnOldPendingMessageShowsNoPlaceholdersNorSourceLine)
{
    // At 60 s the message is past the 35 s wait when the panel is built, so its age overrules the
    // "pending" state.
    auto panel = make(config(three(), 60'000));
    EXPECT_FALSE(panel->pending());
    EXPECT_TRUE(panel->sourceRect().isNull());
    // Only the first two characters are compared, so the rest of the stamp may change without
    // failing here.
    EXPECT_EQ(panel->shapeStamp().left(2), "--");
    // This one was sent just now, so here it is the state and not the age that keeps the
    // placeholders away.
    auto off = make(config(three("off")));
    EXPECT_FALSE(off->pending());
    EXPECT_TRUE(off->sourceRect().isNull());
}

TEST_F(PanelFixture, ScoresThatArriveGrowOverTheirTimeAndAPanelBuiltWithScoresShowsThemAtOnce)
{
    auto panel = make(config(three()));
    const int pendingHeight = panel->size().height();
    // Growth starts when setConfig() brings scores to a panel that was pending. The panel built
    // with scores further down skips it.
    panel->setConfig(config(scored()));
    EXPECT_FALSE(panel->pending());
    EXPECT_DOUBLE_EQ(panel->grow(), 0);
    // 140 ms is half of the 280 ms growth, and ease-out cubic gives 1 - (1 - 0.5)^3 = 0.875 there.
    clock.advance(140);
    EXPECT_NEAR(panel->grow(), 1 - 0.125, 0.01) << "ease-out cubic halfway";
    clock.advance(140);
    EXPECT_DOUBLE_EQ(panel->grow(), 1);
    // One more 16 ms frame lets the animation see that it has ended. No timer may stay armed after
    // that.
    clock.advance(16);
    EXPECT_EQ(clock.armedCount(), 0) << "the grow stops at its end's frame";
    EXPECT_EQ(panel->layout(400), pendingHeight) << "the meter stays while scored";
    EXPECT_EQ(panel->sourceText(), "RIVude · đánh giá độc lập");

    auto built = make(config(scored()));
    EXPECT_DOUBLE_EQ(built->grow(), 1);

    setReducedMotion(true);
    // This panel takes the same road from pending to scored as the first one, so only the
    // reduced-motion setting can explain the missing growth.
    auto still = make(config(three()));
    still->setConfig(config(scored()));
    EXPECT_DOUBLE_EQ(still->grow(), 1) << "no motion asked: at once";
}

TEST_F(PanelFixture, APickDimsTheOtherCardsAndMakesThemUntappable)
{
    ChoicePanelConfig c = config(scored());
    c.replyPick = 2;
    auto panel = make(c);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(panel->opacityOf(i), i == 2 ? 1.0 : 0.42) << i;
        // The picked card is untappable too: a pick closes the whole panel and not just the dimmed
        // cards.
        EXPECT_FALSE(panel->tappable(i)) << i;
        EXPECT_EQ(panel->selected(i), i == 2) << i;
    }
    EXPECT_TRUE(panel->_semantics(0).endsWith("nút, không bấm được"));
    EXPECT_EQ(panel->_semantics(2), "Phương án 3 trên 3, Xem lại bản thiết kế trước khi họp chiều nay, RIVude 50 phần "
                                    "trăm, nút, đã chọn");
    // tap() returns true for a closed card although no pick is reported. Its result means the
    // point was on a card, not that something was chosen.
    EXPECT_TRUE(panel->tap(panel->cardRect(0).center()));
    EXPECT_TRUE(picks.isEmpty());

    // A pending panel picked by the reply keeps still placeholders.
    ChoicePanelConfig waiting = config(three());
    waiting.replyPick = 0;
    auto replied = make(waiting);
    // The pick does not end the wait: pending() still follows the state and the 35 s, and only the
    // pulse stops.
    EXPECT_TRUE(replied->pending());
    EXPECT_FALSE(replied->_shining());
}

TEST_F(PanelFixture, AStagedOptionIsSelectedWithoutThePickedMarkAndEveryCardStaysTappable)
{
    ChoicePanelConfig c = config(scored());
    // A staged option is named by its data and not by an index; "clpick:b" belongs to index 1.
    c.stagedData = QStringLiteral("clpick:b");
    auto panel = make(c);
    EXPECT_TRUE(panel->selected(1));
    EXPECT_FALSE(panel->pick());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(panel->tappable(i));
    // The spoken text lacks "đã chọn" although selected(1) holds, since those words are kept for a
    // pick made by the reply.
    EXPECT_EQ(panel->_semantics(1), "Phương án 2 trên 3, Gọi cho chị Lan, đề xuất, RIVude 30 phần trăm, nút");
    // Another card can still be tapped while one is staged, and the callback gets the tapped
    // index.
    EXPECT_TRUE(panel->tap(panel->cardRect(0).center()));
    EXPECT_EQ(picks, QList<int>{0});
    EXPECT_FALSE(panel->tap(panel->sourceRect().center())) << "the source line is no card";
    // tap() leaves the source line alone, so a caller has to ask hitTest() to learn that the
    // explanation was meant.
    EXPECT_EQ(panel->hitTest(panel->sourceRect().center()).part, ChoicePanel::Hit::Part::info);
}

TEST_F(PanelFixture, OnlyASingleTopScoreAgainstTheRecommendationShowsTheDisagreement)
{
    // Index 0 and index 2 share the top score of 40, so no single option stands against the
    // recommendation.
    auto tie = make(config(scored({40, 20, 40})));
    EXPECT_FALSE(tie->disagreement());
    EXPECT_TRUE(tie->disagreeRect().isNull());
    EXPECT_EQ(tie->sourceSpoken(), "Giải thích phần trăm RIVude, nút");
    auto other = make(config(scored()));
    // The result is an index from 0, while the spoken text counts from 1: index 2 is read out as
    // "phương án 3".
    EXPECT_EQ(other->disagreement(), 2);
    EXPECT_FALSE(other->disagreeRect().isNull());
    EXPECT_EQ(other->sourceSpoken(), "Giải thích phần trăm RIVude, nút, RIVude nghiêng về phương án 3, khác đề xuất");
}

TEST_F(PanelFixture, EnterOrSpaceOnTheFocusedCardPicksOnce)
{
    auto panel = make(config(scored()));
    EXPECT_FALSE(panel->key(Qt::Key_Return)) << "no card has the focus";
    panel->setFocusCard(1);
    EXPECT_TRUE(panel->key(Qt::Key_Return));
    EXPECT_TRUE(panel->key(Qt::Key_Space));
    EXPECT_FALSE(panel->key(Qt::Key_A));
    // Each press reports one pick. Reporting does not close the panel, which happens through
    // replyPick in the config, so Space after Return is reported as well.
    EXPECT_EQ(picks, (QList<int>{1, 1}));
}

TEST_F(PanelFixture, ThePercentageColumnIsAtLeastFortyAndWidensWithLargerText)
{
    const int plain = ChoicePanel::_pctWidth();
    EXPECT_GE(plain, 40);
    setTextScale(2.0);
    EXPECT_GT(ChoicePanel::_pctWidth(), plain);
    setTextScale(1.0);
    // The width has to follow the scale back down, so a value kept from the larger scale would
    // fail here.
    EXPECT_EQ(ChoicePanel::_pctWidth(), plain);
}

TEST(ChoiceExplanation, BesideTheLineWhenThereIsRoomElseBelowOrAbove)
{
    // 360 px free right of the line (after its 14 + 8 px margins): beside it, its bottom 6 px below
    // the line and its top no higher than the panel's.
    const BesideLine right{QRect(100, 500, 200, 20), QSize(682, 800), 300};
    // The line ends at 100 + 200 = 300 and the card starts 14 px later at 314. Up to the 8 px
    // margin, 682 - 8 - 314 = 360 px remain, just enough.
    EXPECT_TRUE(right._right());
    EXPECT_EQ(right.getConstraintsForChild().width(), 360);
    // The card's bottom lies at 520 + 6 = 526, so a height of 100 puts its top at 426. A height of
    // 400 would put it at 126, which is raised to the panel's top, 300.
    EXPECT_EQ(right.getPositionForChild(QSize(360, 100)), QPoint(314, 426));
    EXPECT_EQ(right.getPositionForChild(QSize(360, 400)), QPoint(314, 300)) << "not above the panel's top";
    // One pixel less: under the line when it fits there, else above it.
    const BesideLine under{QRect(100, 300, 200, 20), QSize(681, 800), 200};
    EXPECT_FALSE(under._right());
    // Below means 4 px under the line: 300 + 20 + 4 = 324, and 324 + 200 = 524 fits into 800.
    EXPECT_EQ(under.getPositionForChild(QSize(360, 200)), QPoint(100, 324));
    const BesideLine over{QRect(100, 700, 200, 20), QSize(681, 800), 200};
    // Below would end at 724 + 200 = 924, past 800, so the card goes 4 px above the line: 700 - 4
    // - 200 = 496.
    EXPECT_EQ(over.getPositionForChild(QSize(360, 200)), QPoint(100, 496));
    EXPECT_TRUE(over.shouldRelayout(under));
    EXPECT_FALSE(over.shouldRelayout(over));
}

TEST(ChoiceExplanation, AWideWindowOpensTheCardANarrowOneTheSheetWithItsButton)
{
    for (const int width : {800, 599}) {
        QWidget window;
        window.resize(width, 700);
        window.show();
        QWidget *overlay = ChoicePanel::_openInfo(&window, QRect(40, 400, 200, 20), 300);
        ASSERT_TRUE(overlay);
        QWidget *frame = window.findChild<QWidget *>("choice-info-frame");
        ASSERT_TRUE(frame);
        // The sheet's name is found at both widths, so it cannot tell the two looks apart. The
        // button can.
        EXPECT_TRUE(window.findChild<QWidget *>("choice-info-sheet"));
        QPushButton *ok = window.findChild<QPushButton *>("choice-info-ok");
        if (width == 800) {
            EXPECT_FALSE(ok) << "the card has no close button";
            EXPECT_EQ(frame->x(), 40 + 200 + 14) << "beside the line";
            EXPECT_LE(frame->width(), 360);
        } else {
            ASSERT_TRUE(ok);
            EXPECT_EQ(ok->text(), "Đã hiểu");
            EXPECT_GE(ok->minimumHeight(), 46);
            // QRect::bottom() is the last row inside the rectangle, so a frame flush with a 700 px
            // window ends at 699.
            EXPECT_EQ(frame->geometry().bottom(), 699) << "at the window's bottom";
            QPointer<QWidget> gone(overlay);
            ok->click();
            // No event loop runs here, so a deletion put off with deleteLater() has to be carried
            // out by hand before the QPointer is checked.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_FALSE(gone);
        }
    }
}

// Only the saving is checked. The pictures are there to be looked at, and no pixel is compared.
TEST_F(PanelFixture, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/choices");
    QDir().mkpath(folder);
    auto pending = make(config(three()));
    clock.advance(800);
    EXPECT_TRUE(picture(*pending).save(folder + "/pending.png"));
    auto withScores = make(config(scored()));
    EXPECT_TRUE(picture(*withScores).save(folder + "/scored.png"));
    ChoicePanelConfig c = config(scored());
    c.replyPick = 1;
    auto picked = make(c);
    EXPECT_TRUE(picture(*picked).save(folder + "/picked.png"));
}

} // namespace doz::test
