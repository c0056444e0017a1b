/*
 * Drives a virtualized list through a fixture whose source hands out fixed-height rows that count
 * their own activations. Each test edits the fixture's keys or the scroll offset, runs a layout
 * pass by hand, then checks which row objects exist, which are active and whether they are the
 * same objects as before. The source reads the fixture's key list directly, so a change to the
 * keys reaches the list through rowsChanged() followed by relayout(). The last test skips the
 * source and hands the list ready-made rows.
 */
#include "widgets/visible_list.h"

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace doz;

namespace {

// Both the measured height and the height the source promises use this value, so expected counts
// and offsets are plain multiples of it.
constexpr int kRow = 50;

// A row that counts what the list does to it.
class CountingRow : public VisibleRow {
public:
    CountingRow(QString key, bool keep) : _key(std::move(key)), _keep(keep) {}
    QString key() const override { return _key; }
    bool keepAlive() const override { return _keep; }
    void paint(QPainter &painter, int width) override { painter.drawText(QRect(0, 0, width, kRow), _key); }
    int switches = 0;

protected:
    int layoutFor(int) override { return kRow; }
    // Counts switches in both directions, so a row that came on screen once and stayed there reads
    // 1.
    void activeChanged() override { ++switches; }

private:
    QString _key;
    bool _keep;
};

class VisibleListTest : public ::testing::Test {
protected:
    // The fixture's keys, one row each, found again by key.
    class Rows final : public VisibleRowSource {
    public:
        explicit Rows(VisibleListTest *test) : _test(test) {}
        int count() const override { return int(_test->keys.size()); }
        std::unique_ptr<VisibleRow> build(int index) override
        {
            ++_test->built;
            // The keep-alive flag is fixed when the row is built, so a test must set keptKey
            // before makeList().
            return std::make_unique<CountingRow>(_test->keys.at(index), _test->keys.at(index) == _test->keptKey);
        }
        // Nothing to update: what a row shows depends on its key alone, not on its index.
        void rebind(VisibleRow &, int) override {}
        std::optional<int> lookup(const QString &key) const override
        {
            const qsizetype at = _test->keys.indexOf(key);
            return at < 0 ? std::nullopt : std::optional<int>(int(at));
        }
        std::optional<int> extent(int, int) const override { return kRow; }

    private:
        VisibleListTest *_test;
    };

    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        window->resize(300, 400);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        for (int i = 0; i < 100; ++i)
            keys.append(QStringLiteral("r%1").arg(i));
    }

    // The window is the list's parent and deletes it, unless a test deletes it first. The closing
    // relayout() means callers get a list whose rows are already built.
    VisibleListView *makeList(const QString &storageKey = {}, ScrollOffsets *offsets = nullptr)
    {
        auto *list = new VisibleListView(std::make_unique<Rows>(this), storageKey, offsets, 0, window.get());
        list->setGeometry(0, 0, 300, 200);
        list->show();
        list->relayout();
        return list;
    }
    CountingRow *row(VisibleListView *list, const QString &key) const
    {
        // The cast holds because Rows builds nothing but CountingRow; a key without a live row
        // gives null.
        return static_cast<CountingRow *>(list->rowByKey(key));
    }

    std::unique_ptr<QWidget> window;
    QStringList keys;
    QString keptKey;
    int built = 0;
};

} // namespace

TEST_F(VisibleListTest, RowsExistNearTheViewportAndOnlyRowsCrossingItAreActive)
{
    VisibleListView *list = makeList();
    // Read from the widget rather than assumed. At 200 px, the rounded-up divisions below give
    // (200 + 250 + 49) / 50 = 9 live rows and (200 + 49) / 50 = 4 active ones.
    const int viewport = list->viewport()->height();
    // rows 0..3 on screen, the cache reaches 250 px further
    EXPECT_EQ(list->liveRows().size(), (viewport + VisibleListView::kCacheExtent + kRow - 1) / kRow);
    EXPECT_EQ(list->activeRows().size(), (viewport + kRow - 1) / kRow);

    // row 1's bottom edge is the viewport's top: it only touches it
    list->setScrollOffset(2 * kRow);
    const int passes = list->passes();
    list->relayout();
    EXPECT_EQ(list->passes(), passes + 1);
    EXPECT_FALSE(row(list, "r1")->active());
    EXPECT_TRUE(row(list, "r2")->active());
    // the row that just scrolled in is active after this one pass
    const int last = (2 * kRow + viewport - 1) / kRow;
    // With a 200 px viewport at offset 100, last is (100 + 200 - 1) / 50 = 5; the - 1 leaves out
    // r6, whose top edge only touches the viewport's bottom.
    EXPECT_TRUE(row(list, QStringLiteral("r%1").arg(last))->active());
    EXPECT_FALSE(row(list, QStringLiteral("r%1").arg(last + 1))->active());
    // rows that stayed on screen were not touched
    EXPECT_EQ(row(list, "r2")->switches, 1);
}

TEST_F(VisibleListTest, AKeptAliveRowOutOfViewIsInactiveAndNotLaidOutAgain)
{
    keptKey = "r1";
    VisibleListView *list = makeList();
    CountingRow *kept = row(list, "r1");
    ASSERT_TRUE(kept && kept->active());
    const int layouts = kept->layouts();
    // Offset 2000 puts r1, at 50 to 100, far beyond the cache, so only its keep-alive flag can
    // hold it.
    list->setScrollOffset(40 * kRow);
    list->relayout();
    EXPECT_EQ(row(list, "r1"), kept);
    EXPECT_FALSE(kept->active());
    EXPECT_EQ(kept->layouts(), layouts);
    EXPECT_EQ(row(list, "r0"), nullptr); // an ordinary row went
}

TEST_F(VisibleListTest, AMovedRowKeepsItsItemAndAGoneRowGoes)
{
    VisibleListView *list = makeList();
    VisibleRow *moving = list->rowByKey("r3");
    VisibleRow *staying = list->rowByKey("r0");
    const int builds = built;
    // The order becomes r3, r0, r1, r4 and so on. With nine live rows, r0 to r8, losing r2 leaves
    // room for r9, the single new build expected below.
    keys.move(3, 0);
    keys.removeAll("r2");
    list->rowsChanged();
    list->relayout();
    EXPECT_EQ(list->rowAt(0), moving);
    EXPECT_EQ(list->rowAt(1), staying);
    EXPECT_EQ(list->rowByKey("r2"), nullptr);
    EXPECT_EQ(list->rowRect(moving).top(), 0);
    EXPECT_EQ(built, builds + 1); // the kept rows found again; one new row filled the gap
}

TEST_F(VisibleListTest, ThePageStorageKeyKeepsTheOffset)
{
    ScrollOffsets offsets;
    VisibleListView *first = makeList("folder-list-bot-all", &offsets);
    EXPECT_EQ(first->objectName(), "folder-list-bot-all");
    // wheel notches move 48 px each
    QWheelEvent wheel(QPointF(10, 10), first->viewport()->mapToGlobal(QPointF(10, 10)), {}, QPoint(0, -240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // An angle delta of 120 is one notch, so -240 scrolls down two notches, 96 px.
    QApplication::sendEvent(first->viewport(), &wheel);
    EXPECT_EQ(first->scrollOffset(), 2 * VisibleListView::kWheelStep);
    // The first list is gone before the second is made, so the offset can only come from the
    // shared store.
    delete first;
    VisibleListView *again = makeList("folder-list-bot-all", &offsets);
    EXPECT_EQ(again->scrollOffset(), 2 * VisibleListView::kWheelStep);
    VisibleListView *other = makeList("folder-list-bot-7", &offsets);
    EXPECT_EQ(other->scrollOffset(), 0);
}

TEST_F(VisibleListTest, ThePlainFormIsTheSearchResults)
{
    std::vector<std::unique_ptr<VisibleRow>> rows;
    for (int i = 0; i < 20; ++i)
        rows.push_back(std::make_unique<CountingRow>(QStringLiteral("hit%1").arg(i), false));
    auto *list = new VisibleListView(std::move(rows), 24, window.get());
    list->setGeometry(0, 0, 300, 200);
    list->show();
    list->relayout();
    EXPECT_EQ(list->objectName(), "search-results");
    // The 24 passed to the constructor adds to the rows' height: 20 * 50 + 24 = 1024.
    EXPECT_EQ(list->contentHeight(), 20 * kRow + 24);
    EXPECT_EQ(list->activeRows().size(), (list->viewport()->height() + kRow - 1) / kRow);
}
