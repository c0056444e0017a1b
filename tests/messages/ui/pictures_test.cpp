// The media of painted rows against the stand-in: frame sizes, the size text, the stranger gate
// (nothing loads before the tap, one tap opens every gate of those files, a new session holds them
// again), a picture the server deleted, opening the viewer, picture links as an album, a file row
// following its downloads, and opening a file with the desktop.

#include "support/chat_fixture.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "media/ui/video_bubble.h"
#include "media/ui/link_album.h"
#include "messages/ui/pictures.h"
#include "files/ui/download_actions.h"
#include "state/downloads.h"
#include "state/files.h"
#include "storage/storage_format.h"
#include "support/fake_file_panels.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "media/ui/picture_viewer.h"

#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>

namespace doz::test {
namespace {

// Id of the one chat whose person SetUp marks as a stranger, so pictures flagged fromStranger are
// held in this chat only.
constexpr qint64 kStranger = 31;

TEST(PictureSizesTest, FrameHeights)
{
    // The height follows the picture's shape within limits: 100x1000 in a frame 400 wide would
    // need 4000 and is cut to 420, or to 240 for a placeholder, while 4000x100 would need 10 and
    // is raised to 60. When either side is 0 the shape is unknown and 3/4 of the width is used,
    // 400 giving 300. Inside the limits nothing is cut: 400x300 at 300 gives 225.
    const struct {
        qint64 width, height;
        qreal frame;
        bool placeholder;
        int expected;
    } cases[] = {
        {100, 1000, 400, false, 420}, {4000, 100, 400, false, 60}, {0, 0, 400, false, 300},
        {640, 0, 400, false, 300},    {100, 1000, 400, true, 240}, {4000, 100, 400, true, 60},
        {400, 300, 300, true, 225},
    };
    for (const auto &c : cases) {
        ChatFile f;
        f.width = c.width;
        f.height = c.height;
        EXPECT_EQ(pictureFrameHeight(c.frame, f, c.placeholder), c.expected) << c.width << "x" << c.height;
    }
}

TEST(PictureSizesTest, SizeText)
{
    // Kilobytes round up, so a single byte already reads 1 KB and 1'048'575 bytes still read 1024
    // KB. From 1'048'576 on the text turns to megabytes with one decimal: 2'516'582 / 1'048'576 is
    // just under 2.4.
    const struct {
        qint64 bytes;
        const char *text;
    } cases[] = {{0, "0 KB"}, {1, "1 KB"}, {1'048'575, "1024 KB"}, {1'048'576, "1.0 MB"}, {2'516'582, "2.4 MB"}};
    // The same texts are expected in both languages, so the decimal sign stays a point in
    // Vietnamese too.
    for (const char *language : {"vi", "en"}) {
        setAppLanguage(QString::fromLatin1(language));
        for (const auto &c : cases)
            EXPECT_EQ(_size(c.bytes), c.text) << c.bytes;
    }
    // The language outlives this test, and the tests below compare Vietnamese texts, so it has to
    // be put back.
    setAppLanguage(QStringLiteral("vi"));
}

class PicturesTest : public ::testing::Test {
protected:
    // The window has to be really on screen before a test starts, since the tests click in it,
    // grab it and ask whether its children are visible.
    void SetUp() override
    {
        state->setUser(account(kOwnId));
        ChatSummary stranger = fixtureChat(kStranger, "Lạ", true);
        stranger.chat.person->stranger = true;
        state->chatsState().setChats(
            {fixtureChat(kPersonChat, "An", true), fixtureChat(kBotChat, "Bot", false), stranger});
        window.resize(600, 800);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Clears what a test may have left behind: the installed opener and any viewer still open.
    // Deferred deletions wait for an event loop to come round, and none runs here, so they are
    // sent by hand while the window and the state still exist.
    void TearDown() override
    {
        setUrlOpener(nullptr);
        for (auto *viewer : window.findChildren<PictureViewer *>())
            viewer->dismiss();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A picture served by the stand-in, and kept in the chat's loaded window.
    ChatFile picture(qint64 chat, const QString &id, bool fromStranger = false, const QString &kind = "photo",
                     const QString &album = QString())
    {
        files.add(id, pngBytes(320, 240, 0x3366cc), kind == "photo" ? "image/png" : "video/mp4");
        ChatFile f = fixtureFile(chat, id, kind, kind == "photo" ? "image/png" : "video/mp4");
        f.width = 320;
        f.height = 240;
        f.hasThumb = true;
        f.fromStranger = fromStranger;
        // Ids count up from 101, so messages of one test never share an id, even across chats.
        ChatMessage m = fixtureMessage(chat, ++nextId, true);
        m.file = f;
        if (!album.isEmpty())
            m.album = album;
        // Appends to the window, so calls add up and the first picture of a chat stays its first
        // row. Messages given the same album name end up in one row.
        state->chatsState().putWindow(chat, state->chatsState().window(chat) + QList<ChatMessage>{m}, true);
        return f;
    }
    // Reads the mark from the state, because the ChatFile that picture() returned is a copy that
    // does not follow later changes. An id that is not in the window counts as not gone.
    bool markedGone(qint64 chat, const QString &id)
    {
        for (const ChatMessage &m : state->chatsState().window(chat))
            if (m.file && m.file->id == id)
                return m.file->gone;
        return false;
    }
    int fileRequests(const QString &id) const
    {
        // Thumbnails and full pictures share this path and differ only in the query, so both are
        // counted.
        return int(server.requests("GET", QStringLiteral("/api/v1/files/") + id).size());
    }
    template<typename T>
    T *place(T *view)
    {
        view->setParent(&window);
        view->move(10, 10);
        view->show();
        QApplication::processEvents();
        return view;
    }
    // Null when no viewer is open. Viewers opened from picture links carry another object name and
    // are not found here.
    PictureViewer *viewer() const { return window.findChild<PictureViewer *>("photo-album-viewer"); }

    // A chat's loaded window shown as painted rows in a list over part of the window.
    struct PaintedPictures {
        // Owned by the fixture's window. A test may delete it earlier, but after that none of the
        // helpers below may be called, as they all go through it.
        ChatMessageList *list = nullptr;
        std::shared_ptr<ElementRowPainter> rows;
        QWidget *viewport() const { return list->view()->viewport(); }
        // The first row's element as last painted.
        const MessageElement *first() const
        {
            // repaint() paints at once instead of queueing, so the element returned reflects the
            // state of this moment. Call first() again after a change rather than keeping an older
            // pointer.
            viewport()->repaint();
            // Needs a list with at least one row; the result can still be null, which is why tests
            // assert it before use.
            return rows->elementOf(list->rows().first().key());
        }
        // A point of the first row's part, in the viewport.
        QPoint at(RowHit::Part part) const
        {
            // Part rectangles are relative to their row, while mouse events need viewport
            // positions. The row's corner is therefore taken from global to viewport coordinates
            // and the part's centre added to it. Row 0 must have an item in the view, since the
            // reference is used unchecked.
            const JumpItemRef item = list->view()->itemAt(list->indexOfRow(0));
            const QPoint topLeft = viewport()->mapFromGlobal(list->view()->globalRectOf(*item)->topLeft().toPoint());
            return topLeft + first()->partRect(part).center();
        }
    };
    // Shows the messages the chat has at this moment; add them before the call, or refresh the
    // list afterwards.
    PaintedPictures painted(qint64 chat, const QRect &where)
    {
        state->chatsState().putWindow(chat, state->chatsState().window(chat), true);
        PaintedPictures shown;
        shown.list = new ChatMessageList(*state, chat, {}, &window);
        shown.rows = std::make_shared<ElementRowPainter>(*state, chat, shown.list->view()->viewport());
        // The painter is shared with the list, so it stays valid for the test through the returned
        // struct even when the list is deleted.
        shown.list->setRowPainter(shown.rows);
        shown.list->setGeometry(where);
        shown.list->setOpening(false);
        shown.list->show();
        // Lets the layout and the first paint happen before a test asks for rows or rectangles.
        QApplication::processEvents();
        return shown;
    }

    // The order of these members matters. The files and the state are built from the server, so it
    // comes first. Destruction runs backwards, so the window, with the lists that refer to the
    // state, goes before the state does.
    StandIn server;
    StandInFiles files{server};
    StateParts parts{server.origin()};
    // Another name for the pointer inside parts, not a second owner.
    std::unique_ptr<AppState> &state = parts.state;
    QWidget window;
    qint64 nextId = 100;
};

TEST_F(PicturesTest, OneGateHoldsAWholeAlbumAndLoadsNothingBeforeItsTap)
{
    // Only a2 is flagged as a stranger's, yet the three files share an album and so one row: a
    // single flagged picture is enough to hold them all.
    for (const auto &[id, stranger] : {std::pair{"a1", false}, {"a2", true}, {"a3", false}})
        picture(kStranger, id, stranger, "photo", "trip");
    const PaintedPictures first = painted(kStranger, QRect(0, 0, 600, 400));
    const PaintedPictures second = painted(kStranger, QRect(0, 400, 600, 400)); // the same files in another list
    for (const PaintedPictures *shown : {&first, &second}) {
        const MessageElement *row = shown->first();
        ASSERT_TRUE(row);
        EXPECT_TRUE(row->held());
        // The size is the total of the album; a single fixture file reads 2 KB in the next test.
        EXPECT_TRUE(row->look().contains("\nheld Bấm để tải 3 ảnh (6 KB)\n")) << row->look().toStdString();
        EXPECT_EQ(row->partRect(RowHit::Part::picture).height(), 240);
    }
    // Gives a load that was started by mistake the chance to go out before the requests are
    // counted.
    QApplication::processEvents();
    for (const char *id : {"a1", "a2", "a3"})
        EXPECT_EQ(fileRequests(id), 0) << id;

    // The tap goes to the first list only. The second must open as well, because what was let
    // through is remembered per file and not per list.
    QTest::mouseClick(first.viewport(), Qt::LeftButton, {}, first.at(RowHit::Part::picture));
    EXPECT_FALSE(first.first()->held());
    EXPECT_FALSE(second.first()->held());
    EXPECT_TRUE(second.first()->look().contains("\npictures 3 album 1/3\n")) << second.first()->look().toStdString();
    // The first and the last file are awaited, which shows that the load covers more than the
    // picture on the current page, and also files that were never flagged.
    EXPECT_TRUE(spinUntil([&] { return fileRequests("a1") > 0 && fileRequests("a3") > 0; }));

    // A new session forgets what was let through (the rows here stand in for a screen that lives on).
    emit state->sessionReplaced();
    EXPECT_TRUE(first.first()->held());
    EXPECT_TRUE(second.first()->held());
    // A list built after the new session must hold the files too, not just the rows that were
    // there when it began.
    const PaintedPictures third = painted(kStranger, QRect(0, 0, 600, 800));
    EXPECT_TRUE(third.first()->held());
}

TEST_F(PicturesTest, TheGateTextsAndAGateWithNothingHeld)
{
    const ChatFile video = picture(kStranger, "v1", true, "video");
    const ChatFile photo = picture(kStranger, "p1", true);
    // The text names the kind of a lone file and gives no count; the count appears for the album
    // of three above.
    EXPECT_EQ(strangerLoadText({video}), "Bấm để tải video (2 KB)");
    EXPECT_EQ(strangerLoadText({photo}), "Bấm để tải ảnh (2 KB)");
    const PaintedPictures held = painted(kStranger, QRect(0, 0, 600, 800));
    // The video was added first, so it is the first row. Without an album name the photo gets a
    // row of its own.
    const MessageElement *still = held.first();
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->look().contains("\nheld Bấm để tải video (2 KB)\n")) << still->look().toStdString();
    // A tap on the held video lets it through; it does not play.
    QTest::mouseClick(held.viewport(), Qt::LeftButton, {}, held.at(RowHit::Part::video));
    // Still is the card before playing. The tap was spent on the gate, so no player may exist for
    // the row.
    EXPECT_TRUE(held.first()->look().contains("\nvideo v1.bin still\n")) << held.first()->look().toStdString();
    EXPECT_EQ(held.rows->media().playerOf(held.list->rows().first().key()), nullptr);

    // A person known not to be a stranger: the same kind of file shows and loads at once.
    picture(kPersonChat, "k1", true);
    // The file is flagged just like the held ones, but this chat's person is not a stranger, so
    // the flag alone does not hold it.
    const PaintedPictures known = painted(kPersonChat, QRect(0, 0, 600, 800));
    ASSERT_TRUE(known.first());
    EXPECT_FALSE(known.first()->held());
    EXPECT_TRUE(known.first()->fetching());
}

TEST_F(PicturesTest, APictureTheServerDeletedShowsItsGoneTextAndIsMarkedAfterwards)
{
    const ChatFile gone = picture(kPersonChat, "g1");
    // Comes after picture(), which first registers the file as one the server can deliver.
    files.gone({"g1"});
    const PaintedPictures shown = painted(kPersonChat, QRect(0, 0, 600, 800));
    // The conversation lists its rows again on every change of the state.
    QObject::connect(state.get(), &AppState::changed, shown.list, &ChatMessageList::refresh);
    ASSERT_TRUE(shown.first());
    // Two steps are awaited one after the other: the failed load marks the message in the state,
    // then the refresh connected above brings the mark to the painted row.
    EXPECT_TRUE(spinUntil([&] { return markedGone(kPersonChat, "g1"); }));
    ASSERT_TRUE(spinUntil([&] { return shown.first()->look().contains("\ngone " + goneFileText("photo", gone.size)); }))
        << shown.first()->look().toStdString();
    EXPECT_TRUE(goneFileText("photo", gone.size).startsWith("Ảnh đã xoá · "));

    // A tap on it opens nothing.
    const JumpItemRef item = shown.list->view()->itemAt(shown.list->indexOfRow(0));
    // The centre of the whole bubble is tapped here, so the click lands on the row whatever parts
    // it has left.
    const QPoint topLeft = shown.viewport()->mapFromGlobal(
        shown.list->view()->globalRectOf(*item)->topLeft().toPoint());
    QTest::mouseClick(shown.viewport(), Qt::LeftButton, {}, topLeft + shown.first()->bubbleRect().center());
    // A condition that is never true makes spinUntil a plain wait. A viewer would open within it
    // if the tap had any effect.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(viewer(), nullptr);
    // Also ends the refresh connection, as the list is its receiver.
    delete shown.list;

    picture(kBotChat, "b1");
    // The counterpart: an error 500 does not say that the file is gone. The picture shows as
    // broken, and the message must stay unmarked.
    files.fail("b1", 500, QJsonObject{{"error", "Lỗi máy chủ"}});
    const PaintedPictures failed = painted(kBotChat, QRect(0, 0, 600, 800));
    ASSERT_TRUE(spinUntil([&] { return failed.first()->look().contains("\npicture broken\n"); }))
        << failed.first()->look().toStdString();
    // Waits a little longer, so that a mark set late would still be noticed.
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(markedGone(kBotChat, "b1"));
}

TEST_F(PicturesTest, ATapOpensTheViewerOnTheFullPicture)
{
    const ChatFile f = picture(kPersonChat, "o1");
    const PaintedPictures shown = painted(kPersonChat, QRect(0, 0, 600, 800));
    ASSERT_TRUE(shown.first());
    const QRect frame = shown.first()->partRect(RowHit::Part::picture);
    // The fixture's pictures are 320x240, so a frame 400 wide would be 300 high.
    EXPECT_EQ(frame.height(), frame.width() * 3 / 4); // the picture's own shape
    ASSERT_TRUE(spinUntil([&] { return shown.first()->hasPicture(0); }));
    // The thumbnail fills the frame; the viewer asks for the full picture.
    const auto asked = server.requests("GET", "/api/v1/files/o1");
    // Exactly one request so far, and it asks for the thumbnail. This has to be checked before the
    // tap, which adds the request for the full picture.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().queryItem("thumb"), "1");
    const JumpItemRef item = shown.list->view()->itemAt(shown.list->indexOfRow(0));
    const QPoint topLeft = shown.viewport()->mapFromGlobal(
        shown.list->view()->globalRectOf(*item)->topLeft().toPoint());
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    // The image is written for a person to look at; nothing is compared with it.
    shown.viewport()
        ->grab(frame.translated(topLeft))
        .save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/picture.png"));

    QTest::mouseClick(shown.viewport(), Qt::LeftButton, {}, shown.at(RowHit::Part::picture));
    ASSERT_TRUE(spinUntil([&] { return viewer() != nullptr; }));
    // Name, shape and size come from the message's file, not from the loaded image.
    EXPECT_EQ(viewer()->findChild<QLabel *>("viewer-caption")->text(), "o1.bin · 320×240 · 2 KB");
    EXPECT_TRUE(viewer()->findChild<QWidget *>("photo-album-viewer-download")->isVisible());
    EXPECT_TRUE(spinUntil([&] {
        for (const auto &r : server.requests("GET", "/api/v1/files/o1"))
            if (r.queryItem("thumb").isEmpty() && r.header("range").isEmpty())
                return true;
        return false;
    }));
}

TEST_F(PicturesTest, HoveringAnAlbumLaysItsWidgetOverItAndThePaintedFrameKeepsItsPage)
{
    for (const char *id : {"h1", "h2", "h3"})
        picture(kPersonChat, id, false, "photo", "walk");
    const PaintedPictures shown = painted(kPersonChat, QRect(0, 0, 600, 800));
    ASSERT_TRUE(shown.first());
    // Counts widgets that exist, including those already told to delete themselves later. Deferred
    // deletions must be sent before a count of 0 can be expected.
    const auto albums = [&] { return shown.viewport()->findChildren<PictureAlbum *>().size(); };
    EXPECT_EQ(albums(), 0); // an idle album row owns no widget
    const JumpItemRef item = shown.list->view()->itemAt(shown.list->indexOfRow(0));
    const QPoint topLeft = shown.viewport()->mapFromGlobal(
        shown.list->view()->globalRectOf(*item)->topLeft().toPoint());
    // In viewport coordinates, and so directly comparable with the geometry of the album widget,
    // which is a child of the viewport.
    const QRect box = shown.first()->partRect(RowHit::Part::picture).translated(topLeft);

    // Over the album: one album widget lies over the painted one, however the pointer moves on it.
    QTest::mouseMove(shown.viewport(), box.center());
    // A second move within the frame must reuse the widget and not stack another one on top.
    QTest::mouseMove(shown.viewport(), box.center() + QPoint(6, 0));
    ASSERT_EQ(albums(), 1);
    PictureAlbum *album = shown.rows->media().albumOver();
    ASSERT_TRUE(album);
    EXPECT_EQ(album->geometry(), box);
    EXPECT_EQ(album->count(), 3);

    // Its arrow pages; the painted frame follows, and shows that picture once the pointer leaves.
    QTest::mouseClick(album->findChild<QWidget *>("photo-album-next"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shown.first()->look().contains("\npictures 3 album 2/3\n"); }))
        << shown.first()->look().toStdString();
    // Only for the image below: it waits until the slide has stopped and the second picture is
    // there. The result is not checked, so running out of time does not fail the test here.
    spinUntil([&] { return !album->track().isMoving() && shown.first()->hasPicture(1); });
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    shown.viewport()->grab(box).save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/album-hovered.png"));
    // 20 pixels left of the frame, which counts as leaving it. The widget goes, but its page has
    // to stay with the row.
    QTest::mouseMove(shown.viewport(), QPoint(box.left() - 20, box.top()));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(albums(), 0);
    EXPECT_EQ(shown.rows->media().albumOver(), nullptr);
    EXPECT_TRUE(shown.first()->look().contains("\npictures 3 album 2/3\n")) << shown.first()->look().toStdString();
    shown.viewport()->grab(box).save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/album-painted.png"));

    // A tap on the painted frame opens the viewer on that picture, with the whole album.
    QTest::mouseClick(shown.viewport(), Qt::LeftButton, {}, box.topLeft() + QPoint(20, 20));
    ASSERT_TRUE(spinUntil([&] { return viewer() != nullptr; }));
    // Counted from 0, so 1 is the page that the row's text calls 2/3.
    EXPECT_EQ(viewer()->at(), 1);
    EXPECT_EQ(viewer()->count(), 3);
    viewer()->dismiss();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The page survives a rebuild of the row, clamped to the pictures it has now.
    QTest::mouseClick(shown.viewport(), Qt::LeftButton, {},
                      shown.first()->albumThumbRect(RowHit::Part::picture, 2).center() + topLeft);
    ASSERT_TRUE(shown.first()->look().contains("\npictures 3 album 3/3\n")) << shown.first()->look().toStdString();
    // A copy of the messages, which hides the fixture's window widget inside this test from here
    // on.
    QList<ChatMessage> window = state->chatsState().window(kPersonChat);
    // The row stands on its third page, index 2. With two pictures left the last index is 1, so it
    // must read 2/2.
    window.removeLast();
    state->chatsState().putWindow(kPersonChat, window, true);
    // Called by hand, as nothing in this test connects the list to changes of the state.
    shown.list->refresh();
    EXPECT_TRUE(shown.first()->look().contains("\npictures 2 album 2/2\n")) << shown.first()->look().toStdString();
}

TEST_F(PicturesTest, HoveringALinkAlbumLaysTheLinkAlbumOverIt)
{
    // Replaces the whole window, unlike picture(), so this message is the only row.
    state->chatsState().putWindow(
        kPersonChat,
        {fixtureMessage(kPersonChat, ++nextId, true, QStringLiteral("https://a.vn/1.png https://b.vn/2.jpg"))}, true);
    const PaintedPictures shown = painted(kPersonChat, QRect(0, 0, 600, 800));
    ASSERT_TRUE(shown.first());
    // The centre point of the album, not its rectangle.
    const QPoint frame = shown.at(RowHit::Part::linkAlbum);
    QTest::mouseMove(shown.viewport(), frame);
    // A link album is found by this search as well, because it is a kind of PictureAlbum.
    ASSERT_EQ(shown.viewport()->findChildren<PictureAlbum *>().size(), 1);
    auto *album = qobject_cast<LinkAlbum *>(shown.rows->media().albumOver());
    ASSERT_TRUE(album);
    // Its thumbnail pages; the painted album shows that picture once the pointer left.
    QTest::mouseClick(album->findChild<QWidget *>("link-album-thumb-1"), Qt::LeftButton);
    // Moving up by the full height from the centre ends half a height above the album: with a
    // height of 200 the centre is at 100 and the pointer goes to -100, measured from its top edge.
    QTest::mouseMove(shown.viewport(), frame - QPoint(0, shown.first()->partRect(RowHit::Part::linkAlbum).height()));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shown.viewport()->findChildren<PictureAlbum *>().isEmpty());
    EXPECT_TRUE(shown.first()->look().contains("\nlink album 2/2\n")) << shown.first()->look().toStdString();

    // A row that leaves the list takes its album widget along.
    QTest::mouseMove(shown.viewport(), frame);
    ASSERT_EQ(shown.viewport()->findChildren<PictureAlbum *>().size(), 1);
    state->chatsState().putWindow(kPersonChat, {fixtureMessage(kPersonChat, ++nextId, true, QStringLiteral("Hết"))},
                                  true);
    // The album's message is no longer in the window, so its row disappears while the pointer
    // still rests where the album was. No mouse move helps to remove the widget here.
    shown.list->refresh();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(shown.viewport()->findChildren<PictureAlbum *>().isEmpty());
    EXPECT_EQ(shown.rows->media().albumOver(), nullptr);
}

// Only writes an image of the gate for a person to judge; it has no expectations of its own.
TEST_F(PicturesTest, TheGatePlaceholderForReview)
{
    picture(kStranger, "r1", true);
    const PaintedPictures held = painted(kStranger, QRect(0, 0, 600, 800));
    // Relative to the row, hence the shift by the row's corner when the image is grabbed.
    const QRect box = held.first()->partRect(RowHit::Part::picture);
    const JumpItemRef item = held.list->view()->itemAt(held.list->indexOfRow(0));
    const QPoint topLeft = held.viewport()->mapFromGlobal(held.list->view()->globalRectOf(*item)->topLeft().toPoint());
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    held.viewport()->grab(box.translated(topLeft)).save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/gate.png"));
}

TEST_F(PicturesTest, PictureLinksShowAsAnAlbumUnlessAStrangerSentThem)
{
    const QString text = QStringLiteral("xem https://a.vn/1.png và https://b.vn/2.jpg");
    // Who sent the links decides, not just whose chat it is: in the same stranger's chat incoming
    // links stay plain text, while one's own become an album.
    const struct {
        const char *name;
        qint64 chat;
        bool incoming;
        bool album;
    } cases[] = {
        {"a known person's", kPersonChat, true, true},
        {"a stranger's", kStranger, true, false},
        {"own, to a stranger", kStranger, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the messages of the turn before, so the first row is the one under test.
        state->chatsState().putWindow(c.chat, {fixtureMessage(c.chat, ++nextId, c.incoming, text)}, true);
        const PaintedPictures shown = painted(c.chat, QRect(0, 0, 600, 800));
        ASSERT_TRUE(shown.first());
        EXPECT_EQ(shown.first()->look().contains("\nlink album 1/2\n"), c.album) << shown.first()->look().toStdString();
        if (!c.album) {
            // The lists belong to the window and would pile up over the turns, one above the
            // other.
            delete shown.list;
            continue;
        }
        // A tap opens the viewer on the album's pictures.
        QTest::mouseClick(shown.viewport(), Qt::LeftButton, {}, shown.at(RowHit::Part::linkAlbum));
        ASSERT_TRUE(spinUntil([&] { return window.findChild<PictureViewer *>("link-album-viewer") != nullptr; }));
        for (auto *viewer : window.findChildren<PictureViewer *>())
            viewer->dismiss();
        // Removes the dismissed viewer for real. Otherwise the search in a later turn could find
        // the old one and pass without a new viewer opening.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete shown.list;
    }
}

TEST_F(PicturesTest, AVideoRowsMenuAndItsDownloadButtonSaveThroughThePanel)
{
    picture(kPersonChat, "clip", false, "video");
    const PaintedPictures shown = painted(kPersonChat, QRect(0, 0, 600, 800));
    ASSERT_TRUE(shown.first());
    const QString key = shown.list->rows().first().key();
    QStringList values;
    for (const BubbleMenuEntry &entry : shown.rows->menuOf(key))
        values << entry.value;
    EXPECT_TRUE(values.contains("download")) << values.join(' ').toStdString();

    Installed<RecordingSaver> saver;
    // The menu's choice is awaited to its end, so the name asked for can be compared right away.
    await(shown.rows->choose(key, "download"));
    EXPECT_EQ(saver->askedNames, QStringList{"clip.bin"});

    // The still card's own button saves too, and plays nothing.
    const JumpItemRef item = shown.list->view()->itemAt(shown.list->indexOfRow(0));
    const QPoint topLeft = shown.viewport()->mapFromGlobal(
        shown.list->view()->globalRectOf(*item)->topLeft().toPoint());
    QTest::mouseClick(shown.viewport(), Qt::LeftButton, {}, topLeft + shown.first()->videoDownloadRect(0).center());
    // The recorder keeps adding up: one name came from the menu, the second has to come from the
    // button.
    ASSERT_TRUE(spinUntil([&] { return saver->askedNames.size() == 2; }));
    EXPECT_EQ(shown.rows->media().playerOf(key), nullptr);
}

TEST_F(PicturesTest, TheMediaRowsForReview)
{
    // A file row idle and downloading, a file being sent, a gone picture, a video's still card and
    // held pictures, painted as the list paints them, in both themes.
    ChatMessage idle = fixtureMessage(kPersonChat, 1, true);
    idle.file = fixtureFile(kPersonChat, "idle", "document");
    idle.file->name = QStringLiteral("ke-hoach-quy-4.pdf");
    idle.file->size = 245'000;
    ChatMessage running = fixtureMessage(kPersonChat, 2, false);
    running.file = fixtureFile(kPersonChat, "running", "document");
    running.file->name = QStringLiteral("so-lieu.xlsx");
    ChatMessage sending = fixtureMessage(kPersonChat, 3, false);
    sending.pending = true;
    sending.file = fixtureFile(kPersonChat, QString(), "document");
    sending.file->name = QStringLiteral("bao-cao.docx");
    ChatMessage gone = fixtureMessage(kPersonChat, 4, true, QStringLiteral("Ảnh hôm qua"));
    gone.file = fixtureFile(kPersonChat, "gone", "photo");
    gone.file->gone = true;
    ChatMessage clip = fixtureMessage(kPersonChat, 5, true);
    clip.file = fixtureFile(kPersonChat, "clip", "video", "video/mp4");
    clip.file->width = 1280;
    clip.file->height = 720;
    clip.file->size = 3'355'443;
    ChatMessage held = fixtureMessage(kPersonChat, 6, true);
    held.file = fixtureFile(kPersonChat, "held", "photo", "image/png");
    held.file->width = 320;
    held.file->height = 240;
    ChatMessage loading = fixtureMessage(kPersonChat, 7, false);
    // Copies the file, so giving it another id below leaves the held message as it was.
    loading.file = held.file;
    loading.file->id = QStringLiteral("loading");
    const ChatMessage links = fixtureMessage(
        kPersonChat, 8, true, QStringLiteral("https://a.vn/1.png https://b.vn/2.jpg https://c.vn/3.png"));
    // A message together with the live facts it is painted with. An empty function means the
    // element is painted just as it was built.
    struct Shown {
        ChatMessage message;
        std::function<void(MessageElement &)> set;
    };
    const QList<Shown> shown = {
        {idle, nullptr},
        {running,
         [](MessageElement &e) {
             // 37 of 100 done, painted as a running download.
             e.setMediaLive({{DownloadProgress{DownloadPhase::running, 37, 100, {}}}, {}, {}, std::nullopt});
         }},
        {sending,
         [](MessageElement &e) {
             e.setMediaLive({{std::nullopt}, {}, {}, 0.42});
         }},
        {gone, nullptr},
        {clip,
         [](MessageElement &e) {
             e.setMediaLive({{}, {std::nullopt}, {"1:05 · 3.2 MB"}, std::nullopt});
         }},
        {held, [](MessageElement &e) { e.setHeld(true); }},
        {loading, nullptr},
        {links,
         [](MessageElement &e) {
             e.setLinkAlbum(true);
             QImage blue(320, 240, QImage::Format_ARGB32);
             blue.fill(QColor(0x33, 0x66, 0xcc));
             // Pictures 0 and 2 are given, 1 is left out, so the image also shows a link whose
             // picture has not arrived.
             e.setLinkPicture(0, blue);
             e.setLinkPicture(2, blue);
         }},
    };
    for (const bool light : {false, true}) {
        const DozPalette palette = light ? DozPalette::light() : DozPalette::dark();
        QList<std::shared_ptr<MessageElement>> elements;
        // Starts with the top margin and grows by each element's height plus a gap of 8. Two
        // elements of 50 and 70 would make 8 + 58 + 78 = 144.
        int height = 8;
        for (const Shown &s : shown) {
            MessageRow row;
            row.messages = {s.message};
            // Built anew for each theme, so nothing painted in the dark round carries over into
            // the light one.
            auto element = std::make_shared<MessageElement>(row, ElementFacts());
            if (s.set)
                s.set(*element);
            // The layout has to come before painting: it fixes the height that the image is sized
            // by and that the second loop reads back. The width of 480 leaves 10 on either side of
            // the 500 wide image.
            height += element->layout(480) + 8;
            elements.append(element);
        }
        QImage image(500, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor::fromRgba(palette.chatBack));
        QPainter painter(&image);
        RowPaint paint;
        paint.palette = &palette;
        // Walks through the same heights and gaps as the sum above, so the last element ends 8
        // above the lower edge.
        int y = 8;
        for (const auto &element : elements) {
            element->paint(painter, QRect(10, y, 480, element->height()), paint);
            y += element->height() + 8;
        }
        // The painter must let go of the image before it is saved.
        painter.end();
        QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
        image.save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/media-rows-%1.png").arg(light ? "light" : "dark"));
    }
}

// Adds an opener that records what would be handed to the desktop, so no test starts a real
// program.
class OpenFileTest : public PicturesTest {
protected:
    void SetUp() override
    {
        PicturesTest::SetUp();
        // Ownership passes to setUrlOpener; the raw pointer is kept only to read and steer the
        // opener, and must not be used once TearDown has replaced it.
        setUrlOpener(std::unique_ptr<UrlOpener>(opener = new RecordingOpener));
    }
    RecordingOpener *opener = nullptr;
};

TEST_F(OpenFileTest, ARunningDownloadIsJoined)
{
    // The body stops after 1000 bytes until release(), which keeps the download running for as
    // long as the test needs.
    files.addStream("big", 400'000, {.stallAfter = 1000});
    ChatFile f = fixtureFile(kPersonChat, "big", "document");
    f.size = 400'000;
    auto job = state->downloads().start(f);
    ASSERT_TRUE(spinUntil([&] { return fileRequests("big") == 1; }));
    QSignalSpy notices(state.get(), &AppState::notices);
    bool done = false;
    // The coroutine uses the captures stored in this lambda, so the lambda needs a name and has to
    // live until done is set. A temporary would be destroyed while the coroutine is still
    // suspended.
    auto run = [&]() -> QCoro::Task<> {
        co_await _openFile(state.get(), f);
        done = true;
    };
    detach(run(), "open");
    // Time for the opening to join the job, or to wrongly send a request of its own, while the
    // stream is still held.
    spinUntil([] { return false; }, 50);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(opener->opened.size(), 1);
    // The path opened is the one the first job saved, so both share one file.
    EXPECT_EQ(opener->opened.first().toLocalFile(), await(job->done()));
    // Requests for just the first byte, bytes=0-0, are not downloads of the body and are left out.
    // If the opening had started its own download the count would be 2.
    int bodies = 0;
    for (const auto &r : server.requests("GET", "/api/v1/files/big"))
        bodies += r.header("range") != "bytes=0-0";
    EXPECT_EQ(bodies, 1);
    EXPECT_EQ(notices.count(), 0);
}

TEST_F(OpenFileTest, AFileRowFollowsItsDownloadsAndATapOpensIt)
{
    files.add("plan", QByteArray(3000, 'x'), "application/pdf");
    ChatMessage m = fixtureMessage(kPersonChat, ++nextId, true);
    m.file = fixtureFile(kPersonChat, "plan", "document", "application/pdf");
    m.file->name = QStringLiteral("ke-hoach.pdf");
    // Matches the length of the served body. 3000 bytes are 2.93 KB, rounded up to the 3 KB
    // expected below.
    m.file->size = 3000;
    state->chatsState().putWindow(kPersonChat, state->chatsState().window(kPersonChat) + QList<ChatMessage>{m}, true);
    const PaintedPictures shown = painted(kPersonChat, QRect(0, 0, 600, 800));
    ASSERT_TRUE(shown.first());
    EXPECT_TRUE(shown.first()->look().contains("\nfile ke-hoach.pdf 3 KB\n")) << shown.first()->look().toStdString();

    // Whoever downloads the file, its row shows the progress once painted again.
    ChatProgress *holder = watchChatDownload(*state, *m.file);
    // Sets the progress directly, without a transfer: 1500 of 3000 is the 50% awaited below.
    holder->setValue(DownloadProgress{DownloadPhase::running, 1500, 3000, {}});
    ASSERT_TRUE(spinUntil([&] {
        // Asks the painter directly instead of using first(), which would force a repaint. The row
        // has to be painted again on its own account, and until then there may be no element,
        // hence the null check.
        const MessageElement *row = shown.rows->elementOf(shown.list->rows().first().key());
        return row && row->look().contains("file ke-hoach.pdf 3 KB downloading 50%");
    }));
    // Takes the row out of its downloading state, so the tap below meets a file at rest and opens
    // it.
    holder->setValue(DownloadProgress{DownloadPhase::cancelled, 0, 0, {}});

    QTest::mouseClick(shown.viewport(), Qt::LeftButton, {}, shown.at(RowHit::Part::file));
    ASSERT_TRUE(spinUntil([&] { return opener->opened.size() == 1; }));
    EXPECT_TRUE(opener->opened.first().toLocalFile().endsWith("ke-hoach.pdf"));
}

TEST_F(OpenFileTest, FailuresEndSilentlyOrWithTheirNotice)
{
    // The last case leaves the opener failing and nothing sets it back, so a case that needs a
    // working opener has to stand before it.
    const struct {
        const char *name;
        std::function<void(const QString &id)> arrange;
        QString notice; // empty: none
        bool gone;
    } cases[] = {
        {"gone", [&](const QString &id) { files.gone({id}); }, {}, true},
        {"server error",
         [&](const QString &id) {
             files.fail(id, 403, QJsonObject{{"error", "Không có quyền."}});
         },
         "Không có quyền.", false},
        {"nothing opens it", [&](const QString &) { opener->succeeds = false; }, "Không tải được tệp.", false},
    };
    for (const auto &c : cases) {
        // Gives each case a file of its own, "server error" becoming server-error. Messages and
        // served files stay from turn to turn, so a shared id would let one case's failure or mark
        // show up in the next.
        const QString id = QString::fromLatin1(c.name).replace(' ', '-');
        const ChatFile f = picture(kPersonChat, id);
        // Has to follow picture(), which registers the file as a good one; the case then spoils
        // it.
        c.arrange(id);
        // A new spy for each turn, so it holds the notices of this case alone.
        QSignalSpy notices(state.get(), &AppState::notices);
        await(_openFile(state.get(), f));
        QStringList texts;
        for (const auto &args : notices)
            texts << args.first().toString();
        // Compares the whole list, so a notice shown twice fails as well as a missing one.
        EXPECT_EQ(texts, c.notice.isEmpty() ? QStringList() : QStringList{c.notice}) << c.name;
        EXPECT_EQ(markedGone(kPersonChat, id), c.gone) << c.name;
    }
}

TEST_F(OpenFileTest, ACancelledDownloadEndsSilently)
{
    files.addStream("slow", 400'000, {.stallAfter = 1000});
    ChatFile f = fixtureFile(kPersonChat, "slow", "document");
    f.size = 400'000;
    QSignalSpy notices(state.get(), &AppState::notices);
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await _openFile(state.get(), f);
        done = true;
    };
    detach(run(), "open");
    // The opening starts its download in its own time; cancelling earlier would find nothing to
    // cancel.
    ASSERT_TRUE(spinUntil([&] { return state->downloads().watch("slow") != nullptr; }));
    EXPECT_EQ(watchChatDownload(*state, f)->value().phase == DownloadPhase::waiting
                  || watchChatDownload(*state, f)->value().phase == DownloadPhase::running,
              true);
    // Must come before release(), otherwise the stalled stream could run to its end and the file
    // would be opened.
    cancelChatDownload(*state, f);
    server.release();
    // The opening has to return after a cancel too, instead of waiting for a file that will not
    // come.
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(notices.count(), 0);
    EXPECT_TRUE(opener->opened.isEmpty());
}

} // namespace
} // namespace doz::test
