// Saving chat files against the stand-in with a scripted saver: the toasts of every outcome, one
// save per file at a time, saving after an opening of the same file, saving all files of a group
// into a folder, and the download entries of a bubble's menu.

#include "base/detach.h"
#include "support/chat_fixture.h"
#include "messages/ui/pictures.h"
#include "state/downloads.h"
#include "support/fake_file_panels.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "files/ui/download_actions.h"
#include "share/ui/message_share.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include "base/await_gate.h"

namespace doz::test {
namespace {

// A saver whose save panel stays open until the test closes it.
class HeldSaver : public RecordingSaver {
public:
    // Stays shut until the test calls open(), so a save sits suspended at its panel for as long as
    // the test needs.
    Gate panel;
    QCoro::Task<std::optional<QString>> askSavePath(QString name) override
    {
        // The name is recorded before the wait, so askedNames tells a test that the panel is up
        // while the save is still suspended in it.
        askedNames.append(name);
        co_await panel.wait();
        // The answer is taken only after the gate opens, one per panel in list order. An empty
        // list counts as a cancelled panel.
        co_return pathAnswers.isEmpty() ? std::nullopt : pathAnswers.takeFirst();
    }
};

class FileActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Account me = account(kOwnId);
        me.features.raw = QJsonObject{{"share_links", true}};
        state->setUser(me);
        state->chatsState().setChats({fixtureChat(kBotChat, "Bot", false), fixtureChat(kPersonChat, "An", true)});
        // The opener is handed over through the unique_ptr, and the fixture keeps only a raw
        // pointer for reading what was opened. That pointer must not be used once TearDown has put
        // nullptr in its place.
        setUrlOpener(std::unique_ptr<UrlOpener>(opener = new RecordingOpener));
        window.resize(600, 400);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override
    {
        TopNotice::clear();
        setUrlOpener(nullptr);
        // No event loop runs between tests, so widgets given to deleteLater() would linger.
        // Sending the DeferredDelete events here removes them while the window and the state still
        // exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A document message of the bot chat, kept in the chat's loaded window.
    ChatMessage doc(const QString &id, const QString &name, const QByteArray &bytes = "%PDF-1.7 report")
    {
        // Empty bytes mean the caller has already registered the id, as streamed() does with
        // addStream(). Adding it here as well would set up a second source for the same file.
        if (!bytes.isEmpty())
            files.add(id, bytes, "application/pdf");
        ChatMessage m = fixtureMessage(kBotChat, ++nextId, true);
        ChatFile f = fixtureFile(kBotChat, id, "document", "application/pdf");
        f.name = name;
        f.size = bytes.size();
        m.file = f;
        // The window is replaced by its old messages plus the new one, so files from earlier calls
        // stay findable. The list holds a copy: setting a flag on the returned message later does
        // not change the chat's window.
        state->chatsState().putWindow(kBotChat, state->chatsState().window(kBotChat) + QList<ChatMessage>{m}, true);
        return m;
    }
    // Registers the stream first and then makes only the message, whose file size is 0 because
    // doc() gets no bytes. The name is the id with ".bin", so "big" is offered as "big.bin".
    ChatMessage streamed(const QString &id, qint64 size, StreamShape shape)
    {
        files.addStream(id, size, shape);
        return doc(id, id + ".bin", QByteArray());
    }
    // Reads the state's window and not the test's own message, so it sees a mark made by the code
    // under test. An id that is not in the window reads as not gone.
    bool markedGone(const QString &id)
    {
        for (const ChatMessage &m : state->chatsState().window(kBotChat))
            if (m.file && m.file->id == id)
                return m.file->gone;
        return false;
    }
    // Counts the GETs that fetch content. A request for the range "bytes=0-0" adds 0 and any other
    // adds 1, so one such probe followed by one full download gives 1.
    int bodyRequests(const QString &id) const
    {
        int bodies = 0;
        for (const auto &r : server.requests("GET", QStringLiteral("/api/v1/files/") + id))
            bodies += r.header("range") != "bytes=0-0";
        return bodies;
    }
    // Asks _hasDownloads() first, so downloads() is not touched when there are none. A file
    // without a job reads as not running.
    bool running(const ChatFile &f)
    {
        auto *job = state->_hasDownloads() ? state->downloads().watch(f.id) : nullptr;
        return job && job->value().phase == DownloadPhase::running;
    }
    // No notice gives an empty string, which lets a test compare with "" to say that no toast
    // appeared.
    static QString notice() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
    static bool warned() { return TopNotice::current() && TopNotice::current()->warning(); }
    static QPushButton *noticeAction()
    {
        return TopNotice::current() ? TopNotice::current()->findChild<QPushButton *>("top-notice-action") : nullptr;
    }

    // The order of these members matters: files and parts are built from server, and state refers
    // into parts. Destruction runs backwards, so the server outlives both.
    StandIn server;
    StandInFiles files{server};
    StateParts parts{server.origin()};
    std::unique_ptr<AppState> &state = parts.state;
    RecordingOpener *opener = nullptr;
    QWidget window;
    QTemporaryDir dir;
    qint64 nextId = 100;
};

TEST_F(FileActionsTest, EveryOutcomeOfOneSaveHasItsToast)
{
    // The file in the way holds different bytes from the download, so the check at the end can
    // tell an untouched file from an overwritten one.
    QFile existing(dir.filePath("taken.pdf"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("already here");
    existing.close();
    const struct {
        const char *name;
        // Run inside the loop, so each case's message and server file are set up just before its
        // own save and after the previous notice was cleared.
        std::function<ChatMessage()> arrange;
        std::optional<QString> answer; // the save panel's path
        QString toast;                 // empty: none
        bool warning;
        QString savedAs; // file name written; empty: none
    } cases[] = {
        {"saved", [&] { return doc("f-saved", "report.pdf"); }, dir.filePath("report.pdf"), "Đã lưu: report.pdf", false,
         "report.pdf"},
        {"beside an existing file", [&] { return doc("f-taken", "taken.pdf"); }, dir.filePath("taken.pdf"),
         "Đã lưu: taken (2).pdf", false, "taken (2).pdf"},
        {"panel cancelled", [&] { return doc("f-cancel", "c.pdf"); }, std::nullopt, "", false, ""},
        {"dropped connection", [&] { return streamed("f-drop", 300'000, {.dropAfter = 1000}); },
         dir.filePath("drop.bin"), "Không tải được tệp.", true, ""},
        {"gone",
         [&] {
             ChatMessage m = doc("f-gone", "gone.pdf");
             files.gone({"f-gone"});
             return m;
         },
         dir.filePath("gone.pdf"), "", false, ""},
    };
    for (const auto &c : cases) {
        Installed<RecordingSaver> saver;
        saver->pathAnswers = {c.answer};
        TopNotice::clear();
        const ChatMessage m = c.arrange();
        await(downloadChatFile(&window, state.get(), *m.file));
        // A file the server reports as gone is found out before the panel opens, so its name is
        // never asked. The other cases ask once, including the cancelled panel and the dropped
        // connection.
        EXPECT_EQ(saver->askedNames.size(), c.name == QLatin1String("gone") ? 0 : 1) << c.name;
        EXPECT_EQ(notice(), c.toast) << c.name;
        EXPECT_EQ(warned(), c.warning) << c.name;
        if (!c.savedAs.isEmpty()) {
            EXPECT_TRUE(QFile::exists(dir.filePath(c.savedAs))) << c.name;
        }
        EXPECT_EQ(markedGone(m.file->id), c.name == QLatin1String("gone")) << c.name;
        if (c.name == QLatin1String("saved")) {
            ASSERT_TRUE(noticeAction());
            EXPECT_EQ(noticeAction()->text(), "Mở thư mục");
            noticeAction()->click();
            // The reveal is not expected to be finished when click() returns, so the test turns
            // the event loop until the saver has recorded it.
            ASSERT_TRUE(spinUntil([&] { return !saver->revealed.isEmpty(); }));
            EXPECT_EQ(saver->revealed, QStringList{dir.filePath("report.pdf")});
        }
    }
    QFile kept(dir.filePath("taken.pdf"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "already here");
}

TEST_F(FileActionsTest, ASecondSaveOfTheSameFileDoesNothingAndACancelSaysSo)
{
    Installed<HeldSaver> saver;
    // The second path is there to expose a mistake: a second save that got through would have an
    // answer to take and would not look like a cancelled panel.
    saver->pathAnswers = {dir.filePath("big.bin"), dir.filePath("again.bin")};
    // The server sends 1,000 of 400,000 bytes and then holds, which keeps the job in the running
    // phase until release().
    const ChatFile f = *streamed("big", 400'000, {.stallAfter = 1000}).file;
    bool done = false;
    // The coroutine reaches its captures through this lambda object, so the object must stay alive
    // until done is set. That is why it is a named local and not a temporary.
    auto first = [&]() -> QCoro::Task<> {
        auto saving = downloadChatFile(&window, state.get(), f);
        co_await std::move(saving);
        done = true;
    };
    detach(first(), "first save");
    ASSERT_TRUE(spinUntil([&] { return saver->askedNames.size() == 1; }));

    // While the panel is open, and while the download runs: ignored.
    await(downloadChatFile(&window, state.get(), f));
    saver->panel.open();
    ASSERT_TRUE(spinUntil([&] { return running(f); }));
    EXPECT_EQ(watchChatDownload(*state, f)->value().phase, DownloadPhase::running);
    // The same file again, this time by way of the menu choice, which has to respect the running
    // save just as the direct call does.
    await(handleDownloadChoice(&window, state.get(), state->chatsState().window(kBotChat), "download"));
    EXPECT_EQ(saver->askedNames.size(), 1);

    cancelChatDownload(*state, f);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(notice(), "Đã huỷ tải");
    EXPECT_FALSE(warned());
    EXPECT_EQ(watchChatDownload(*state, f)->value().phase, DownloadPhase::cancelled);
}

TEST_F(FileActionsTest, SavingAFileThatIsBeingOpenedAsksOnlyAfterTheOpening)
{
    Installed<RecordingSaver> saver;
    saver->pathAnswers = {dir.filePath("chosen.bin")};
    const ChatFile f = *streamed("open-me", 300'000, {.stallAfter = 1000}).file;
    bool opened = false;
    auto open = [&]() -> QCoro::Task<> {
        auto opening = _openFile(state.get(), f);
        co_await std::move(opening);
        opened = true;
    };
    detach(open(), "open");
    // The opening holds the file's chain once its download runs.
    ASSERT_TRUE(spinUntil([&] { return bodyRequests("open-me") == 1 && running(f); }));
    bool saved = false;
    auto save = [&]() -> QCoro::Task<> {
        auto saving = downloadChatFile(&window, state.get(), f);
        co_await std::move(saving);
        saved = true;
    };
    detach(save(), "save");
    // The condition never holds, so this just runs the event loop for 50 ms. A panel that opened
    // too early would show up in that time.
    spinUntil([] { return false; }, 50);
    EXPECT_TRUE(saver->askedNames.isEmpty());
    // The opening's download stops after its first bytes until released; the save's runs through.
    files.setShape("open-me", {});
    // release() is repeated on each poll, so a hold that begins after an earlier call is let go as
    // well.
    ASSERT_TRUE(spinUntil([&] {
        server.release();
        return opened && saved;
    }));
    EXPECT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(saver->askedNames, QStringList{"open-me.bin"});
    // One body for the opening and one for the save: the save waits its turn and then downloads
    // for itself.
    EXPECT_EQ(bodyRequests("open-me"), 2);
    EXPECT_EQ(notice(), "Đã lưu: chosen.bin");
    EXPECT_EQ(files.sha256("open-me"), [&] {
        QFile written(dir.filePath("chosen.bin"));
        EXPECT_TRUE(written.open(QIODevice::ReadOnly));
        return QCryptographicHash::hash(written.readAll(), QCryptographicHash::Sha256);
    }());
}

TEST_F(FileActionsTest, SaveAllSkipsGoneFilesAndSumsUp)
{
    ChatMessage a = doc("all-a", "a.pdf");
    ChatMessage gone = doc("all-gone", "gone.pdf");
    // Set on the local copy only. It counts because the group below is built from these copies and
    // not read from the chat's window.
    gone.file->gone = true;
    ChatMessage b = doc("all-b", "b.pdf");
    const QList<ChatMessage> group{a, gone, b};

    QStringList values;
    QStringList texts;
    for (const BubbleMenuEntry &e : downloadMenuItems(group, shareMenuItems(*state, group))) {
        values << e.value;
        texts << e.text;
    }
    // The single save comes first, the entries passed in stay in the middle, and saving all goes
    // last. Its label counts live files: three messages less one gone gives 2.
    EXPECT_EQ(values, QStringList({"download", "share", "download-all"}));
    EXPECT_EQ(texts.last(), "Tải tất cả (2)");

    Installed<RecordingSaver> saver;
    saver->folderAnswers = {dir.path()};
    EXPECT_TRUE(await(handleDownloadChoice(&window, state.get(), group, "download-all")));
    EXPECT_EQ(saver->folderAsks, 1);
    EXPECT_EQ(notice(), "Đã lưu 2 tệp");
    EXPECT_FALSE(warned());
    EXPECT_TRUE(QFile::exists(dir.filePath("a.pdf")));
    EXPECT_TRUE(QFile::exists(dir.filePath("b.pdf")));
    EXPECT_FALSE(QFile::exists(dir.filePath("gone.pdf")));

    // A cancelled folder picker: nothing.
    TopNotice::clear();
    // The one folder answer was used up by the save above, so this picker returns nothing.
    await(downloadAll(&window, state.get(), _liveFiles(group)));
    EXPECT_EQ(notice(), "");
}

TEST_F(FileActionsTest, ACancelInTheMiddleEndsSaveAll)
{
    const ChatFile first = *doc("c-1", "one.pdf").file;
    const ChatFile second = *streamed("c-2", 300'000, {.stallAfter = 1000}).file;
    const ChatFile third = *doc("c-3", "three.pdf").file;
    Installed<RecordingSaver> saver;
    saver->folderAnswers = {dir.path()};
    bool done = false;
    const QList<ChatFile> three{first, second, third};
    auto all = [&]() -> QCoro::Task<> {
        auto saving = downloadAll(&window, state.get(), three);
        co_await std::move(saving);
        done = true;
    };
    detach(all(), "save all");
    // The files are saved one after another, so once the second runs the first is already written
    // and the third has not been requested.
    ASSERT_TRUE(spinUntil([&] { return running(second); }));
    cancelChatDownload(*state, second);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // Saved files over files asked for: one.pdf is done, the second was cancelled and the third
    // never started, which gives 1/3 and a warning.
    EXPECT_EQ(notice(), "Đã lưu 1/3 tệp");
    EXPECT_TRUE(warned());
    EXPECT_EQ(bodyRequests("c-3"), 0);
}

TEST_F(FileActionsTest, MenuEntriesNeedALiveFile)
{
    ChatMessage one = doc("m-1", "one.pdf");
    ChatMessage pending = doc("m-2", "two.pdf");
    pending.pending = true;
    ChatMessage gone = doc("m-3", "three.pdf");
    gone.file->gone = true;
    const BubbleMenuEntry extra{"share", "Chia sẻ liên kết", "link"};
    const struct {
        const char *name;
        QList<ChatMessage> messages;
        QStringList values;
    } cases[] = {
        {"one live file", {one}, {"download", "share"}},
        {"pending", {pending}, {}},
        {"gone", {gone}, {}},
        {"text only", {fixtureMessage(kBotChat, 1, true, "chào")}, {}},
    };
    for (const auto &c : cases) {
        QStringList values;
        // The extra share entry is passed in every case, yet the cases without a live file expect
        // an empty list: the entries handed in are dropped too.
        for (const BubbleMenuEntry &e : downloadMenuItems(c.messages, {extra}))
            values << e.value;
        EXPECT_EQ(values, c.values) << c.name;
    }
    const QList<BubbleMenuEntry> entries = downloadMenuItems({one}, {});
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().key(), "bubble-download");
    EXPECT_EQ(entries.first().text, "Tải xuống");
    // False tells the caller that the choice was not a download entry and is still to be handled.
    EXPECT_FALSE(await(handleDownloadChoice(&window, state.get(), {one}, "reply")));
}

TEST_F(FileActionsTest, TheProgressHolderOutlivesItsJobs)
{
    const ChatFile f = *doc("h-1", "h.pdf").file;
    ChatProgress *holder = watchChatDownload(*state, f);
    // With no job yet the holder reads cancelled, which stands for idle here.
    EXPECT_EQ(holder->value().phase, DownloadPhase::cancelled);
    EXPECT_EQ(watchChatDownload(*state, f), holder);
    auto job = state->downloads().start(f);
    // Asking again after start() gives the same holder and ties it to the new job's progress. The
    // pointer taken before the job existed therefore shows its outcome.
    watchChatDownload(*state, f);
    await(job->done());
    EXPECT_EQ(holder->value().phase, DownloadPhase::done);
    // Once the job has ended the holder lets go of the job's progress but keeps the last value, so
    // the phase still reads done.
    EXPECT_EQ(holder->source(), nullptr);
    auto next = state->downloads().start(f, dir.filePath("again.pdf"));
    watchChatDownload(*state, f);
    EXPECT_EQ(holder->source(), &next->progress);
    await(next->done());
    EXPECT_EQ(holder->value().phase, DownloadPhase::done);
}

} // namespace
} // namespace doz::test
