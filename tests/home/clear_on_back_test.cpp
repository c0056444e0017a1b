/*
 * Checks that Back empties a search field before it leaves the page. A ClearOnBack guard blocks
 * its route while it is active and its section is the visible one; Back then makes it emit
 * clearRequested, which the test connects to the field. Clearing the text makes the guard inactive
 * again, so the next Back pops the route.
 */
#include "fixture.h"

#include "home/home_tabs.h"
#include "home/ui/clear_on_back.h"
#include "widgets/controls/swipe_route.h"

#include <QLineEdit>
#include <QVBoxLayout>

using namespace doz;

namespace {

// A home page over a first page, with a bot and a people section; the people section's list
// clears its search on Back while the search has text.
class ClearOnBackTest : public doz::test::FacesTest {
protected:
    void SetUp() override
    {
        FacesTest::SetUp();
        navigator = new RouteNavigator(window.get());
        navigator->resize(window->size());
        navigator->show();
        // A page beneath the home page, so that popping the home has somewhere to go and the depth
        // falls from 2 to 1.
        navigator->push(new Route(new QWidget));
        auto *home = new QWidget;
        new QVBoxLayout(home);
        bot = new QWidget(home);
        people = new QWidget(home);
        home->layout()->addWidget(bot);
        home->layout()->addWidget(people);
        search = new QLineEdit(people);
        // Starts inactive to match the empty field. From then on textChanged keeps the two in
        // step, also when the guard's own request clears the text.
        guard = new ClearOnBack(search, false);
        QObject::connect(guard, &ClearOnBack::clearRequested, search, &QLineEdit::clear);
        QObject::connect(search, &QLineEdit::textChanged, guard,
                         [this](const QString &text) { guard->setActive(!text.isEmpty()); });
        homeRoute = new Route(home);
        navigator->push(homeRoute);
        showSection(HomeTab::people);
        QCoreApplication::processEvents();
    }
    // Marks one section visible and the other hidden. Both are set each time, so they never count
    // as visible together.
    void showSection(HomeTab tab)
    {
        TabVisible::set(bot, tab == HomeTab::bot);
        TabVisible::set(people, tab == HomeTab::people);
    }

    RouteNavigator *navigator = nullptr;
    Route *homeRoute = nullptr;
    QWidget *bot = nullptr;
    QWidget *people = nullptr;
    QLineEdit *search = nullptr;
    ClearOnBack *guard = nullptr;
};

} // namespace

TEST_F(ClearOnBackTest, BackClearsTheVisibleSearchAndTheHomeStays)
{
    search->setText("an");
    EXPECT_TRUE(guard->registered());
    EXPECT_FALSE(homeRoute->popAllowed());
    // True although no page was left: Back was used up by clearing the search.
    EXPECT_TRUE(navigator->maybePop());
    EXPECT_EQ(search->text(), "");
    EXPECT_EQ(navigator->top(), homeRoute);
    // Cleared, the guard is gone and Back pops as usual.
    EXPECT_FALSE(guard->registered());
    EXPECT_TRUE(navigator->maybePop());
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(ClearOnBackTest, AHiddenSectionsSearchIsLeftAlone)
{
    search->setText("an");
    showSection(HomeTab::bot);
    EXPECT_FALSE(guard->registered());
    // The people section is hidden, so its text does not hold Back and survives the pop.
    EXPECT_TRUE(navigator->maybePop());
    EXPECT_EQ(search->text(), "an");
    EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(ClearOnBackTest, SwitchingBackToTheSectionRegistersAgain)
{
    search->setText("an");
    showSection(HomeTab::bot);
    showSection(HomeTab::people);
    EXPECT_TRUE(guard->registered());
    EXPECT_TRUE(navigator->maybePop());
    EXPECT_EQ(search->text(), "");
    EXPECT_EQ(navigator->depth(), 2);
}

// With no marked section above it, the field counts as visible. Its guard starts active, so being
// placed in a route is all it waits for.
TEST_F(ClearOnBackTest, OutsideAnyMarkedSectionItCountsAsVisible)
{
    auto *loose = new QLineEdit;
    auto *route = new Route(loose);
    auto *looseGuard = new ClearOnBack(loose, true);
    QObject::connect(looseGuard, &ClearOnBack::clearRequested, loose, &QLineEdit::clear);
    EXPECT_FALSE(looseGuard->registered()); // not in a route yet
    navigator->push(route);
    QCoreApplication::processEvents();
    EXPECT_TRUE(TabVisible::of(loose));
    EXPECT_TRUE(looseGuard->registered());
    looseGuard->setActive(false);
    EXPECT_TRUE(route->popAllowed());
}
