#include "fixture.h"

#include "appearance/app_theme_data.h"
#include "screens/settings/settings_controls.h"
#include "widgets/panel.h"

#include <QDir>
#include <QImage>

using namespace doz;
using doz::test::PanelTest;
using doz::test::plainScreen;

namespace {

// A screen that declares its kind, as the settings and storage screens do.
QWidget *screenOf(PanelKind kind, const QString &title)
{
    QWidget *screen = plainScreen(title);
    setPanelKind(screen, kind);
    return screen;
}

QRgb over(QRgb top, QRgb bottom)
{
    const double a = qAlpha(top) / 255.0;
    auto mix = [a](int t, int b) { return int(std::lround(t * a + b * (1.0 - a))); };
    return qRgb(mix(qRed(top), qRed(bottom)), mix(qGreen(top), qGreen(bottom)), mix(qBlue(top), qBlue(bottom)));
}

int distance(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

} // namespace

TEST_F(PanelTest, ADialogFrom640PixelsAPageBelowTheBuilderAlwaysToldItIsInAPanel)
{
    struct Case {
        int width;
        bool dialog;
    };
    for (const Case c : {Case{640, true}, Case{639, false}, Case{1400, true}, Case{420, false}}) {
        SCOPED_TRACE(c.width);
        resizeWindow(c.width, 800);
        std::optional<bool> given;
        auto shown = showPanel(base, [&](bool inPanel) {
            given = inPanel;
            return plainScreen("Màn hình");
        });
        ASSERT_EQ(given, std::optional<bool>(true));
        if (c.dialog) {
            ASSERT_TRUE(openDialog());
            EXPECT_EQ(navigator->depth(), 1);
            escape();
            EXPECT_FALSE(openDialog());
            EXPECT_FALSE(doz::test::await(std::move(shown)).isValid());
        } else {
            EXPECT_FALSE(openDialog());
            ASSERT_EQ(navigator->depth(), 2);
            EXPECT_TRUE(navigator->top()->fullscreenDialog());
            EXPECT_TRUE(qobject_cast<SwipeBackRoute *>(navigator->top()));
            EXPECT_TRUE(navigator->pop(42));
            clock.advance(doz::Route::kTransitionMs);
            EXPECT_EQ(doz::test::await(std::move(shown)).toInt(), 42); // the page's pop result
            EXPECT_EQ(navigator->depth(), 1);
        }
        settle();
    }
}

TEST_F(PanelTest, TheDialogIsCappedByTheScreensKindAndKeepsItsInsets)
{
    struct Case {
        PanelKind kind;
        QSize window;
        QSize dialog;
        bool host;
    };
    const QList<Case> cases{
        {PanelKind::other, {1400, 1000}, {560, 760}, false},   {PanelKind::storage, {1400, 1000}, {960, 720}, false},
        {PanelKind::storage, {900, 700}, {852, 636}, false},   {PanelKind::other, {700, 600}, {560, 536}, false},
        {PanelKind::settings, {1400, 1000}, {560, 760}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 kind %3")
                         .arg(c.window.width())
                         .arg(c.window.height())
                         .arg(int(c.kind))
                         .toStdString());
        resizeWindow(c.window.width(), c.window.height());
        auto shown = showPanel(base, [&](bool) { return screenOf(c.kind, "Màn hình"); });
        ASSERT_TRUE(frame());
        EXPECT_EQ(frameSize(), c.dialog);
        EXPECT_EQ(frame()->geometry().center(), QRect(QPoint(0, 0), c.window).center());
        EXPECT_EQ(bool(window->findChild<StorageSettingsPanel *>("storage-panel")), c.host);
        openDialog()->pop();
        doz::test::await(std::move(shown));
        settle();
    }
}

TEST_F(PanelTest, TheFrameHasRoundedCornersOfTwentyAndAOnePixelLineBorder)
{
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        auto shown = showPanel(base, [&](bool) { return new QWidget; });
        ASSERT_TRUE(frame());
        QCoreApplication::processEvents();
        const QImage picture = window->grab().toImage();
        const QRect f = frame()->geometry();
        const QRgb outside = picture.pixel(5, 5); // dimmed window, no dialog
        const QRgb panel = picture.pixel(f.center());
        EXPECT_LT(distance(panel, palette->panel), 6);
        // Outside the arc of radius 20 the dimmed window shows; just inside it, the panel.
        EXPECT_LT(distance(picture.pixel(f.left() + 3, f.top() + 3), outside), 6);
        EXPECT_LT(distance(picture.pixel(f.right() - 3, f.bottom() - 3), outside), 6);
        EXPECT_LT(distance(picture.pixel(f.left() + 8, f.top() + 20), panel), 6);
        // Where the corner would be square, the window shows: the radius is not smaller than 20.
        EXPECT_LT(distance(picture.pixel(f.left() + 4, f.top() + 4), outside), 6);
        // The border: the line colour on the straight edges.
        const QRgb edge = picture.pixel(f.center().x(), f.top());
        EXPECT_LT(distance(edge, over(palette->line, panel)), 40) << std::hex << edge;
        EXPECT_GT(distance(edge, panel), 0);
        openDialog()->pop();
        doz::test::await(std::move(shown));
        settle();
    }
    DozPalette::setCurrent(DozPalette::dark());
}

TEST_F(PanelTest, TheSettingsHostWidensForASwappedScreenAndAPopFirstReturnsToTheSettings)
{
    QPointer<QWidget> settings;
    auto shown = showPanel(base, [&](bool) { return settings = screenOf(PanelKind::settings, "Cài đặt"); });
    auto *host = window->findChild<StorageSettingsPanel *>("storage-panel");
    ASSERT_TRUE(host);
    StoragePanelScope *scope = StoragePanelScope::of(settings);
    ASSERT_TRUE(scope);
    EXPECT_EQ(frameSize(), QSize(560, 760));

    QPointer<QWidget> storage = plainScreen("Dung lượng");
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
    auto shown = showPanel(base, [&](bool) { return settings = screenOf(PanelKind::settings, "Cài đặt"); });
    StoragePanelScope *scope = StoragePanelScope::of(settings);
    ASSERT_TRUE(scope);
    QPointer<QWidget> storage = plainScreen("Dung lượng");
    QPointer<QWidget> cache = plainScreen("Bộ nhớ đệm");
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
    auto shown = showPanel(base, [&](bool) { return settings = screenOf(PanelKind::settings, "Cài đặt"); });
    ASSERT_EQ(navigator->depth(), 2);
    EXPECT_EQ(navigator->top()->page(), settings.data());
    EXPECT_FALSE(window->findChild<StorageSettingsPanel *>());
    EXPECT_EQ(StoragePanelScope::of(settings), nullptr);
    navigator->pop();
    clock.advance(doz::Route::kTransitionMs);
    doz::test::await(std::move(shown));
    settle();
}

// Pictures for a person to look at: the dialog, the page, the widened host and both dialogs.
TEST_F(PanelTest, PanelPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/panels");
    QDir().mkpath(folder);
    state->setUser(doz::test::account(42));
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        applyAppTheme(buildAppTheme(*palette), window.get());
        const QString tone = palette->isLight() ? "light" : "dark";
        auto save = [&](const QString &name) {
            QCoreApplication::processEvents();
            const QString path = QStringLiteral("%1/%2-%3.png").arg(folder, name, tone);
            EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
        };

        resizeWindow(1200, 900);
        auto dialog = showPanel(base, [&](bool) { return plainScreen("Màn hình phụ"); });
        save("dialog");
        openDialog()->pop();
        doz::test::await(std::move(dialog));
        settle();

        resizeWindow(600, 800);
        auto page = showPanel(base, [&](bool) { return plainScreen("Màn hình phụ"); });
        clock.advance(doz::Route::kTransitionMs);
        save("page");
        navigator->pop();
        clock.advance(doz::Route::kTransitionMs);
        doz::test::await(std::move(page));
        settle();

        resizeWindow(1200, 900);
        QPointer<QWidget> settings;
        auto host = showPanel(base, [&](bool) { return settings = screenOf(PanelKind::settings, "Cài đặt"); });
        StoragePanelScope::of(settings)->open(plainScreen("Dung lượng tài khoản"));
        clock.advance(StorageSettingsPanel::kResizeMs);
        save("host-widened");
        openDialog()->pop();
        doz::test::await(std::move(host));
        settle();

        DialogRoute *about = AboutDialog::open(base, "Thích đọc sách và đi bộ.",
                                               [](QString) -> QCoro::Task<> { co_return; });
        save("about");
        about->pop();
        settle();

        DialogRoute *password = ChangePasswordDialog::open(base, *state);
        save("password");
        password->pop();
        settle();
    }
    DozPalette::setCurrent(DozPalette::dark());
    applyAppTheme(buildAppTheme(DozPalette::dark()), window.get());
}
