// The stored-file browser against the stand-in: paging as the list scrolls, filters, the chat pill,
// row texts, thumbnails, opening a file, and the enlarged targets of the filter pills.
#include "api/api.h"
#include "appearance/doz_palette.h"
#include "state/downloads.h"
#include "l10n/l10n.h"
#include "state/files.h"
#include "state/session_state.h"
#include "state/state.h"
#include "engine/clock.h"
#include "base/detach.h"
#include "storage/storage_delete_runner.h"
#include "storage/ui/storage_confirm.h"
#include "storage/ui/storage_files.h"
#include "widgets/controls/dialogs.h"
#include "storage/ui/storage_filter_hit_area.h"
#include "storage/ui/storage_thumbnail.h"
#include "support/fake_file_panels.h"
#include "support/stand_in.h"
#include "support/stand_in_files.h"
#include "support/stand_in_storage.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

using namespace doz;
using namespace doz::test;

namespace {

// Dates in these tests are whole seconds, in the same unit as toSecsSinceEpoch(), so a day can be
// added to or taken from a file's date directly.
constexpr qint64 kDay = 86'400;
constexpr qint64 kNow = 1'780'000'000;

class StorageFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected texts in the tests are Vietnamese, so the language is fixed before a view
        // builds its labels.
        setAppLanguage("vi");
        storage.now = kNow;
        // Chat 200 is the default chat of seed(). Chat 1 is of type "saved", and its title is not
        // what the view shows: rows and the chat pill use the app's own text for it.
        storage.setChat(200, {.type = "bot", .title = "Trợ lý"});
        storage.setChat(1, {.type = "saved", .title = "Saved"});
    }
    void TearDown() override
    {
        // The window owns the view, so the plain pointer is cleared before the window goes.
        // Callbacks that run during destruction and test view then find null.
        view = nullptr;
        window.reset();
        // Deletions put off with deleteLater() are delivered here, while the server and the state
        // that those objects may still use are alive. Without this they would wait for an event
        // loop that may not run again in this test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The palette is global, and ReviewPictures leaves the light one set. Putting the dark one
        // back keeps tests independent of their order.
        DozPalette::setCurrent(DozPalette::dark());
    }

    // n files of a kind, largest first, newest last: "<prefix>0" is the largest and the oldest.
    void seed(int n, const QString &category, const QString &prefix = "f", qint64 chat = 200)
    {
        // Sizes fall and dates rise with i, with no ties, so the order by size and the order by
        // newest are exact opposites. With n = 3, f0 has 1,000,000 bytes and is three days old,
        // while f2 has 999,998 bytes and is one day old.
        for (int i = 0; i < n; ++i)
            storage.add({.id = prefix + QString::number(i),
                         .chat = chat,
                         .category = category,
                         .name = prefix + QString::number(i) + ".bin",
                         .size = 1'000'000 - i,
                         .date = kNow - (n - i) * kDay});
    }

    // May be called several times in a test: the window before it is destroyed with its view,
    // while the server, its request log and the app state carry on. Pointers and references into
    // the old view, items included, must not be used after this call.
    StorageFilesView *open(StorageFilesArgs args, QSize size = {420, 640})
    {
        window.reset();
        window = std::make_unique<QWidget>();
        window->resize(size);
        // The window paints the palette's ink behind the view, so saved pictures have the
        // background of the palette in force. The colour is read once, here, so a palette change
        // needs a new open().
        window->setAutoFillBackground(true);
        QPalette back = window->palette();
        back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
        window->setPalette(back);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new StorageFilesView(std::move(args), window.get());
        layout->addWidget(view);
        window->show();
        // The window must be on screen before the tests measure it: the layout has then given the
        // view its size, and the window handle that tap() clicks through exists.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
        return view;
    }
    // The smallest arguments a view needs. Without a category it lists files of all kinds; a test
    // sets further fields on the returned value before passing it to open().
    StorageFilesArgs args(std::optional<QString> category = {})
    {
        return StorageFilesArgs{.api = parts.state->session().storageApi(),
                                .app = parts.state.get(),
                                .category = std::move(category)};
    }
    // Lets every request the view set off come back, and what those set off.
    void settle()
    {
        // Reads the member at the time of each call, so a view that is gone counts as not busy.
        const auto busy = [this] { return view && (view->loading() || view->loadingMore()); };
        // Loading can stop for a moment between two requests. A round waits for the view to be
        // idle and then for the request count to stand still; the second round catches a load that
        // began during the first round's quiet wait.
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(spinUntil([&] { return !busy(); }, 15'000));
            // A page that follows the first one leaves on the next turn of the loop.
            spinUntilQuiet([this] { return int(server.requests().size()); }, 100);
        }
        EXPECT_FALSE(busy());
    }
    // Counts since the last clearRequests(), not since the last open(), so tests compare with an
    // earlier count or clear the log first.
    int pages() const { return int(server.requests("GET", "/api/v1/storage/files").size()); }
    // A full reload asks for the summary once, while a further page does not, so this count tells
    // the two apart. The path is matched whole: requests for /files are not counted here.
    int summaries() const { return int(server.requests("GET", "/api/v1/storage").size()); }
    QStringList ids() const
    {
        QStringList out;
        for (const StorageItem &item : view->items())
            out.append(item.fileId);
        return out;
    }
    // A press and release through the window at a point of the view's column.
    void tap(const QPoint &columnPoint)
    {
        // The click goes to the native window and not to a widget. Qt then finds the receiver as
        // it does for a real press, which is what the tests of the enlarged pill targets depend
        // on.
        const QPoint at = view->column()->mapTo(window.get(), columnPoint);
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    }
    // The pills, the chips and the list are nested at different depths. Mapping their rectangles
    // to the column gives them one coordinate system, the one that tap() and the hit area's
    // route() take.
    QRect inColumn(QWidget *w) const { return QRect(w->mapTo(view->column(), QPoint(0, 0)), w->size()); }

    // The order matters: storage, files and parts are built from the server, so it must be
    // declared first, and being first it is destroyed last.
    StandIn server;
    StandInStorage storage{server};
    StandInFiles files{server};
    StateParts parts{server.origin()};
    Installed<RecordingOpener> opener;
    std::unique_ptr<QWidget> window;
    // Not owned: a child of window, valid until the window is reset or open() runs again.
    StorageFilesView *view = nullptr;
};

} // namespace

TEST_F(StorageFilesTest, AShortFirstPageBringsOneMoreAndLaterPagesWaitForTheEnd)
{
    seed(60, "file");
    // Measure the list's height, then make pages a little shorter than it.
    open(args());
    // The height depends on the filters and margins around the list, so it is measured on a real
    // view instead of being assumed.
    const int viewportHeight = view->list()->viewport()->height();
    // Taking one off before dividing makes a page strictly shorter than the viewport. If the
    // viewport were 600 high and a row 60, this gives 599 / 60 = 9 rows or 540, where 600 / 60
    // would give a page that fills it exactly.
    const int perPage = (viewportHeight - 1) / StorageFilesView::kRowHeight;
    // Two pages less the one repeated row, minus the viewport, is what lies below the fold after
    // the second page. It must be at least kMoreWithin, or the view would rightly fetch a third
    // page by itself and the count of two below would be wrong.
    ASSERT_GE(2 * perPage * StorageFilesView::kRowHeight - StorageFilesView::kRowHeight - viewportHeight,
              StorageFilesView::kMoreWithin)
        << "two pages do not reach 200 px below the view";
    storage.pageLimit = perPage;
    storage.repeat = 1; // each later page repeats the last id of the one before
    server.clearRequests();
    open(args());

    EXPECT_EQ(pages(), 2) << "the short first page is followed by exactly one more";
    // The second page repeats one id, and the view drops it. With nine files a page the view holds
    // 9 + 9 - 1 = 17.
    ASSERT_EQ(view->items().size(), 2 * perPage - 1);
    EXPECT_EQ(ids().removeDuplicates(), 0);
    EXPECT_EQ(view->list()->model()->rowCount(), 2 * perPage - 1) << "the repeated id shows once";

    QScrollBar *bar = view->list()->verticalScrollBar();
    // maximum() - value() is the distance left below the viewport. This leaves 20 px more than the
    // threshold and the next move leaves 20 px less, so the limit is tested from both sides.
    bar->setValue(bar->maximum() - StorageFilesView::kMoreWithin - 20);
    settle();
    EXPECT_EQ(pages(), 2) << "more than 200 px left: no page";
    bar->setValue(bar->maximum() - StorageFilesView::kMoreWithin + 20);
    settle();
    EXPECT_EQ(pages(), 3);
    // The cursor is the server's position, and a page starts one file before it because of the
    // repeat. With nine a page, the second page ends at the 17th file, so the third is asked from
    // 17 and brings the total to 9 + 8 + 8 = 25.
    EXPECT_EQ(server.requests("GET", "/api/v1/storage/files").last().queryItem("cursor"),
              QString::number(2 * perPage - 1));
    EXPECT_EQ(view->items().size(), 3 * perPage - 2);
    EXPECT_EQ(ids().removeDuplicates(), 0);
}

TEST_F(StorageFilesTest, AFilterChangeDropsThePageInFlightAndTheValueInForceReloads)
{
    seed(40, "file");
    // Small pages make sure that a cursor is left after opening, so that more() has something to
    // fetch.
    storage.pageLimit = 4;
    open(args());
    ASSERT_TRUE(view->cursor().has_value());

    // A next page leaves, then the order changes before it is back.
    auto next = view->more();
    // The page of the old order is still on its way. Its answer must not be appended to the new
    // list, or files from two orders would be mixed and the cursor would belong to the wrong one.
    view->changeSort(QStringLiteral("new"));
    // Waiting for the old page as well proves that its answer was handled and dropped, and is not
    // merely late.
    await(std::move(next));
    settle();
    ASSERT_GE(view->items().size(), 4);
    // The newest first, page after page: nothing of the size order came in between.
    QStringList expected;
    // Of 40 seeded files f39 is the newest, so the list must run f39, f38, f37 and so on. How many
    // pages have followed depends on the height of the list, so the length is taken from the view.
    for (int i = 0; i < view->items().size(); ++i)
        expected.append(QStringLiteral("f%1").arg(39 - i));
    EXPECT_EQ(ids(), expected);
    EXPECT_EQ(view->sort(), "new");

    // Picking the value that is already set acts as a refresh. The combo boxes are driven by
    // activated(), which QComboBox also emits when the choice does not change, unlike
    // currentIndexChanged().
    const struct {
        const char *name;
        std::function<void()> pick;
    } cases[] = {
        {"kind chip in force", [&] { view->findChild<QAbstractButton *>("storage-kind-")->click(); }},
        {"chat in force", [&] { emit view->chatFilter()->activated(view->chatFilter()->currentIndex()); }},
        {"age in force", [&] { emit view->ageFilter()->activated(view->ageFilter()->currentIndex()); }},
        {"sort in force", [&] { emit view->sortFilter()->activated(view->sortFilter()->currentIndex()); }},
    };
    for (const auto &c : cases) {
        const int before = summaries();
        const int seq = view->loadSeq();
        c.pick();
        settle();
        // One summary and one step of the load sequence: the pick causes exactly one full load,
        // neither none nor two.
        EXPECT_EQ(summaries(), before + 1) << c.name;
        EXPECT_EQ(view->loadSeq(), seq + 1) << c.name;
    }
}

TEST_F(StorageFilesTest, TheChatPillListsEveryChatAndOneTheSummaryLacks)
{
    seed(3, "file");
    storage.add({.id = "s1", .chat = 1, .category = "file", .name = "s.txt", .size = 5, .date = kNow});
    auto a = args();
    // Chat 42 has no files, so the summary does not list it, yet it is the filter in force.
    a.chat = 42;
    open(std::move(a));
    QComboBox *chats = view->chatFilter();
    QStringList labels;
    QList<qint64> values;
    for (int i = 0; i < chats->count(); ++i) {
        labels.append(chats->itemText(i));
        values.append(chats->itemData(i).toLongLong());
    }
    // The filter in force gets an entry of its own right after "every chat", labelled with its id,
    // so the box can show what is selected. Data 0 stands for every chat.
    EXPECT_EQ(labels, (QStringList{"Mọi cuộc trò chuyện", "Cuộc trò chuyện 42", "Trợ lý", "Tin nhắn lưu trữ"}));
    EXPECT_EQ(values, (QList<qint64>{0, 42, 200, 1}));
    EXPECT_EQ(chats->currentIndex(), 1);
    EXPECT_TRUE(view->findChild<QWidget *>("storage-chat-filter-pill")->isVisible());

    // Choosing every chat lifts the filter.
    emit chats->activated(0);
    settle();
    // Index 0 becomes an empty optional and not chat 0, and the request leaves the parameter out
    // altogether.
    EXPECT_FALSE(view->chat().has_value());
    EXPECT_EQ(server.requests("GET", "/api/v1/storage/files").last().hasQuery("chat"), false);
}

TEST_F(StorageFilesTest, WithoutASummaryThereIsNoChatPillAndAFailedLoadKeepsTheItems)
{
    seed(5, "file");
    // Only the summary fails here; the route for the files still answers.
    server.replace("GET", "/api/v1/storage").json(500, QJsonObject{{"error", "x"}});
    open(args());
    EXPECT_FALSE(view->summary().has_value());
    EXPECT_FALSE(view->findChild<QWidget *>("storage-chat-filter-pill")->isVisible());
    EXPECT_EQ(view->findChild<QLabel *>("storage-filter-totals")->text(), "0 TỆP · 0 B");
    EXPECT_EQ(view->message(), "Không kết nối được máy chủ.");
    // Five files are there to be listed, but a first load whose summary fails shows none of them.
    EXPECT_TRUE(view->items().isEmpty());

    // The summary comes back; then the files fail, and what was shown stays.
    server.replace("GET", "/api/v1/storage").handle([this](const RecordedRequest &r) { return storage.answer(r); });
    // Choosing a sort starts a full load, which serves here as the retry once the summary answers
    // again.
    view->changeSort(QStringLiteral("size"));
    settle();
    ASSERT_EQ(view->items().size(), 5);
    // The five sizes add up to 4,999,990 bytes. Divided by 1,048,576 that is 4.77, shown with one
    // decimal and a decimal comma.
    EXPECT_EQ(view->findChild<QLabel *>("storage-filter-totals")->text(), "5 TỆP · 4,8 MB");
    server.replace("GET", "/api/v1/storage/files").json(503, QJsonObject{{"error", "y"}});
    view->changeSort(QStringLiteral("new"));
    settle();
    // The summary of this load succeeded and its files failed. The view keeps the items of the
    // load before instead of emptying the list, and reports the failure through the message.
    EXPECT_EQ(view->items().size(), 5);
    EXPECT_EQ(view->message(), "Không kết nối được máy chủ.");
    EXPECT_FALSE(view->loading());
}

TEST_F(StorageFilesTest, RowsShowTheChatTheDateAndTheKeptNote)
{
    // Built at noon in local time, because the row shows a local date. The text is then 5/3 in
    // whatever zone the test runs.
    const qint64 march5 = QDateTime(QDate(2026, 3, 5), QTime(12, 0)).toSecsSinceEpoch();
    storage.setChat(300, {.type = "group", .title = "Nhóm"});
    storage.add({.id = "a", .chat = 1, .category = "file", .name = "a", .size = 30, .date = march5});
    storage.add({.id = "b", .chat = 300, .category = "file", .name = "b", .size = 20, .date = march5});
    // Held by a receiver and dropped by the owner together make a kept file, which isKept()
    // reports. It gets a taller row with a note and cannot be selected.
    storage.add({.id = "k",
                 .chat = 300,
                 .category = "file",
                 .name = "k",
                 .size = 5,
                 .date = march5,
                 .heldBy = true,
                 .dropped = true});
    open(args());
    ASSERT_EQ(view->items().size(), 3);
    // The note of the kept file is not part of the subtitle: k reads the same as b, and the
    // difference shows in the row height checked below.
    const struct {
        const char *id;
        const char *subtitle;
    } rows[] = {{"a", "Tin nhắn lưu trữ · 5/3/2026"}, {"b", "Nhóm · 5/3/2026"}, {"k", "Nhóm · 5/3/2026"}};
    for (const auto &row : rows) {
        const auto it = std::find_if(view->items().cbegin(), view->items().cend(),
                                     [&](const StorageItem &i) { return i.fileId == row.id; });
        ASSERT_NE(it, view->items().cend());
        EXPECT_EQ(view->rowSubtitle(*it), QString::fromUtf8(row.subtitle)) << row.id;
    }
    // The bare id, unlike the entry in the chat pill, which puts words before the id of a chat
    // that the summary lacks.
    EXPECT_EQ(view->chatLabel(4242), "4242") << "a chat the summary lacks shows its id";
    EXPECT_EQ(view->itemRect("k").height(), StorageFilesView::kKeptRowHeight) << "the kept note has its line";
    EXPECT_EQ(view->itemRect("a").height(), StorageFilesView::kRowHeight);
    const QModelIndex kept = view->list()->indexAt(view->itemRect("k").center());
    // The model publishes the same key under this role as keyAt() returns for a point, so a row
    // can be found either way.
    EXPECT_EQ(kept.data(Qt::UserRole + 1).toString(), "storage-item-k");
    EXPECT_EQ(view->keyAt(view->itemRect("b").center()), "storage-item-b");

    // Minutes are not padded and seconds take two digits: 65 is 1 minute and 5 seconds, "1:05".
    // The first pair names its type so that the plain braces after it can be read as pairs too.
    for (const auto &[seconds, text] : {std::pair{65, "1:05"}, {5, "0:05"}, {600, "10:00"}})
        EXPECT_EQ(StorageFilesView::durationText(seconds), QString::fromLatin1(text));
}

TEST_F(StorageFilesTest, ThumbnailsAreAskedOnlyForFilesThatHaveOneAtAKnownHome)
{
    // All four files exist on the server. A missing thumbnail therefore comes from the view's own
    // rules and not from a failed request.
    files.add("t-ok", pngBytes(16, 16, 0x3366cc), "image/png", pngBytes(640, 480, 0x3366cc));
    files.add("t-stranger", pngBytes(16, 16, 0xcc3333));
    files.add("t-none", pngBytes(16, 16, 0x33cc33));
    files.add("t-node", pngBytes(16, 16, 0x333333));
    storage.add({.id = "t-ok", .chat = 200, .category = "photo", .name = "ok.png", .size = 40, .date = kNow});
    // Each of the next three files differs from t-ok in one condition: this one comes from a
    // stranger, the next has no thumbnail, and the last lives at a home the app does not know.
    storage.add({.id = "t-stranger",
                 .chat = 200,
                 .category = "photo",
                 .name = "s.png",
                 .size = 30,
                 .date = kNow,
                 .fromStranger = true});
    storage.add(
        {.id = "t-none", .chat = 200, .category = "photo", .name = "n.png", .size = 20, .date = kNow, .thumb = false});
    storage.add({.id = "t-node",
                 .chat = 200,
                 .category = "photo",
                 .name = "x.png",
                 .size = 10,
                 .date = kNow,
                 .home = "https://node.invalid"});
    open(args(QStringLiteral("photo")));
    ASSERT_TRUE(view->isGrid());
    ASSERT_EQ(view->items().size(), 4);
    view->list()->viewport()->grab(); // the tiles paint, and so make their thumbnails
    StorageThumbnail *ok = view->thumbnail("t-ok");
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(spinUntil([&] { return !ok->image().isNull(); }));
    EXPECT_EQ(ok->image().width(), StorageThumbnail::kDecodeWidth);
    // These tiles do have a thumbnail object, but it stays in the phase none, which means that no
    // load was started for it.
    for (const char *id : {"t-stranger", "t-none", "t-node"}) {
        ASSERT_NE(view->thumbnail(id), nullptr) << id;
        EXPECT_EQ(view->thumbnail(id)->phase(), StorageThumbnail::Phase::none) << id;
    }
    // Requests that leave late must be in the log before it is read, or an unwanted one could go
    // unseen.
    settle();
    QStringList asked;
    for (const RecordedRequest &r : server.requests()) {
        if (r.path.startsWith(QLatin1String("/api/v1/files/")))
            asked.append(r.path.mid(14) + "?" + r.queryItem("thumb"));
    }
    EXPECT_EQ(asked, QStringList{"t-ok?1"});
}

TEST_F(StorageFilesTest, OpeningAFileDownloadsItFromItsHomeAndSaysWhatWentWrong)
{
    const QByteArray bytes = "the stored bytes";
    files.add("o1", bytes, "text/plain");
    storage.add({.id = "o1", .chat = 200, .category = "file", .name = "o1.txt", .size = bytes.size(), .date = kNow});
    open(args());
    ASSERT_EQ(view->items().size(), 1);

    // A tap on the row opens the downloaded file.
    QTest::mouseClick(view->list()->viewport(), Qt::LeftButton, {}, view->itemRect("o1").center());
    ASSERT_TRUE(spinUntil([&] { return !opener->opened.isEmpty(); }));
    QFile local(opener->opened.first().toLocalFile());
    ASSERT_TRUE(local.open(QIODevice::ReadOnly));
    EXPECT_EQ(local.readAll(), bytes);
    settle();
    EXPECT_FALSE(view->message().has_value());
    // The map of file homes has an entry for a file while it downloads. It must be empty again
    // however the open ends, which the cases below check for failures as well.
    EXPECT_TRUE(parts.state->files().fileApis().isEmpty());

    // A copy, because open() in the loop destroys the view whose list this item comes from.
    const StorageItem item = view->items().first();
    StorageItem elsewhere = item;
    elsewhere.home = QStringLiteral("https://node.invalid");
    // The cases run in this order against one server and one opener, so what arrange() changes
    // lasts into the cases after it. Reloads counts the summaries asked after the open.
    const struct {
        const char *name;
        std::function<void()> arrange;
        StorageItem item;
        std::optional<QString> message;
        int reloads;
    } cases[] = {
        {"refused",
         [&] {
             files.fail("o1", 403, {{"error", "Không được phép."}});
         },
         item, "Không được phép.", 0},
        {"unknown home", [] {}, elsewhere, "Không kết nối được máy chủ.", 0},
        {"not opened",
         [&] {
             files.fail("o1", 0);
             opener->succeeds = false;
         },
         item, "Không tải được tệp.", 0},
        {"gone", [&] { files.gone({"o1"}); }, item, std::nullopt, 1},
    };
    for (const auto &c : cases) {
        // A fresh view for each, so no message stays from the case before.
        open(args());
        c.arrange();
        // Read after open(), so that the load of the fresh view is not counted as a reload.
        const int before = summaries();
        await(view->openItem(c.item));
        settle();
        EXPECT_EQ(view->message(), c.message) << c.name;
        EXPECT_EQ(summaries() - before, c.reloads) << c.name;
        EXPECT_TRUE(parts.state->files().fileApis().isEmpty()) << c.name;
    }
}

TEST_F(StorageFilesTest, ACancelledDownloadEndsTheOpenSilently)
{
    // The stream stops after 1000 of its 400,000 bytes, which keeps the download running until the
    // test cancels it.
    files.addStream("big", 400'000, {.stallAfter = 1000});
    storage.add({.id = "big", .chat = 200, .category = "file", .name = "big.bin", .size = 400'000, .date = kNow});
    open(args());
    ASSERT_EQ(view->items().size(), 1);
    bool done = false;
    // Everything the coroutine needs is passed as a parameter, because parameters live in its
    // frame while captures live in the lambda object. The item is taken by value, so it does not
    // depend on the view's list.
    auto run = [](StorageFilesView *v, StorageItem item, bool &d) -> QCoro::Task<> {
        co_await v->openItem(item);
        d = true;
    };
    auto task = run(view, view->items().first(), done);
    ASSERT_TRUE(spinUntil([&] { return parts.state->downloads().runningCount() == 1; }));
    EXPECT_FALSE(parts.state->files().fileApis().isEmpty()) << "the file's home stands in the map while it downloads";
    parts.state->downloads().cancel("big");
    ASSERT_TRUE(spinUntil([&] { return done; }));
    // Released only after the open has ended, so that the end must have come from the cancel and
    // not from the stream running on.
    server.release();
    EXPECT_FALSE(view->message().has_value());
    EXPECT_TRUE(opener->opened.isEmpty());
    EXPECT_TRUE(parts.state->files().fileApis().isEmpty());
}

TEST_F(StorageFilesTest, APressNearAPillOpensItUnlessItLandsOnAControlOrOutOfSight)
{
    seed(3, "file");
    const auto popupShown = [](QComboBox *box) { return box->view() && box->view()->isVisible(); };
    // An open popup takes the mouse for itself, so the next tap would go to it and not to the
    // column.
    const auto closeAll = [&] {
        for (QComboBox *box : {view->chatFilter(), view->ageFilter(), view->sortFilter()})
            box->hidePopup();
    };

    // Wide: nothing above the pills but the column's own padding.
    open(args(), {900, 600});
    ASSERT_TRUE(view->isWide());
    QRect age = inColumn(view->pillKeys()[1]);
    // Makes sure that a point 10 px above the pill is still inside the column.
    ASSERT_GE(age.top(), 10);
    tap({age.center().x(), age.top() - 10});
    EXPECT_TRUE(popupShown(view->ageFilter())) << "10 px above the pill";
    closeAll();
    tap({age.center().x(), age.bottom() + 10});
    EXPECT_TRUE(popupShown(view->ageFilter())) << "10 px below the pill";
    closeAll();
    // The box is 48 px high and centred on the pill, so it reaches at most 24 px from the pill's
    // middle. A point 30 px above the top edge is outside it whatever the pill's height.
    tap({age.center().x(), age.top() - 30});
    EXPECT_FALSE(popupShown(view->ageFilter())) << "outside the 48 px box";

    // The same point opened the popup a moment ago, so this shows that the hit area did it and not
    // the pill itself.
    view->hitArea()->setKeys({});
    tap({age.center().x(), age.top() - 10});
    EXPECT_FALSE(popupShown(view->ageFilter())) << "no keys: the press goes where it lands";

    // Narrow: the kind chips sit right above the pills; a chip inside a pill's box keeps its press.
    open(args(), {320, 600});
    ASSERT_FALSE(view->isWide());
    auto *chip = view->findChild<QAbstractButton *>("storage-kind-photo");
    const QRect chipRect = inColumn(chip);
    QWidget *pill = nullptr;
    // Finds the pill straight below the chip by the chip's horizontal centre, because which pill
    // that is depends on the widths of the texts.
    for (QWidget *key : view->pillKeys()) {
        const QRect r = inColumn(key);
        if (r.left() <= chipRect.center().x() && chipRect.center().x() < r.right())
            pill = key;
    }
    ASSERT_NE(pill, nullptr);
    const QRect pillRect = inColumn(pill);
    // Checks the setting before the rule: the upper half of the pill's box, 24 px, has to overlap
    // the chip, or the press below would prove nothing.
    ASSERT_LT(pillRect.center().y() - StorageFilterHitArea::kMinSize / 2, chipRect.bottom())
        << "the chip reaches into the pill's box";
    // Asks for the routing decision directly, at the lower edge of the chip where both claim the
    // point. The answer names the widget and the point in that widget's own coordinates.
    const StorageFilterHitArea::Target onChip = view->hitArea()->route({chipRect.center().x(), chipRect.bottom() - 1});
    ASSERT_EQ(onChip.widget, chip) << "the press stays on the chip";
    QTest::mouseClick(onChip.widget, Qt::LeftButton, {}, onChip.at);
    settle();
    EXPECT_EQ(view->category(), "photo");
    for (QComboBox *box : {view->chatFilter(), view->ageFilter(), view->sortFilter()})
        EXPECT_FALSE(popupShown(box));

    // A pill scrolled under the row's edge takes no press beside the row.
    QScrollArea *row = view->pillRow();
    // Scrolling moves the left part of the chat pill out of the row's viewport. Its rectangle
    // still reaches there, so the target has to be cut to the visible row.
    row->horizontalScrollBar()->setValue(60);
    const QRect chat = inColumn(view->pillKeys()[0]);
    const int rowLeft = inColumn(row->viewport()).left();
    ASSERT_LT(chat.left(), rowLeft);
    ASSERT_GT(rowLeft, 4);
    tap({rowLeft - 4, chat.center().y()});
    EXPECT_FALSE(popupShown(view->chatFilter()));
    tap({rowLeft + 14, chat.center().y()});
    EXPECT_TRUE(popupShown(view->chatFilter())) << "the same pill inside the row";
    closeAll();
}

// ---- Selecting and deleting ----

namespace {

// Adds a clock that moves only when a test advances it. The undo time and the long press then end
// exactly when the test says, without waiting.
class StorageDeleteTest : public StorageFilesTest {
protected:
    void SetUp() override
    {
        StorageFilesTest::SetUp();
        // Installed before any view is opened, so that the timers a view starts run on this clock.
        Clock::setCurrent(&clock);
    }
    void TearDown() override
    {
        // The view goes first, since destroying it can still send a pending delete. The global
        // clock is taken away after that, before the member it points to is destroyed.
        StorageFilesTest::TearDown();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Clock::setCurrent(nullptr);
        // The notice is global as well, and one left over would satisfy a check in the next test.
        TopNotice::clear();
    }
    // The view with the parent's tally and change count wired in.
    StorageFilesView *openCounted(std::optional<QString> category, QSize size = {420, 640})
    {
        StorageFilesArgs a = args(std::move(category));
        // The callbacks are tied to this object's life: once it is gone they are not called.
        a.parent = &parent;
        // Receives signed changes. They are kept one by one, and tally() adds them up.
        a.onFreed = [this](qint64 delta) { freed.append(delta); };
        a.onChanged = [this]() -> QCoro::Task<> {
            ++changed;
            co_return;
        };
        return open(std::move(a), size);
    }
    // Answers the confirmation that the view opened.
    void confirm(bool yes = true)
    {
        // An answered one may still wait for its deletion: the open one is the one shown.
        const auto open = [this]() -> StorageConfirm * {
            for (StorageConfirm *layer : window->findChildren<StorageConfirm *>()) {
                if (layer->isVisible())
                    return layer;
            }
            return nullptr;
        };
        // The dialog opens from a coroutine and may not be there yet when confirm() is called, so
        // its appearance is waited for.
        ASSERT_TRUE(spinUntil([&] { return open() != nullptr; }, 5'000));
        open()->finish(yes);
        // Lets the coroutine that waits for the answer go on, so that the caller finds the delete
        // pending or dropped.
        QCoreApplication::processEvents();
    }
    int deletes() const { return int(server.requests("POST", "/api/v1/storage/delete").size()); }
    QJsonObject lastDelete() const
    {
        return server.requests("POST", "/api/v1/storage/delete").last().json().toObject();
    }
    // Zero means that whatever the view reported as freed ahead of the server has been taken back,
    // whether by an undo or after the answer.
    qint64 tally() const { return std::accumulate(freed.cbegin(), freed.cend(), qint64(0)); }
    // Sends the pending delete by letting the undo time run out, then waits for the reload.
    void runOut()
    {
        // Flushing covers the request and also the reload after it, so when it ends the list
        // already reflects the server's answer.
        clock.advance(StorageFilesView::kUndoMs);
        EXPECT_TRUE(spinUntil([&] { return !view->flushing(); }, 10'000));
        settle();
    }

    // These belong to the derived fixture and are destroyed before the server and the state of the
    // base, so TearDown() has to drop the view while they still exist.
    ManualClock clock;
    QObject parent;
    QList<qint64> freed;
    int changed = 0;
};

// An item that is in no list. toggle() works from the item it is handed, so the limit of 500 can
// be reached without loading that many files.
StorageItem itemOf(const QString &id)
{
    StorageItem item;
    item.fileId = id;
    item.category = QStringLiteral("file");
    return item;
}

} // namespace

TEST_F(StorageDeleteTest, AtMost500FilesAreSelectedOneByOneAndKeptFilesNever)
{
    seed(3, "file");
    storage.add({.id = "kept",
                 .chat = 200,
                 .category = "file",
                 .name = "k.bin",
                 .size = 10,
                 .date = kNow,
                 .heldBy = true,
                 .dropped = true});
    openCounted(QStringLiteral("file"));
    for (int i = 0; i < StorageFilesView::kMaxSelected; ++i)
        view->toggle(itemOf(QStringLiteral("x%1").arg(i)));
    ASSERT_EQ(view->selectedIds().size(), 500);
    // The 501st pick is refused with a notice and leaves the other 500 as they were.
    view->toggle(itemOf("x500"));
    EXPECT_EQ(view->selectedIds().size(), 500);
    EXPECT_FALSE(view->selectedIds().contains("x500"));
    ASSERT_NE(TopNotice::current(), nullptr);
    EXPECT_EQ(TopNotice::current()->message(), "Chọn tối đa 500 tệp, hoặc chọn tất cả theo bộ lọc.");
    // Taking one out makes room again: 500 - 1 + 1 keeps the count at the limit, now with x500 in
    // place of x7.
    view->toggle(itemOf("x7"));
    view->toggle(itemOf("x500"));
    EXPECT_EQ(view->selectedIds().size(), 500);
    EXPECT_TRUE(view->selectedIds().contains("x500"));
    EXPECT_FALSE(view->selectedIds().contains("x7"));

    // A kept file: no pick, not counted, and its badge does nothing.
    view->clearSelection();
    // The list runs from the largest file down, and with 10 bytes against almost 1,000,000 the
    // kept file is the last.
    const StorageItem kept = view->items().last();
    ASSERT_TRUE(StorageFilesView::isKept(kept));
    view->toggle(kept);
    EXPECT_TRUE(view->selectedIds().isEmpty());
    view->toggle(view->items().first());
    // Totals are a count and a sum of bytes; here one file and its own size.
    EXPECT_EQ(view->totals(), std::make_pair(qint64(1), view->items().first().size));
}

TEST_F(StorageDeleteTest, ATapInTheAllByFilterModeKeepsThe500FirstOthers)
{
    seed(1'200, "file");
    openCounted(QStringLiteral("file"));
    // The tap below keeps 500 files besides the tapped one, so at least 501 must be loaded.
    // Stopping at 540 of 1,200 also leaves a cursor, which shows that not everything is loaded
    // when all is selected.
    while (view->items().size() < 540) {
        QCoro::waitFor(view->more());
        ASSERT_TRUE(view->cursor().has_value());
    }
    QCoro::waitFor(view->selectAll());
    ASSERT_TRUE(view->allByFilter());
    // The count comes from the server for the whole filter, not from the roughly 540 files loaded
    // so far.
    EXPECT_EQ(view->totals().first, 1'200);
    EXPECT_EQ(view->serverCount(), 1'200);
    const StorageItem tapped = view->items()[3];
    view->toggle(tapped);
    EXPECT_FALSE(view->allByFilter());
    ASSERT_EQ(view->selectedIds().size(), 500);
    EXPECT_FALSE(view->selectedIds().contains(tapped.fileId));
    EXPECT_EQ(view->selectedIds().first(), view->items()[0].fileId);
    // The tapped file at index 3 is skipped, so 500 others run from index 0 to 500: 501 positions
    // less one.
    EXPECT_EQ(view->selectedIds().last(), view->items()[500].fileId);
    EXPECT_EQ(view->message(), "Chọn tối đa 500 tệp, hoặc chọn tất cả theo bộ lọc.");
}

TEST_F(StorageDeleteTest, ADeleteLeavesAfterItsUndoTimeByIdsOrByFilterAndUndoSendsNothing)
{
    seed(4, "photo", "p");
    // Files of another kind, which the photo filter must leave out of its counts and deletes.
    seed(2, "file", "d");
    openCounted(QStringLiteral("photo"), {960, 640});

    // Undone just before the fifth second: nothing leaves, the files come back, no selection.
    view->toggle(view->items()[0]);
    view->toggle(view->items()[1]);
    // The coroutine waits for the confirmation, which this test itself has to give. Waiting for it
    // here would block, so it runs detached.
    detach(view->confirmDelete(), "test");
    confirm();
    ASSERT_TRUE(view->pending().has_value());
    EXPECT_EQ(view->shownItems().size(), 2);
    // The two largest photos have 1,000,000 + 999,999 bytes, which is 1.907 when divided by
    // 1,048,576.
    EXPECT_EQ(view->message(), "Đã xoá 2 tệp · giải phóng 1,9 MB");
    clock.advance(StorageFilesView::kUndoMs - 1);
    view->undo();
    // Carries the clock past the full undo time, so a timer that undo() had failed to stop would
    // send the delete now.
    clock.advance(10);
    EXPECT_EQ(deletes(), 0);
    EXPECT_EQ(view->shownItems().size(), 4);
    EXPECT_FALSE(view->selecting());
    EXPECT_FALSE(view->message().has_value());
    EXPECT_EQ(tally(), 0);

    // By ids, at the fifth second.
    view->toggle(view->items()[2]);
    view->toggle(view->items()[0]);
    detach(view->confirmDelete(), "test");
    confirm();
    clock.advance(StorageFilesView::kUndoMs - 1);
    EXPECT_EQ(deletes(), 0);
    runOut();
    ASSERT_EQ(deletes(), 1);
    // The ids go out in the order they were picked, p2 before p0, and not in the order of the
    // list.
    EXPECT_EQ(lastDelete(), QJsonObject({{"file_ids", QJsonArray{"p2", "p0"}}}));
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(tally(), 0);
    EXPECT_EQ(ids(), QStringList({"p1", "p3"}));
    EXPECT_TRUE(view->hiddenIds().isEmpty());

    // Everything the photo filter selects.
    QCoro::waitFor(view->selectAll());
    detach(view->confirmDelete(), "test");
    confirm();
    EXPECT_TRUE(view->shownItems().isEmpty());
    runOut();
    EXPECT_EQ(lastDelete(),
              QJsonObject({{"filter", QJsonObject{{"category", "photo"}, {"older_than", 0}}}, {"expect_count", 2}}));
    EXPECT_TRUE(view->items().isEmpty());
    EXPECT_EQ(tally(), 0);
}

TEST_F(StorageDeleteTest, EachAnswerOfTheServerShowsAndTheTallyReturnsToZero)
{
    struct Case {
        const char *name;
        int status;
        QJsonObject body;
        QString message;
        QStringList shownBeforeReload; // while the reload is held back
        bool notice;
    };
    // In all cases f1 and f2 are the files deleted. After a refusal they stay hidden until the
    // reload; after a 200 the missed ones return at once, and when nothing was deleted both do.
    const QList<Case> cases{
        // A refusal brings the files back with the reload.
        {"count changed", 409, {{"error", "x"}, {"count", 9}}, "", {"f0", "f3"}, true},
        {"server error", 500, {{"error", "x"}}, "Chưa xoá được tệp — thử lại", {"f0", "f3"}, false},
        {"missed",
         200,
         {{"deleted", 1}, {"freed", 123}, {"missed", QJsonArray{"f2"}}, {"kept", QJsonArray()}},
         "Chưa xoá được một số tệp — thử lại",
         {"f0", "f2", "f3"},
         false},
        {"kept",
         200,
         {{"deleted", 2}, {"freed", 0}, {"missed", QJsonArray()}, {"kept", QJsonArray{"f1", "f2"}}},
         "Đã xoá 2 tệp · giải phóng 0 B · 2 tệp người nhận còn giữ nên chưa giải phóng",
         {"f0", "f3"},
         false},
        {"none deleted",
         200,
         {{"deleted", 0}, {"freed", 0}, {"missed", QJsonArray()}, {"kept", QJsonArray()}},
         "Đã xoá 0 tệp · giải phóng 0 B",
         {"f0", "f1", "f2", "f3"},
         false},
    };
    seed(4, "file");
    // What the answer alone did, seen when the reload after it reaches the server.
    bool seen = false;
    QString seenMessage;
    QStringList seenShown;
    bool seenNotice = false;
    // The answer and the reload follow each other closely, and the reload would cover what the
    // answer did. Recording the view's state when the reload's request arrives catches the moment
    // between them; the request itself is then answered as usual.
    server.replace("GET", "/api/v1/storage/files").handle([&](const RecordedRequest &r) {
        // Flushing tells this reload from the requests of the open before it, and seen keeps the
        // first record if more pages follow.
        if (view && view->flushing() && !seen) {
            seen = true;
            seenMessage = view->message().value_or(QString());
            seenShown.clear();
            for (const StorageItem &item : view->shownItems())
                seenShown.append(item.fileId);
            seenNotice = TopNotice::current()
                         && TopNotice::current()->message() == QStringLiteral("Danh sách vừa đổi, chọn lại");
        }
        return storage.answer(r);
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        freed.clear();
        seen = false;
        TopNotice::clear();
        openCounted(QStringLiteral("file"));
        server.replace("POST", "/api/v1/storage/delete").json(c.status, c.body);
        view->toggle(view->items()[1]);
        view->toggle(view->items()[2]);
        detach(view->confirmDelete(), "test");
        confirm();
        clock.advance(StorageFilesView::kUndoMs);
        // Both conditions are needed, since flushing alone is also false before the delete has
        // begun.
        ASSERT_TRUE(spinUntil([&] { return seen && !view->flushing(); }, 10'000));
        EXPECT_EQ(seenMessage, c.message);
        EXPECT_EQ(seenShown, c.shownBeforeReload);
        EXPECT_EQ(seenNotice, c.notice);
        EXPECT_EQ(tally(), 0);
        EXPECT_TRUE(view->hiddenIds().isEmpty());
        EXPECT_EQ(view->shownItems().size(), 4);
        EXPECT_FALSE(view->selecting());
    }
}

TEST_F(StorageDeleteTest, ClosingTheViewInTheUndoTimeSendsAtOnceAndAGoneParentIsSkipped)
{
    seed(3, "file");
    openCounted(QStringLiteral("file"));
    view->toggle(view->items()[0]);
    detach(view->confirmDelete(), "test");
    confirm();
    // Taken before the view closes, to show further down that no list is loaded for a view that no
    // longer exists.
    const int pagesBefore = pages();
    window.reset(); // the view goes with its window
    view = nullptr;
    // The clock has not moved since the confirmation, so the delete was sent by the closing and
    // not by the undo timer.
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/storage/delete", 1));
    EXPECT_EQ(lastDelete(), QJsonObject({{"file_ids", QJsonArray{"f0"}}}));
    // The view is gone, but the parent still lives, so its callbacks run and the tally is settled.
    EXPECT_TRUE(spinUntil([&] { return changed == 1 && tally() == 0; }, 5'000));
    EXPECT_EQ(pages(), pagesBefore);

    // The parent goes too before the answer: its callbacks are not called.
    auto gone = std::make_unique<QObject>();
    bool called = false;
    // Started without a view, so that the parent can be destroyed at a chosen moment: after the
    // start and before the answer.
    StorageDeleteRunner::start(parts.state.get(), parts.state->session().storageApi(),
                               StorageDeleteRequest{.fileIds = QStringList{"f1"}}, 10,
                               {gone.get(), [&](qint64) { called = true; }, nullptr}, std::nullopt);
    gone.reset();
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/storage/delete", 2));
    // Gives a late callback the time to show itself before called is checked.
    spinUntilQuiet([this] { return int(server.requests().size()); }, 100);
    EXPECT_FALSE(called);
    // Three files less f0 and f1: the second delete was carried out too, although nobody was left
    // to be told.
    EXPECT_EQ(storage.files.size(), 1);
}

TEST_F(StorageDeleteTest, KeysSelectAllDeleteAndClearOnlyWhenThereIsSomethingToDo)
{
    seed(3, "file");
    openCounted(QStringLiteral("file"));
    // Built by hand and not sent through QTest::keyClick(), because the test has to read
    // afterwards whether the view accepted the key. One it ignores stays free for the widgets
    // around it.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &del);
    EXPECT_FALSE(del.isAccepted());
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &esc);
    EXPECT_FALSE(esc.isAccepted());

    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    // Selecting all finishes after the key press has returned, so the mode is waited for.
    ASSERT_TRUE(spinUntil([&] { return view->allByFilter(); }, 5'000));
    EXPECT_EQ(view->findChild<QLabel *>("storage-selection-title")->text(), "Đã chọn 3 tệp");
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(view->selecting());

    view->toggle(view->items()[0]);
    QTest::keyClick(view, Qt::Key_Backspace);
    confirm(false); // dismissed: the selection stays
    EXPECT_EQ(view->selectedIds(), QStringList{"f0"});
    EXPECT_FALSE(view->pending().has_value());
}

TEST_F(StorageDeleteTest, ALongPressTogglesAndAKeptBadgeKeepsTheBasicPointer)
{
    seed(3, "file");
    storage.add({.id = "kept",
                 .chat = 200,
                 .category = "file",
                 .name = "k.bin",
                 .size = 10,
                 .date = kNow,
                 .heldBy = true,
                 .dropped = true});
    openCounted(QStringLiteral("file"), {960, 640}); // wide: the badges show
    QWidget *viewport = view->list()->viewport();
    const QPoint row = view->itemRect("f1").center();

    // Held: the file joins the selection and the release opens nothing.
    QTest::mousePress(viewport, Qt::LeftButton, {}, row);
    // The button is still down when the long press time runs out, so the selection changes before
    // the release. The release must then not count as a tap as well.
    clock.advance(StorageFilesView::kLongPressMs);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, row);
    settle();
    EXPECT_EQ(view->selectedIds(), QStringList{"f1"});
    // Opening a file asks for a path that contains its id, so no such path in the log means that
    // nothing was opened.
    for (const RecordedRequest &request : server.requests())
        EXPECT_FALSE(request.path.contains("f1")) << request.path.toStdString(); // no open
    // A long press toggles even while selecting; a short press toggles too.
    QTest::mousePress(viewport, Qt::LeftButton, {}, row);
    clock.advance(StorageFilesView::kLongPressMs);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, row);
    EXPECT_TRUE(view->selectedIds().isEmpty());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, view->itemRect("f2").center());
    EXPECT_EQ(view->selectedIds(), QStringList{"f2"});
    // A press released early is a tap, whatever the clock does afterwards.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, row);
    // The release has to stop the long press timer. If it still ran, it would fire now and take f1
    // out of the selection again.
    clock.advance(StorageFilesView::kLongPressMs);
    EXPECT_EQ(view->selectedIds(), QStringList({"f2", "f1"}));
    // A long press on a kept file does nothing.
    const QPoint keptRow = view->itemRect("kept").center();
    QTest::mousePress(viewport, Qt::LeftButton, {}, keptRow);
    clock.advance(StorageFilesView::kLongPressMs);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, keptRow);
    EXPECT_EQ(view->selectedIds(), QStringList({"f2", "f1"}));

    // Pointers: the click cursor over files and live badges, the basic one over a kept badge.
    const QPoint keptBadge = view->pickRect("kept").center();
    EXPECT_EQ(view->cursorAt(view->pickRect("f0").center()), Qt::PointingHandCursor);
    // The same row, but away from the badge: only the badge of a kept file loses the click cursor,
    // not the whole row.
    EXPECT_EQ(view->cursorAt(keptRow + QPoint(200, 0)), Qt::PointingHandCursor);
    EXPECT_EQ(view->cursorAt(keptBadge), Qt::ArrowCursor);
    // Also checks that a real mouse move puts the answer of cursorAt() onto the viewport, and that
    // it changes back on leaving the badge.
    QTest::mouseMove(viewport, keptBadge);
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);
    QTest::mouseMove(viewport, view->pickRect("f0").center());
    EXPECT_EQ(viewport->cursor().shape(), Qt::PointingHandCursor);
}

// Saves pictures for people to look at: two palettes, two widths and three kinds make 12 files. It
// checks that they could be written and not what they show.
TEST_F(StorageFilesTest, ReviewPictures)
{
    for (int i = 0; i < 14; ++i) {
        const QString id = QStringLiteral("p%1").arg(i);
        // A colour of its own for each file, so that the tiles can be told apart in the pictures.
        const quint32 colour = 0x204060 + quint32(i) * 0x0a0c10;
        files.add(id, pngBytes(8, 8, colour), "image/png", pngBytes(320, 240, colour));
        storage.add({.id = id,
                     .chat = 200,
                     .category = i % 2 ? "photo" : "video",
                     .name = id + ".jpg",
                     .size = 2'000'000 + i * 150'000,
                     .date = kNow - i * kDay,
                     .duration = 65 + i,
                     .heldBy = i == 4,
                     .dropped = i == 4});
    }
    seed(12, "file", "doc");
    storage.add({.id = "kept",
                 .chat = 1,
                 .category = "file",
                 .name = "hop-dong-da-ky.pdf",
                 .size = 880'000,
                 .date = kNow,
                 .heldBy = true,
                 .dropped = true});
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/storage");
    QDir().mkpath(folder);
    for (const bool dark : {true, false}) {
        // Set before open(), which takes the window's background from the palette in force.
        DozPalette::setCurrent(dark ? DozPalette::dark() : DozPalette::light());
        for (const bool wide : {true, false}) {
            for (const char *kind : {"photo", "video", "file"}) {
                open(args(QString::fromLatin1(kind)), wide ? QSize(960, 640) : QSize(400, 720));
                if (view->isGrid()) {
                    // Painting is what creates the thumbnails, so one grab has to come before
                    // waiting for their images.
                    view->list()->viewport()->grab();
                    // Tiles that were not painted have no thumbnail and are passed over. The
                    // result is not checked: if an image is still missing after the time limit,
                    // the picture is saved as it is.
                    spinUntil(
                        [&] {
                            for (const StorageItem &item : view->items()) {
                                if (view->thumbnail(item.fileId) && view->thumbnail(item.fileId)->image().isNull())
                                    return false;
                            }
                            return true;
                        },
                        3000);
                }
                const QString name = QStringLiteral("%1/files-%2-%3-%4.png")
                                         .arg(folder, QString::fromLatin1(kind), wide ? "wide" : "narrow",
                                              dark ? "dark" : "light");
                EXPECT_TRUE(window->grab().save(name)) << name.toStdString();
            }
        }
    }
}
