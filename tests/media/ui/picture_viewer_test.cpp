// The picture viewer over a window: counter and caption, keys, clicks on and beside the picture,
// zoom stopping the mouse's paging, a gone picture closing it, the top buttons of linked and chat
// pictures, the mouse's back button, and opening a linked picture's site.

#include "api/api.h"
#include "base/detach.h"
#include "widgets/open_link.h"
#include "engine/clock.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/test_helpers.h"
#include "widgets/display_settings.h"
#include "widgets/back_claim.h"
#include "widgets/controls/dialogs.h"
#include "media/ui/picture_viewer.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(800, 600);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Links are recorded instead of opened, so no browser starts and a test can check what
        // would have been opened.
        setLinkOpener([this](const QUrl &url) { opened.append(url); });
    }
    void TearDown() override
    {
        // The opener, notices and display settings are shared by the process, so each is put back
        // before the next test.
        setLinkOpener({});
        TopNotice::clear();
        resetDisplaySettings();
        if (viewer)
            viewer->dismiss();
        // A widget given to deleteLater is normally freed only by an event loop. Sending those
        // events here frees it while the window, client and server still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    AlbumPicture picture(const QString &id, std::optional<QString> caption = std::nullopt)
    {
        // A picture is registered only on its first use. Asking for the same id again therefore
        // does not undo an answer that a test has since changed, such as a gone file.
        if (!added.contains(id)) {
            files.add(id, pngBytes(300, 300, 0x3366cc)); // square: the window shows black beside it
            added.insert(id);
        }
        AlbumPicture p;
        p.url = api.fileUrl(id);
        p.client = &api;
        p.caption = caption;
        return p;
    }
    QList<AlbumPicture> pictures(int n)
    {
        QList<AlbumPicture> list;
        for (int i = 0; i < n; ++i)
            list.append(picture(QStringLiteral("v%1").arg(i)));
        return list;
    }

    PictureViewer &open(QList<AlbumPicture> list, int start)
    {
        detach(showPictureViewer(&window, std::move(list), start), "viewer");
        viewer = nullptr;
        // A viewer dismissed earlier may still be a child of the window until its deletion runs,
        // so the search takes the one that is open and not simply the first found.
        for (PictureViewer *v : window.findChildren<PictureViewer *>("photo-album-viewer"))
            if (v->isOpen())
                viewer = v;
        EXPECT_TRUE(viewer);
        return *viewer;
    }
    template<typename T = QWidget>
    T *child(const QString &name) const
    {
        return viewer ? viewer->findChild<T *>(name) : nullptr;
    }
    // False covers both a hidden widget and one that was never made, so a check for false does not
    // tell the two apart.
    bool visible(const QString &name) const
    {
        QWidget *widget = child(name);
        return widget && widget->isVisible();
    }
    bool isOpen() const { return viewer && viewer->isOpen(); }
    // The repeat flag makes the event look like one from a key held down.
    void key(int code, bool repeat = false)
    {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, QString(), repeat);
        QApplication::sendEvent(viewer, &press);
    }
    // Longer than a page change takes, so the page is at rest afterwards.
    void settle() { clock.advance(400); }
    // A left-button event of a mouse drag, straight to the viewer.
    void mouse(QEvent::Type type, QPoint at)
    {
        // As Qt reports it, the held buttons on a release no longer include the one let go, while
        // a move names no button of its own but still has the left one held.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), viewer->mapToGlobal(QPointF(at)),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(viewer, &event);
    }
    // The current page's shield once its picture is drawn.
    QWidget *loadedShield()
    {
        QWidget *shield = nullptr;
        EXPECT_TRUE(spinUntil([&] {
            // Neighbouring pages have shields too. The current page is the visible one at x = 0,
            // and the width check passes over a shield that has not yet been sized to its picture.
            for (QWidget *s : viewer->findChildren<QWidget *>("viewer-shield"))
                if (s->parentWidget()->isVisible() && s->parentWidget()->x() == 0 && s->width() > 100)
                    shield = s;
            return shield != nullptr;
        }));
        return shield;
    }

    // The clock is declared first and put in place at once, so the members after it are created
    // while it is in force and destroyed before it goes.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInFiles files{server};
    Api api{QUrl(server.origin())};
    QWidget window;
    QPointer<PictureViewer> viewer;
    QSet<QString> added;
    QList<QUrl> opened;
};

TEST_F(ViewerTest, CounterMovesUpForACaption)
{
    QList<AlbumPicture> list = pictures(7);
    list[2] = picture("v2", QStringLiteral("biển.png · 400×300 · 12 KB"));
    PictureViewer &v = open(list, 2);
    EXPECT_TRUE(v.hasFocus());
    auto *counter = child<QLabel>("viewer-count");
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->text(), "3 / 7");
    // QRect's bottom is the last row inside the rectangle, hence the extra 1: in a window 600
    // high, a bottom of 559 leaves 600 - 559 - 1 = 40 pixels. Without a caption the gap is 16.
    EXPECT_EQ(window.height() - counter->geometry().bottom() - 1, 40);
    EXPECT_TRUE(visible("viewer-caption"));
    // Waits for the picture to be drawn, or the saved image could show an empty page. That image
    // is for people to look at; no check reads it.
    loadedShield();
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    window.grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/viewer_caption.png"));

    key(Qt::Key_Right);
    settle();
    EXPECT_EQ(counter->text(), "4 / 7");
    EXPECT_EQ(window.height() - counter->geometry().bottom() - 1, 16);
    EXPECT_FALSE(visible("viewer-caption"));
}

TEST_F(ViewerTest, KeysRepeatAndStopAtTheEndsAndEscapeCloses)
{
    PictureViewer &v = open(pictures(3), 1);
    // The first press goes from page 1 to 0, and the second finds no page before it and changes
    // nothing.
    key(Qt::Key_Left, true);
    settle();
    EXPECT_EQ(v.at(), 0);
    EXPECT_FALSE(visible("viewer-previous"));
    key(Qt::Key_Left, true);
    settle();
    EXPECT_EQ(v.at(), 0);
    key(Qt::Key_Right);
    clock.advance(150); // past the middle: the page on show is the next one
    // This press arrives while the page is still sliding. It counts from the page on show, so the
    // two presses lead from 0 to 1 and then to 2, and the second is not lost.
    key(Qt::Key_Right, true);
    settle();
    EXPECT_EQ(v.at(), 2);
    EXPECT_FALSE(visible("viewer-next"));
    EXPECT_TRUE(visible("viewer-previous"));
    key(Qt::Key_Escape);
    EXPECT_FALSE(isOpen());
}

TEST_F(ViewerTest, OnePictureHasNoArrowsOrCounter)
{
    PictureViewer &v = open(pictures(1), 0);
    EXPECT_FALSE(visible("viewer-previous"));
    EXPECT_FALSE(visible("viewer-next"));
    EXPECT_FALSE(visible("viewer-count"));
    key(Qt::Key_Right);
    settle();
    EXPECT_EQ(v.at(), 0);
}

TEST_F(ViewerTest, AClickOnThePictureDoesNothingAndBesideItCloses)
{
    open(pictures(2), 0);
    // The shield lies over the picture and its parent is the backdrop, so one click lands on each
    // of the two.
    QWidget *shield = loadedShield();
    QTest::mouseClick(shield, Qt::LeftButton, {}, shield->rect().center());
    EXPECT_TRUE(isOpen());
    QWidget *backdrop = shield->parentWidget();
    ASSERT_EQ(backdrop->objectName(), "viewer-backdrop");
    // The picture is square, so in an 800 by 600 window it is at most 600 wide when fitted, with
    // 100 pixels free on either side. A click at x = 5 falls well inside that strip.
    QTest::mouseClick(backdrop, Qt::LeftButton, {}, QPoint(5, backdrop->height() / 2));
    EXPECT_FALSE(isOpen());
}

TEST_F(ViewerTest, ZoomStopsMousePagingUntilAKeyChangesThePage)
{
    PictureViewer &v = open(pictures(3), 0);
    // A drag of 300 pixels to the left in two moves, used unchanged before and after the zoom is
    // dropped, so the zoom is what makes the results differ.
    const auto drag = [&] {
        mouse(QEvent::MouseButtonPress, QPoint(600, 300));
        mouse(QEvent::MouseMove, QPoint(450, 300));
        mouse(QEvent::MouseMove, QPoint(300, 300));
        mouse(QEvent::MouseButtonRelease, QPoint(300, 300));
        settle();
    };
    // The two scales sit on either side of the limit: 1.009 still counts as unzoomed and 1.01 as
    // zoomed, so a tiny change of scale does not block paging.
    v.setTransformAt(0, QTransform::fromScale(1.009, 1.009));
    EXPECT_FALSE(v.zoomed());
    v.setTransformAt(0, QTransform::fromScale(1.01, 1.01));
    EXPECT_TRUE(v.zoomed());
    drag();
    EXPECT_EQ(v.at(), 0); // the drag panned the picture instead
    key(Qt::Key_Right);
    settle();
    EXPECT_EQ(v.at(), 1);
    EXPECT_TRUE(v.transformAt(0).isIdentity()); // left behind unzoomed
    EXPECT_FALSE(v.zoomed());
    drag();
    EXPECT_EQ(v.at(), 2); // an unzoomed picture pages by mouse drag
}

TEST_F(ViewerTest, AGonePictureClosesTheViewerUnlessALayerLiesAbove)
{
    // Made before the file is marked gone, since the first call registers the picture with good
    // bytes. The viewers below get copies of it, which register nothing.
    const AlbumPicture base = picture("g");
    files.gone({"g"});
    int asked = 0;
    const auto gonePicture = [&] {
        AlbumPicture p = base;
        // The counter shows that a load error has reached the viewer. Waiting on it lets the test
        // check that nothing closed without guessing how long the request takes.
        p.goneWhen = [&asked](const PictureLoadError &error) {
            ++asked;
            return error.status == 410;
        };
        return p;
    };
    // A layer above: the viewer stays.
    PictureViewer &first = open({gonePicture()}, 0);
    QWidget above(&window);
    pushPopup(&above);
    ASSERT_TRUE(spinUntil([&] { return asked == 1; }));
    settle();
    EXPECT_TRUE(first.isOpen());
    EXPECT_FALSE(first.closing());
    // The layer has to be taken off before the next viewer opens, or that one would also count as
    // covered and stay.
    removePopup(&above);
    first.dismiss();

    // On top: the controls fade, then it closes.
    PictureViewer &second = open({gonePicture()}, 0);
    ASSERT_TRUE(spinUntil([&] { return asked == 2; }));
    // Closing takes two steps: at once the viewer is marked as closing but is still open, and only
    // when the controls' fade time has passed on the manual clock does it close.
    EXPECT_TRUE(second.closing());
    EXPECT_TRUE(second.isOpen());
    clock.advance(PictureViewer::kControlsMs);
    EXPECT_FALSE(isOpen());

    // A load error that is not gone never closes it.
    files.fail("g", 500);
    PictureViewer &third = open({gonePicture()}, 0);
    ASSERT_TRUE(spinUntil([&] { return asked == 3; }));
    settle();
    EXPECT_TRUE(third.isOpen());
}

TEST_F(ViewerTest, LinkedAndChatPicturesHaveTheirButtons)
{
    AlbumPicture linked = picture("l");
    linked.site = QStringLiteral("https://a.example/post/1");
    // With a cancelled download the page offers the download button. The test then changes this
    // value itself and expects the buttons to follow while the page stays on show.
    ValueNotifier<DownloadProgress> progress(DownloadProgress{DownloadPhase::cancelled, 0, 0, {}});
    int downloads = 0;
    int cancels = 0;
    AlbumPicture chat = picture("c");
    chat.onDownload = [&] { ++downloads; };
    chat.onCancel = [&] { ++cancels; };
    chat.progress = &progress;
    open({linked, chat}, 0);
    EXPECT_TRUE(visible("photo-album-viewer-open-link"));
    EXPECT_EQ(child("photo-album-viewer-open-link")->toolTip(), "Mở liên kết");
    EXPECT_FALSE(visible("photo-album-viewer-download"));
    EXPECT_FALSE(visible("photo-album-viewer-cancel-download"));
    QTest::mouseClick(child("photo-album-viewer-open-link"), Qt::LeftButton);
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://a.example/post/1")});

    key(Qt::Key_Right);
    settle();
    EXPECT_FALSE(visible("photo-album-viewer-open-link"));
    EXPECT_TRUE(visible("photo-album-viewer-download"));
    EXPECT_EQ(child("photo-album-viewer-download")->toolTip(), "Tải xuống");
    EXPECT_FALSE(visible("photo-album-viewer-cancel-download"));
    QTest::mouseClick(child("photo-album-viewer-download"), Qt::LeftButton);
    // The click only calls the callback; the progress is moved by hand on the next line, so the
    // cancel button depends on the progress and not on the click.
    EXPECT_EQ(downloads, 1);
    progress.setValue({DownloadPhase::running, 10, 100, {}});
    ASSERT_TRUE(visible("photo-album-viewer-cancel-download"));
    EXPECT_EQ(child("photo-album-viewer-cancel-download")->accessibleName(), "Huỷ tải");
    QTest::mouseClick(child("photo-album-viewer-cancel-download"), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    progress.setValue({DownloadPhase::cancelled, 10, 100, {}});
    EXPECT_FALSE(visible("photo-album-viewer-cancel-download"));
}

TEST_F(ViewerTest, OnlyWebSitesOpenAndHiddenCharactersAreAskedAbout)
{
    const auto openSite = [&](const QString &site) {
        AlbumPicture p = picture("s");
        p.site = site;
        open({p}, 0);
        QTest::mouseClick(child("photo-album-viewer-open-link"), Qt::LeftButton);
        // Lets events queued by the click run, so a link opened a little later would already be on
        // the list when it is checked.
        QApplication::processEvents();
    };
    openSite("javascript:alert(1)");
    EXPECT_TRUE(opened.isEmpty());
    // The first viewer is dismissed so that the next open finds the new one.
    viewer->dismiss();
    // U+202E turns the direction of the text after it, so "gnp.exe" can be shown as "exe.png" and
    // the address looks like a picture. Such a site is opened only after the question is
    // confirmed.
    openSite(QString::fromUtf8("https://a.example/\u202Egnp.exe"));
    EXPECT_TRUE(opened.isEmpty()); // the question comes first
    QWidget *confirm = nullptr;
    // The single equals sign is meant: the button is stored as soon as the search finds it, and
    // the wait ends when it is no longer null.
    ASSERT_TRUE(spinUntil([&] { return (confirm = window.findChild<QWidget *>("confirm-ok")) != nullptr; }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    // The address is opened as given, with the character still in it; confirming does not rewrite
    // it.
    EXPECT_EQ(opened.first(), QUrl(QString::fromUtf8("https://a.example/\u202Egnp.exe")));
}

TEST_F(ViewerTest, TheMouseBackButtonClosesUnlessALayerAboveClaimedThePress)
{
    open(pictures(2), 0);
    // The claim is made on the very event that is then sent to the viewer. The second press has
    // another timestamp, so the claim on the first does not cover it and the viewer closes.
    const auto back = [&](quint64 stamp, bool claimedAbove) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(400, 300), viewer->mapToGlobal(QPointF(400, 300)),
                          Qt::BackButton, Qt::BackButton, Qt::NoModifier);
        press.setTimestamp(stamp);
        if (claimedAbove) {
            EXPECT_TRUE(claimOverlayMouseBack(press));
        }
        QApplication::sendEvent(viewer, &press);
    };
    back(1000, true);
    EXPECT_TRUE(isOpen());
    back(2000, false);
    EXPECT_FALSE(isOpen());
}

TEST(PictureSwipeTest, ViewersDoNotCloseOnASwipe)
{
    EXPECT_FALSE(pictureSwipeToClose());
}

} // namespace
} // namespace doz::test
