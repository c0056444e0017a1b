/*
 * Checks the cross-fade on a palette flip: a picture of the old look lies over the live content
 * and loses opacity across 200 ms of a hand-driven clock. A choice on the controller is the
 * trigger, and the picture must be taken while the old palette is still in force. It appears only
 * if the widget has been shown, animations are on and the brightness really changes.
 */
#include "appearance/paced.h"
#include "appearance/theme_controller.h"
#include "appearance/theme_fade.h"
#include "engine/clock.h"

#include <gtest/gtest.h>

#include <QPainter>

using namespace doz;

namespace {

// Content painted from the palette in force, like the application's own screen parts.
class PaletteView : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        // The ink colour differs between the two palettes, so a single pixel of a grabbed frame
        // tells which one was in force.
        QPainter(this).fillRect(rect(), QColor::fromRgba(DozPalette::current().ink));
    }
};

class ThemeFadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_unique<ThemeController>(std::make_unique<MemoryThemeStore>(), &platform);
        controller->setRepaintsWidgets(false);
        controller->boot();
        controller->attach();
        fade = std::make_unique<ThemeFade>(controller.get(), new PaletteView);
        fade->resize(120, 80);
    }
    void TearDown() override
    {
        setAnimationsDisabled(false);
        DozPalette::setCurrent(DozPalette::dark());
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    FixedBrightness platform{Brightness::dark};
    std::unique_ptr<ThemeController> controller;
    // Holds a raw pointer to the controller; declared after it, so it is destroyed first.
    std::unique_ptr<ThemeFade> fade;
};

} // namespace

TEST_F(ThemeFadeTest, OldFrameFadesOutOverTwoHundredMilliseconds)
{
    fade->show();
    controller->choose(AppTheme::light);
    ASSERT_TRUE(fade->shot());
    auto *shotView = fade->findChild<QWidget *>("theme-fade-shot");
    ASSERT_TRUE(shotView);
    EXPECT_EQ(fade->shot()->toImage().pixel(5, 5), QColor::fromRgba(DozPalette::dark().ink).rgb()); // the old palette
    EXPECT_DOUBLE_EQ(fade->shotOpacity(), 1.0);
    EXPECT_TRUE(shotView->testAttribute(Qt::WA_TransparentForMouseEvents)); // clicks reach the new content
    // childAt() skips widgets that are transparent for mouse events, so it finds the content
    // beneath the picture.
    EXPECT_EQ(fade->childAt(10, 10), fade->content());

    clock.advance(100);
    EXPECT_NEAR(fade->shotOpacity(), 0.5, 1e-9);
    clock.advance(100);
    EXPECT_FALSE(fade->shot());
    EXPECT_FALSE(fade->findChild<QWidget *>("theme-fade-shot"));
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(ThemeFadeTest, ASecondChangeReplacesThePictureAndRestartsTheFade)
{
    fade->show();
    controller->choose(AppTheme::light);
    clock.advance(100);
    controller->choose(AppTheme::dark);
    ASSERT_TRUE(fade->shot());
    EXPECT_EQ(fade->findChildren<QWidget *>("theme-fade-shot").size(), 1);
    EXPECT_EQ(fade->shot()->toImage().pixel(5, 5), QColor::fromRgba(DozPalette::light().ink).rgb());
    EXPECT_DOUBLE_EQ(fade->shotOpacity(), 1.0);
    // This is 280 ms after the first choice but 180 ms after the second; had the first fade's
    // timing carried on, the picture would be gone by now.
    clock.advance(180);
    EXPECT_TRUE(fade->shot());
    clock.advance(20);
    EXPECT_FALSE(fade->shot());
}

TEST_F(ThemeFadeTest, NoPictureWithoutAnOldFrameOrAMove)
{
    controller->choose(AppTheme::light); // never shown yet
    EXPECT_FALSE(fade->shot());

    fade->show();
    setAnimationsDisabled(true);
    controller->choose(AppTheme::dark);
    EXPECT_FALSE(fade->shot());

    setAnimationsDisabled(false);
    const int before = controller->changes();
    controller->choose(AppTheme::system); // the platform is dark too: the counter stays
    EXPECT_EQ(controller->changes(), before);
    EXPECT_FALSE(fade->shot());
    EXPECT_EQ(clock.armedCount(), 0);
}
