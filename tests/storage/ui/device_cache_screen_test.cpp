// The device cache screen, the settings' storage section and the storage nudge, over the real model
// (a device store the test drives underneath) and the stand-in's storage summary.
#include "appearance/doz_palette.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "cache/chat_cache_io.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "storage/storage_api.h"
#include "state/device_cache.h"
#include "storage/ui/device_cache_screen.h"
#include "storage/ui/storage_confirm.h"
#include "storage/ui/storage_settings.h"
#include "widgets/controls/dialogs.h"
#include "support/fake_device_store.h"
#include "support/stand_in.h"
#include "support/stand_in_storage.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace doz;
using namespace doz::test;

namespace {

// Binary megabyte, so 2 * kMb is the figure the screen shows as "2 MB".
constexpr qint64 kMb = 1024 * 1024;

// A device store whose figures, state, cleaning and reason the test sets; its stats can be held or fail.
class FigureStore : public FakeDeviceStore {
public:
    using store::DeviceStore::setCleaning;
    using store::DeviceStore::setState;
    // The ask is counted before the call waits or fails, so held and failed calls count too.
    // Whether to wait is decided once, on entry: setting hold back to false lets later calls
    // through but leaves a waiting one waiting until its own gate is opened.
    QCoro::Task<store::StoreStats> stats() override
    {
        ++asks;
        if (hold) {
            // Both this frame and held own the gate, so a test may clear held after opening
            // without pulling the gate away from a call that still has to resume.
            auto gate = std::make_shared<Gate>();
            held.push_back(gate);
            auto wait = gate->wait();
            co_await wait;
        }
        // Read after the wait, like the figures below: a held call reports what the test has set
        // by the time its gate opens, not what was set when the call was made.
        if (fail)
            throw std::runtime_error("stats failed");
        co_return store::StoreStats(figures); // a copy: the task would move a member out
    }
    std::optional<QString> reason() const override { return failure; }

    // A plain member that tests change at will; a screen sees a change only when it asks for stats
    // again.
    store::StoreStats figures;
    std::optional<QString> failure;
    bool hold = false;
    bool fail = false;
    int asks = 0;
    // One gate for each held call in the order of the calls, so front() is the oldest one still
    // listed.
    std::vector<std::shared_ptr<Gate>> held;
};

// Builds stats whose total is the sum of the rows, so the two cannot disagree: {300, 3, 1000} and
// {42, 1, 10} give 1010 bytes. The fields of a row are chat id, message count and bytes.
store::StoreStats statsOf(QList<store::StoreChatSize> chats)
{
    store::StoreStats stats;
    for (const auto &c : chats)
        stats.bytes += c.bytes;
    // Moved only after the loop has summed the rows, since the move may leave the list empty.
    stats.chats = std::move(chats);
    return stats;
}

// Knows one chat, 300, the bot "Trợ lý".
class OneKnownChat : public KnownChats {
public:
    // Any id but 300 gets no info, which makes the screen use a name of its own, as for chat 42 in
    // the row test.
    std::optional<BotInfo> chatInfo(qint64 id) const override
    {
        if (id != 300)
            return std::nullopt;
        BotInfo info;
        info.id = 300;
        // Different from storedName, so the row test can tell that the name shown is the stored
        // one and not this.
        info.username = "tro_ly";
        info.storedName = "Trợ lý";
        return info;
    }
};

// Puts a FigureStore under the real state and keeps raw pointers to it and to the cache model. A
// test changes the store from below, lets events run, then reads the screen or its named child
// widgets.
class DeviceCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setAppLanguage("vi");
        auto device = std::make_unique<FigureStore>();
        // Taken before the move below empties device. The store binding owns the store from then
        // on; this pointer only drives it.
        store = device.get();
        parts.state->storeBinding()._useStores(std::move(device), std::make_unique<MemoryChatCache>());
        // The limit, the pending writes and the replaceable operations are reached through the
        // concrete class. If the state holds another kind of cache the cast gives null, and the
        // assertion ends the test before its body runs.
        cache = dynamic_cast<StoreDeviceCache *>(&parts.state->deviceCache());
        ASSERT_NE(cache, nullptr);
    }
    void TearDown() override
    {
        // The widgets go while the state and the store they read are still there.
        window.reset();
        // Widgets released with deleteLater are destroyed here; processEvents alone does not
        // deliver DeferredDelete events outside a running event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setAppLanguage("vi");
    }
    // Shows a new screen in a new window and returns once its first read has had time to finish. A
    // second call destroys the earlier window, so pointers to the earlier screen or its children
    // are dead after it.
    DeviceCacheScreen *openScreen(QSize size = {960, 720})
    {
        window = std::make_unique<QWidget>();
        window->resize(size);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The names come from two of these: chats knows 300, and ownId makes chat 7 the user's
        // own. An id that matches neither gets the numbered fallback name.
        DeviceCacheScreenArgs args{.cache = cache,
                                   .inPanel = true,
                                   .ownedByPanel = true,
                                   .chats = std::make_shared<OneKnownChat>(),
                                   .ownId = 7};
        // The window is the parent and so the owner; the fixture's screen pointer dangles once the
        // window is reset.
        screen = new DeviceCacheScreen(std::move(args), window.get());
        QObject::connect(screen, &DeviceCacheScreen::backRequested, [this] { ++backs; });
        layout->addWidget(screen);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settle();
        return screen;
    }
    // Runs several rounds because handling one event can post another, such as a resumed read that
    // then rebuilds the widgets. It does not wait for time to pass, so steps that need longer use
    // spinUntil.
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // Looks up by object name in the current window and gives null when there is no such widget,
    // which the tests use to check absence. It needs a window, so it must not be called after
    // window.reset().
    QWidget *child(const QString &key) const { return window->findChild<QWidget *>(key); }
    // A confirmation already answered can remain a child until its deferred deletion, so only a
    // visible one counts as open.
    StorageConfirm *confirmShown()
    {
        for (StorageConfirm *layer : window->findChildren<StorageConfirm *>())
            if (layer->isVisible())
                return layer;
        return nullptr;
    }

    // The order of these members matters: the storage routes and the state are built on the
    // server, so it comes first and is destroyed last.
    StandIn server;
    StandInStorage storage{server};
    StateParts parts{server.origin()};
    FigureStore *store = nullptr;
    StoreDeviceCache *cache = nullptr;
    std::unique_ptr<QWidget> window;
    DeviceCacheScreen *screen = nullptr;
    int backs = 0;
};

} // namespace

TEST(DeviceCacheTexts, CountsAreGroupedByTheLanguage)
{
    // 999 is the largest count without a separator and 1500 the first kind with one; 1234567 needs
    // two. Vietnamese groups with a dot, English with a comma.
    const struct {
        qint64 n;
        const char *vi, *en;
    } cases[] = {{999, "999", "999"}, {1500, "1.500", "1,500"}, {1234567, "1.234.567", "1,234,567"}, {0, "0", "0"}};
    for (const auto &c : cases) {
        setAppLanguage("vi");
        EXPECT_EQ(deviceCacheCount(c.n), c.vi);
        setAppLanguage("en");
        EXPECT_EQ(deviceCacheCount(c.n), c.en);
    }
    // There is no fixture here to put the language back, and it is shared by the whole process.
    setAppLanguage("vi");
}

TEST_F(DeviceCacheTest, TheBarTheRowsAndTheirNames)
{
    // Nine tenths of the 200 MB limit: 0.9 * 209,715,200 = 188,743,680 bytes. The bar is amber
    // from exactly this figure on, and one byte less keeps it teal.
    const qint64 nine = qint64(0.9 * 209'715'200);
    const struct {
        qint64 total;
        bool noLimit;
        const char *colour; // none: no bar
    } cases[] = {{nine, false, "amber"}, {nine - 1, false, "teal"}, {nine, true, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total);
        // The limit stays removed for the rest of the test, so the case without a limit has to be
        // the last. Without a limit there is nothing to fill, hence no bar even at the same total.
        if (c.noLimit)
            cache->setLimitBytes(std::nullopt);
        // The other two rows add 600 + 400 = 1000 bytes, so taking 1000 off the first makes the
        // sum exactly c.total.
        store->figures = statsOf({{7, 1, c.total - 1000}, {300, 1500, 600}, {42, 2, 400}});
        openScreen();
        ASSERT_EQ(screen->total(), c.total);
        QWidget *bar = child("device-cache-bar");
        if (!c.colour) {
            EXPECT_EQ(bar, nullptr);
            continue;
        }
        ASSERT_NE(bar, nullptr);
        const DozPalette &palette = DozPalette::current();
        EXPECT_EQ(bar->property("colour").value<QColor>(),
                  QColor::fromRgba(QString(c.colour) == "amber" ? palette.amber : palette.teal));
    }
    // Rows: largest first; the own chat, a known chat and an unknown one.
    ASSERT_EQ(screen->chats()->size(), 3);
    // Chat 7 holds 188,743,680 - 1000 = 188,742,680 bytes in the last case, against 600 and 400
    // for the others.
    EXPECT_EQ(screen->chats()->first().chat, 7);
    EXPECT_EQ(screen->chatName(7), "Tin nhắn lưu trữ");
    EXPECT_EQ(screen->chatName(300), "Trợ lý");
    EXPECT_EQ(screen->chatName(42), "Cuộc trò chuyện 42");
    EXPECT_EQ(screen->sizeText({300, 1500, 600}), "600 B · 1.500 tin");
    // The screen stays open across the switch: sizeText uses the language in force when it is
    // called. The first English case also checks the singular, "1 message".
    setAppLanguage("en");
    EXPECT_EQ(screen->sizeText({7, 1, 2 * kMb}), "2 MB · 1 message");
    EXPECT_EQ(screen->sizeText({300, 1500, 600}), "600 B · 1,500 messages");
}

TEST_F(DeviceCacheTest, AChosenLimitIsKeptAndTheSelectedOneChangesNothing)
{
    store->figures = statsOf({{300, 3, 1000}});
    openScreen();
    // 209,715,200 is the limit in force from the start, so this click picks what is already
    // selected.
    QTest::mouseClick(static_cast<QAbstractButton *>(child("device-cache-limit-209715200")), Qt::LeftButton);
    // Waits for pending writes first; otherwise an empty list might only mean that a write had not
    // arrived yet.
    await(cache->written());
    EXPECT_TRUE(parts.store.writes.isEmpty());
    // Zero in the key means no limit. The model holds it as nullopt, the settings keep it as "0",
    // and the store is handed nullopt.
    QTest::mouseClick(static_cast<QAbstractButton *>(child("device-cache-limit-0")), Qt::LeftButton);
    await(cache->written());
    EXPECT_EQ(cache->limitBytes(), std::nullopt);
    EXPECT_EQ(parts.store.value("zazazid.device-cache.limit-bytes"), "0");
    EXPECT_TRUE(child("device-cache-limit-0")->property("selected").toBool());
    EXPECT_EQ(store->limits.back(), std::nullopt);
}

TEST_F(DeviceCacheTest, AnEvictionDisablesEverythingAndReloadsWhenItEnds)
{
    store->figures = statsOf({{300, 3, 1000}});
    openScreen();
    // The baseline after the first load, so that the check at the end proves a new read and not
    // just a new total.
    const int asks = store->asks;
    // 5 of 10 gives the bar a fill of 5 / 10 = 0.5.
    store->setCleaning(store::StoreCleaning{5, 10});
    settle();
    EXPECT_TRUE(screen->busy());
    EXPECT_DOUBLE_EQ(child("device-cache-cleaning")->property("fill").toDouble(), 0.5);
    EXPECT_FALSE(child("device-cache-limit-0")->isEnabled());
    EXPECT_FALSE(child("device-cache-clear-all")->isEnabled());
    // Called directly, past the disabled widgets, to show that the screen itself refuses to ask
    // while it is busy.
    detach(screen->deleteStored(screen->chats()->first()), "test");
    settle();
    EXPECT_EQ(confirmShown(), nullptr);
    // Set before the cleaning ends, because the end is what makes the screen read the figures
    // again.
    store->figures = statsOf({{300, 2, 600}});
    store->setCleaning(std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return screen->total() == 600; }, 2'000));
    EXPECT_GT(store->asks, asks);
    EXPECT_TRUE(child("device-cache-clear-all")->isEnabled());
}

TEST_F(DeviceCacheTest, DeletingAsksFirstAndACancelDeletesNothing)
{
    QList<qint64> cleared;
    int clearedAll = 0;
    // These only record the calls and leave the store alone, so the test has to change the figures
    // itself to show what a deletion would leave.
    cache->_setOperations({.clear = [&]() -> QCoro::Task<> {
                               ++clearedAll;
                               co_return;
                           },
                           .clearChat = [&](qint64 id) -> QCoro::Task<> {
                               cleared.append(id);
                               co_return;
                           },
                           .rebuild = []() -> QCoro::Task<> { co_return; }});
    store->figures = statsOf({{300, 3, 1000}, {42, 1, 10}});
    openScreen();
    QListView *list = screen->chatList();
    ASSERT_NE(list, nullptr);
    // Row 0 is chat 300, the larger of the two. Its rectangle is in viewport coordinates, which is
    // why the click goes to the viewport and not to the list.
    const QRect first = list->visualRect(list->model()->index(0, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    ASSERT_TRUE(spinUntil([&] { return confirmShown() != nullptr; }, 2'000));
    // The screen counts as busy from the moment it asks, not only once the deletion runs.
    EXPECT_TRUE(screen->busy());
    confirmShown()->finish(false);
    settle();
    EXPECT_TRUE(cleared.isEmpty());
    EXPECT_FALSE(screen->busy());

    // The same rectangle still fits, since the cancelled deletion left the rows as they were.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    ASSERT_TRUE(spinUntil([&] { return confirmShown() != nullptr; }, 2'000));
    // In place before the yes, because the screen reads the figures again after the deletion; chat
    // 42 is then the one row left.
    store->figures = statsOf({{42, 1, 10}});
    confirmShown()->finish(true);
    ASSERT_TRUE(spinUntil([&] { return !screen->busy(); }, 2'000));
    EXPECT_EQ(cleared, QList<qint64>{300});
    EXPECT_EQ(screen->chats()->size(), 1);

    // Clearing everything goes through the same question, but ends in the clear operation and
    // leaves the per-chat list of ids untouched.
    QTest::mouseClick(static_cast<QAbstractButton *>(child("device-cache-clear-all")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return confirmShown() != nullptr; }, 2'000));
    confirmShown()->finish(true);
    ASSERT_TRUE(spinUntil([&] { return !screen->busy(); }, 2'000));
    EXPECT_EQ(clearedAll, 1);

    // Escape leaves through onBack.
    QTest::keyClick(screen, Qt::Key_Escape);
    EXPECT_EQ(backs, 1);
}

TEST_F(DeviceCacheTest, AnUnavailableStoreOffersARebuildAndShowsWhyItFailedAgain)
{
    store->setState(store::StoreState::unavailable);
    // The text that reason() gives, expected word for word at the end of the failure line.
    store->failure = QStringLiteral("SqliteException(10): disk I/O error");
    int rebuilds = 0;
    // The rebuild returns normally while the store stays unavailable. The screen therefore has to
    // judge success by the store's state and not by the absence of an exception.
    cache->_setOperations({.clear = []() -> QCoro::Task<> { co_return; },
                           .clearChat = [](qint64) -> QCoro::Task<> { co_return; },
                           .rebuild = [&]() -> QCoro::Task<> {
                               ++rebuilds;
                               co_return;
                           }});
    openScreen({420, 800});
    ASSERT_NE(child("device-cache-unavailable"), nullptr);
    EXPECT_NE(child("device-cache-limit-0"), nullptr); // the limits still show
    QTest::mouseClick(static_cast<QAbstractButton *>(child("device-cache-rebuild")), Qt::LeftButton);
    // Waits for both, since the failure line is checked next and belongs to a rebuild that has
    // ended.
    ASSERT_TRUE(spinUntil([&] { return screen->rebuildFailed() && !screen->busy(); }, 2'000));
    EXPECT_EQ(rebuilds, 1);
    auto *line = window->findChild<QLabel *>("device-cache-rebuild-failed");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "Tạo lại vẫn không mở được kho: SqliteException(10): disk I/O error");

    // The store opens: the model notifies and the figures come back.
    store->figures = statsOf({{300, 3, 1000}});
    // Changed after the figures, so that the read this notification starts already finds the 1000
    // bytes.
    store->setState(store::StoreState::open);
    ASSERT_TRUE(spinUntil([&] { return child("device-cache-total") != nullptr && screen->total() == 1000; }, 2'000));
    EXPECT_EQ(child("device-cache-unavailable"), nullptr);
}

TEST_F(DeviceCacheTest, TheSectionShowsTheFiguresAndMeasuresOnlyTheNewest)
{
    // With a quota of 1000, 900 used is 90 percent and warns, while 899 is 89.9 and does not. 1500
    // would fill the bar to 1.5, so it is capped at 1.0.
    const struct {
        qint64 used;
        bool warning;
        double fill;
    } cases[] = {{900, true, 0.9}, {899, false, 0.899}, {1500, true, 1.0}};
    store->figures = statsOf({{300, 3, 3 * kMb}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.used);
        // The answer must be in place before the section is built, since the section loads the
        // summary by itself.
        server.replace("GET", "/api/v1/storage")
            .json(200, QJsonObject{{"used", c.used},
                                   {"quota", 1000},
                                   {"free", std::max<qint64>(0, 1000 - c.used)},
                                   {"pct", double(c.used) / 10.0},
                                   {"categories", QJsonArray()},
                                   {"chats", QJsonArray()}});
        window = std::make_unique<QWidget>();
        auto *section = new StorageSettingsSection(*parts.state, window.get());
        window->show();
        // The account summary and the device measurement are separate requests that may end in
        // either order, so both are awaited.
        ASSERT_TRUE(spinUntil([&] { return !section->storageLoading() && section->cacheBytes(); }, 5'000));
        settle();
        EXPECT_EQ(child("set-storage-almost-full") != nullptr, c.warning);
        EXPECT_NEAR(child("set-storage-bar")->property("fill").toDouble(), c.fill, 1e-9);
        EXPECT_EQ(child("set-storage-bar")->property("warning").toBool(), c.warning);
        // The same in each case: this line comes from the device store, not from the server's
        // figures.
        EXPECT_EQ(window->findChild<QLabel *>("set-storage-device-line")->text(), "Tin nhắn đã lưu 3 MB");
    }

    // An earlier slow measurement never overwrites a newer one; a failed one offers a retry.
    auto *section = window->findChild<StorageSettingsSection *>();
    // Held for the first measurement only. It stops at its gate, and the second one, started after
    // hold is off, overtakes it.
    store->hold = true;
    store->figures = statsOf({{300, 3, kMb}});
    detach(section->measure(), "test");
    store->hold = false;
    store->figures = statsOf({{300, 3, 2 * kMb}});
    await(section->measure());
    EXPECT_EQ(section->cacheBytes(), 2 * kMb);
    // The held call copies the figures only when its gate opens, so they are set back to 1 MB
    // first. Left at 2 MB, the late result would equal the newer one and the check below would
    // prove nothing.
    store->figures = statsOf({{300, 3, kMb}});
    store->held.front()->open();
    settle();
    EXPECT_EQ(section->cacheBytes(), 2 * kMb);
    // With the measurement failing, the line with the size goes away and the retry button takes
    // its place, instead of an old figure staying on show.
    store->fail = true;
    await(section->measure());
    settle();
    EXPECT_EQ(window->findChild<QLabel *>("set-storage-device-line"), nullptr);
    ASSERT_NE(child("storage-cache-retry"), nullptr);
    store->fail = false;
    QTest::mouseClick(static_cast<QAbstractButton *>(child("storage-cache-retry")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !section->cacheFailed(); }, 2'000));
}

// Closing the screen while its figures are still being read, in each way it can go: its close
// button, Escape, and the whole settings window going with it. The reads that finish afterwards
// find no screen and change nothing; the section measures again once the screen is closed.
TEST_F(DeviceCacheTest, ClosingTheScreenWhileItLoadsLeavesNothingToResumeInto)
{
    enum class Close { button, escape, window };
    store->figures = statsOf({{300, 3, 3 * kMb}});
    for (const Close how : {Close::button, Close::escape, Close::window}) {
        SCOPED_TRACE(int(how));
        window = std::make_unique<QWidget>();
        window->resize(960, 720);
        auto *layout = new QVBoxLayout(window.get());
        auto *section = new StorageSettingsSection(*parts.state, window.get());
        layout->addWidget(section);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The section's own first measurement must be over before hold is set, so that the gate
        // waited for below belongs to the opened screen.
        ASSERT_TRUE(spinUntil([&] { return section->cacheBytes().has_value(); }, 5'000));
        const int measured = section->measurements();

        store->hold = true;
        auto ended = std::make_shared<bool>(false);
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine's frame. Captures would live in the temporary lambda and be gone after
        // this statement, while the coroutine is still suspended.
        detach(
            [](StorageSettingsSection *from, std::shared_ptr<bool> done) -> QCoro::Task<> {
                co_await from->openDeviceCache();
                *done = true;
            }(section, ended),
            "test");
        ASSERT_TRUE(spinUntil([&] { return window->findChild<DeviceCacheScreen *>() != nullptr; }, 2'000));
        ASSERT_TRUE(spinUntil([&] { return !store->held.empty(); }, 2'000)); // the screen's read waits
        // Becomes null by itself when the screen is destroyed, which is how the wait below notices
        // it.
        QPointer<DeviceCacheScreen> shown = window->findChild<DeviceCacheScreen *>();
        switch (how) {
        case Close::button:
            QTest::mouseClick(static_cast<QAbstractButton *>(child("device-cache-close")), Qt::LeftButton);
            break;
        case Close::escape:
            QTest::keyClick(shown, Qt::Key_Escape);
            break;
        case Close::window:
            // Destroys the section as well, while its openDeviceCache is still suspended; the wait
            // for ended below checks that the call finishes all the same.
            window.reset();
            break;
        }
        // The deletion may be deferred, so each round delivers DeferredDelete events itself.
        ASSERT_TRUE(spinUntil(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return shown.isNull();
            },
            2'000));
        // Must be off before the gates open: a resumed read may lead to another stats call, and
        // with hold on that call would append to held while the loop walks it.
        store->hold = false;
        for (const auto &gate : store->held)
            gate->open();
        // Emptied so that the next round's wait for a held read cannot be satisfied by an old
        // gate.
        store->held.clear();
        ASSERT_TRUE(spinUntil([&] { return *ended; }, 2'000));
        settle();
        if (how == Close::window)
            continue; // the section went too: nothing is left to measure
        EXPECT_GT(section->measurements(), measured);
        EXPECT_EQ(section->cacheBytes(), 3 * kMb);
    }
}

// The state is left without a device store here, unlike in the fixture. The section then shows the
// account part alone and never measures.
TEST(StorageSectionStoreless, NoDeviceEntryAndNoMeasurement)
{
    StandIn server;
    StandInStorage storage(server);
    StateParts parts(server.origin());
    QWidget window;
    auto *section = new StorageSettingsSection(*parts.state, &window);
    window.show();
    ASSERT_TRUE(spinUntil([&] { return !section->storageLoading(); }, 5'000));
    EXPECT_EQ(window.findChild<QWidget *>("set-storage-device"), nullptr);
    EXPECT_NE(window.findChild<QWidget *>("set-storage-account"), nullptr);
    EXPECT_EQ(section->measurements(), 0);
}

TEST(StorageNudgeTest, OncePerSessionFromNinetyPercent)
{
    StandIn server;
    StandInStorage storage(server);
    StateParts parts(server.origin());
    AppState &state = *parts.state;
    Account account;
    account.id = 42;
    state.setUser(account);
    // Sets the summary straight into the session and notifies, with no request. On a quota of
    // 1000, pct 90 gives 900 used and 100 free, which is the "100 B" of the text.
    const auto summaryAt = [&](double pct) {
        StorageSummary s;
        s.quota = 1000;
        s.used = qint64(pct * 10);
        s.free = 1000 - s.used;
        s.pct = pct;
        state.session().setStorageSummary(s);
        state.notifyListeners();
    };
    {
        // Exactly 90 is enough. The surrounding block also ends the lives of both nudges before
        // the session is forgotten.
        summaryAt(90);
        StorageNudge first(state);
        EXPECT_TRUE(first.shown());
        EXPECT_EQ(first.findChild<QLabel *>("storage-nudge")->text(), "Tài khoản còn 100 B — Xem dữ liệu");
        // The first nudge has already claimed this session, so a second view stays hidden at the
        // same percentage.
        StorageNudge second(state);
        EXPECT_FALSE(second.shown());
        // Falling below 90 hides the nudge, and the later rise to 95 does not bring it back.
        summaryAt(89.9);
        EXPECT_FALSE(first.shown());
        summaryAt(95);
        EXPECT_FALSE(first.shown()); // claimed for this session
    }
    // The next session, with the old session's views gone, may show it again.
    await(state.session()._forget());
    // The same account signs in again, which shows that the claim belongs to the session and not
    // to the account.
    state.setUser(account);
    summaryAt(95);
    StorageNudge third(state);
    EXPECT_TRUE(third.shown());
}

// Writes images of the screen and the section to look at. The checks cover that each state is
// reached and each file saved, not how the picture looks.
TEST_F(DeviceCacheTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/storage");
    QDir().mkpath(folder);
    // A mix of rows for the picture: the own chat, a known one, an unknown one with a single
    // message, and a negative id.
    store->figures = statsOf({{7, 1200, 40 * kMb}, {300, 860, 22 * kMb}, {42, 1, 3000}, {-5, 300, 9 * kMb}});
    openScreen();
    EXPECT_TRUE(window->grab().save(folder + "/device-normal.png"));
    store->setCleaning(store::StoreCleaning{300, 1000});
    settle();
    EXPECT_TRUE(window->grab().save(folder + "/device-cleaning.png"));
    // Ended before the store becomes unavailable, so that the third picture shows that state
    // alone.
    store->setCleaning(std::nullopt);
    store->setState(store::StoreState::unavailable);
    openScreen({420, 800});
    EXPECT_TRUE(window->grab().save(folder + "/device-unavailable.png"));
    // Open again before the sections are built, since the wait below needs a device measurement
    // that succeeds.
    store->setState(store::StoreState::open);

    // One picture on each side of the warning: 50 gives 500 of 1000 used, and 90 gives 900, the
    // first value that warns.
    for (const int pct : {50, 90}) {
        server.replace("GET", "/api/v1/storage")
            .json(200, QJsonObject{{"used", pct * 10},
                                   {"quota", 1000},
                                   {"free", 1000 - pct * 10},
                                   {"pct", pct},
                                   {"categories", QJsonArray()},
                                   {"chats", QJsonArray()}});
        window = std::make_unique<QWidget>();
        window->resize(420, 200);
        auto *layout = new QVBoxLayout(window.get());
        auto *section = new StorageSettingsSection(*parts.state, window.get());
        layout->addWidget(section);
        layout->addStretch(1);
        window->show();
        ASSERT_TRUE(spinUntil([&] { return !section->storageLoading() && section->cacheBytes(); }, 5'000));
        settle();
        EXPECT_TRUE(window->grab().save(QStringLiteral("%1/section-%2.png").arg(folder).arg(pct)));
    }
}
