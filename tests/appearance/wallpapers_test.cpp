/*
 * Checks the wallpaper table, the tile painter and the layer widget that joins them, using the
 * real pictures of the source tree. The asset root and the current palette are global state: the
 * fixture sets the root before a test and puts both back after it, so a test may switch them
 * freely. Bases, assets and ink are looked up under the palette current at that moment, which is
 * why the tests set the palette before asking. One test also leaves a screenshot of each wallpaper
 * in the build folder.
 */
#include "appearance/wallpapers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>

using namespace doz;

namespace {

class WallpaperTest : public ::testing::Test {
protected:
    void SetUp() override { setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets")); }
    void TearDown() override
    {
        // Both settings outlive a test. Without this reset, a test that ended in the light palette
        // would break the next one that counts on dark bases.
        setAssetRoot({});
        DozPalette::setCurrent(DozPalette::dark());
    }
};

QString shotDir()
{
    const QString dir = QStringLiteral(DOZ_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

TEST_F(WallpaperTest, TableOrderLookupAndDefaultFollowingThePalette)
{
    QStringList ids;
    for (const auto &w : wallpapers())
        ids << w.id;
    EXPECT_EQ(ids, (QStringList{"", "doodle", "waves", "stars", "leaves", "deco", "graphite"}));
    EXPECT_EQ(wallpaperFor("nope").id, "");
    EXPECT_EQ(wallpaperFor("Doodle").id, ""); // exact match only
    EXPECT_EQ(wallpaperFor("waves").name, "Sóng");

    EXPECT_EQ(wallpaperFor("").base(), 0xFF0B1020u);
    EXPECT_EQ(wallpaperFor("doodle").asset(), "assets/wallpapers/doodle.png");
    EXPECT_TRUE(wallpaperFor("doodle").tiled());
    EXPECT_FALSE(wallpaperFor("graphite").tiled());
    DozPalette::setCurrent(DozPalette::light());
    EXPECT_EQ(wallpaperFor("").base(), 0xFFECEDF0u);
    EXPECT_EQ(wallpaperFor("stars").base(), 0xFFECEDF4u);
    EXPECT_EQ(wallpaperFor("doodle").asset(), "assets/wallpapers/doodle-light.png");
}

TEST_F(WallpaperTest, TilesStepByWidthOverScaleAndAreClipped)
{
    QImage tile(512, 512, QImage::Format_ARGB32_Premultiplied);
    tile.fill(Qt::red);
    QImage canvas(700, 400, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::black);
    {
        QPainter p(&canvas);
        // The 512 pixel tile at scale 2 steps by 512 / 2 = 256. A width of 600 needs 3 columns
        // (256, 512, 768) and a height of 300 needs 2 rows, so 6 tiles are drawn and the outer
        // ones are cut.
        EXPECT_EQ(paintWallpaperTiles(p, QSizeF(600, 300), 0xFF0000FF, tile, 2.0, 2.0), 3 * 2);
    }
    EXPECT_EQ(canvas.pixel(599, 299), qRgb(255, 0, 0)); // the last, cut tile still covers the corner
    EXPECT_EQ(canvas.pixel(600, 10), qRgb(0, 0, 0));    // nothing past the area
    EXPECT_EQ(canvas.pixel(10, 300), qRgb(0, 0, 0));

    QImage plain(50, 50, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&plain);
    // A null picture draws no tile, yet the base colour is still filled in.
    EXPECT_EQ(paintWallpaperTiles(p, QSizeF(50, 50), 0xFF00FF00, QImage(), 2.0, 1.0), 0);
    p.end();
    EXPECT_EQ(plain.pixel(25, 25), qRgb(0, 255, 0));
}

TEST_F(WallpaperTest, ABrokenPictureLeavesTheChatBackground)
{
    QTemporaryDir root;
    QDir().mkpath(root.filePath("wallpapers"));
    QFile broken(root.filePath("wallpapers/waves-light.png"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The file opens and starts with the PNG signature, but the rest cannot be decoded, so loading
    // gets as far as the decoder before it fails.
    broken.write("\x89PNG\r\n\x1a\nnot really");
    broken.close();
    setAssetRoot(root.path());
    DozPalette::setCurrent(DozPalette::light());

    WallpaperLayer layer("waves");
    layer.resize(80, 60);
    EXPECT_TRUE(layer.failed());
    // The fallback is the palette's chat background, not the base colour of "waves".
    EXPECT_EQ(layer.color(), DozPalette::light().chatBack);
    EXPECT_EQ(layer.grab().toImage().pixel(40, 30), QColor::fromRgba(DozPalette::light().chatBack).rgb());
}

TEST_F(WallpaperTest, InkStaysWithThePaletteOnTheseLightBases)
{
    // White against black is (1 + 0.05) / (0 + 0.05) = 21, the top of the scale.
    EXPECT_NEAR(contrastRatio(0xFFFFFFFF, 0xFF000000), 21.0, 1e-9);
    EXPECT_EQ(&wallInk("doodle"), &DozPalette::current()); // dark palette: itself
    DozPalette::setCurrent(DozPalette::light());
    for (const auto &w : wallpapers()) {
        SCOPED_TRACE(w.id.toStdString());
        // The expected ink is worked out from the muted text colour of both palettes. The
        // comparison is strict, so a tie stays with the light palette.
        const bool darkWins = contrastRatio(DozPalette::dark().muted, w.base())
                              > contrastRatio(DozPalette::light().muted, w.base());
        EXPECT_EQ(wallInk(w.id).isLight(), !darkWins);
        EXPECT_EQ(wallStart(w.id), darkWins);
    }
}

TEST_F(WallpaperTest, EveryWallpaperPaintsItsPictureInBothPalettes)
{
    for (const DozPalette *pal : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*pal);
        for (const auto &w : wallpapers()) {
            SCOPED_TRACE(w.asset().toStdString());
            WallpaperLayer layer(w.id);
            layer.resize(600, 400);
            EXPECT_FALSE(layer.failed());
            EXPECT_EQ(layer.tile().isNull(), !w.tiled());
            if (w.tiled()) {
                EXPECT_EQ(layer.tile().width(), 512);
            }
            const QImage shot = layer.grab().toImage();
            if (!w.tiled()) {
                EXPECT_EQ(shot.pixel(0, 0), QColor::fromRgba(w.base()).rgb());
            }
            const QString name = (w.id.isEmpty() ? QStringLiteral("default") : w.id)
                                 + (pal->isLight() ? QStringLiteral("-light") : QStringLiteral("-dark"));
            shot.save(shotDir() + "/wallpaper-" + name + ".png");
        }
    }
}

TEST_F(WallpaperTest, LayerFollowsAPaletteSwitchOnItsNextPaint)
{
    WallpaperLayer layer("leaves");
    layer.resize(100, 100);
    const QImage darkTile = layer.tile();
    DozPalette::setCurrent(DozPalette::light());
    const QImage shot = layer.grab().toImage();
    // Nothing tells the layer about the switch; the grab makes it paint, and that swaps the tile.
    // The cache key differs only if another image was loaded.
    EXPECT_NE(layer.tile().cacheKey(), darkTile.cacheKey());
    EXPECT_EQ(layer.color(), 0xFFE7EEE9u);
}
