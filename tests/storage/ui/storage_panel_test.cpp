// The storage host of the settings dialog: the settings' storage screens swap in place of the
// settings and widen the dialog, a pop first returns to the settings, and a page has no host.

#include "panels/fixture.h"

#include "appearance/app_theme_data.h"
#include "storage/ui/storage_panel.h"

#include <QDir>

using namespace doz;
using doz::test::PanelTest;
using doz::test::plainScreen;

namespace {

// A settings screen as the home screen makes it: of its kind, with the storage host.
QWidget *hostedSettings(const QString &title)
{
    QWidget *screen = plainScreen(title);
    setPanelKind(screen, PanelKind::settings);
    hostStorageScreens(screen);
    return screen;
}

} // namespace

TEST_F(PanelTest, TheSettingsHostWidensForASwappedScreenAndAPopFirstReturnsToTheSettings)
{
    QPointer<QWidget> settings;
    auto shown = showPanel(base, [&](bool) { return settings = hostedSettings("Cài đặt"); });
    auto *host = window->findChild<StorageSettingsPanel *>("storage-panel");
    ASSERT_TRUE(host);
    StoragePanelScope *scope = StoragePanelScope::of(settings);
    ASSERT_TRUE(scope);
    EXPECT_EQ(frameSize(), QSize(560, 760));

    QPointer<QWidget> storage = plainScreen("Dung lượng");
    setPanelKind(storage, PanelKind::storage);
    scope->open(storage);
    EXPECT_TRUE(storage->isVisible());
    EXPECT_FALSE(settings->isVisible());
    EXPECT_EQ(StoragePanelScope::of(storage), scope); // the scope is around whatever the host shows
    clock.advance(100);
    EXPECT_GT(frameSize().width(), 560);
    EXPECT_LT(frameSize().width(), 960);
    clock.advance(100);
    EXPECT_EQ(frameSize(), QSize(960, 720));

    escape(); // undoes the swap only
    ASSERT_TRUE(openDialog());
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(host->swapped(), nullptr);
    clock.advance(StorageSettingsPanel::kResizeMs);
    EXPECT_EQ(frameSize(), QSize(560, 760));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(storage); // the swapped screen went with its entry

    escape();
    EXPECT_FALSE(openDialog());
    doz::test::await(std::move(shown));
    settle();
}

TEST_F(PanelTest, ASecondScreenReplacesTheFirstAndOneBackReturnsToTheSettings)
{
    QPointer<QWidget> settings;
    auto shown = showPanel(base, [&](bool) { return settings = hostedSettings("Cài đặt"); });
    StoragePanelScope *scope = StoragePanelScope::of(settings);
    ASSERT_TRUE(scope);
    QPointer<QWidget> storage = plainScreen("Dung lượng");
    QPointer<QWidget> cache = plainScreen("Bộ nhớ đệm");
    setPanelKind(storage, PanelKind::storage);
    setPanelKind(cache, PanelKind::storage);
    scope->open(storage);
    clock.advance(StorageSettingsPanel::kResizeMs);
    StoragePanelScope::of(storage)->open(cache);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(storage);
    EXPECT_TRUE(cache->isVisible());
    EXPECT_EQ(frameSize(), QSize(960, 720));

    // A click on the dimmed outside is a pop too: it undoes the swap first.
    QTest::mouseClick(openDialog(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(settings->isVisible());
    ASSERT_TRUE(openDialog());
    scope->open(plainScreen("Dung lượng"));
    QWidget *shownNow = window->findChild<StorageSettingsPanel *>("storage-panel")->swapped();
    ASSERT_TRUE(shownNow);

    StoragePanelScope::of(shownNow)->back();
    EXPECT_TRUE(settings->isVisible());
    ASSERT_TRUE(openDialog()); // one entry only: back at the settings, still open
    EXPECT_FALSE(openDialog()->hasLocalHistory());

    scope->back();
    EXPECT_FALSE(openDialog());
    doz::test::await(std::move(shown));
    settle();
}

TEST_F(PanelTest, OnANarrowWindowTheSettingsPageHasNoHostAndNoScope)
{
    resizeWindow(600, 800);
    QPointer<QWidget> settings;
    auto shown = showPanel(base, [&](bool) { return settings = hostedSettings("Cài đặt"); });
    ASSERT_EQ(navigator->depth(), 2);
    EXPECT_EQ(navigator->top()->page(), settings.data());
    EXPECT_FALSE(window->findChild<StorageSettingsPanel *>());
    EXPECT_EQ(StoragePanelScope::of(settings), nullptr);
    navigator->pop();
    clock.advance(doz::Route::kTransitionMs);
    doz::test::await(std::move(shown));
    settle();
}

// Pictures for a person to look at: the settings dialog widened for a storage screen.
TEST_F(PanelTest, SettingsHostPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/panels");
    QDir().mkpath(folder);
    resizeWindow(1200, 900);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        applyAppTheme(buildAppTheme(*palette), window.get());
        QPointer<QWidget> settings;
        auto host = showPanel(base, [&](bool) { return settings = hostedSettings("Cài đặt"); });
        StoragePanelScope::of(settings)->open(plainScreen("Dung lượng tài khoản"));
        clock.advance(StorageSettingsPanel::kResizeMs);
        QCoreApplication::processEvents();
        const QString path =
            QStringLiteral("%1/host-widened-%2.png").arg(folder, palette->isLight() ? "light" : "dark");
        EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
        openDialog()->pop();
        doz::test::await(std::move(host));
        settle();
    }
    DozPalette::setCurrent(DozPalette::dark());
    applyAppTheme(buildAppTheme(DozPalette::dark()), window.get());
}
