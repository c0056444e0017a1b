// Opening a conversation at its first unread message: the divider's place, loading the read mark's
// part of the history, what supersedes the placement, a failed first load, the unread pill and
// the read marks the screen sends, against the stand-in on the manual clock with rows of fixed
// heights in a 600 px viewport.

#include "history/history_fixture.h"

#include "api/api.h"
#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "conversation/ui/chat_screen.h"
#include "conversation/ui/composer_glass_transition.h"
#include "conversation/ui/composer.h"
#include "messages/ui/message_list.h"
#include "conversation/ui/fixed_rows.h"
#include "messages/ui/message_row_painter.h"
#include "conversation/ui/unread_jump_pill.h"
#include "messages/ui/unread_rows.h"
#include "desktop/desktop_presence.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/dialogs.h"
#include "widgets/controls/swipe_route.h"
#include "messages/ui/unread_divider.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QPushButton>
#include <QSet>
#include <QTest>

#include <functional>
#include <memory>

namespace doz::test {
namespace {

class UnreadScreenTest : public HistoryTest {
protected:
    // The window is not in front unless a test says so: nothing is marked read behind its back.
    UnreadScreenTest() { DesktopPresence::shared().onWindowBlur(); }
    ~UnreadScreenTest() override
    {
        screen.reset();
        // Requests the screen started keep their deadlines on this test's clock: they end before it.
        state->api->abortRequests();
        QCoreApplication::processEvents();
        TopNotice::clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // its timer is on this clock
        resetDisplaySettings();
        DesktopPresence::shared().onWindowFocus();
        setPacedLifecycle(AppLifecycle::unknown);
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }

    // The screen of chat 5 with fixed-height rows and a 600 px list viewport, driven until its
    // opening ended.
    ChatScreen &open(bool settle = true)
    {
        screen = std::make_unique<ChatScreen>(*state, kChat, false);
        screen->messageList()->setRowPainter(painter);
        screen->resize(420, 800);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        FrameClock::pumpFrame();
        screen->resize(420, 800 + 600 - view().viewport()->height());
        if (settle)
            settleOpening();
        return *screen;
    }
    void settleOpening()
    {
        QDeadlineTimer deadline(30'000);
        while (list().opening() && !deadline.hasExpired())
            step();
        EXPECT_FALSE(list().opening());
        frames(4);
    }
    // One turn: events, a frame, and 16 ms of the engine clock. While a request is out the clock
    // waits for it (a busy machine answers late, and a request's deadline runs on this clock).
    void step()
    {
        spinOnce();
        FrameClock::pumpFrame();
        if (state->api->inFlightCount() == 0)
            clock.advance(16);
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    static void frames(int count = 3)
    {
        for (int i = 0; i < count; ++i)
            FrameClock::pumpFrame();
    }
    template<typename T>
    T drive(QCoro::Task<T> task)
    {
        std::optional<T> value;
        bool done = false;
        auto run = [](QCoro::Task<T> t, std::optional<T> &v, bool &d) -> QCoro::Task<> {
            v.emplace(co_await std::move(t));
            d = true;
        };
        auto runner = run(std::move(task), value, done);
        QDeadlineTimer deadline(30'000);
        while (!done && !deadline.hasExpired())
            step();
        EXPECT_TRUE(done);
        return value.value_or(T{});
    }
    ChatMessageList &list() { return *screen->messageList(); }
    JumpListView &view() { return *list().view(); }
    // How far below the viewport's top the divider's top lies; a huge value when it is not laid out.
    double dividerBelowTop()
    {
        const std::optional<QRectF> box = list().dividerGlobalRect();
        return box ? box->top() - view().viewportGlobalRect().top() : 1e9;
    }
    QList<RecordedRequest> olderPages() const
    {
        QList<RecordedRequest> pages;
        for (const RecordedRequest &r : server.requests("GET", StandInHistory::path(kChat))) {
            const QString query = QString::fromLatin1(r.target).section('?', 1);
            if (query.contains("before=") && !query.startsWith("before=0"))
                pages.append(r);
        }
        return pages;
    }
    QList<RecordedRequest> reads() const { return server.requests("POST", StandInHistory::readPath(kChat)); }
    static QString toastText()
    {
        TopNoticeView *notice = TopNotice::current();
        return notice ? notice->message() : QString();
    }

    std::shared_ptr<FixedRows> painter = std::make_shared<FixedRows>();
    std::unique_ptr<ChatScreen> screen;
};

TEST_F(UnreadScreenTest, TheDividerOpensJustBelowTheTopWithSomeOfTheLastReadRowAbove)
{
    history.setReadId(kChat, 100); // unread: 101, 103, … 119
    signIn();
    for (const int h : {40, 119, 120, 300}) {
        SCOPED_TRACE(h);
        painter->heightFor = [h](qint64 id) { return id == 100 ? h : 50; };
        open();
        ASSERT_EQ(screen->unreadFrom(), 100);
        EXPECT_EQ(list().rows().at(list().dividerRow()).messages.first().id, 101);
        EXPECT_EQ(list().dividerLine()->text(), "10 tin chưa đọc");
        EXPECT_NEAR(dividerBelowTop(), 8 + std::min(h, 120), 0.5);
        EXPECT_TRUE(drive(screen->_placeAtUnread(false))) << "already there";
        screen.reset();
    }
}

TEST_F(UnreadScreenTest, UnreadRowsThatFitFromTheNewestEndMoveNothing)
{
    history.setReadId(kChat, 114); // 115, 117, 119
    signIn();
    open();
    EXPECT_EQ(list().dividerLine()->text(), "3 tin chưa đọc");
    EXPECT_EQ(view().pixels(), 0);
    EXPECT_TRUE(list()._atEnd());
    EXPECT_GE(dividerBelowTop(), 0);
}

TEST_F(UnreadScreenTest, AReadMarkBeforeTheWindowIsLoadedAroundOrByOlderPages)
{
    const struct {
        const char *name;
        qint64 readId;
        bool markKnown; // the server still has the read mark's message
        qint64 messages;
        int olderPages;
        bool around;
    } cases[] = {
        // Read marks only grow: the chat without one comes first.
        {"no read mark", 0, true, 120, 2, false},
        {"around the read mark", 100, true, 300, 0, true},
        {"the mark's message is gone", 100, false, 300, 4, true},
    };
    signIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        history.seed(kChat, 1, c.messages);
        if (!c.markKnown)
            history.remove(kChat, c.readId);
        history.setReadId(kChat, c.readId);
        // Nothing of the chat is stored: the read mark's part can only come from the server.
        recorder().dropChat(kChat);
        await(state->storeBinding()._flushNow());
        forgetWindow();
        server.clearRequests();
        open();
        const QList<RecordedRequest> gets = server.requests("GET", StandInHistory::path(kChat));
        const bool aroundAsked = std::any_of(gets.cbegin(), gets.cend(), [&](const RecordedRequest &r) {
            return QString::fromLatin1(r.target).endsWith(QStringLiteral("?around=%1&limit=50").arg(c.readId));
        });
        EXPECT_EQ(aroundAsked, c.around);
        EXPECT_EQ(olderPages().size(), c.olderPages);
        const QList<qint64> ids = windowIds();
        ASSERT_FALSE(ids.isEmpty());
        EXPECT_LE(ids.first(), std::max<qint64>(c.readId, 1)) << "the boundary is loaded";
        if (c.readId > 0)
            EXPECT_NEAR(dividerBelowTop(), 8 + 50, 0.5);
        else
            EXPECT_TRUE(chats().isAtStart(kChat)) << "the whole history was loaded";
        screen.reset();
    }
}

TEST_F(UnreadScreenTest, ANeverReadLongHistoryLoadsAtMostTwentyOlderPages)
{
    history.seed(kChat, 1, 10'000);
    history.setReadId(kChat, 0);
    signIn();
    forgetWindow();
    server.clearRequests();
    open();
    EXPECT_EQ(olderPages().size(), ChatScreen::kOpeningOlderPages);
    EXPECT_EQ(windowIds().size(), 50 * (1 + ChatScreen::kOpeningOlderPages));
    EXPECT_FALSE(chats().isAtStart(kChat));
    EXPECT_EQ(list().dividerRow(), -1) << "older unread messages may exist above the loaded rows";
}

TEST_F(UnreadScreenTest, LongTextsBelowTheFirstUnreadRowMakeItTheOriginBeforeTheFirstLayout)
{
    history.setReadId(kChat, 100);
    signIn();
    await(chats().openChat(kChat));
    painter->longTexts = {110};
    screen = std::make_unique<ChatScreen>(*state, kChat, false);
    screen->messageList()->setRowPainter(painter);
    // The screen's own rows cut no long text; the change of the state runs the check again.
    state->notifyListeners();
    EXPECT_EQ(list().listOrigin(), std::pair(qint64(101), 0));
    EXPECT_EQ(view().pixels(), 0);
}

TEST_F(UnreadScreenTest, APendingJumpASearchJumpAndATappedQuoteTakeThePlaceOfThePlacement)
{
    history.setReadId(kChat, 100);
    signIn();
    setReducedMotion(true);

    // A Saved message's source: the pending jump instead of the placement.
    state->home().setPendingJump(std::pair(kChat, qint64(80)));
    open();
    EXPECT_EQ(list().jumpTarget(), 80);
    EXPECT_TRUE(list().jumpFromSource());
    EXPECT_TRUE(list().jump().inView(80));
    EXPECT_GT(dividerBelowTop(), 600) << "no placement at the divider";
    screen.reset();

    // A search hit asked within 10 s: after the placement, with its words.
    chats().openAtMessage(kChat, 76, {"m76"});
    open();
    for (int i = 0; i < 100 && !list().jump().inView(76); ++i)
        step();
    EXPECT_EQ(list().jumpTarget(), 76);
    EXPECT_EQ(list().openHighlight(), std::pair(qint64(76), QStringList{"m76"}));
    EXPECT_TRUE(list().jump().inView(76));
    screen.reset();

    // A quote tapped while the opening runs (the held window opens at once).
    await(state->storeBinding()._flushNow());
    open(false);
    ASSERT_TRUE(list().opening());
    ASSERT_TRUE(screen->unreadPillTarget()) << "the placement has begun";
    const auto tapped = list()._jumpTo(72);
    settleOpening();
    for (int i = 0; i < 100 && !list().jump().inView(72); ++i)
        step();
    EXPECT_EQ(list().jumpTarget(), 72);
    EXPECT_TRUE(list().jump().inView(72));
}

TEST_F(UnreadScreenTest, AFailedFirstLoadOffersARetryOrToastsOverAShownWindow)
{
    signIn();
    const struct {
        const char *name;
        int status;
        const char *shown;
    } cases[] = {
        {"server error", 500, "Không tải được tin nhắn · Thử lại"},
        {"not found", 404, "X · Thử lại"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        forgetWindow();
        historyRoute().json(c.status, QJsonObject{{"error", "X"}});
        chats().jumpWhenOpened(kChat, 90);
        open();
        auto *retry = screen->findChild<QPushButton *>("retry-history");
        ASSERT_TRUE(retry);
        EXPECT_TRUE(retry->isVisibleTo(screen.get()));
        EXPECT_EQ(retry->text(), QString::fromUtf8(c.shown));
        EXPECT_FALSE(chats().jumpWaiting()) << "the waiting search jump is dropped";
        restoreHistory();
        retry->click();
        ASSERT_TRUE(spinUntil([&] { return chats().hasWindow(kChat); }));
        frames();
        EXPECT_FALSE(retry->isVisibleTo(screen.get()));
        screen.reset();
    }

    // The device store already showed the chat: a toast.
    openAndStore();
    forgetWindow();
    recorder().fenceChat(kChat);
    historyRoute().json(500, QJsonObject{{"error", "Máy chủ bận"}});
    open();
    EXPECT_TRUE(chats().hasWindow(kChat));
    EXPECT_EQ(toastText(), "Máy chủ bận");
}

TEST_F(UnreadScreenTest, ThePillShowsWhileTheFirstUnreadMessageIsAboveAndItsTapPlacesTheDivider)
{
    history.setReadId(kChat, 100);
    signIn();
    open();
    EXPECT_FALSE(screen->unreadPillShown()) << "the first unread message is on screen";
    EXPECT_EQ(screen->unreadPillTarget(), 101);

    view().jumpTo(0); // the newest end: 101 is scrolled out above
    frames();
    ASSERT_TRUE(screen->unreadPillShown());
    EXPECT_TRUE(screen->unreadPill()->isVisibleTo(screen.get()));
    EXPECT_EQ(screen->unreadPill()->text(), "10 tin chưa đọc · lên đầu");

    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced);
        setReducedMotion(reduced);
        view().jumpTo(0);
        frames();
        const qint64 started = clock.nowMs();
        drive([](ChatScreen &s) -> QCoro::Task<bool> {
            co_await s._toUnread();
            co_return true;
        }(*screen));
        EXPECT_NEAR(dividerBelowTop(), 58, 0.5);
        if (reduced)
            EXPECT_LT(clock.nowMs() - started, 300);
        else
            EXPECT_GE(clock.nowMs() - started, 300);
        frames();
        EXPECT_FALSE(screen->unreadPillShown());
    }

    // A send clears the boundary: the pill does not come back.
    emit screen->composerFlow().unreadCleared();
    view().jumpTo(0);
    frames();
    EXPECT_FALSE(screen->unreadPillShown());
    EXPECT_FALSE(screen->unreadPill()->isVisibleTo(screen.get()));
}

TEST_F(UnreadScreenTest, ThePillComesAndGoesThroughTheGlassCardsTransition)
{
    history.setReadId(kChat, 100);
    signIn();
    open();
    auto *glass = screen->findChild<ComposerGlassTransition *>(QStringLiteral("unread-pill-transition"));
    ASSERT_NE(glass, nullptr);
    EXPECT_FALSE(glass->isVisibleTo(screen.get()));
    const auto opened = view().pixels();

    view().jumpTo(0); // the first unread message is scrolled out above
    frames();
    ASSERT_TRUE(screen->unreadPillShown());
    EXPECT_TRUE(glass->isVisibleTo(screen.get()));
    EXPECT_DOUBLE_EQ(glass->opacity(), 0.0);
    EXPECT_DOUBLE_EQ(glass->offset(), -ComposerGlassTransition::kLift);
    clock.advance(ChatScreen::kUnreadPillMs);
    frames();
    EXPECT_DOUBLE_EQ(glass->opacity(), 1.0);
    EXPECT_DOUBLE_EQ(glass->offset(), 0.0);

    // Back where the first unread message shows: it fades out taking no presses, then leaves.
    view().jumpTo(opened);
    frames();
    EXPECT_FALSE(screen->unreadPillShown());
    EXPECT_TRUE(glass->isVisibleTo(screen.get()));
    EXPECT_TRUE(screen->unreadPill()->testAttribute(Qt::WA_TransparentForMouseEvents));
    clock.advance(ChatScreen::kUnreadPillMs);
    frames();
    EXPECT_FALSE(glass->isVisibleTo(screen.get()));
    EXPECT_FALSE(screen->unreadPill()->isVisibleTo(screen.get()));
}

// The conversation screen's other motions on the same clock.
using ChatScreenMotionTest = UnreadScreenTest;

TEST_F(ChatScreenMotionTest, SelectionMarksSlideInFromTheLeftAsTheModeTurnsOnAndStandStillWithoutMotion)
{
    signIn();
    open();
    const auto slide = [this] { return screen->_selectionLook(101, {101})->slide; };
    screen->setSelectionMode(true);
    frames();
    EXPECT_DOUBLE_EQ(slide(), 0.0);
    clock.advance(ChatScreen::kSelectionSlideMs / 2);
    EXPECT_GT(slide(), 0.0);
    EXPECT_LT(slide(), 1.0);
    clock.advance(ChatScreen::kSelectionSlideMs);
    EXPECT_DOUBLE_EQ(slide(), 1.0);
    screen->setSelectionMode(false);
    frames();
    setReducedMotion(true);
    screen->setSelectionMode(true);
    frames();
    EXPECT_DOUBLE_EQ(slide(), 1.0);
}

TEST_F(UnreadScreenTest, VisibleMessagesAreMarkedReadAtACalmPace)
{
    history.setReadId(kChat, 100);
    signIn();
    DesktopPresence::shared().onWindowFocus();
    open();
    ASSERT_TRUE(spinUntil([&] { return reads().size() == 1 && !chats().readInFlight(kChat); }))
        << "the opening's check";
    const QJsonObject first = reads().first().json().toObject();
    EXPECT_GT(first.value("up_to").toInteger(), 100);

    // Checks at 0 and 200 ms: one request at once and the next when 600 ms have passed.
    server.clearRequests();
    clock.advance(700);
    view().jumpTo(view().pixels() - 100);
    frames();
    ASSERT_TRUE(spinUntil([&] { return reads().size() == 1 && !chats().readInFlight(kChat); }));
    clock.advance(200);
    view().jumpTo(view().pixels() - 100);
    frames();
    spinOnce();
    EXPECT_EQ(reads().size(), 1);
    clock.advance(399);
    frames();
    EXPECT_EQ(reads().size(), 1);
    clock.advance(1);
    frames();
    ASSERT_TRUE(spinUntil([&] { return reads().size() == 2; }));
}

TEST_F(UnreadScreenTest, NothingIsMarkedReadWhereTheReaderCannotSeeOrThereIsNothingToMark)
{
    history.setReadId(kChat, 100);
    signIn();
    const struct {
        const char *name;
        std::function<void()> arrange;
    } cases[] = {
        {"window inactive", [] { DesktopPresence::shared().onWindowBlur(); }},
        {"app not resumed", [] { setPacedLifecycle(AppLifecycle::paused); }},
        {"nothing unread",
         [this] {
             chats()._sawReads(kChat, ReadState{0, 0, 0});
         }},
        {"detached, opened without unread",
         [this] {
             chats()._showAround(kChat, chats().window(kChat), !chats().isAtStart(kChat), true);
             emit screen->composerFlow().unreadCleared();
         }},
        {"only staged own messages newer",
         [this] {
             ChatMessage staged = chatMessage(kChat, 500);
             staged.pending = true;
             staged.fromBot = false;
             QList<ChatMessage> window;
             for (ChatMessage m : chats().window(kChat))
                 window.append(m);
             window.append(staged);
             chats().putWindow(kChat, window, true);
             chats()._sawReads(kChat, ReadState{120, 0, 1});
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        history.setReadId(kChat, 100);
        forgetWindow();
        DesktopPresence::shared().onWindowBlur(); // the opening's own check sends nothing
        open();
        DesktopPresence::shared().onWindowFocus();
        server.clearRequests();
        c.arrange();
        clock.advance(1000);
        view().jumpTo(0);
        frames();
        view().jumpTo(30);
        frames();
        spinOnce();
        EXPECT_TRUE(reads().isEmpty());
        DesktopPresence::shared().onWindowFocus();
        setPacedLifecycle(AppLifecycle::unknown);
        screen.reset();
    }
}

TEST_F(UnreadScreenTest, NothingIsMarkedReadWhileARouteCoversTheChat)
{
    history.setReadId(kChat, 100);
    signIn();
    RouteNavigator navigator;
    navigator.resize(420, 1400);
    navigator.push(new doz::Route(new QWidget));
    screen.reset(new ChatScreen(*state, kChat, false));
    screen->messageList()->setRowPainter(painter);
    navigator.push(new SwipeBackRoute(screen.get()));
    navigator.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&navigator));
    settleOpening(); // the window is not in front: the opening's check sends nothing
    auto *cover = new doz::Route(new QWidget);
    navigator.push(cover);
    clock.advance(doz::Route::kTransitionMs);
    frames();
    DesktopPresence::shared().onWindowFocus();
    server.clearRequests();

    const auto scroll = [&] {
        clock.advance(1000);
        view().jumpTo(0);
        frames();
        view().jumpTo(30);
        frames();
        spinOnce();
    };
    scroll();
    EXPECT_TRUE(reads().isEmpty()) << "covered";

    navigator.pop();
    clock.advance(doz::Route::kTransitionMs);
    frames();
    scroll();
    EXPECT_TRUE(spinUntil([&] { return !reads().isEmpty(); })) << "uncovered";
    navigator.remove(navigator.routes().at(1));
    screen.release(); // the navigator deletes it
    spinOnce();
}

TEST(UnreadDivider, TheLineCountsFadesOnceAllIsReadAndComesBack)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    UnreadDividerController controller;
    UnreadDivider line(&controller);
    line.configure(3, nullptr);
    EXPECT_EQ(line.text(), "3 tin chưa đọc");
    EXPECT_EQ(line.objectName(), "unread-line");
    line.configure(150, nullptr);
    EXPECT_EQ(line.text(), "99+ tin chưa đọc");

    line.configure(0, nullptr);
    EXPECT_EQ(line.text(), "Đã đọc hết") << "at once";
    clock.advance(1000);
    controller.update(0); // an equal all-read update does not restart the timer
    clock.advance(500);
    EXPECT_TRUE(controller.faded());
    EXPECT_GT(line.opacity(), 0) << "fading";
    clock.advance(400);
    EXPECT_EQ(line.opacity(), 0);

    line.configure(2, nullptr);
    EXPECT_FALSE(controller.faded());
    clock.advance(400);
    EXPECT_EQ(line.opacity(), 1);
    EXPECT_EQ(line.text(), "2 tin chưa đọc");
}

TEST(UnreadDivider, StandsAboveTheFirstUnreadIncomingRowUnlessOlderHistoryIsMissing)
{
    const auto row = [](qint64 id, bool incoming, int segment = 0) {
        ChatMessage message;
        message.id = id;
        message.fromBot = incoming;
        return MessageRow{{message}, segment, segment > 0 ? 2 : 1};
    };
    const QList<MessageRow> rows{row(10, true), row(11, false), row(12, true), row(12, true, 1)};
    const struct {
        std::optional<qint64> unreadFrom;
        std::optional<bool> complete;
        int divider;
    } cases[] = {
        {std::nullopt, true, -1}, {10, true, 2},  {11, false, 2}, {12, true, -1}, {9, true, 0},
        {9, std::nullopt, 0},     {9, false, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_dividerRow(rows, c.unreadFrom, c.complete), c.divider)
            << c.unreadFrom.value_or(-1) << " " << c.complete.value_or(-1);
}

TEST_F(UnreadScreenTest, ReviewPicturesOfAChatOpenedAtItsDivider)
{
    history.setReadId(kChat, 100);
    signIn();
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review");
    QDir().mkpath(folder);
    for (const bool light : {false, true}) {
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        forgetWindow();
        screen = std::make_unique<ChatScreen>(*state, kChat, false);
        screen->resize(480, 720);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        settleOpening();
        ASSERT_TRUE(list().dividerLine()->isVisible());
        const QString path = folder + (light ? "/unread-divider-light.png" : "/unread-divider-dark.png");
        EXPECT_TRUE(screen->grab().save(path));
        screen.reset();
    }
    DozPalette::setCurrent(DozPalette::dark());
}

} // namespace
} // namespace doz::test
