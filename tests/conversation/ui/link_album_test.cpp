// Picture links of a text, and the album: its counter, arrows under the mouse, thumbnails, dots,
// paging by drag, and a shrinking list; pictures come from the stand-in's file store.

#include "api/api.h"
#include "engine/clock.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "media/ui/link_album.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

// Checks which addresses in a text count as pictures, then drives a real album widget with
// synthetic mouse events and reads back its index, track position and named child widgets. The
// fixture registers generated PNGs with the test server, builds album entries from their URLs and
// places the album in an exposed window. Page turns run on a manual clock, so a test moves the
// album, calls settle() and only then checks where it came to rest. Picture loading runs on real
// requests instead, so those tests spin until a tile leaves its loading phase.
TEST(ImageLinksTest, PictureAddressesOfAText)
{
    // The rows pin down the edges of a match: trailing punctuation and brackets are cut off, a
    // repeated address is listed once, and upper case in scheme or extension is accepted and kept.
    // The extension must end the path, so "page?img=x.jpg" gives nothing while "a.jpg?x=1" keeps
    // its query.
    const struct {
        const char *text;
        QStringList links;
    } cases[] = {
        {"https://a.example/x.png, và https://a.example/x.png.", {"https://a.example/x.png"}},
        {"Xem HTTPS://A.example/Ảnh.JPG nhé", {"HTTPS://A.example/Ảnh.JPG"}},
        {"https://a.example/page?img=x.jpg", {}},
        {"https://a.example/a.jpg?x=1 và https://a.example/b.webp#top",
         {"https://a.example/a.jpg?x=1", "https://a.example/b.webp#top"}},
        {"(https://a.example/a.png)", {"https://a.example/a.png"}},
        {"[x](https://a.example/a.png)", {"https://a.example/a.png"}},
        {"https://a.example/a.jpeg! https://a.example/b.gif? https://a.example/c.avif",
         {"https://a.example/a.jpeg", "https://a.example/b.gif", "https://a.example/c.avif"}},
        {"https://a.example/a.pdf ftp://a.example/a.png https://a.example/png", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(imageLinks(QString::fromUtf8(c.text)), c.links) << c.text;
}

class AlbumTest : public ::testing::Test {
protected:
    // isVisible() is true only when the ancestors are shown too, so the window has to be up before
    // a test asks about arrows.
    void SetUp() override
    {
        window.resize(520, 520);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override { resetDisplaySettings(); }

    // Registers n pictures under the ids p0, p1 and so on, and returns entries pointing at them.
    // Colours repeat after five: picture 5 would look like picture 0.
    QList<AlbumPicture> pictures(int n)
    {
        static const quint32 colours[] = {0x3366cc, 0xcc6633, 0x33cc66, 0x9933cc, 0xcccc33};
        QList<AlbumPicture> list;
        for (int i = 0; i < n; ++i) {
            const QString id = QStringLiteral("p%1").arg(i);
            files.add(id, pngBytes(320, 240, colours[i % 5]));
            AlbumPicture picture;
            picture.url = api.fileUrl(id);
            picture.thumbUrl = api.fileUrl(id, true);
            picture.client = &api;
            list.append(picture);
        }
        return list;
    }

    // Must run before child(), visible() or hover(), which all search below the album stored here.
    PictureAlbum &show(QList<AlbumPicture> list)
    {
        album = new PictureAlbum(std::move(list), 400, QStringLiteral("photo-album"), QStringLiteral("viewer"),
                                 &window);
        album->move(10, 10);
        album->show();
        // Delivers the pending show and layout events, so that geometry and visibility can be read
        // at once.
        QApplication::processEvents();
        return *album;
    }

    template<typename T = QWidget>
    T *child(const QString &name) const
    {
        return album->findChild<T *>(name);
    }
    // A widget that does not exist counts as invisible, so a false result does not tell hidden
    // from absent.
    bool visible(const QString &name) const
    {
        QWidget *widget = child(name);
        return widget && widget->isVisible();
    }
    // sendEvent() delivers synchronously, so the arrows can be checked right after the call
    // without spinning.
    void hover(bool in)
    {
        QWidget *frame = child("photo-album");
        if (in) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), frame->mapToGlobal(QPointF(5, 5)));
            QApplication::sendEvent(frame, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(frame, &leave);
        }
    }
    // 400 lies beyond the 260 ms of a page turn, so one call finishes the animation.
    void settle() { clock.advance(400); }

    // The order of these members matters, as they are destroyed in reverse: the window goes, with
    // its child widgets, while the api, the server and the clock they use still exist.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInFiles files{server};
    Api api{QUrl(server.origin())};
    QWidget window;
    PictureAlbum *album = nullptr;
};

TEST_F(AlbumTest, CounterArrowsUnderTheMouseAndThumbnails)
{
    PictureAlbum &a = show(pictures(5));
    EXPECT_EQ(child("photo-album-count")->accessibleName(), "1/5");
    // The 6 + 46 pixels come on top of the frame only with several pictures; an album of one is
    // exactly frameHeight(400) high.
    EXPECT_EQ(a.height(), PictureAlbum::frameHeight(400) + 6 + 46);
    // No arrows until the mouse is over the frame, and none towards an end.
    EXPECT_FALSE(visible("photo-album-previous"));
    EXPECT_FALSE(visible("photo-album-next"));
    hover(true);
    // The album opens on index 0, so even under the mouse there is nothing to go back to.
    EXPECT_FALSE(visible("photo-album-previous"));
    EXPECT_TRUE(visible("photo-album-next"));

    QTest::mouseClick(child("photo-album-next"), Qt::LeftButton, {}, QPoint(24, 24));
    // The manual clock has not advanced since the click, so the turn is still under way here.
    EXPECT_TRUE(a.track().isMoving()); // animated over 260 ms
    settle();
    EXPECT_EQ(a.index(), 1);
    EXPECT_EQ(child("photo-album-count")->accessibleName(), "2/5");
    EXPECT_TRUE(visible("photo-album-previous"));

    // Jumps from index 1 straight to 4, the last page, where the next arrow has to disappear.
    QTest::mouseClick(child("photo-album-thumb-4"), Qt::LeftButton, {}, QPoint(23, 23));
    settle();
    EXPECT_EQ(a.index(), 4);
    EXPECT_EQ(child("photo-album-count")->accessibleName(), "5/5");
    EXPECT_TRUE(visible("photo-album-previous"));
    EXPECT_FALSE(visible("photo-album-next"));
    EXPECT_EQ(child("photo-album-page-4")->x(), 0);
    // For a person to look at: the album under the mouse.
    auto *page = child<PictureTile>("photo-album-page-4");
    // The tile's picture arrives by request, which the manual clock does not drive, so this waits
    // for the ready phase before the grab.
    ASSERT_TRUE(spinUntil([&] { return page->phase() == PictureTile::Phase::ready; }));
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    a.grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/album_under_mouse.png"));
    // At index 4 the previous arrow was showing, so its absence now comes from the mouse leaving.
    hover(false);
    EXPECT_FALSE(visible("photo-album-previous"));
}

TEST_F(AlbumTest, AMouseDragTurnsOnePageAndATapDoesNot)
{
    PictureAlbum &a = show(pictures(3));
    QWidget *frame = child("photo-album");
    // Follows Qt's convention for mouse events: a move names no button but reports the left one as
    // held, while a release names the left button and reports none as held.
    const auto mouse = [&](QEvent::Type type, QPoint at) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), frame->mapToGlobal(QPointF(at)),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(frame, &event);
    };
    // Drags 100 pixels to the left, from 300 to 200, with 2 pixels of vertical drift: enough to
    // turn from page 0 to page 1.
    mouse(QEvent::MouseButtonPress, QPoint(300, 100));
    mouse(QEvent::MouseMove, QPoint(250, 100));
    mouse(QEvent::MouseMove, QPoint(200, 102));
    mouse(QEvent::MouseButtonRelease, QPoint(200, 102));
    settle();
    EXPECT_EQ(a.index(), 1);
    // A short wobble goes back to the page it started on.
    mouse(QEvent::MouseButtonPress, QPoint(200, 100));
    mouse(QEvent::MouseMove, QPoint(215, 100));
    mouse(QEvent::MouseMove, QPoint(230, 100));
    mouse(QEvent::MouseButtonRelease, QPoint(230, 100));
    settle();
    EXPECT_EQ(a.index(), 1);
    // The index alone would not show a track left between two pages; the position has to be back
    // at exactly 1.
    EXPECT_DOUBLE_EQ(a.track().position(), 1.0);
}

TEST_F(AlbumTest, AShrinkingListShowsItsLastPictureWithoutAnimation)
{
    PictureAlbum &a = show(pictures(5));
    a.moveTo(3);
    settle();
    ASSERT_EQ(a.index(), 3);
    // Two pictures remain while index 3 is shown, so the album has to fall back to index 1, the
    // last one left.
    QList<AlbumPicture> two = a.pictures().mid(0, 2);
    a.setPictures(two);
    EXPECT_EQ(a.index(), 1);
    QApplication::processEvents(); // after the frame
    // settle() is deliberately not called: with the clock standing still, an animated move would
    // not have arrived yet.
    EXPECT_DOUBLE_EQ(a.track().position(), 1.0);
    EXPECT_FALSE(a.track().isMoving());
    EXPECT_EQ(child("photo-album-count")->accessibleName(), "2/2");
    EXPECT_EQ(child("photo-album-page-1")->x(), 0);
}

TEST_F(AlbumTest, OnePictureHasNoCounterArrowsDotsOrStrip)
{
    PictureAlbum &a = show(pictures(1));
    hover(true);
    // These parts must not be created at all, hence the comparison with nullptr instead of a
    // visibility check; the hover rules out that they are merely waiting for the mouse.
    for (const char *name :
         {"photo-album-count", "photo-album-previous", "photo-album-next", "photo-album-dots", "photo-album-thumb-0"})
        EXPECT_EQ(child(name), nullptr) << name;
    EXPECT_EQ(a.height(), PictureAlbum::frameHeight(400));
}

TEST_F(AlbumTest, LinkPicturesComeThroughTheProxyAndAFailedOneShowsTheErrorView)
{
    // The proxy knows one of the two links.
    files.addLinkImage("https://a.example/x.png", pngBytes(200, 100, 0x44aa66));
    // Tells the album how to fetch a link: the request goes to the api's own address with the
    // image headers, and the original link travels in the query item "u".
    const auto linkPicture = [this](const QString &link) {
        return std::pair<HeaderList, QUrl>{api.imageHeaders(), api.linkImageUrl(link)};
    };
    album = new LinkAlbum({"https://a.example/x.png", "https://b.example/y.jpg"}, 400, linkPicture, &api, &window);
    album->show();
    auto *first = child<PictureTile>("link-album-page-0");
    auto *second = child<PictureTile>("link-album-page-1");
    ASSERT_TRUE(first && second);
    // The two requests may finish in either order, so this waits until neither tile is loading
    // before looking at the outcomes.
    ASSERT_TRUE(spinUntil([&] {
        return first->phase() != PictureTile::Phase::loading && second->phase() != PictureTile::Phase::loading;
    }));
    EXPECT_EQ(first->phase(), PictureTile::Phase::ready);
    EXPECT_EQ(second->phase(), PictureTile::Phase::failed);
    EXPECT_EQ(second->errorStatus(), 404);
    const auto asked = server.requests("GET", "/api/v1/linkimage");
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.first().queryItem("u"), "https://a.example/x.png");

    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    album->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/link_album.png"));
}

} // namespace
} // namespace doz::test
