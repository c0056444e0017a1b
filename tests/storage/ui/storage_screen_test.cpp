// The account storage screen against the stand-in: the figures it draws from the displayed summary,
// the warning, the chat card, the age filter's race, the freed bytes during and after a delete, the
// file views in place and as pages, and going back.
#include "appearance/doz_palette.h"
#include "base/detach.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "state/session_state.h"
#include "state/state.h"
#include "storage/ui/storage_confirm.h"
#include "storage/ui/storage_files.h"
#include "storage/ui/storage_ring.h"
#include "storage/ui/storage_screen.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "storage/ui/storage_panel.h"
#include "support/stand_in.h"
#include "support/stand_in_storage.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace storage_screen_test {

using namespace doz;
using namespace doz::test;

namespace {

constexpr qint64 kNow = 1'780'000'000;
constexpr qint64 kMb = 1024 * 1024;

// Bytes and count are given apart because the screen uses them apart: the bytes make the ring's
// arc, the count decides whether there is a row.
QJsonObject category(const QString &key, qint64 bytes, qint64 count)
{
    return {{"key", key}, {"bytes", bytes}, {"count", count}};
}

QJsonObject chatJson(qint64 id, const QString &type, const QString &title, qint64 bytes = 1000)
{
    return {{"chat_id", id}, {"type", type},       {"title", title},     {"bytes", bytes},
            {"count", 2},    {"by_me", bytes / 2}, {"by_bot", bytes / 2}};
}

// Derives free and pct from used and quota: 1500 of 1000 gives free 0 and pct 150. A quota of 0
// gives pct 0 and avoids the division.
QJsonObject summaryJson(qint64 used, qint64 quota, QJsonArray categories = {}, QJsonArray chats = {})
{
    return {{"used", used},
            {"quota", quota},
            {"free", std::max<qint64>(0, quota - used)},
            {"pct", quota > 0 ? double(used) * 100.0 / double(quota) : 0.0},
            {"categories", categories},
            {"chats", chats}};
}

class StorageScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setAppLanguage("vi");
        // The clock is installed before a test builds a screen, so that the screen's animations
        // and waits run on it.
        Clock::setCurrent(&clock);
        storage.now = kNow;
        storage.setChat(200, {.type = "bot", .title = "Trợ lý"});
        storage.setChat(1, {.type = "saved", .title = "Saved"});
    }
    void TearDown() override
    {
        // The order matters. The window takes its widgets with it while the server and the clock
        // still exist, the posted deletes are then carried out, and only after that is the global
        // clock pointer cleared, because it points to a member that dies with the fixture.
        screen = nullptr;
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Clock::setCurrent(nullptr);
        TopNotice::clear();
        DozPalette::setCurrent(DozPalette::dark());
    }

    StorageScreenArgs args(bool wide)
    {
        // Describes a screen inside a panel; openInRoute() turns ownedByPanel off. onChanged
        // stands for the app's own reload, and its counter shows whether the app was told about a
        // delete.
        return StorageScreenArgs{.api = parts.state->session().storageApi(),
                                 .app = parts.state.get(),
                                 .wide = wide,
                                 .ownedByPanel = true,
                                 .onChanged = [this]() -> QCoro::Task<> {
                                     ++appChanges;
                                     co_return;
                                 }};
    }
    void makeWindow(QSize size)
    {
        // Drops the previous window first, along with the screen in it, so a loop can call open()
        // for each case. The old screen pointer is invalid from here until the caller assigns a
        // new one.
        window.reset();
        window = std::make_unique<QWidget>();
        window->resize(size);
        window->setAutoFillBackground(true);
        QPalette back = window->palette();
        back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
        window->setPalette(back);
        new QVBoxLayout(window.get());
        // Without margins the screen gets exactly the requested size.
        window->layout()->setContentsMargins(0, 0, 0, 0);
    }
    // The screen alone in a window (no route around it).
    StorageScreen *open(StorageScreenArgs a, QSize size = {960, 720})
    {
        makeWindow(size);
        screen = new StorageScreen(std::move(a), window.get());
        QObject::connect(screen, &StorageScreen::closeRequested, [this] { ++closes; });
        window->layout()->addWidget(screen);
        show();
        return screen;
    }
    // The screen as the second page of a navigator.
    StorageScreen *openInRoute(StorageScreenArgs a, QSize size)
    {
        makeWindow(size);
        navigator = new RouteNavigator;
        window->layout()->addWidget(navigator);
        // An empty page below the screen makes the depth 2, so leaving the screen is a real pop
        // that shows up as depth 1.
        navigator->push(new doz::Route(new QWidget));
        a.ownedByPanel = false;
        screen = new StorageScreen(std::move(a));
        screenRoute = new SwipeBackRoute(screen);
        navigator->push(screenRoute);
        show();
        // Finishes the push transition, so that clicks and swipes meet a page at rest.
        clock.advance(doz::Route::kTransitionMs);
        return screen;
    }
    void show()
    {
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
    }
    void settle()
    {
        // Waits until the number of requests has stopped growing. This says nothing about replies,
        // so a test that needs a reply waits for its effect with spinUntil().
        spinUntilQuiet([this] { return int(server.requests().size()); }, 100);
        QCoreApplication::processEvents();
    }
    // The file view once its first page has been answered: the requests go quiet as soon as they
    // leave, so a slow reply may still be on its way when settle() ends.
    StorageFilesView *loadedFiles()
    {
        StorageFilesView *view = nullptr;
        // An ASSERT cannot be used in a function that returns a value, so a timeout is recorded as
        // a failure and the caller still gets the pointer, which may then be null.
        EXPECT_TRUE(spinUntil([&] {
            view = screen->fileView();
            return view && !view->loading();
        }));
        settle();
        return view;
    }
    // A new answer of the summary, the screen's and the file view's alike.
    void serve(const QJsonObject &summary) { server.replace("GET", "/api/v1/storage").json(200, summary); }
    // Returns null when no such widget exists; the tests use that to show that a row, button or
    // header was not built.
    QWidget *child(const QString &key) const { return screen->findChild<QWidget *>(key); }
    void click(const QString &key)
    {
        QWidget *w = child(key);
        // A missing widget ends this helper but not the calling test, which runs on with the
        // failure recorded.
        ASSERT_NE(w, nullptr) << key.toStdString();
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        QCoreApplication::processEvents();
    }
    void escape()
    {
        QWidget *focus = QApplication::focusWidget();
        // The key goes to the focused widget if that lies inside the screen, otherwise to the
        // screen's StorageBack. Focus elsewhere would send Escape past the screen.
        QWidget *target = focus && screen->isAncestorOf(focus) ? focus : screen->findChild<StorageBack *>();
        QTest::keyClick(target, Qt::Key_Escape);
        clock.advance(doz::Route::kTransitionMs);
        QCoreApplication::processEvents();
    }

    ManualClock clock;
    // The server comes before storage and parts because both are built from it; members are
    // destroyed in reverse, so it also outlives them.
    StandIn server;
    StandInStorage storage{server};
    StateParts parts{server.origin()};
    std::unique_ptr<QWidget> window;
    // These three pointers own nothing. The widgets belong to the window or the navigator, and the
    // pointers dangle once those are gone.
    StorageScreen *screen = nullptr;
    RouteNavigator *navigator = nullptr;
    SwipeBackRoute *screenRoute = nullptr;
    int closes = 0;
    int appChanges = 0;
};

} // namespace

TEST(StorageFigures, TheDisplayedSummaryAndThePercentTexts)
{
    StorageSummary loaded;
    loaded.used = 100;
    loaded.quota = 1000;
    loaded.pct = 99; // the server's figure is never shown
    // Freed bytes come off used, and the rest is worked out again: 100 of 1000 with 40 freed gives
    // 60 used, 940 free and 6 %. Freeing more than is used stops at 0, a negative amount counts as
    // nothing, and the percentage is not capped: 1200 of 1000 is 120.
    const struct {
        qint64 used, quota, freed, shownUsed, shownFree;
        double pct;
    } cases[] = {
        {100, 1000, 0, 100, 900, 10.0},   {100, 1000, 40, 60, 940, 6.0}, {100, 1000, 500, 0, 1000, 0.0},
        {100, 1000, -50, 100, 900, 10.0}, {500, 0, 0, 500, 0, 0.0},      {1200, 1000, 0, 1200, 0, 120.0},
    };
    for (const auto &c : cases) {
        loaded.used = c.used;
        loaded.quota = c.quota;
        const StorageSummary shown = displayedStorage(loaded, c.freed);
        EXPECT_EQ(shown.used, c.shownUsed) << c.used << " " << c.freed;
        EXPECT_EQ(shown.free, c.shownFree);
        EXPECT_DOUBLE_EQ(shown.pct, c.pct);
    }

    setAppLanguage("vi");
    // Small shares keep a decimal, larger ones are rounded: 4 of 1000 is 0.4 %, but 15 of 1000 is
    // 1.5 and becomes 2 %, and 99.6 becomes 100 %. The decimal sign follows the language. With
    // nothing used the share is 0 %.
    const struct {
        qint64 bytes, used;
        const char *vi, *en;
    } percents[] = {
        {4, 1000, "0,4%", "0.4%"}, {996, 1000, "100%", "100%"}, {0, 1000, "0%", "0%"},
        {370, 1000, "37%", "37%"}, {15, 1000, "2%", "2%"},      {10, 0, "0%", "0%"},
    };
    for (const auto &p : percents)
        EXPECT_EQ(storagePercentText(p.bytes, p.used), QString::fromUtf8(p.vi)) << p.bytes;
    setAppLanguage("en");
    for (const auto &p : percents)
        EXPECT_EQ(storagePercentText(p.bytes, p.used), QString::fromUtf8(p.en)) << p.bytes;
    // The language outlives this test, and this one has no fixture to set it back.
    setAppLanguage("vi");
}

TEST_F(StorageScreenTest, TheWarningFollowsTheShownPercent)
{
    const DozPalette &palette = DozPalette::current();
    // The card starts at exactly 90 % and changes its text and colour at exactly 100 %: 899 of
    // 1000 shows nothing, 900 the amber text, 1000 the rose one. Without a quota there is no
    // warning, however much is used.
    const struct {
        qint64 used, quota;
        const char *head; // none: no warning card
        QRgb ink;
    } cases[] = {
        {500, 0, nullptr, 0},
        {899, 1000, nullptr, 0},
        {900, 1000, "Tài khoản sắp hết dung lượng.", palette.amberText},
        {1000, 1000, "Đã hết dung lượng", palette.rose},
        {1500, 1000, "Đã hết dung lượng", palette.rose},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.used);
        serve(summaryJson(c.used, c.quota, {category("photo", c.used, 3)}));
        // A fresh screen for each case, so a card from the case before cannot be found by mistake.
        open(args(true));
        ASSERT_TRUE(screen->summary().has_value());
        auto *text = screen->findChild<QLabel *>("storage-warning-text");
        if (!c.head) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        // The headline is read from the accessible name, so the check does not depend on how the
        // visible text is put together.
        EXPECT_EQ(text->accessibleName(), QString::fromUtf8(c.head));
        EXPECT_EQ(text->palette().color(QPalette::WindowText), QColor::fromRgba(c.ink));
    }
    // A quota of 0 gives 0 % and an empty bar.
    serve(summaryJson(500, 0, {category("photo", 500, 3)}));
    open(args(true));
    EXPECT_DOUBLE_EQ(screen->displayedSummary()->pct, 0.0);
    EXPECT_DOUBLE_EQ(screen->findChild<StorageQuotaBar *>()->fill(), 0.0);
}

TEST_F(StorageScreenTest, CategoryRowsAndTheChatCard)
{
    QJsonArray six;
    for (int i = 0; i < 6; ++i)
        six.append(chatJson(300 + i, "bot", QStringLiteral("Bot %1").arg(i)));
    // Row percentages are shares of used, which is 1000 here: 996 is 99.6 and shows as 100%, 4
    // shows as 0,4%. The category "other" has bytes but a count of 0, the case that separates rows
    // from arcs.
    serve(summaryJson(1000, 10'000, {category("photo", 996, 3), category("video", 4, 1), category("other", 300, 0)},
                      six));
    open(args(true));
    // A category without files has no row, but its bytes are in the ring.
    EXPECT_EQ(child("storage-category-other"), nullptr);
    QStringList arcs;
    for (const StorageArc &arc : screen->findChild<StorageRing *>()->arcs())
        arcs.append(arc.key);
    // The arcs keep the order in which the server lists the categories.
    EXPECT_EQ(arcs, QStringList({"photo", "video", "other"}));
    EXPECT_EQ(screen->findChild<QLabel *>("storage-percent-photo")->text(), "100%");
    EXPECT_EQ(screen->findChild<QLabel *>("storage-percent-video")->text(), "0,4%");

    // Six chats: five rows and the button; after it, all six.
    EXPECT_NE(child("storage-chat-304"), nullptr);
    EXPECT_EQ(child("storage-chat-305"), nullptr);
    auto *all = screen->findChild<QAbstractButton *>("storage-chats-all");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->text(), "Xem tất cả (6)");
    click("storage-chats-all");
    EXPECT_NE(child("storage-chat-305"), nullptr);
    EXPECT_EQ(child("storage-chats-all"), nullptr);

    // Five chats: no button; the saved chat's title and the device row.
    six.removeLast();
    // The server's title for this chat is "Saved", yet the row must show the app's own Vietnamese
    // name for a chat of type "saved".
    six.replace(0, chatJson(1, "saved", "Saved"));
    serve(summaryJson(1000, 10'000, {category("photo", 1000, 3)}, six));
    StorageScreenArgs a = args(false);
    int deviceTaps = 0;
    a.deviceRow = true;
    open(std::move(a), {420, 900});
    QObject::connect(screen, &StorageScreen::deviceCacheRequested, [&] { ++deviceTaps; });
    EXPECT_EQ(child("storage-chats-all"), nullptr);
    EXPECT_EQ(child("storage-chat-1")->findChild<QLabel *>("storage-chat-title")->text(), "Tin nhắn lưu trữ");
    // args() passes no cache size, so the line reads as loading until setCacheBytes() delivers
    // one.
    EXPECT_EQ(screen->findChild<QLabel *>("storage-device-cache-line")->text(), "Đang tải…");
    screen->setCacheBytes(3 * kMb);
    EXPECT_EQ(screen->findChild<QLabel *>("storage-device-cache-line")->text(), "Bộ nhớ đệm 3 MB");
    click("storage-device-cache");
    EXPECT_EQ(deviceTaps, 1);
}

TEST_F(StorageScreenTest, OnlyTheNewestLoadShowsAndAFailedFirstLoadOffersARetry)
{
    // In place before open(), so the very first load fails and there are no older figures to fall
    // back on.
    server.replace("GET", "/api/v1/storage").json(500, QJsonObject{{"error", "x"}});
    open(args(true));
    auto *retry = screen->findChild<QAbstractButton *>("storage-retry");
    ASSERT_NE(retry, nullptr);
    // The error text is the button's own label, so the message and the retry are one widget.
    EXPECT_EQ(retry->text(), "Không kết nối được máy chủ.");

    serve(summaryJson(100, 1000, {category("photo", 100, 1)}));
    click("storage-retry");
    settle();
    ASSERT_TRUE(screen->summary().has_value());

    // Two quick age changes: the first answer comes last and is dropped.
    server.replace("GET", "/api/v1/storage")
        .stall(Reply::json(200, summaryJson(111, 1000, {category("photo", 111, 1)})))
        .json(200, summaryJson(222, 1000, {category("photo", 222, 1)}));
    // The first click's request takes the stalled reply with 111; the second is answered at once
    // with 222.
    click("storage-filter-2592000");
    click("storage-filter-31536000");
    ASSERT_TRUE(spinUntil([&] { return screen->summary()->used == 222; }, 5'000));
    // The count of 1 proves that the first request really was held back, so its answer arrives
    // after the newer one. Without this the check below could pass with no race at all.
    EXPECT_EQ(server.release(), 1);
    settle();
    EXPECT_EQ(screen->summary()->used, 222);
    EXPECT_EQ(screen->olderThan(), 31'536'000);
    // The request sent last must carry the filter that the screen now shows.
    const QList<RecordedRequest> asked = server.requests("GET", "/api/v1/storage");
    EXPECT_EQ(asked.last().queryItem("older_than"), "31536000");
}

TEST_F(StorageScreenTest, AFailedReloadAfterADeleteKeepsTheFreedBytesOffUntilALoadSucceeds)
{
    storage.add({.id = "big", .chat = 200, .category = "file", .name = "big.bin", .size = 5 * kMb, .date = kNow});
    storage.add({.id = "small", .chat = 200, .category = "file", .name = "s.bin", .size = kMb, .date = kNow});
    open(args(true));
    ASSERT_TRUE(spinUntil([&] { return screen->summary().has_value(); }));
    const qint64 before = screen->summary()->used;
    screen->files(QStringLiteral("file"), std::nullopt);
    StorageFilesView *view = loadedFiles();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->items().size(), 2);
    // The larger file is listed first, so toggling the first item selects the 5 MB one that the
    // sums below rely on.
    ASSERT_EQ(view->items().first().fileId, "big");
    view->toggle(view->items().first());
    // confirmDelete() waits for the dialog's answer, so it runs detached and the test itself finds
    // the dialog and answers it.
    detach(view->confirmDelete(), "test");
    ASSERT_TRUE(spinUntil([&] { return window->findChild<StorageConfirm *>() != nullptr; }, 5'000));
    window->findChild<StorageConfirm *>()->finish(true);
    QCoreApplication::processEvents();
    // Shown lower at once.
    EXPECT_EQ(screen->displayedSummary()->used, before - 5 * kMb);

    // The delete goes through; every summary after it fails.
    server.replace("GET", "/api/v1/storage").json(500, QJsonObject{{"error", "x"}});
    // The delete request leaves when the undo time has passed. The failing summary is already set
    // by now, so the reload that follows the delete cannot slip through with a good answer.
    clock.advance(StorageFilesView::kUndoMs);
    ASSERT_TRUE(spinUntil([&] { return !view->flushing(); }, 10'000));
    settle();
    // The app is told about the delete even though the screen's own reload failed.
    EXPECT_EQ(appChanges, 1);
    EXPECT_EQ(storage.files.size(), 1);
    EXPECT_EQ(screen->summary()->used, before);                    // the old figures ...
    EXPECT_EQ(screen->displayedSummary()->used, before - 5 * kMb); // ... still shown lower

    // A later load that succeeds shows the server's figure, with nothing taken off.
    server.replace("GET", "/api/v1/storage").handle([this](const RecordedRequest &r) { return storage.answer(r); });
    // The freed bytes must be dropped together with the successful load. The new figure already
    // lacks the 5 MB, so keeping them would take the same bytes off twice.
    EXPECT_TRUE(QCoro::waitFor(screen->load()));
    EXPECT_EQ(screen->pendingFreed(), 0);
    EXPECT_EQ(screen->displayedSummary()->used, before - 5 * kMb);
    EXPECT_EQ(screen->summary()->used, before - 5 * kMb);
}

TEST_F(StorageScreenTest, ClosingTheScreenInTheUndoTimeSendsAtOnceWithoutAReload)
{
    storage.add({.id = "a", .chat = 200, .category = "file", .name = "a.bin", .size = 2 * kMb, .date = kNow});
    storage.add({.id = "b", .chat = 200, .category = "file", .name = "b.bin", .size = kMb, .date = kNow});
    open(args(true));
    screen->files(QStringLiteral("file"), std::nullopt);
    StorageFilesView *view = loadedFiles();
    view->toggle(view->items().first());
    detach(view->confirmDelete(), "test");
    ASSERT_TRUE(spinUntil([&] { return window->findChild<StorageConfirm *>() != nullptr; }, 5'000));
    window->findChild<StorageConfirm *>()->finish(true);
    QCoreApplication::processEvents();
    // Taken before the screen goes, to show at the end that nothing asked for the file list again.
    const int pagesBefore = int(server.requests("GET", "/api/v1/storage/files").size());
    // The clock has not moved, so the undo time is still running; destroying the file view is what
    // sends the delete.
    window.reset(); // the screen and its file view go
    screen = nullptr;
    ASSERT_TRUE(server.waitForRequests("POST", "/api/v1/storage/delete", 1));
    // Just the selected file is sent: "a" is the larger one and therefore first in the list.
    EXPECT_EQ(server.requests("POST", "/api/v1/storage/delete").last().json().toObject(),
              QJsonObject({{"file_ids", QJsonArray{"a"}}}));
    // The state's summary still reloads; the gone screen is not called.
    EXPECT_TRUE(spinUntil([&] { return appChanges == 1; }, 5'000));
    settle();
    EXPECT_EQ(int(server.requests("GET", "/api/v1/storage/files").size()), pagesBefore);
}

TEST_F(StorageScreenTest, BackClosesTheFileViewInPlaceThenTheScreen)
{
    storage.add({.id = "a", .chat = 200, .category = "photo", .name = "a.jpg", .size = kMb, .date = kNow});
    // Static, so the touch device is registered once and shared by later uses in the process.
    static QPointingDevice *finger = QTest::createTouchDevice();
    const QList<QString> ways{"escape", "button", "swipe", "mouse"};
    for (const QString &way : ways) {
        SCOPED_TRACE(way.toStdString());
        openInRoute(args(true), {960, 720});
        click("storage-category-photo");
        settle();
        ASSERT_TRUE(screen->fileViewOpen());
        // The file view in place is a local history entry on the screen's route, so one Back
        // removes that entry and leaves the route on the navigator.
        EXPECT_TRUE(screenRoute->hasLocalHistory());
        EXPECT_NE(screen->findChild<QLabel *>("storage-title")->text().indexOf(QStringLiteral(" › Ảnh")), -1);
        if (way == "escape") {
            escape();
        } else if (way == "button") {
            click("storage-back");
        } else if (way == "swipe") {
            // The drag starts 10 px from the left edge and makes six moves of 100 px, 40 ms apart
            // on the manual clock. It ends at x = 610, past the middle of the 960 px page.
            QWidget *w = navigator;
            QTest::touchEvent(w, finger).press(0, QPoint(10, 400));
            for (int x = 110; x <= 610; x += 100) {
                clock.advance(40);
                QTest::touchEvent(w, finger).move(0, QPoint(x, 400));
            }
            QTest::touchEvent(w, finger).release(0, QPoint(610, 400));
        } else {
            // The overview is still there beside the open file view on a wide screen, so the
            // mouse's back button can be pressed over it.
            QWidget *inside = child("storage-overview-scroll");
            QTest::mousePress(inside, Qt::BackButton, {}, QPoint(20, 20));
            QTest::mouseRelease(inside, Qt::BackButton, {}, QPoint(20, 20));
        }
        clock.advance(doz::Route::kTransitionMs);
        QCoreApplication::processEvents();
        EXPECT_FALSE(screen->fileViewOpen());
        EXPECT_EQ(navigator->depth(), 2);
        EXPECT_FALSE(screenRoute->hasLocalHistory());
        // A second Escape leaves the screen.
        escape();
        EXPECT_EQ(navigator->depth(), 1);
        // The route was popped and took the screen with it.
        screen = nullptr;
    }
}

TEST_F(StorageScreenTest, ANarrowSwipePagePushesTheFilesWhileThePanelSwapsInPlace)
{
    storage.add({.id = "a", .chat = 200, .category = "photo", .name = "a.jpg", .size = kMb, .date = kNow});
    storage.add({.id = "b", .chat = 200, .category = "photo", .name = "b.jpg", .size = kMb, .date = kNow});

    // A swipe-back page of its own: the files come as their own page.
    openInRoute(args(false), {420, 760});
    click("storage-category-photo");
    clock.advance(doz::Route::kTransitionMs);
    // fileView() also finds the view when it has a page of its own; fileViewOpen() is true only
    // for a view in place.
    StorageFilesView *view = loadedFiles();
    EXPECT_FALSE(screen->fileViewOpen());
    ASSERT_NE(screen->fileRoute(), nullptr);
    EXPECT_EQ(navigator->depth(), 3);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->category(), "photo");
    // Back while selecting clears the selection; the next Back leaves the page.
    view->toggle(view->items().first());
    EXPECT_TRUE(view->selecting());
    // maybePop() reports true although no page goes: clearing the selection uses up this Back, as
    // the unchanged depth shows.
    EXPECT_TRUE(navigator->maybePop());
    EXPECT_FALSE(view->selecting());
    EXPECT_EQ(navigator->depth(), 3);
    EXPECT_TRUE(navigator->maybePop());
    clock.advance(doz::Route::kTransitionMs);
    QCoreApplication::processEvents();
    EXPECT_EQ(navigator->depth(), 2);
    EXPECT_EQ(screen->fileRoute(), nullptr);

    // Inside the settings' storage panel the same tap replaces the body.
    makeWindow({420, 760});
    // The arguments are as narrow as before; the scope around the screen is what makes the tap
    // swap the body instead of pushing a page. It has to be in place before the click.
    auto *scope = new StoragePanelScope(window.get());
    window->layout()->addWidget(scope);
    StorageScreenArgs a = args(false);
    screen = new StorageScreen(std::move(a));
    scope->setChild(screen);
    show();
    click("storage-category-photo");
    settle();
    EXPECT_TRUE(screen->fileViewOpen());
    EXPECT_EQ(screen->fileRoute(), nullptr);
    EXPECT_EQ(child("storage-overview-scroll"), nullptr); // the file view is the whole body
    EXPECT_EQ(child("storage-header"), nullptr);
    ASSERT_NE(screen->fileView(), nullptr);
    EXPECT_TRUE(screen->fileView()->isVisible());
}

TEST_F(StorageScreenTest, ReviewPictures)
{
    QJsonArray chats{chatJson(1, "saved", "Saved", 700 * kMb),        chatJson(200, "bot", "Trợ lý", 2200 * kMb),
                     chatJson(300, "group", "Nhóm dự án", 900 * kMb), chatJson(301, "bot", "Dịch thuật", 400 * kMb),
                     chatJson(302, "bot", "Viết mã", 300 * kMb),      chatJson(303, "bot", "Ảnh AI", 200 * kMb)};
    QJsonArray categories{category("photo", 1800 * kMb, 1200), category("video", 2100 * kMb, 80),
                          category("file", 700 * kMb, 320), category("audio", 60 * kMb, 12),
                          category("voice", 40 * kMb, 300)};
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/storage");
    QDir().mkpath(folder);
    const qint64 quota = 5LL * 1024 * kMb;
    for (const int pct : {90, 100}) {
        for (const bool wide : {true, false}) {
            serve(summaryJson(quota * pct / 100, quota, categories, chats));
            StorageScreenArgs a = args(wide);
            a.deviceRow = true;
            a.cacheBytes = 180 * kMb;
            open(std::move(a), wide ? QSize(960, 720) : QSize(400, 1100));
            // Lets the ring finish growing, so the picture shows full arcs.
            clock.advance(StorageRing::kRunMs);
            QCoreApplication::processEvents();
            const QString name = QStringLiteral("%1/overview-%2-%3.png").arg(folder, wide ? "wide" : "narrow").arg(pct);
            EXPECT_TRUE(window->grab().save(name)) << name.toStdString();
        }
    }

    // The selection bar and the undo bar of a file view in place.
    for (int i = 0; i < 6; ++i)
        storage.add({.id = QStringLiteral("f%1").arg(i),
                     .chat = 200,
                     .category = "file",
                     .name = QStringLiteral("bao-cao-%1.pdf").arg(i),
                     .size = (6 - i) * kMb,
                     .date = kNow - i * 86'400});
    // Ends the fixed summaries of serve(): from here the answer is worked out from the stored
    // files.
    server.replace("GET", "/api/v1/storage").handle([this](const RecordedRequest &r) { return storage.answer(r); });
    open(args(true));
    screen->files(QStringLiteral("file"), std::nullopt);
    StorageFilesView *view = loadedFiles();
    // Items 0 and 2 leave an unselected row between them, so the picture shows both states side by
    // side.
    view->toggle(view->items()[0]);
    view->toggle(view->items()[2]);
    clock.advance(StorageRing::kRunMs);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->grab().save(folder + "/selection-bar.png"));
    detach(view->confirmDelete(), "test");
    ASSERT_TRUE(spinUntil([&] { return window->findChild<StorageConfirm *>() != nullptr; }, 5'000));
    window->findChild<StorageConfirm *>()->finish(true);
    QCoreApplication::processEvents();
    // Waits until the number of confirm dialogs in the window stops changing, so a closing dialog
    // does not cover the undo bar in the picture.
    spinUntilQuiet([this] { return int(window->findChildren<StorageConfirm *>().size()); }, 50);
    EXPECT_TRUE(window->grab().save(folder + "/undo-bar.png"));
    // Takes the delete back before teardown; destroying the window within the undo time would send
    // it.
    view->undo();
}

} // namespace storage_screen_test
