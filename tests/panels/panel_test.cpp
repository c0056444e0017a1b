/*
 * Checks panels opened with showPanel in a shown window: dialog or page, size, painted frame, and
 * pictures in both themes. A round opens a panel, inspects it, closes it, awaits the task that
 * showPanel returned and calls settle, so that nothing of it is left for the next round. The
 * palette is state of the whole program, so the tests that switch it put the dark one back at the
 * end.
 */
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
    // The kind travels on the widget itself: showPanel gets only the builder, so it has to read
    // the kind from what the builder returns.
    QWidget *screen = plainScreen(title);
    setPanelKind(screen, kind);
    return screen;
}

// Lays a translucent colour on an opaque one, channel by channel, as top * a + bottom * (1 - a),
// rounded. With alpha 51, a is 0.2, so 255 over 0 gives 51. The alpha of the lower colour is
// ignored and the result is opaque.
QRgb over(QRgb top, QRgb bottom)
{
    const double a = qAlpha(top) / 255.0;
    auto mix = [a](int t, int b) { return int(std::lround(t * a + b * (1.0 - a))); };
    return qRgb(mix(qRed(top), qRed(bottom)), mix(qGreen(top), qGreen(bottom)), mix(qBlue(top), qBlue(bottom)));
}

// Sums the differences of the three channels, from 0 for equal colours to 765 for black against
// white. Alpha is left out.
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
        // Starts empty so that a builder that never ran can be told from one that was given false.
        std::optional<bool> given;
        auto shown = showPanel(base, [&](bool inPanel) {
            given = inPanel;
            return plainScreen("Màn hình");
        });
        ASSERT_EQ(given, std::optional<bool>(true));
        if (c.dialog) {
            ASSERT_TRUE(openDialog());
            // A dialog is not a page of the navigator, so the depth stays 1; the page below makes
            // it 2.
            EXPECT_EQ(navigator->depth(), 1);
            escape();
            EXPECT_FALSE(openDialog());
            // Closing with Escape ends the task with an invalid value, meaning no result.
            EXPECT_FALSE(doz::test::await(std::move(shown)).isValid());
        } else {
            EXPECT_FALSE(openDialog());
            ASSERT_EQ(navigator->depth(), 2);
            EXPECT_TRUE(navigator->top()->fullscreenDialog());
            EXPECT_TRUE(qobject_cast<SwipeBackRoute *>(navigator->top()));
            EXPECT_TRUE(navigator->pop(42));
            // The clock is moved by hand, so the closing transition has to be run out before the
            // task is awaited.
            clock.advance(doz::Route::kTransitionMs);
            EXPECT_EQ(doz::test::await(std::move(shown)).toInt(), 42); // the page's pop result
            EXPECT_EQ(navigator->depth(), 1);
        }
        settle();
    }
}

TEST_F(PanelTest, TheDialogIsCappedByTheScreensKindAndKeepsItsInsets)
{
    // The size is the cap of the kind or the window less its insets, whichever is smaller on each
    // side. Storage at 900x700 gives 900 - 48 = 852 by 700 - 64 = 636. At 700x600 the kind other
    // keeps its full width of 560, but its height is cut to 600 - 64 = 536.
    struct Case {
        PanelKind kind;
        QSize window;
        QSize dialog;
    };
    const QList<Case> cases{
        {PanelKind::other, {1400, 1000}, {560, 760}},    {PanelKind::storage, {1400, 1000}, {960, 720}},
        {PanelKind::storage, {900, 700}, {852, 636}},    {PanelKind::other, {700, 600}, {560, 536}},
        {PanelKind::settings, {1400, 1000}, {560, 760}}, {PanelKind::picker, {1400, 1000}, {440, 620}},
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
        // Both centres come from QRect, which rounds even sizes the same way, so they can be
        // compared exactly.
        EXPECT_EQ(frame()->geometry().center(), QRect(QPoint(0, 0), c.window).center());
        openDialog()->pop();
        doz::test::await(std::move(shown));
        settle();
    }
}

TEST_F(PanelTest, TheFrameHasRoundedCornersOfTwentyAndAOnePixelLineBorder)
{
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        // An empty widget paints nothing over the panel, so the pixel at the centre shows the
        // panel colour.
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
        // Three pixels in from both edges is 17 across and 17 down from the centre of the arc.
        // That is about 24 away, beyond the radius of 20.
        EXPECT_LT(distance(picture.pixel(f.right() - 3, f.bottom() - 3), outside), 6);
        // This point is level with the centre of the arc and 12 from it, so it lies inside.
        EXPECT_LT(distance(picture.pixel(f.left() + 8, f.top() + 20), panel), 6);
        // Where the corner would be square, the window shows: the radius is not smaller than 20.
        EXPECT_LT(distance(picture.pixel(f.left() + 4, f.top() + 4), outside), 6);
        // The border: the line colour on the straight edges.
        const QRgb edge = picture.pixel(f.center().x(), f.top());
        EXPECT_LT(distance(edge, over(palette->line, panel)), 40) << std::hex << edge;
        // The tolerance above is wide enough that a faint line could pass for the bare panel, so
        // the edge must also differ from it.
        EXPECT_GT(distance(edge, panel), 0);
        openDialog()->pop();
        doz::test::await(std::move(shown));
        settle();
    }
    DozPalette::setCurrent(DozPalette::dark());
}

// Pictures for a person to look at: the dialog, the page and both dialogs.
TEST_F(PanelTest, PanelPicturesForReview)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/panels");
    QDir().mkpath(folder);
    state->setUser(doz::test::account(42));
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        applyAppTheme(buildAppTheme(*palette), window.get());
        const QString tone = palette->isLight() ? "light" : "dark";
        // Pending layout and painting are handled before the grab. No pixels are compared: the
        // check fails only when the picture cannot be written.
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

        // Below the limit of 640 pixels, so the same call now opens a page.
        resizeWindow(600, 800);
        auto page = showPanel(base, [&](bool) { return plainScreen("Màn hình phụ"); });
        // Runs the opening transition to its end, so that the picture shows the page at rest.
        clock.advance(doz::Route::kTransitionMs);
        save("page");
        navigator->pop();
        clock.advance(doz::Route::kTransitionMs);
        doz::test::await(std::move(page));
        settle();

        // Wide again for the two dialogs, which are opened directly and so give back a route to
        // pop, not a task to await.
        resizeWindow(1200, 900);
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
    // The theme was applied to the window apart from the palette, so it is put back as well.
    applyAppTheme(buildAppTheme(DozPalette::dark()), window.get());
}
