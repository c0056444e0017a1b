// The picture pieces of a row against the stand-in: frame sizes, the size text, the stranger gate
// (nothing loads before the tap, one tap opens every gate of those files, a new session holds them
// again), a picture the server deleted, opening the viewer, and opening a file with the desktop.

#include "conversation/ui/bubble_fixture.h"
#include "conversation/ui/pictures.h"
#include "files/ui/download_actions.h"
#include "files/downloads.h"
#include "state/files.h"
#include "storage/storage_format.h"
#include "support/fake_file_panels.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "media/ui/picture_viewer.h"

#include <QDir>
#include <QSignalSpy>

namespace doz::test {
namespace {

constexpr qint64 kStranger = 31;

TEST(PictureSizesTest, FrameHeights)
{
    // At 400 wide, 100x1000 would need 4000 and is cut to 420, or to 240 as a placeholder;
    // 4000x100 would need 10 and is raised to 60. With a zero width or height there is no ratio
    // and the frame is 300, three quarters of its width. 400x300 in a 300 frame gives 225, under
    // both caps.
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
    // Sizes are rounded up to whole KB, so 1 byte reads 1 KB and one byte short of a megabyte
    // still reads 1024 KB. The MB form starts at exactly 1,048,576 bytes, and 2,516,582 divided by
    // that gives 2.4.
    const struct {
        qint64 bytes;
        const char *text;
    } cases[] = {{0, "0 KB"}, {1, "1 KB"}, {1'048'575, "1024 KB"}, {1'048'576, "1.0 MB"}, {2'516'582, "2.4 MB"}};
    for (const char *language : {"vi", "en"}) {
        setAppLanguage(QString::fromLatin1(language));
        for (const auto &c : cases)
            EXPECT_EQ(_size(c.bytes), c.text) << c.bytes;
    }
    // The language is set for the whole program, and later tests compare Vietnamese texts, so it
    // has to be put back.
    setAppLanguage(QStringLiteral("vi"));
}

class PicturesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table of part builders is shared between tests; it starts empty here and
        // installPictureParts fills it with builders for this test's state.
        bubbleParts() = BubbleParts{};
        state->setUser(account(kSelf));
        ChatSummary stranger = chatRow(kStranger, "Lạ", true);
        stranger.chat.person->stranger = true;
        state->chatsState().setChats({chatRow(kPerson, "An", true), stranger});
        installPictureParts(*state);
        window.resize(600, 800);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        // The builders were installed for this fixture's state, which is about to go, so they must
        // not outlive it.
        bubbleParts() = BubbleParts{};
        // Drops the opener that OpenFileTest installs, which is why that class needs no TearDown
        // of its own.
        setUrlOpener(nullptr);
        for (auto *viewer : window.findChildren<PictureViewer *>())
            viewer->dismiss();
        // Deferred deletions are not run by plain event processing here, so they are sent by hand
        // while state and server still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A picture served by the stand-in, and kept in the chat's loaded window.
    ChatFile picture(qint64 chat, const QString &id, bool fromStranger = false, const QString &kind = "photo")
    {
        // The bytes are a PNG for a video too; what differs is the kind and the declared type.
        files.add(id, pngBytes(320, 240, 0x3366cc), kind == "photo" ? "image/png" : "video/mp4");
        ChatFile f = file(chat, id, kind, kind == "photo" ? "image/png" : "video/mp4");
        f.width = 320;
        f.height = 240;
        f.hasThumb = true;
        f.fromStranger = fromStranger;
        // Ids count up across all chats of a test, so each stored message has its own and a window
        // stays in ascending order.
        ChatMessage m = message(chat, ++nextId, true);
        m.file = f;
        // Writes the window back with the new message at its end, so pictures added earlier in the
        // test stay in it.
        state->chatsState().putWindow(chat, state->chatsState().window(chat) << m, true);
        return f;
    }
    bool markedGone(qint64 chat, const QString &id)
    {
        // An id that no message carries gives false too, so a false result alone does not show
        // that the message exists.
        for (const ChatMessage &m : state->chatsState().window(chat))
            if (m.file && m.file->id == id)
                return m.file->gone;
        return false;
    }
    int fileRequests(const QString &id) const
    {
        // Thumbnail, ranged and full requests for the id are counted alike; tests that care look
        // at the query or the range header.
        return int(server.requests("GET", QStringLiteral("/api/v1/files/") + id).size());
    }
    template<typename T>
    T *place(T *view)
    {
        // The window becomes the owner. Setting a parent hides a widget, so show comes afterwards.
        // Placed widgets overlap at the same point, which does no harm because QTest sends a click
        // to the widget it is given.
        view->setParent(&window);
        view->move(10, 10);
        view->show();
        QApplication::processEvents();
        return view;
    }
    PictureViewer *viewer() const { return window.findChild<PictureViewer *>("photo-album-viewer"); }

    // The order of these members matters: the state needs the server's origin, and the window,
    // declared after both, is destroyed before them together with the widgets that refer to the
    // state.
    StandIn server;
    StandInFiles files{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    QWidget window;
    qint64 nextId = 100;
};

TEST_F(PicturesTest, OneGateHoldsAWholeAlbumAndLoadsNothingBeforeItsTap)
{
    // Just the middle file carries the stranger flag; the chat is a stranger's, and the whole
    // album is held as one.
    const QList<ChatFile> album = {picture(kStranger, "a1"), picture(kStranger, "a2", true), picture(kStranger, "a3")};
    QWidget *first = place(bubbleParts().pictures(album, 400));
    QWidget *second = place(bubbleParts().pictures(album, 400)); // the same files in another row
    QList<QWidget *> placeholders = window.findChildren<QWidget *>("stranger-load-a1");
    ASSERT_EQ(placeholders.size(), 2);
    EXPECT_EQ(placeholders.first()->accessibleName(), "Bấm để tải 3 ảnh (6 KB)");
    // 320x240 in a 400 frame would be 300 high, but a placeholder stops at 240.
    EXPECT_EQ(placeholders.first()->size(), QSize(400, 240));
    QApplication::processEvents();
    for (const char *id : {"a1", "a2", "a3"})
        EXPECT_EQ(fileRequests(id), 0) << id;

    // One tap on one copy has to open the other row as well, since both hold the same files.
    QTest::mouseClick(placeholders.first(), Qt::LeftButton);
    EXPECT_TRUE(window.findChildren<QWidget *>("stranger-load-a1").isEmpty());
    EXPECT_TRUE(first->findChild<PictureAlbum *>());
    EXPECT_TRUE(second->findChild<PictureAlbum *>());
    EXPECT_TRUE(spinUntil([&] { return fileRequests("a1") > 0 && fileRequests("a3") > 0; }));

    // A new session forgets what was let through.
    state->files()._forgetFiles();
    // The gates already on screen close again without being rebuilt; the third row below shows
    // that a newly built one starts closed too.
    EXPECT_EQ(window.findChildren<QWidget *>("stranger-load-a1").size(), 2);
    QWidget *third = place(bubbleParts().pictures(album, 400));
    EXPECT_TRUE(third->findChild<QWidget *>("stranger-load-a1"));
}

TEST_F(PicturesTest, TheGateTextsAndAGateWithNothingHeld)
{
    const ChatFile video = picture(kStranger, "v1", true, "video");
    const ChatFile photo = picture(kStranger, "p1", true);
    EXPECT_EQ(StrangerGate::loadText({video}), "Bấm để tải video (2 KB)");
    EXPECT_EQ(StrangerGate::loadText({photo}), "Bấm để tải ảnh (2 KB)");
    // Counts how often a gate calls its builder: not at all while it holds the file, once when it
    // lets it through.
    int made = 0;
    auto *held = place(bubbleParts().strangerGate({video}, 400, [&]() -> QWidget * {
        ++made;
        return new QWidget;
    }));
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(held->findChild<QWidget *>("stranger-load-v1"));
    // A person known not to be a stranger: the same file shows at once, and the gate does not listen.
    const ChatFile known = picture(kPerson, "k1", true);
    // Built directly rather than through bubbleParts, to reach open() and listening(). The file
    // still carries the stranger flag, but the chat's person is known not to be one, and that
    // decides.
    auto *gate = new StrangerGate(*state, kPerson, {known}, 400, [&]() -> QWidget * {
        ++made;
        return new QWidget;
    });
    place(gate);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(gate->open());
    EXPECT_FALSE(gate->listening());
}

TEST_F(PicturesTest, APictureTheServerDeletedShowsItsGoneTextAndIsMarkedAfterwards)
{
    const ChatFile gone = picture(kPerson, "g1");
    // Deleted on the server after the message was stored, so the app can learn of it just by
    // asking.
    files.gone({"g1"});
    auto *image = place(new ChatImage(gone, *state, 400));
    ASSERT_TRUE(spinUntil([&] { return image->phase() != ChatImage::Phase::loading; }));
    EXPECT_EQ(image->phase(), ChatImage::Phase::gone);
    EXPECT_EQ(image->goneText(), goneFileText("photo", gone.size));
    EXPECT_TRUE(image->goneText().startsWith("Ảnh đã xoá · "));
    // The mark in the chat window may come later than the widget's own phase, so it is waited for.
    EXPECT_TRUE(spinUntil([&] { return markedGone(kPerson, "g1"); }));

    // A tap on it opens nothing.
    QTest::mouseClick(image, Qt::LeftButton);
    // A condition that is never true simply runs the event loop for 100 ms, giving a viewer the
    // time to appear if one were opened.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(viewer(), nullptr);

    const ChatFile broken = picture(kPerson, "b1");
    // An ordinary server error must end in failed, not gone, and must leave the message unmarked,
    // as the file may still exist.
    files.fail("b1", 500, QJsonObject{{"error", "Lỗi máy chủ"}});
    auto *failed = place(new ChatImage(broken, *state, 400));
    ASSERT_TRUE(spinUntil([&] { return failed->phase() != ChatImage::Phase::loading; }));
    EXPECT_EQ(failed->phase(), ChatImage::Phase::failed);
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(markedGone(kPerson, "b1"));
}

TEST_F(PicturesTest, ATapOpensTheViewerOnTheFullPicture)
{
    const ChatFile f = picture(kPerson, "o1");
    auto *image = place(new ChatImage(f, *state, 400));
    // 400 wide at the ratio of 320x240 gives 300.
    EXPECT_EQ(image->size(), QSize(400, 300));
    ASSERT_TRUE(spinUntil([&] { return image->phase() == ChatImage::Phase::ready; }));
    // The thumbnail fills the frame; the viewer asks for the full picture.
    const auto asked = server.requests("GET", "/api/v1/files/o1");
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.first().queryItem("thumb"), "1");
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    image->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/picture.png"));

    QTest::mouseClick(image, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return viewer() != nullptr; }));
    EXPECT_EQ(viewer()->findChild<QLabel *>("viewer-caption")->text(), "o1.bin · 320×240 · 2 KB");
    EXPECT_TRUE(viewer()->findChild<QWidget *>("photo-album-viewer-download")->isVisible());
    // Looks for a request with neither the thumb query nor a range header, which is the one for
    // the full picture.
    EXPECT_TRUE(spinUntil([&] {
        for (const auto &r : server.requests("GET", "/api/v1/files/o1"))
            if (r.queryItem("thumb").isEmpty() && r.header("range").isEmpty())
                return true;
        return false;
    }));
}

TEST_F(PicturesTest, TheGatePlaceholderForReview)
{
    // Saves the closed gate as an image in the build folder to be looked at; nothing about its
    // look is asserted.
    auto *gate = place(bubbleParts().pictures({picture(kStranger, "r1", true)}, 400));
    QDir().mkpath(QStringLiteral(DOZ_BINARY_DIR "/review/pictures"));
    gate->grab().save(QStringLiteral(DOZ_BINARY_DIR "/review/pictures/gate.png"));
}

class OpenFileTest : public PicturesTest {
protected:
    // The base SetUp runs first, then the desktop opener is replaced by one that records what it
    // is asked to open.
    void SetUp() override
    {
        PicturesTest::SetUp();
        setUrlOpener(std::unique_ptr<UrlOpener>(opener = new RecordingOpener));
    }
    // Not owned here: the installed opener owns it, and the base TearDown drops it.
    RecordingOpener *opener = nullptr;
};

TEST_F(OpenFileTest, ARunningDownloadIsJoined)
{
    // The stream stops after 1000 bytes until server.release(), which keeps the download running
    // for as long as the test needs.
    files.addStream("big", 400'000, {.stallAfter = 1000});
    ChatFile f = file(kPerson, "big", "document");
    f.size = 400'000;
    auto job = state->downloads().start(f);
    ASSERT_TRUE(spinUntil([&] { return fileRequests("big") == 1; }));
    QSignalSpy notices(state.get(), &AppState::notices);
    bool done = false;
    // The captures live in the lambda object and not in the coroutine, so the lambda has a name
    // and the test waits for done before it leaves the scope.
    auto run = [&]() -> QCoro::Task<> {
        co_await _openFile(state.get(), f);
        done = true;
    };
    detach(run(), "open");
    // Gives _openFile time to find the running job before the rest of the body is let go.
    spinUntil([] { return false; }, 50);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(opener->opened.first().toLocalFile(), await(job->done()));
    int bodies = 0;
    for (const auto &r : server.requests("GET", "/api/v1/files/big"))
        bodies += r.header("range") != "bytes=0-0";
    EXPECT_EQ(bodies, 1);
    EXPECT_EQ(notices.count(), 0);
}

TEST_F(OpenFileTest, FailuresEndSilentlyOrWithTheirNotice)
{
    const struct {
        const char *name;
        // Runs after the picture is stored, so the stored message knows nothing of the failure
        // beforehand.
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
        // The name becomes part of a request path, so its spaces are replaced: "server error"
        // turns into "server-error".
        const QString id = QString::fromLatin1(c.name).replace(' ', '-');
        const ChatFile f = picture(kPerson, id);
        c.arrange(id);
        // A new spy for each case, so notices of an earlier case are not counted again. The case
        // that makes the opener fail comes last, as that setting is not taken back.
        QSignalSpy notices(state.get(), &AppState::notices);
        await(_openFile(state.get(), f));
        QStringList texts;
        for (const auto &args : notices)
            texts << args.first().toString();
        EXPECT_EQ(texts, c.notice.isEmpty() ? QStringList() : QStringList{c.notice}) << c.name;
        EXPECT_EQ(markedGone(kPerson, id), c.gone) << c.name;
    }
}

TEST_F(OpenFileTest, ACancelledDownloadEndsSilently)
{
    files.addStream("slow", 400'000, {.stallAfter = 1000});
    ChatFile f = file(kPerson, "slow", "document");
    f.size = 400'000;
    QSignalSpy notices(state.get(), &AppState::notices);
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await _openFile(state.get(), f);
        done = true;
    };
    detach(run(), "open");
    // No job was started beforehand, so a non-null watch means _openFile has begun its own
    // download.
    ASSERT_TRUE(spinUntil([&] { return state->downloads().watch("slow") != nullptr; }));
    // Either phase is right, depending on how far the download has come by now.
    EXPECT_EQ(watchChatDownload(*state, f)->value().phase == DownloadPhase::waiting
                  || watchChatDownload(*state, f)->value().phase == DownloadPhase::running,
              true);
    // Cancelled while the body is held back, so the download cannot have finished first; _openFile
    // must still return, with no notice and nothing opened.
    cancelChatDownload(*state, f);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(notices.count(), 0);
    EXPECT_TRUE(opener->opened.isEmpty());
}

} // namespace
} // namespace doz::test
