/*
 * Drives the theme picker through mouse clicks and grabbed pixels, finding its parts by object
 * names made of a prefix plus dark, light or system. One test joins the picker to a
 * ThemeController and a ThemeFade, so a click runs from the chosen signal to choose(), and the
 * changed signal brings the result back through setCurrent(). Label wrapping and the thumbnail
 * painter are called directly, without a section around them. The palette in force is
 * process-wide, so a test that compares colours depends on what was set before it.
 */
#include "appearance/theme_controller.h"
#include "appearance/theme_fade.h"
#include "engine/clock.h"
#include "appearance/ui/appearance_section.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>
#include <QTest>

using namespace doz;

namespace {

class AppearanceSectionTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a test that leaves light behind cannot change the colours
    // the next one starts from.
    void TearDown() override { DozPalette::setCurrent(DozPalette::dark()); }
};

QString shotDir()
{
    const QString dir = QStringLiteral(DOZ_BINARY_DIR "/screenshots");
    // mkpath() also succeeds when the folder is already there, so each call may repeat it.
    QDir().mkpath(dir);
    return dir;
}

} // namespace

TEST_F(AppearanceSectionTest, OnlyTheSelectedTileIsMarkedAndOnlyTheOthersChoose)
{
    DozPalette::setCurrent(DozPalette::light());
    QList<AppTheme> chosen;
    AppearanceSection section(AppTheme::light);
    QObject::connect(&section, &AppearanceSection::chosen, [&](AppTheme t) { chosen << t; });
    section.resize(420, 200);
    section.show();

    for (const char *word : {"dark", "light", "system"}) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(section.findChild<QWidget *>(QStringLiteral("appearance-") + word));
        EXPECT_TRUE(section.findChild<QWidget *>(QStringLiteral("appearance-tile-") + word));
        const bool selected = QLatin1String(word) == QLatin1String("light");
        // The check must be absent on an unselected tile, not merely hidden: findChild() finds
        // hidden widgets as well.
        EXPECT_EQ(bool(section.findChild<QWidget *>(QStringLiteral("appearance-check-") + word)), selected);
        EXPECT_EQ(section.findChild<AppearanceTile *>(QStringLiteral("appearance-") + word)->isChecked(), selected);
    }
    // The selected tile's box: teal border, fill tinted with teal at 10 % over the light palette.
    const QImage box = section.findChild<QWidget *>("appearance-tile-light")->grab().toImage();
    // Midway along the top edge the sample hits the border and stays clear of the corners.
    EXPECT_EQ(box.pixel(box.width() / 2, 0), QColor::fromRgba(DozPalette::light().teal).rgb());

    QTest::mouseClick(section.findChild<QWidget *>("appearance-light"), Qt::LeftButton);
    EXPECT_TRUE(chosen.isEmpty());
    QTest::mouseClick(section.findChild<QWidget *>("appearance-system"), Qt::LeftButton);
    QTest::mouseClick(section.findChild<QWidget *>("appearance-dark"), Qt::LeftButton);
    EXPECT_EQ(chosen, (QList<AppTheme>{AppTheme::system, AppTheme::dark}));
    EXPECT_EQ(section.findChild<AppearanceTile *>("appearance-dark")->accessibleName(), "Tối");
}

TEST_F(AppearanceSectionTest, ChoosingSystemOnADarkPlatformSelectsItWithoutAFade)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    FixedBrightness platform(Brightness::dark);
    ThemeController controller(std::make_unique<MemoryThemeStore>(), &platform);
    controller.setRepaintsWidgets(false);
    controller.boot();
    controller.attach();
    auto *section = new AppearanceSection(controller.choice());
    QObject::connect(section, &AppearanceSection::chosen, [&](AppTheme t) { controller.choose(t); });
    ThemeFade fade(&controller, section);
    // With the section as context object, the connection ends when the section does, so the lambda
    // cannot reach a deleted widget.
    QObject::connect(&controller, &ThemeController::changed, section,
                     [&] { section->setCurrent(controller.choice()); });
    fade.resize(420, 200);
    fade.show();

    QTest::mouseClick(section->findChild<QWidget *>("appearance-system"), Qt::LeftButton);
    EXPECT_EQ(controller.choice(), AppTheme::system);
    EXPECT_TRUE(section->findChild<QWidget *>("appearance-check-system"));
    EXPECT_FALSE(section->findChild<QWidget *>("appearance-check-dark"));
    // System resolves to the platform's dark here, so the choice moves while changes() stays 0 and
    // the fade takes no shot.
    EXPECT_EQ(controller.changes(), 0);
    EXPECT_FALSE(fade.shot());
}

TEST_F(AppearanceSectionTest, LongLabelsWrapToTwoLinesThenEllipsis)
{
    AppearanceTile tile(AppTheme::system);
    EXPECT_EQ(tile.labelLines(400), (QStringList{"Theo hệ thống"}));
    tile.setText("Một nhãn rất dài không vừa một ô nhỏ chút nào cả, dài mãi dài mãi");
    const QStringList lines = tile.labelLines(70);
    // An ASSERT, because the next check indexes the second line.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
}

TEST_F(AppearanceSectionTest, SystemThumbnailHasTwoBarsPerHalfTheOthersThree)
{
    auto render = [](AppTheme theme) {
        QImage image(120, 70, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels; clearing it keeps a spot the painter missed from
        // matching a palette colour by chance.
        image.fill(Qt::transparent);
        QPainter p(&image);
        paintAppearanceThumbnail(p, QRectF(0, 0, 120, 70), theme);
        return image;
    };
    // The third bar sits 12 + 6 + 2 × 13 px down, on the left.
    const int thirdBarY = 12 + 6 + 26 + 4;
    const QImage dark = render(AppTheme::dark);
    // Row 48 lies 4 px inside the third bar, which starts at 44. Of the 120 px width, x = 20 is in
    // the left half and x = 80 in the right.
    EXPECT_EQ(dark.pixel(20, thirdBarY), QColor::fromRgba(DozPalette::dark().theirBubble).rgb());
    const QImage system = render(AppTheme::system);
    // With two bars per half, the same row shows bare chat background: dark on the left, light on
    // the right.
    EXPECT_EQ(system.pixel(20, thirdBarY), QColor::fromRgba(DozPalette::dark().chatBack).rgb());
    EXPECT_EQ(system.pixel(80, thirdBarY), QColor::fromRgba(DozPalette::light().chatBack).rgb());
    EXPECT_EQ(system.pixel(80, 4), QColor::fromRgba(DozPalette::light().panel).rgb()); // right half is light
}

TEST_F(AppearanceSectionTest, ScreenshotsInDarkAndLight)
{
    for (const DozPalette *pal : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*pal);
        QWidget page;
        // A plain child-holding widget leaves its background to the style, so it is told to fill
        // itself with the palette's ink.
        page.setAutoFillBackground(true);
        QPalette qp = page.palette();
        qp.setColor(QPalette::Window, QColor::fromRgba(pal->ink));
        page.setPalette(qp);
        auto *section = new AppearanceSection(pal->isLight() ? AppTheme::light : AppTheme::dark, &page);
        // heightForWidth() is -1 for a widget whose height does not depend on its width; 220 then
        // serves until the size hint is read after show().
        page.resize(440, section->heightForWidth(440) > 0 ? section->heightForWidth(440) : 220);
        section->resize(page.size());
        page.show();
        section->adjustSize();
        page.resize(440, section->sizeHint().height());
        section->resize(page.size());
        const QImage shot = page.grab().toImage();
        EXPECT_FALSE(shot.isNull());
        shot.save(shotDir() + (pal->isLight() ? "/appearance-section-light.png" : "/appearance-section-dark.png"));
    }
}
