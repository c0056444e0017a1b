// The round avatar: letter and group tiles, pictures chosen by size and pixel ratio, the shared
// cache of decoded pictures, and views that follow the avatar book.
#include "avatar_ui_fixture.h"

#include "avatars/ui/avatar.h"
#include "avatars/ui/avatar_paint.h"
#include "models/account.h"

#include <QPainter>
#include <QTest>

using namespace doz;
using namespace doz::test;

namespace {

// Paints one avatar into a transparent image of that pixel ratio.
QImage painted(const AvatarSpec &spec, double size, double ratio)
{
    // Rounding up keeps the last partly covered pixel when size times ratio is not whole; the
    // sizes used here come out even, such as 65 at ratio 2 giving an edge of 130.
    const int edge = int(std::ceil(size * ratio));
    QImage image(edge, edge, QImage::Format_ARGB32_Premultiplied);
    // The ratio has to be set before the painter opens. The painter then works in logical units,
    // so a rectangle of size by size fills the whole image at any ratio.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintAvatar(painter, QRectF(0, 0, size, size), spec);
    painter.end();
    return image;
}

// A pixel of the avatar at logical (x, y), away from the letter in the middle.
QRgb at(const QImage &image, double x, double y)
{
    // Positions scale by the image's own ratio: in a 64 px avatar at ratio 2, (32, 3) reads device
    // pixel (64, 6).
    const double ratio = image.devicePixelRatio();
    return image.pixel(int(x * ratio), int(y * ratio));
}

} // namespace

TEST_F(AvatarViewTest, ALetterTileIsFilledWithItsColourAndCarriesItsKey)
{
    Avatar avatar(3, "  ánh", "", 40);
    // The object name is the id, a dash and the key, so an avatar without a key ends in a bare
    // dash. Other tests read the name to see which key a view holds.
    EXPECT_EQ(avatar.objectName(), "avatar-3-");
    EXPECT_EQ(avatar.face(), AvatarFace::Kind::letter);
    auto *letter = avatar.findChild<QWidget *>("avatar-letter-3");
    ASSERT_TRUE(letter);
    EXPECT_FALSE(letter->isHidden());
    EXPECT_EQ(avatar.size(), QSize(40, 40));
    const QImage image = avatar.grab().toImage();
    // Both points lie 4 pixels inside the circle, on its vertical and horizontal axes, where the
    // letter does not reach. Reading them straight from the grab counts on a pixel ratio of 1.
    EXPECT_EQ(image.pixel(20, 4), 0xFFB45309) << hex(image.pixel(20, 4));
    EXPECT_EQ(image.pixel(4, 20), 0xFFB45309) << hex(image.pixel(4, 20));
    // The white letter sits in the middle.
    bool white = false;
    // The search covers the middle 20 by 20 pixels and stops at the first hit, so it does not
    // depend on the letter's exact shape. The tolerance of 30 also accepts slightly blended
    // pixels.
    for (int x = 10; x < 30 && !white; ++x)
        for (int y = 10; y < 30 && !white; ++y)
            white = near(image.pixel(x, y), 0xFFFFFFFF, 30);
    EXPECT_TRUE(white);
    // Ids 3 and -3 share a colour, so the sign does not count. At ratio 2 the pixel (40, 8) is
    // logical (20, 4), the same spot as above.
    EXPECT_EQ(painted({.id = -3, .name = "x"}, 40, 2).pixel(40, 8), 0xFFB45309);
}

TEST_F(AvatarViewTest, AGroupWithoutKeyIsTheRaisedSurfaceWithAOnePixelLineRing)
{
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        // The palette is global and painting reads the current one, so it is switched before each
        // image. The fixture's destructor puts the dark one back.
        DozPalette::setCurrent(*palette);
        SCOPED_TRACE(palette->isLight() ? "light" : "dark");
        const QImage image = painted({.id = 5, .name = "Nhóm", .group = true}, 40, 1);
        // Five pixels down is already past the ring and shows the plain fill, hence a tolerance of
        // 1. The two ring points sit on the circle's outermost pixels, where antialiasing blends
        // the line, and so get 8.
        EXPECT_TRUE(near(at(image, 20, 5), palette->panelHigh, 1)) << hex(at(image, 20, 5));
        EXPECT_TRUE(near(at(image, 20, 0), palette->line, 8)) << hex(at(image, 20, 0));
        EXPECT_TRUE(near(at(image, 0, 20), palette->line, 8)) << hex(at(image, 0, 20));
        // The group mark in teal, no letter.
        bool teal = false;
        // One row through the mark is scanned instead of one fixed point, because the mark has
        // gaps and only some of its pixels need to be teal.
        for (int x = 12; x < 28 && !teal; ++x)
            teal = near(at(image, x, 16), palette->teal, 4);
        EXPECT_TRUE(teal);
    }
    Avatar widget(5, "Nhóm", "", 40, true);
    EXPECT_EQ(widget.face(), AvatarFace::Kind::group);
    EXPECT_FALSE(widget.findChild<QWidget *>("avatar-letter-5"));
}

// A group with no key shows the group mark, but a group whose key leads to no picture shows a
// letter tile in the colour of its id. The test covers two ways to fail: a file that is not served
// and a file that cannot be decoded.
TEST_F(AvatarViewTest, AGroupWhosePictureFailsShowsItsLetterTile)
{
    Avatar avatar(5, "Nhóm", "gone", 40, true);
    EXPECT_EQ(avatar.objectName(), "avatar-5-gone");
    // The variant and pixel size must be those the avatar asked for, 128 and 40, because settled
    // follows that one load. It returns false when the load has ended and no picture is held.
    ASSERT_FALSE(settled(avatarImage("gone", 128), 40));
    // The avatar needs a turn of the event loop to take in the result before its face is read.
    spinOnce();
    EXPECT_EQ(avatar.face(), AvatarFace::Kind::letter);
    EXPECT_EQ(avatar.grab().toImage().pixel(20, 4), avatarColor(5));
    // Bytes that are no picture fail the same way.
    avatars.addPicture("junk-128.jpg", "not a picture");
    const AvatarSpec junk{.id = 5, .name = "Nhóm", .key = "junk", .group = true};
    // This image is thrown away: the paint is there to start the load. The second paint, after the
    // failure, is the one checked.
    painted(junk, 40, 1);
    ASSERT_FALSE(settled(avatarImage("junk", 128), 40));
    EXPECT_EQ(at(painted(junk, 40, 1), 20, 4), avatarColor(5));
}

// The choice of file rests on logical size times pixel ratio. Up to 128 device pixels the 128 file
// is fetched: 64 at ratio 2 and 128 at ratio 1 both reach exactly 128. One logical pixel more, 65
// at ratio 2, makes 130 and takes the 512 file. The two files differ in colour, so the painted
// pixel tells which one was used.
TEST_F(AvatarViewTest, TheFileFollowsTheDrawnDevicePixels)
{
    avatars.addPicture("K-128.jpg", jpeg(kRed, 128));
    avatars.addPicture("K-512.jpg", jpeg(kBlue, 512));
    const struct {
        double size;
        double ratio;
        QString file;
        int pixels;
        QRgb colour;
    } cases[] = {
        {64, 2, "/avatars/K-128.jpg", 128, kRed},
        {65, 2, "/avatars/K-512.jpg", 130, kBlue},
        {128, 1, "/avatars/K-128.jpg", 128, kRed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file.toStdString() + " at " + std::to_string(c.size));
        // Every case starts with no decoded picture, no remembered load, no cached file and no
        // recorded request. Otherwise the third case would find the 128 file left by the first,
        // and its list of requests would be empty.
        AvatarPictures::instance().clear();
        _forgetAvatarLoads();
        QDir(avatarCacheDir()).removeRecursively();
        server.clearRequests();
        const AvatarSpec spec{.id = 9, .name = "K", .key = "K"};
        // Until the picture is there the tile shows.
        EXPECT_EQ(at(painted(spec, c.size, c.ratio), c.size / 2, 3), avatarColor(9));
        // This repeats the choice the paint has just made, so that settled waits for the same
        // load.
        const AvatarImage image = avatarImage("K", c.pixels > 128 ? 512 : 128);
        ASSERT_TRUE(settled(image, c.pixels));
        EXPECT_EQ(pictureRequests(), QStringList{c.file});
        const QImage shown = painted(spec, c.size, c.ratio);
        EXPECT_TRUE(near(at(shown, c.size / 2, c.size / 2), c.colour, 12)) << hex(at(shown, c.size / 2, c.size / 2));
        EXPECT_EQ(qAlpha(at(shown, 0.5, 0.5)), 0); // round
        // The picture is held at the size drawn, not the size of its file: the 512 file drawn at
        // 130 device pixels is kept as 130 by 130.
        EXPECT_EQ(AvatarPictures::instance().peek(image, c.pixels).size(), QSize(c.pixels, c.pixels));
    }
}

TEST_F(AvatarViewTest, PastTheBudgetTheLeastRecentlyUsedPicturesGoAndComeBackWhenDrawn)
{
    // 2048 × 2048 decoded pixels are 16 MiB: four fit the 64 MiB budget.
    AvatarPictures &pictures = AvatarPictures::instance();
    const QString keys[] = {"p-fox", "p-bear", "p-arches", "p-artist", "p-astronaut"};
    constexpr int kEdge = 2048;
    // Asking through picture() starts the load and gives nothing yet. The null result also proves
    // that the key was not already held.
    auto load = [&](const QString &key) {
        const AvatarImage image = avatarImage(key, 512);
        EXPECT_TRUE(pictures.picture(image, kEdge).isNull());
        return settled(image, kEdge);
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(load(keys[i])) << keys[i].toStdString();
    EXPECT_EQ(pictures.heldBytes(), 4 * qint64(kEdge) * kEdge * 4);
    // Unlike peek(), picture() counts as a use. Fox was loaded first and would be the next to go;
    // after this call the order from oldest is bear, arches, artist, fox.
    EXPECT_FALSE(pictures.picture(avatarImage("p-fox", 512), kEdge).isNull()); // fox is now the newest
    ASSERT_TRUE(load(keys[4]));
    EXPECT_LE(pictures.heldBytes(), AvatarPictures::kLimitBytes);
    // The checks use peek() so that looking does not change the order. The fifth picture has
    // pushed out bear alone, leaving arches, artist, fox and astronaut from oldest to newest.
    EXPECT_TRUE(pictures.peek(avatarImage("p-bear", 512), kEdge).isNull());
    for (const char *kept : {"p-fox", "p-arches", "p-artist", "p-astronaut"})
        EXPECT_FALSE(pictures.peek(avatarImage(kept, 512), kEdge).isNull()) << kept;

    const int decodes = pictures.decodes();
    // Bear is no longer held, so this call returns nothing and starts a new load, which adds
    // exactly one decode. The budget is full again, and arches, now the oldest, makes room.
    EXPECT_TRUE(pictures.picture(avatarImage("p-bear", 512), kEdge).isNull());
    ASSERT_TRUE(settled(avatarImage("p-bear", 512), kEdge));
    EXPECT_EQ(pictures.decodes(), decodes + 1);
    EXPECT_TRUE(pictures.peek(avatarImage("p-arches", 512), kEdge).isNull());
}

TEST_F(AvatarViewTest, APictureWhoseHeaderClaimsMoreThan4096PixelsASideIsNotDecoded)
{
    // A PNG header of 5000 × 10 pixels (the rest does not matter: nothing may be read past it).
    QImage wide(5000, 10, QImage::Format_RGB32);
    wide.fill(kRed);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    wide.save(&buffer, "PNG");
    // 5000 is over the limit of 4096 on one side, which is enough to refuse the picture although
    // the other side is only 10.
    EXPECT_TRUE(AvatarPictures::decodeRound(bytes, 128).isNull());
    // 4096 is allowed; a long strip covers the circle with its middle.
    QImage strip(4096, 8, QImage::Format_RGB32);
    strip.fill(kBlue);
    QByteArray stripBytes;
    QBuffer stripBuffer(&stripBytes);
    stripBuffer.open(QIODevice::WriteOnly);
    strip.save(&stripBuffer, "PNG");
    const QImage round = AvatarPictures::decodeRound(stripBytes, 64);
    ASSERT_EQ(round.size(), QSize(64, 64));
    EXPECT_TRUE(near(round.pixel(32, 32), kBlue, 4));
    // Served, it leaves the tile.
    avatars.addPicture("wide-128.jpg", bytes);
    Avatar avatar(2, "Wide", "wide", 40);
    // The server does deliver the file, but decoding refuses it. The load therefore ends without a
    // picture, and the avatar falls back to its letter.
    ASSERT_FALSE(settled(avatarImage("wide", 128), 40));
    EXPECT_EQ(avatar.face(), AvatarFace::Kind::letter);
}

TEST_F(AvatarViewTest, ANewKeyInTheBookChangesFollowingViewsWithoutABlankFrame)
{
    avatars.addPicture("K-128.jpg", jpeg(kRed, 128));
    avatars.addPicture("L-128.jpg", jpeg(kBlue, 128));
    QWidget window;
    // The two avatars differ only in whether they follow the book, so any later difference between
    // them comes from that. The window owns both.
    auto *following = new Avatar(7, "Bảo", "K", 40, false, true, &window);
    auto *fixed = new Avatar(7, "Bảo", "K", 40, false, false, &window);
    fixed->move(50, 0);
    window.resize(100, 40);
    // One wait serves both avatars, since they want the same key, variant and pixel size.
    ASSERT_TRUE(settled(avatarImage("K", 128), 40));
    spinOnce();
    ASSERT_EQ(following->face(), AvatarFace::Kind::picture);
    ASSERT_EQ(fixed->face(), AvatarFace::Kind::picture);

    // The next frame after the book learns still shows a picture: the old one until the new lands.
    AvatarBook::instance().learn(7, "L");
    // The name changes as soon as the book learns the key, while the pixels stay red until the
    // blue picture has been decoded.
    EXPECT_EQ(following->objectName(), "avatar-7-L");
    EXPECT_EQ(following->face(), AvatarFace::Kind::picture);
    EXPECT_TRUE(near(following->grab().toImage().pixel(20, 20), kRed, 12));
    ASSERT_TRUE(settled(avatarImage("L", 128), 40));
    spinOnce();
    EXPECT_TRUE(near(following->grab().toImage().pixel(20, 20), kBlue, 12));
    EXPECT_EQ(fixed->objectName(), "avatar-7-K");
    EXPECT_TRUE(near(fixed->grab().toImage().pixel(20, 20), kRed, 12));

    // Painted rows that follow are asked to repaint and draw the new key.
    AvatarBook::instance().learn(7, "K");
    // The spec still says L, yet red is expected: a painted spec follows the book, which now says
    // K. K's picture is still held from the start of the test, so it is drawn on the first paint.
    EXPECT_TRUE(near(at(painted({.id = 7, .name = "Bảo", .key = "L"}, 40, 1), 20, 20), kRed, 12));
    // An empty key falls back to the tile at once.
    AvatarBook::instance().learn(7, "");
    EXPECT_EQ(following->face(), AvatarFace::Kind::letter);
    EXPECT_TRUE(following->findChild<QWidget *>("avatar-letter-7"));
}

TEST_F(AvatarViewTest, APaintedRowIsAskedToRepaintWhenItsPictureLands)
{
    avatars.addPicture("K-128.jpg", jpeg(kRed, 128));
    // This stands for a list row that draws its avatar by hand. It has no Avatar child that could
    // update itself, so a second paint has to come from the picture's arrival.
    class Row : public QWidget {
    public:
        int paints = 0;

    protected:
        void paintEvent(QPaintEvent *) override
        {
            ++paints;
            QPainter painter(this);
            paintAvatar(painter, QRectF(10, 0, 40, 40), {.id = 4, .name = "Row", .key = "K"});
        }
    };
    Row row;
    row.resize(60, 40);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    // Without a first paint the count would start at 0, and that first paint would pass for the
    // repaint the test waits for. It is also what starts the load.
    spinUntil([&] { return row.paints > 0; });
    // The count is taken before settled runs the event loop, because the repaint may already
    // happen in there. Taken afterwards, it could include that repaint and the wait below would
    // see no further one.
    const int before = row.paints;
    ASSERT_TRUE(settled(avatarImage("K", 128), 40));
    EXPECT_TRUE(spinUntil([&] { return row.paints > before; }));
    // The avatar starts at x = 10 and is 40 wide, so its centre is (30, 20).
    EXPECT_TRUE(near(row.grab().toImage().pixel(30, 20), kRed, 12));
}

TEST_F(AvatarViewTest, TheAccountAvatarIsTheSignedInAccountFollowingTheBook)
{
    Account user;
    user.id = 42;
    user.name = "Lan";
    user.avatar = "p-fox";
    // Id, name and key come from the account, and following is switched on by the class itself, so
    // a new key in the book shows without a new widget.
    AccountAvatar mine(user, 32);
    EXPECT_EQ(mine.objectName(), "avatar-42-p-fox");
    EXPECT_TRUE(mine.spec().follow);
    EXPECT_FALSE(mine.spec().group);
    AvatarBook::instance().learn(42, "p-bear");
    EXPECT_EQ(mine.objectName(), "avatar-42-p-bear");
    // With no account the avatar takes id 0 and an empty key and shows a letter tile.
    AccountAvatar nobody(std::nullopt, 32);
    EXPECT_EQ(nobody.objectName(), "avatar-0-");
    EXPECT_TRUE(nobody.findChild<QWidget *>("avatar-letter-0"));
}
