#include "selection/ui/drag_select.h"

#include "appearance/paced.h"
#include "engine/clock.h"
#include "state/state.h"
#include "widgets/jump_list.h"
#include "support/print_qstring.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace doz;

namespace {

constexpr int kRow = 50;

// A list of fixed 50 px rows, index 0 the newest at the bottom.
class Rows : public JumpListSource {
public:
    int count = 40;
    int itemCount() const override { return count; }
    QString keyAt(int index) const override { return QString::number(count - 1 - index); }
    std::optional<int> indexOfKey(const QString &key) const override
    {
        bool ok = false;
        const int row = key.toInt(&ok);
        return ok && row >= 0 && row < count ? std::optional<int>(count - 1 - row) : std::nullopt;
    }
    int heightAt(int, int) override { return kRow; }
    void paintAt(int, QPainter &, const QRect &) override {}
};

// The row under a point: rows are kRow high from the viewport's bottom; x < 10 is a gap.
class RowsOnScreen : public RowLocator {
public:
    RowsOnScreen(const Rows &rows, const std::unique_ptr<JumpListView> &list) : _rows(rows), _list(list) {}
    std::optional<int> rowAt(QPointF global) const override
    {
        QWidget *viewport = _list->viewport();
        const QPointF local = viewport->mapFromGlobal(global);
        if (local.x() < 10 || local.y() < 0 || local.y() >= viewport->height())
            return std::nullopt;
        const double fromBottom = viewport->height() - local.y() + _list->pixels();
        const int index = int(fromBottom / kRow);
        return index < _rows.count ? std::optional<int>(_rows.count - 1 - index) : std::nullopt;
    }

private:
    const Rows &_rows;
    const std::unique_ptr<JumpListView> &_list;
};

class DragSelectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list = std::make_unique<JumpListView>(&rows);
        list->resize(300, 400);
        list->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
        list->itemsChanged();
        DragSelect::Inputs inputs;
        inputs.rows = &locator;
        inputs.list = list.get();
        inputs.selected = &selected;
        drag = new DragSelect(std::move(inputs), viewport());
        QObject::connect(drag, &DragSelect::rangeChosen, drag,
                         [this](int anchor, int row) { ranges.append(std::make_pair(anchor, row)); });
        QObject::connect(drag, &DragSelect::olderEndReached, drag, [this] { ++olderEnds; });
        QObject::connect(drag, &DragSelect::started, drag, [this] { ++starts; });
    }
    void TearDown() override
    {
        // QTest keeps the pressed buttons between calls.
        for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton})
            QTest::mouseRelease(viewport(), button, {}, QPoint(100, 200));
        list.reset();
        resetPacedClockForTests();
    }
    QWidget *viewport() const { return list->viewport(); }
    // The point over a row position (rows.count - 1 is the newest, at the bottom).
    QPoint over(int row) const
    {
        const int fromBottom = (rows.count - 1 - row) * kRow + kRow / 2 - int(list->pixels());
        return {100, viewport()->height() - fromBottom};
    }
    void press(QPoint at, Qt::MouseButton button = Qt::LeftButton) { QTest::mousePress(viewport(), button, {}, at); }
    void move(QPoint at) { QTest::mouseMove(viewport(), at); }
    void release(QPoint at, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseRelease(viewport(), button, {}, at);
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    Rows rows;
    std::unique_ptr<JumpListView> list;
    RowsOnScreen locator{rows, list};
    DragSelect *drag = nullptr;
    ValueNotifier<QSet<qint64>> selected;
    QList<std::pair<int, int>> ranges;
    int olderEnds = 0;
    int starts = 0;
};

} // namespace

TEST_F(DragSelectTest, APressAndReleaseOnOneRowIsNoDragAndTheFirstRangeCoversBothRows)
{
    press(over(38));
    move(over(38) + QPoint(30, 5));
    release(over(38));
    EXPECT_TRUE(ranges.isEmpty());
    EXPECT_EQ(starts, 0);

    press(over(38));
    move(over(37));
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(ranges.size(), 1);
    EXPECT_EQ(ranges.first(), std::make_pair(38, 37));
    // A gap keeps the last row; back onto the start row ranges it alone.
    move(QPoint(2, over(36).y()));
    EXPECT_EQ(ranges.size(), 1);
    move(over(38));
    EXPECT_EQ(ranges.last(), std::make_pair(38, 38));
    release(over(38));
    EXPECT_FALSE(drag->dragging());
}

TEST_F(DragSelectTest, SecondaryOrTwoButtonsSelectNothing)
{
    press(over(38), Qt::RightButton);
    move(over(35));
    release(over(35), Qt::RightButton);
    EXPECT_TRUE(ranges.isEmpty());

    press(over(38));
    press(over(38), Qt::RightButton); // both held
    move(over(35));
    EXPECT_TRUE(ranges.isEmpty());
    EXPECT_EQ(starts, 0);
}

TEST_F(DragSelectTest, EdgeSpeedFollowsTheDepthIntoTheZone)
{
    press(over(38));
    move(over(37));
    const int h = viewport()->height();
    struct Case {
        int y;
        double speed;
    };
    const Case cases[] = {{10, 950}, {0, 1200}, {-30, 1200}, {48, 0}, {200, 0}, {h - 10, -950}, {h + 40, -1200}};
    for (const Case &c : cases) {
        move(QPoint(100, c.y));
        EXPECT_DOUBLE_EQ(drag->speed(), c.speed) << c.y;
        EXPECT_EQ(drag->ticking(), c.speed != 0) << c.y;
    }
    release(QPoint(100, h + 40));
    EXPECT_FALSE(drag->ticking());
    EXPECT_EQ(drag->speed(), 0);
}

TEST_F(DragSelectTest, EdgeScrollJumpsEachFrameAndTellsTheOlderEndOnceUntilTheListMoves)
{
    press(over(38));
    move(over(37));
    move(QPoint(100, 0)); // full speed toward older rows
    const double before = list->pixels();
    clock.advance(DragSelect::kFrameMs);
    EXPECT_NEAR(list->pixels() - before, 1200.0 * DragSelect::kFrameMs / 1000.0, 0.01);
    // Rows pass under the still pointer: the range follows.
    const int rangesBefore = int(ranges.size());
    clock.advance(120 * DragSelect::kFrameMs);
    EXPECT_DOUBLE_EQ(list->pixels(), list->maxExtent());
    EXPECT_GT(ranges.size(), rangesBefore);
    EXPECT_EQ(olderEnds, 1);
    clock.advance(10 * DragSelect::kFrameMs);
    EXPECT_EQ(olderEnds, 1);

    // The list moves (older rows arrived, or the wheel): the end is told once more.
    list->jumpTo(list->pixels() - 100);
    clock.advance(20 * DragSelect::kFrameMs);
    EXPECT_EQ(olderEnds, 2);

    // Leaving the zone and coming back tells it again.
    move(QPoint(100, 200));
    move(QPoint(100, 0));
    clock.advance(2 * DragSelect::kFrameMs);
    EXPECT_EQ(olderEnds, 3);
}

TEST_F(DragSelectTest, TheBadgeFollowsThePointerWithTheCountAndGoesOnRelease)
{
    press(over(38));
    move(over(37));
    selected.setValue({1});
    ASSERT_TRUE(drag->badgePosition().has_value());
    EXPECT_EQ(*drag->badgePosition(), QPointF(over(37)));
    EXPECT_EQ(drag->badgeText(), "1 tin");
    selected.setValue({1, 2, 3});
    EXPECT_EQ(drag->badgeText(), "3 tin");
    EXPECT_TRUE(drag->isVisible());
    release(over(37));
    EXPECT_FALSE(drag->badgePosition().has_value());
    EXPECT_FALSE(drag->isVisible());
}

TEST_F(DragSelectTest, BeginGoesOnWithThePointerStillDownWithoutTheBadge)
{
    drag->begin(30); // no pointer down
    EXPECT_EQ(starts, 0);

    press(over(38));
    drag->begin(38);
    EXPECT_EQ(starts, 1);
    move(over(36));
    EXPECT_EQ(ranges.last(), std::make_pair(38, 36));
    EXPECT_FALSE(drag->badgePosition().has_value());
}

TEST_F(DragSelectTest, AMoveWithNoButtonHeldEndsTheDrag)
{
    // The release went to a menu over the list: the next plain move ends the drag.
    press(over(38));
    move(over(37));
    ASSERT_TRUE(drag->dragging());
    const QPointF at(over(36));
    QMouseEvent hover(QEvent::MouseMove, at, viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport(), &hover);
    EXPECT_FALSE(drag->dragging());
    drag->begin(36); // nothing is down any more
    EXPECT_EQ(starts, 1);
}

TEST_F(DragSelectTest, AReleaseEndsTheDragWhenTheRowThatTookThePressIsGone)
{
    // Rows are rebuilt when selecting starts, so the widget that took the press can be gone before
    // the release: the window still sees the release, and the edge scroll stops with it. The
    // events go through the window, as the pointer's do.
    auto *row = new QWidget(viewport());
    row->setGeometry(viewport()->rect());
    row->show();
    QWindow *window = list->window()->windowHandle();
    const auto inWindow = [&](QPoint at) { return viewport()->mapTo(list->window(), at); };
    QTest::mousePress(window, Qt::LeftButton, {}, inWindow(over(38)));
    QTest::mouseMove(window, inWindow(over(37)));
    QTest::mouseMove(window, inWindow(QPoint(100, 5)));
    ASSERT_TRUE(drag->dragging());
    delete row;
    QTest::mouseRelease(window, Qt::LeftButton, {}, inWindow(QPoint(100, 5)));
    EXPECT_FALSE(drag->dragging());
    EXPECT_FALSE(drag->badgePosition().has_value());
    const double at = list->pixels();
    clock.advance(5 * DragSelect::kFrameMs);
    EXPECT_EQ(list->pixels(), at);
}
