#include "state/message_selection.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace doz;

namespace {

QList<qint64> ids(qint64 from, qint64 count)
{
    QList<qint64> list(count);
    std::iota(list.begin(), list.end(), from);
    return list;
}

} // namespace

TEST(MessageSelectionTest, EnterTakesAtMostAHundredDistinctIds)
{
    MessageSelection selection;
    EXPECT_FALSE(selection.enter(ids(1, 101)));
    EXPECT_FALSE(selection.active());
    EXPECT_TRUE(selection.ids.value().isEmpty());

    // Repeated ids count once.
    QList<qint64> hundred = ids(1, 100);
    hundred.append(7);
    EXPECT_TRUE(selection.enter(hundred));
    EXPECT_TRUE(selection.active());
    EXPECT_EQ(selection.ids.value().size(), 100);
}

TEST(MessageSelectionTest, ToggleCompletesAPartUnitRemovesAWholeOneAndRefusesPastTheCap)
{
    MessageSelection selection;
    ASSERT_TRUE(selection.enter(ids(1, 97)));
    const QList<qint64> album{200, 201, 202};
    EXPECT_TRUE(selection.toggle(album));
    EXPECT_EQ(selection.ids.value().size(), 100);

    ASSERT_TRUE(selection.enter(ids(1, 98)));
    EXPECT_FALSE(selection.toggle(album));
    EXPECT_EQ(selection.ids.value().size(), 98);
    EXPECT_FALSE(selection.ids.value().contains(200));

    // A unit of which one id is selected is completed, then removed whole.
    ASSERT_TRUE(selection.enter({1, 200}));
    EXPECT_TRUE(selection.toggle(album));
    EXPECT_EQ(selection.ids.value(), (QSet<qint64>{1, 200, 201, 202}));
    EXPECT_TRUE(selection.toggle(album));
    EXPECT_EQ(selection.ids.value(), QSet<qint64>{1});

    // The last unit off ends the mode.
    selection.anchor = 3;
    EXPECT_TRUE(selection.toggle({1}));
    EXPECT_FALSE(selection.active());
    EXPECT_FALSE(selection.anchor.has_value());
}

TEST(MessageSelectionTest, RangeKeepsTheUnitsBeforeTheOneThatWouldPassTheCap)
{
    MessageSelection selection;
    // 98 single ids, then an album of 3 that does not fit, then one that would.
    SelectionRange range;
    for (qint64 id : ids(1, 98))
        range.add(id);
    range.add({500, 501, 502});
    range.add(600);
    EXPECT_TRUE(range.stopped());
    EXPECT_FALSE(selection.setRange(std::move(range)));
    EXPECT_EQ(selection.ids.value().size(), 98);
    EXPECT_FALSE(selection.ids.value().contains(600)); // nothing after the refused unit

    // Ids repeated within and across units count once; a unit of ids already held adds nothing.
    SelectionRange overlapping({1});
    overlapping.add({1, 2, 2});
    overlapping.add({2, 3});
    overlapping.add(QList<qint64>{1});
    EXPECT_TRUE(selection.setRange(std::move(overlapping)));
    EXPECT_EQ(selection.ids.value(), (QSet<qint64>{1, 2, 3}));
    EXPECT_TRUE(selection.active());
}

TEST(MessageSelectionTest, NotifiesOnlyWhenTheMembersChangeAndRemoveIdsEndsTheModeWhenEmpty)
{
    MessageSelection selection;
    int idsChanges = 0;
    int modeChanges = 0;
    QObject::connect(&selection.ids, &ValueSignal::changed, [&] { ++idsChanges; });
    QObject::connect(&selection.mode, &ValueSignal::changed, [&] { ++modeChanges; });
    selection.enter({3, 1, 2});
    selection.enter({1, 2, 3, 3});
    SelectionRange same;
    same.add(2);
    same.add({1, 3});
    selection.setRange(std::move(same));
    EXPECT_EQ(idsChanges, 1);
    EXPECT_EQ(modeChanges, 1);

    selection.removeIds({1, 9});
    EXPECT_EQ(selection.ids.value(), (QSet<qint64>{2, 3}));
    EXPECT_TRUE(selection.active());
    selection.removeIds({2, 3});
    EXPECT_FALSE(selection.active());
    EXPECT_EQ(idsChanges, 3);
    EXPECT_EQ(modeChanges, 2);

    selection.exit(); // already off: nothing to tell
    EXPECT_EQ(idsChanges, 3);
    EXPECT_EQ(modeChanges, 2);
}
