/*
 * Exercises the home tab bar and its single faces as real widgets in the test's window. The tests
 * build what they need with makeBar or makeFace, send mouse events or change a setting, then read
 * back geometry, badge, names and signal counts. Two tests about held presses and fading ink put a
 * manual clock in place first, so time moves there only when they advance it.
 */
#include "fixture.h"

#include "widgets/unread_badge.h"
#include "home/home_tabs.h"
#include "engine/clock.h"
#include "home/ui/home_tab_face.h"

#include <QMouseEvent>

using namespace doz;

namespace {

class TabBarTest : public doz::test::FacesTest {
protected:
    // The window owns the bar. A width of 360 gives three cells of 120, and the height is read
    // from sizeHint() once, so anything that changes it, such as the safe area, has to be set
    // before this call. Events are processed before returning so that tests read a settled layout.
    HomeTabBar *makeBar(HomeTabBadges badges = {}, std::function<void(HomeTab)> onTab = {})
    {
        auto *bar = new HomeTabBar(HomeTab::people, std::move(badges), window.get());
        // An empty std::function throws when called, so it is left unconnected.
        if (onTab)
            QObject::connect(bar, &HomeTabBar::tabTapped, onTab);
        bar->resize(360, bar->sizeHint().height());
        bar->show();
        QCoreApplication::processEvents();
        return bar;
    }
    // The counters are optional and only pointed to, so they must outlive any press on the face. A
    // rail face takes its own size hint, while a bar face gets the size of one cell, 120 by
    // kHeight.
    HomeTabFace *makeFace(HomeTab section, std::optional<TabUnread> badge, bool rail, int *taps = nullptr,
                          int *secondary = nullptr)
    {
        HomeTabFace::Options options;
        options.badge = badge;
        options.railStyle = rail;
        auto *face = new HomeTabFace(section, std::move(options), window.get());
        QObject::connect(face, &HomeTabFace::tapped, [taps] {
            if (taps)
                ++*taps;
        });
        QObject::connect(face, &HomeTabFace::secondaryTapped, [secondary] {
            if (secondary)
                ++*secondary;
        });
        face->resize(rail ? face->sizeHint() : QSize(120, HomeTabBar::kHeight));
        face->show();
        QCoreApplication::processEvents();
        return face;
    }
};

} // namespace

TEST_F(TabBarTest, SectionNamesByIndex)
{
    // Index 3 lies past the calls section and is expected to read like 2 instead of giving an
    // empty name.
    const QList<std::pair<int, QString>> cases{{0, "Bot"}, {1, "Trò chuyện"}, {2, "Cuộc gọi"}, {3, "Cuộc gọi"}};
    for (const auto &[index, name] : cases)
        EXPECT_EQ(homeTabName(HomeTab(index)), name) << index;
    setAppLanguage("en");
    EXPECT_EQ(homeTabName(HomeTab::people), "Chats");
}

TEST_F(TabBarTest, ThreeEqualCellsInTheTopFiftySixAboveTheInset)
{
    // Must come before makeBar, which fixes the height: 56 for the cells plus 20 of inset makes
    // 76.
    setSafeAreaBottom(20);
    HomeTabBar *bar = makeBar();
    EXPECT_EQ(bar->objectName(), "home-tab-bar");
    EXPECT_EQ(bar->sizeHint().height(), 76);
    ASSERT_EQ(bar->height(), 76);
    const QList<HomeTab> order{HomeTab::bot, HomeTab::people, HomeTab::calls};
    for (int i = 0; i < 3; ++i) {
        HomeTabFace *face = bar->face(order[i]);
        // The third cell, for example, is at x 240. The faces stop at 56, so the inset below them
        // holds no cell.
        EXPECT_EQ(face->geometry(), QRect(120 * i, 0, 120, 56)) << i;
        EXPECT_FALSE(face->railStyle());
        EXPECT_EQ(face->selected(), order[i] == HomeTab::people);
    }
}

TEST_F(TabBarTest, LabelsFollowTheTextSizeUpToOnePointThree)
{
    HomeTabBar *bar = makeBar();
    // Label sizes are 12 times the shown scale, rounded: 2.0 is held to 1.3 and gives 15.6, so 16
    // pixels, while 0.9 gives 10.8, so 11. One bar goes through the three settings, which shows
    // that a living bar follows a change.
    const QList<std::pair<double, double>> cases{{2.0, 1.3}, {0.9, 0.9}, {1.0, 1.0}};
    for (const auto &[setting, shown] : cases) {
        setTextScale(setting);
        HomeTabFace *face = bar->face(HomeTab::bot);
        EXPECT_DOUBLE_EQ(face->labelScale(), shown) << setting;
        EXPECT_EQ(face->labelFont().pixelSize(), qRound(12 * shown)) << setting;
    }
}

TEST_F(TabBarTest, ASectionMissingFromTheBadgesHasNoBadge)
{
    HomeTabBar *bar = makeBar({{HomeTab::people, {5, false}}, {HomeTab::calls, {0, false}}});
    EXPECT_FALSE(bar->face(HomeTab::bot)->badge());
    EXPECT_FALSE(bar->face(HomeTab::calls)->badge()); // 0 shows none either
    ASSERT_TRUE(bar->face(HomeTab::people)->badge());
    EXPECT_EQ(bar->findChild<UnreadBadge *>("home-tab-unread-people"), bar->face(HomeTab::people)->badge());
    // An empty map replaces the earlier badges and is not merged with them, so the count of 5 goes
    // away.
    bar->setBadges({});
    EXPECT_FALSE(bar->face(HomeTab::people)->badge());
}

TEST_F(TabBarTest, APressSelectsThroughOnTab)
{
    QList<HomeTab> pressed;
    HomeTabBar *bar = makeBar({}, [&](HomeTab tab) { pressed << tab; });
    // Also on the cell's empty corner, away from icon and label.
    QTest::mouseClick(bar->face(HomeTab::calls), Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(bar->face(HomeTab::bot), Qt::LeftButton);
    EXPECT_EQ(pressed, QList<HomeTab>({HomeTab::calls, HomeTab::bot}));
    EXPECT_TRUE(bar->face(HomeTab::people)->selected()); // the shell decides and rebuilds
    bar->setTab(HomeTab::bot);
    EXPECT_TRUE(bar->face(HomeTab::bot)->selected());
    EXPECT_FALSE(bar->face(HomeTab::people)->selected());
}

TEST_F(TabBarTest, FaceKeysAndTheBadgeAboveTheIconsCorner)
{
    for (bool rail : {false, true}) {
        for (HomeTab section : kHomeTabs) {
            // Only people gets a count. The others get a badge value of 0, which is present but
            // must not create a widget.
            HomeTabFace *face = makeFace(section, TabUnread{section == HomeTab::people ? 5 : 0, false}, rail);
            EXPECT_EQ(face->objectName(), "home-tab-" + homeTabKey(section));
            if (section != HomeTab::people) {
                EXPECT_FALSE(face->badge());
                delete face;
                continue;
            }
            UnreadBadge *badge = face->findChild<UnreadBadge *>("home-tab-unread-people");
            ASSERT_TRUE(badge);
            EXPECT_DOUBLE_EQ(badge->scale(), 0.8);
            const QRectF icon = face->iconRect();
            // The badge starts 7 above the icon and ends 14 past its right edge: with the icon's
            // right at 72 it ends at 86. QRectF::right() is left plus width, so it compares
            // directly with x() + width() without the off-by-one of QRect.
            EXPECT_EQ(badge->y(), int(icon.top()) - 7) << rail;
            EXPECT_EQ(badge->x() + badge->width(), int(icon.right()) + 14) << rail;
            // Not clipped: the whole box lies inside the face.
            EXPECT_TRUE(face->rect().contains(badge->geometry())) << rail;
            delete face;
        }
    }
}

TEST_F(TabBarTest, AccessibleNamesCarryTheCount)
{
    struct Case {
        HomeTab section;
        qint64 count;
        QString name;
    };
    // The unit depends on the section, missed calls or unread messages. A count of 0 leaves the
    // bare name, and 120 is spoken in full.
    const QList<Case> cases{
        {HomeTab::calls, 3, "Cuộc gọi, 3 cuộc gọi nhỡ"},
        {HomeTab::people, 5, "Trò chuyện, 5 tin chưa đọc"},
        {HomeTab::calls, 0, "Cuộc gọi"},
        {HomeTab::bot, 120, "Bot, 120 tin chưa đọc"},
    };
    for (const Case &c : cases) {
        HomeTabFace *face = makeFace(c.section, TabUnread{c.count, true}, false);
        EXPECT_EQ(face->accessibleName(), c.name);
        delete face;
    }
}

TEST_F(TabBarTest, ARightClickOpensTheRailsMenuOnly)
{
    for (bool rail : {true, false}) {
        int taps = 0;
        int secondary = 0;
        HomeTabFace *face = makeFace(HomeTab::people, std::nullopt, rail, &taps, &secondary);
        QTest::mouseClick(face, Qt::RightButton);
        EXPECT_EQ(secondary, rail ? 1 : 0) << rail;
        EXPECT_EQ(taps, 0) << rail;
        // The left click after the right one shows that the right click left no state behind that
        // would swallow or double a tap.
        QTest::mouseClick(face, Qt::LeftButton);
        EXPECT_EQ(taps, 1) << rail;
        delete face;
    }
}

TEST_F(TabBarTest, AHeldPressIsALongPressWithoutATap)
{
    ManualClock clock;
    ScopedClock scoped{clock};
    int taps = 0;
    int longPresses = 0;
    // Built by hand because makeFace has no way to ask for longPress.
    HomeTabFace::Options options;
    options.railStyle = true;
    options.longPress = true;
    auto *face = new HomeTabFace(HomeTab::bot, options, window.get());
    QObject::connect(face, &HomeTabFace::tapped, [&] { ++taps; });
    QObject::connect(face, &HomeTabFace::longPressed, [&] { ++longPresses; });
    face->resize(face->sizeHint());
    face->show();
    QTest::mousePress(face, Qt::LeftButton);
    clock.advance(HomeTabFace::kLongPressMs);
    QTest::mouseRelease(face, Qt::LeftButton);
    EXPECT_EQ(std::pair(longPresses, taps), std::pair(1, 0));
    QTest::mousePress(face, Qt::LeftButton);
    // 100 ms short of the limit, so the release makes a tap. Advancing another second afterwards
    // proves that the release also cancelled the pending long press.
    clock.advance(HomeTabFace::kLongPressMs - 100);
    QTest::mouseRelease(face, Qt::LeftButton);
    clock.advance(1000);
    EXPECT_EQ(std::pair(longPresses, taps), std::pair(1, 1));
}

TEST_F(TabBarTest, ThePressInkFadesUnlessMotionIsReduced)
{
    ManualClock clock;
    ScopedClock scoped{clock};
    HomeTabFace *face = makeFace(HomeTab::people, std::nullopt, false);
    QTest::mousePress(face, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(face->inkValue(), 0.0);
    clock.advance(HomeTabFace::kInkMs);
    EXPECT_DOUBLE_EQ(face->inkValue(), 1.0);
    QTest::mouseRelease(face, Qt::LeftButton);
    clock.advance(HomeTabFace::kInkMs);
    EXPECT_DOUBLE_EQ(face->inkValue(), 0.0);

    // With reduced motion the ink jumps between 0 and 1, so the values are right without advancing
    // the clock.
    setReducedMotion(true);
    QTest::mousePress(face, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(face->inkValue(), 1.0);
    QTest::mouseRelease(face, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(face->inkValue(), 0.0);
}
