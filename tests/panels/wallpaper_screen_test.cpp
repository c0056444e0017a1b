// The wallpaper screen as a page of the window, over the state against the stand-in, with the real
// theme controller for the palette switch.

#include "fixture.h"

#include "appearance/theme_controller.h"
#include "appearance/wallpapers.h"
#include "l10n/l10n.h"
#include "screens/settings/wallpaper_screen.h"
#include "state/prefs_state.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QScrollArea>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

namespace wallpaper_screen_test {

using namespace doz;

// Shows the wallpaper screen at chosen sizes and palettes and checks its layout, the highlighted
// tile, the preview and what is saved. The account starts with a different wallpaper for each
// palette, so the tests can tell which of the two slots is in use. A tap goes through the
// preferences state to the screen and the server, while a palette switch comes from the theme
// controller and changes only which slot is shown. The state borrows that controller, so set-up
// and tear-down keep a strict order.
class WallpaperScreenTest : public doz::test::PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        setAppLanguage(QStringLiteral("vi"));
        QFile file(dir.filePath(QStringLiteral("appearance")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The stored theme must be on disk before the controller boots from it; closing the file
        // flushes it. Each test therefore starts in the dark palette.
        file.write("dark");
        file.close();
        controller = std::make_unique<ThemeController>(
            std::make_unique<FileThemeStore>(dir.filePath(QStringLiteral("appearance"))), &platform);
        controller->boot();
        state->appearance = controller.get();
        accountId = accounts.add(QStringLiteral("an"), QStringLiteral("pw"));
        // "wallpaper" is the dark palette's slot and "wallpaper_light" the light one's. Two
        // different values make a mix-up visible.
        accounts.setSettings(accountId, QJsonObject{{"wallpaper", "doodle"}, {"wallpaper_light", "waves"}});
        api->token = accounts.issueToken(accountId);
        state->setUser(doz::test::account(accountId));
        doz::test::await(state->preferences().loadPrefs());
    }
    void TearDown() override
    {
        // The state holds a plain pointer, so it is cleared while the controller still exists. The
        // controller itself goes last, after the base fixture has been torn down.
        state->appearance = nullptr;
        PanelTest::TearDown();
        controller.reset();
    }

    WallpaperScreen *open()
    {
        // The screen is handed to the route. The returned pointer is for use only while the page
        // is open.
        auto *screen = new WallpaperScreen(*state);
        navigator->push(new SwipeBackRoute(screen));
        settle();
        return screen;
    }
    // The window sized so that the screen's body is that large.
    void bodyOf(WallpaperScreen *screen, QSize body)
    {
        // Everything around the body is taken as constant while the window changes size. If the
        // window is 900 by 900 and the body 900 by 840, a body of 760 by 700 needs a window of 760
        // by 760. The check below fails if that does not hold.
        const QSize chrome = window->size() - screen->body()->size();
        resizeWindow(body.width() + chrome.width(), body.height() + chrome.height());
        ASSERT_EQ(screen->body()->size(), body);
    }
    QString picked() const
    {
        // The prefix is 17 characters long, so "wallpaper-picked-stars" gives "stars". Hidden
        // badges are skipped, and the result is empty when no tile is marked.
        for (QWidget *badge : window->findChildren<QWidget *>())
            if (badge->objectName().startsWith(QLatin1String("wallpaper-picked-")) && badge->isVisible())
                return badge->objectName().mid(17);
        return {};
    }

    QTemporaryDir dir;
    // Declared before the controller, which keeps a pointer to it: members are destroyed in
    // reverse order, so the controller goes first.
    FixedBrightness platform;
    std::unique_ptr<ThemeController> controller;
    qint64 accountId = 0;
};

TEST_F(WallpaperScreenTest, TheBodyWidthChoosesSideBySideAndItsHeightThePreviewsHeight)
{
    WallpaperScreen *screen = open();
    // Widths 760 and 759 stand on both sides of the switch to side by side. The stacked heights
    // fit 42% of the body's height held between 250 and 360: 700 gives 294, 500 would give 210 and
    // is raised to 250, and 1000 would give 420 and is cut to 360.
    const struct {
        QSize body;
        bool sideBySide;
        int previewHeight; // 0: all the body's height beside the grid
    } cases[] = {
        {{760, 700}, true, 0},
        {{759, 500}, false, 250},
        {{700, 1000}, false, 360},
        {{700, 700}, false, 294},
    };
    for (const auto &c : cases) {
        bodyOf(screen, c.body);
        EXPECT_EQ(screen->sideBySide(), c.sideBySide) << c.body.width();
        WallpaperGrid *grid = screen->grid();
        // From the grid up: the scrolled content, the viewport, then the scroll area. Another
        // wrapper around the grid would make this land on the wrong widget.
        const QWidget *column = grid->parentWidget()->parentWidget()->parentWidget(); // the scroll area
        if (c.sideBySide) {
            EXPECT_EQ(column->width(), WallpaperScreen::kGridColumn);
            EXPECT_EQ(screen->preview()->geometry().right() < column->geometry().left(), true);
            EXPECT_GT(screen->preview()->height(), c.body.height() - 40);
        } else {
            EXPECT_EQ(screen->preview()->height(), c.previewHeight) << c.body.height();
            // QRect's bottom() is the last row inside the rectangle, hence the extra 1: a preview
            // of height 294 at the top ends at 293. The same goes for right() in the tile gap
            // below.
            EXPECT_EQ(grid->geometry().top() - screen->preview()->geometry().bottom() - 1, WallpaperScreen::kGap);
        }
        // Three tiles and two gaps of 12 fill a row.
        const WallpaperOption *first = grid->option(QString());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->objectName(), "wallpaper-option-default");
        // Tiles have whole-pixel widths, so they may be off from an exact third by up to one
        // pixel.
        EXPECT_NEAR(first->width(), (grid->width() - 24) / 3.0, 1.0);
        // The card's height is rounded up: a tile 117 wide gives 152.1 and so 153.
        EXPECT_EQ(first->cardRect().height(), int(std::ceil(1.3 * first->width())));
        EXPECT_EQ(grid->option(QStringLiteral("doodle"))->x() - first->geometry().right() - 1, 12);
    }
}

TEST_F(WallpaperScreenTest, ATapAppliesTheWallpaperAndTheScreenShowsItOnceTheStateNotifies)
{
    WallpaperScreen *screen = open();
    EXPECT_EQ(picked(), "doodle");
    EXPECT_EQ(screen->preview()->texts().first(), "Xin chào! Đây là nền “Hoạ tiết”.");
    EXPECT_EQ(screen->preview()->texts().mid(1),
              (QStringList{"Đẹp quá, dùng nền này nhé", "Mọi cuộc trò chuyện sẽ dùng nền này, trên mọi thiết bị."}));
    click(QStringLiteral("wallpaper-option-stars"));
    // Checked with no wait: the state takes the new wallpaper on the tap, before the server has
    // answered.
    EXPECT_EQ(state->preferences().activeWallpaper(), "stars");
    EXPECT_EQ(picked(), "stars");
    EXPECT_EQ(screen->preview()->wallpaperId(), "stars");
    EXPECT_EQ(screen->preview()->texts().first(), "Xin chào! Đây là nền “Sao đêm”.");
    ASSERT_TRUE(server.waitForRequests("PUT", QStringLiteral("/api/v1/prefs/settings"), 1));
    // Only the dark palette's slot is sent, so the light one's choice stays as it was.
    EXPECT_EQ(server.requests("PUT", QStringLiteral("/api/v1/prefs/settings")).first().json().toObject(),
              (QJsonObject{{"wallpaper", "stars"}}));
    click(QStringLiteral("wallpaper-option-default"));
    EXPECT_EQ(picked(), "default");
    EXPECT_EQ(screen->preview()->texts().first(), "Xin chào! Đây là nền “Mặc định”.");
}

TEST_F(WallpaperScreenTest, SwitchingThePaletteHighlightsTheOtherSlotsChoice)
{
    WallpaperScreen *screen = open();
    EXPECT_EQ(picked(), "doodle");
    controller->choose(AppTheme::light);
    ASSERT_TRUE(controller->lightPalette());
    EXPECT_EQ(picked(), "waves");
    EXPECT_EQ(screen->preview()->wallpaperId(), "waves");
    // Switching back shows the first choice again: a palette switch picks a slot and writes to
    // neither.
    controller->choose(AppTheme::dark);
    EXPECT_EQ(picked(), "doodle");
}

// Pictures for a person to look at: the screen wide and narrow, in both palettes.
TEST_F(WallpaperScreenTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/pickers");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The window's own back, as the app's window paints it under its pages.
    const auto windowBack = [this] {
        QPalette back = window->palette();
        back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
        window->setPalette(back);
        window->setAutoFillBackground(true);
    };
    WallpaperScreen *screen = open();
    for (const AppTheme theme : {AppTheme::dark, AppTheme::light}) {
        // The theme comes first, since the window's back is painted from the palette now in use.
        // The same open screen is kept for both themes.
        controller->choose(theme);
        windowBack();
        const QString look = theme == AppTheme::dark ? "dark" : "light";
        // The two body widths, 1000 and 520, fall on either side of the 760 limit, so both layouts
        // are pictured.
        bodyOf(screen, {1000, 700});
        // Lets pending layout and paint events run, so the picture shows the new size and palette.
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(QStringLiteral("%1/wallpaper-wide-%2.png").arg(folder, look)));
        bodyOf(screen, {520, 820});
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(QStringLiteral("%1/wallpaper-narrow-%2.png").arg(folder, look)));
    }
}

} // namespace wallpaper_screen_test
