// The copy chip: a click copies its value, shows the copied look for 1600 ms on the engine clock and
// tells assistive technology; what happens when the chip goes away meanwhile.
#include "controls/fixture.h"
#include "l10n/l10n.h"
#include "support/test_helpers.h"
#include "widgets/copy_chip.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// Keeps the announced texts in order and ignores the widget and the text direction, so a test can
// check both the wording and the number of announcements.
class RecordingAnnouncer : public Announcer {
public:
    void announce(QWidget *, const QString &text, Qt::LayoutDirection) override { said.append(text); }
    QStringList said;
};

class CopyChipTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // The clipboard is emptied as well, so text left by an earlier test can't make a copy
        // check pass.
        Announcer::setCurrent(&announcer);
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override
    {
        // The replaced clipboard write and the pointer to the announcer member are both withdrawn
        // before the fixture is destroyed, as they would otherwise outlast it.
        setClipboardWrite({});
        Announcer::setCurrent(nullptr);
        WindowTest::TearDown();
    }
    CopyChip *chip(const QString &value, const QString &label)
    {
        auto *made = new CopyChip(value, label, {}, window.get());
        made->move(10, 10);
        made->resize(made->sizeHint());
        made->show();
        return made;
    }
    // Spins the event loop after the click so that the copying it started can go on before the
    // test looks at the chip.
    void click(QWidget *widget, QPoint at)
    {
        QTest::mouseClick(widget, Qt::LeftButton, {}, at);
        spinOnce();
    }

    RecordingAnnouncer announcer;
};

TEST_F(CopyChipTest, AClickCopiesShowsTheCopiedLookFor1600msAndIsAnnounced)
{
    CopyChip *c = chip(QStringLiteral("@an"), QStringLiteral("@an"));
    EXPECT_EQ(c->accessibleName(), "Sao chép @an");
    click(c, c->chipRect().center().toPoint());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "@an");
    EXPECT_TRUE(c->copied());
    EXPECT_EQ(c->accessibleName(), "Đã sao chép @an");
    EXPECT_EQ(announcer.said, QStringList{"Đã sao chép @an"});
    // Tests both sides of the limit: still copied at 1599 ms, back to normal at 1600 ms.
    clock.advance(CopyChip::kCopiedMs - 1);
    EXPECT_TRUE(c->copied());
    clock.advance(1);
    EXPECT_FALSE(c->copied());
    EXPECT_EQ(c->accessibleName(), "Sao chép @an");
}

TEST_F(CopyChipTest, AClickWhileCopiedStartsTheTimeAnew)
{
    CopyChip *c = chip(QStringLiteral("42"), QStringLiteral("42"));
    click(c, c->chipRect().center().toPoint());
    clock.advance(1000);
    click(c, c->chipRect().center().toPoint());
    // That is 1000 + 1599 = 2599 ms after the first click, well past its 1600 ms, so the look can
    // last only if the second click restarted the time.
    clock.advance(1599);
    EXPECT_TRUE(c->copied());
    clock.advance(1);
    EXPECT_FALSE(c->copied());
    EXPECT_EQ(announcer.said.size(), 2);
}

TEST_F(CopyChipTest, AChipRemovedWhileCopiedLeavesNoTimer)
{
    CopyChip *c = chip(QStringLiteral("@an"), QStringLiteral("@an"));
    click(c, c->chipRect().center().toPoint());
    EXPECT_TRUE(c->timerArmed());
    // Deleted directly while its timer is armed; the clock must then hold no timer at all.
    delete c;
    spinOnce();
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(CopyChipTest, AChipGoneBeforeTheClipboardWriteEndsIsNeitherCopiedNorAnnounced)
{
    // A clipboard that takes its time, as some desktops' do.
    setClipboardWrite([](QString text) -> QCoro::Task<> {
        co_await sleepFor(100);
        QGuiApplication::clipboard()->setText(text);
    });
    // The chip is deleted while its copy is still in progress, so the test holds it through a
    // QPointer.
    QPointer<CopyChip> c = chip(QStringLiteral("@an"), QStringLiteral("@an"));
    click(c, c->chipRect().center().toPoint());
    // The copied look waits for the write to end, and this one needs 100 ms.
    EXPECT_FALSE(c->copied());
    delete c.data();
    clock.advance(100);
    spinOnce();
    EXPECT_TRUE(announcer.said.isEmpty());
    EXPECT_EQ(clock.armedCount(), 0);
    // The write itself still completes; only the look and the announcement are dropped with the
    // chip.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "@an");
}

TEST_F(CopyChipTest, AShortValueKeepsTheChipsWidthOnCopy)
{
    CopyChip *c = chip(QStringLiteral("7"), QStringLiteral("7"));
    const QSize before = c->sizeHint();
    const double chipBefore = c->chipRect().width();
    // The chip is already wide enough for the copied text before any click, since "7" alone would
    // be much narrower and the chip would jump on copy.
    EXPECT_GE(chipBefore, copyChipTextWidth(doz::tr("Đã sao chép"), c->textFont()));
    click(c, c->chipRect().center().toPoint());
    ASSERT_TRUE(c->copied());
    EXPECT_EQ(c->sizeHint(), before);
    EXPECT_DOUBLE_EQ(c->chipRect().width(), chipBefore);
}

TEST_F(CopyChipTest, TheHitAreaIsAtLeast44SquareAndAClickOutsideTheDrawnChipCopies)
{
    CopyChip *c = chip(QStringLiteral("@an"), QStringLiteral("@an"));
    EXPECT_GE(c->width(), CopyChipView::kHitArea);
    EXPECT_GE(c->height(), CopyChipView::kHitArea);
    const QRectF drawn = c->chipRect();
    // Makes sure that the click at y = 1 really falls above the drawn chip; otherwise the test
    // would prove nothing about the larger hit area.
    ASSERT_GT(drawn.top(), 2);
    click(c, QPoint(2, 1)); // above the drawn chip, inside the hit area
    EXPECT_TRUE(c->copied());
    EXPECT_EQ(c->cursor().shape(), Qt::PointingHandCursor);
}

} // namespace
} // namespace doz::test
