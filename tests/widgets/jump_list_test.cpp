// The reversed list that paints its items: insets, extents and the items it builds.

#include "widgets/jump_list.h"

#include "appearance/doz_palette.h"

#include "support/paint_count.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace doz;

namespace {

// Items of 50 px keyed by their number; item 0 is the newest.
class Items : public JumpListSource {
public:
    int itemCount() const override { return count; }
    QString keyAt(int index) const override { return QString::number(index); }
    std::optional<int> indexOfKey(const QString &key) const override
    {
        bool ok = false;
        const int index = key.toInt(&ok);
        if (ok && index < count)
            return index;
        return std::nullopt;
    }
    int heightAt(int, int) override
    {
        ++measured;
        return 50;
    }
    void paintAt(int index, QPainter &, const QRect &rect) override { placed[index] = rect; }
    void built(const JumpItemRef &) override { ++live; }
    void dropped(const JumpItemRef &) override { --live; }

    int count = 1000;
    int measured = 0;
    int live = 0;
    std::map<int, QRect> placed; // the last place each item was painted at
};

class JumpListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view.setInsets({12, 12, 12, 8});
        view.resize(420, 600);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.layoutNow();
    }
    Items items;
    JumpListView view{&items};
};

TEST_F(JumpListTest, EqualInsetsLayNothingOutAgainAndOthersDo)
{
    const int passes = view.layoutPasses();
    view.setInsets({12, 12, 12, 8});
    QCoreApplication::processEvents();
    view.viewport()->repaint();
    EXPECT_EQ(view.layoutPasses(), passes);

    view.setInsets({12, 12, 12, 20});
    view.viewport()->repaint();
    EXPECT_GT(view.layoutPasses(), passes);
    const JumpItemRef newest = view.itemAt(0);
    ASSERT_TRUE(newest);
    EXPECT_DOUBLE_EQ(newest->bottom, 20);
}

TEST_F(JumpListTest, OnlyTheItemsNearTheViewportAreBuiltAndTheTopIsExactOnceBuilt)
{
    // 600 px of viewport and 250 px of cache above: 17 items of 50 px.
    EXPECT_EQ(items.live, view.liveCount());
    EXPECT_LE(view.liveCount(), (600 + 250) / 50 + 1);
    EXPECT_NEAR(view.maxExtent(), 1000 * 50 + 12 + 8 - 600, 0.5) << "estimated from built items of one height";

    items.count = 10; // 500 px of items fit with their insets into 600 px
    view.itemsChanged();
    view.layoutNow();
    EXPECT_EQ(view.liveCount(), 10);
    EXPECT_EQ(view.maxExtent(), 0);
    EXPECT_EQ(view.minExtent(), 0);

    items.count = 1000;
    view.itemsChanged();
    view.jumpTo(30'000);
    EXPECT_LE(view.liveCount(), (600 + 500) / 50 + 2);
    EXPECT_GE(view.firstLaidOut()->index, 500);
    view.jumpTo(view.maxExtent() + 1000);
    view.jumpTo(view.maxExtent());
    EXPECT_EQ(view.lastLaidOut()->index, 999);
    EXPECT_NEAR(view.lastLaidOut()->top() + 12 - 600, view.maxExtent(), 0.5);
}

TEST_F(JumpListTest, AroundAnOriginItsBottomEdgeIsZeroAndTheNewestEndIsNegative)
{
    view.setOrigin(5, 1);
    view.correctPixels(0);
    const JumpItemRef origin = view.itemAt(5);
    ASSERT_TRUE(origin);
    EXPECT_DOUBLE_EQ(origin->bottom, 0);
    EXPECT_NEAR(view.minExtent(), -(5 * 50 + 8), 0.5);
    const std::optional<QRectF> rect = view.globalRectOf(*origin);
    ASSERT_TRUE(rect);
    EXPECT_NEAR(rect->bottom(), view.viewportGlobalRect().bottom(), 0.5);

    // Wheel up is toward older items; the bar's minimum follows the negative extent.
    view.wheelBy(-1000);
    EXPECT_NEAR(view.pixels(), view.minExtent(), 0.5);
}

// Items keyed by age, so that new ones arrive at the newest end under new keys.
class Arriving : public Items {
public:
    QString keyAt(int index) const override { return QString::number(count - 1 - index); }
    std::optional<int> indexOfKey(const QString &key) const override
    {
        bool ok = false;
        const int age = key.toInt(&ok);
        if (ok && age >= 0 && age < count)
            return count - 1 - age;
        return std::nullopt;
    }
};

TEST(JumpListArrivals, AtTheNewestEndNewItemsShowAndScrolledUpThePlaceIsKept)
{
    Arriving items;
    items.count = 1;
    JumpListView view{&items};
    view.setInsets({12, 12, 12, 8});
    view.resize(420, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.layoutNow();

    // At the end: what arrives below is shown, the newest item just above the inset.
    items.count = 4;
    view.itemsChanged();
    view.layoutNow();
    EXPECT_DOUBLE_EQ(view.pixels(), 0);
    ASSERT_TRUE(view.itemAt(0));
    EXPECT_DOUBLE_EQ(view.itemAt(0)->bottom, 8);

    // Scrolled up: the items on screen stay where they were.
    items.count = 100;
    view.itemsChanged();
    view.layoutNow();
    view.jumpTo(300);
    const JumpItemRef watched = view.itemAt(20);
    ASSERT_TRUE(watched);
    const double onScreen = watched->bottom - view.pixels();
    items.count = 103;
    view.itemsChanged();
    view.layoutNow();
    ASSERT_TRUE(watched->mounted);
    EXPECT_EQ(watched->index, 23);
    EXPECT_NEAR(watched->bottom - view.pixels(), onScreen, 0.5);
}

} // namespace

TEST_F(JumpListTest, AnItemThatLeavesTheViewportButStaysBuiltIsPlacedOutsideIt)
{
    // Sources that lay widgets out where an item is painted must learn that it left: a widget left
    // at the old place would stand over the items that moved in.
    view.viewport()->repaint();
    ASSERT_TRUE(view.viewport()->rect().intersects(items.placed.at(0)));
    view.jumpTo(100);
    view.viewport()->repaint();
    ASSERT_TRUE(view.itemAt(0)) << "the newest item stays built just below the viewport";
    EXPECT_FALSE(view.viewport()->rect().intersects(items.placed.at(0)));
}

// A list given a fill paints its whole viewport itself: a change of its items repaints none of
// what lies behind it; without one the items show over their parent, which paints with them.
TEST(JumpListFill, AFilledListRepaintsNothingBehindItAndShowsTheFillBetweenItems)
{
    for (const bool filled : {true, false}) {
        SCOPED_TRACE(filled ? "filled" : "see-through");
        Items items;
        items.count = 3;
        QWidget host;
        host.resize(420, 600);
        auto *view = new JumpListView(&items, &host);
        view->resize(host.size());
        if (filled)
            view->setFill(&DozPalette::chatBack);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();
        test::PaintCount behind(&host);
        test::PaintCount painted(view->viewport());
        view->itemsChanged();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        EXPECT_GT(painted.paints, 0);
        EXPECT_EQ(behind.paints > 0, !filled);
        if (filled)
            EXPECT_EQ(view->viewport()->grab().toImage().pixel(10, 10), DozPalette::of(view).chatBack)
                << "above the three items";
    }
}
