// The conversation's message list: geometry around the origin row, paging older and newer history,
// trimming, the way back to the newest end and jumps, against the stand-in on the manual clock.

#include "history/history_fixture.h"

#include "messages/ui/message_list.h"
#include "conversation/ui/fixed_rows.h"
#include "conversation/ui/waiting_confirm.h"
#include "messages/ui/bubble_menu.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/row_part.h"
#include "parts/ui/conversation_parts.h"
#include "widgets/open_link.h"
#include "widgets/unread_badge.h"
#include "state/home_state.h"
#include "state/typing_state.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "voice/ui/voice_parts.h"
#include "widgets/controls/dialogs.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSet>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz::test {
namespace {

// Runs a real message list in a shown window and checks where its rows lie while history is paged,
// trimmed and jumped through. Most tests use plain rows of known height from makeList; the later
// ones use paintedList, whose painted rows can be clicked. Scroll offsets grow towards older
// messages, and rows newer than the origin row lie at negative offsets. Time moves only by hand:
// frames lays out and step advances the clock, so flashes and scrolls can be measured exactly.
// Paging tests note the positions of rows, let a page arrive, and compare.
class MessageListTest : public HistoryTest {
protected:
    ~MessageListTest() override
    {
        // The list goes first, as it refers to the state and its host answers from this fixture's
        // flags.
        host.reset();
        // Requests end while the clock their deadlines run on still lives.
        state->api->abortRequests();
        // Delivers what the aborted requests still have to report while the state is there to take
        // it.
        QCoreApplication::processEvents();
        TopNotice::clear();
        // The toast's timer lives on this test's clock: the toast goes before the clock does.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // These settings are not part of the fixture, so a value set by one test would otherwise
        // reach the next.
        resetDisplaySettings();
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }

    // A window held without the server: messages first..last.
    void seed(qint64 first, qint64 last, bool complete = true)
    {
        QList<ChatMessage> window;
        for (qint64 id = first; id <= last; ++id)
            window.append(chatMessage(kChat, id));
        // With complete set there is no older history to ask for, so tests that page back pass
        // false.
        chats().putWindow(kChat, window, complete);
        state->notifyListeners();
    }

    // The list in a 420 x 600 area (a 600 px viewport), opened and placed at the newest end.
    ChatMessageList &makeList(int height = 600)
    {
        host = std::make_unique<QWidget>();
        host->resize(420, 600);
        // The host widget owns the list, so the bare pointer is good only until host is reset or
        // replaced.
        list = new ChatMessageList(*state, kChat, std::make_unique<FixtureHost>(*this), host.get());
        // Tests that want other heights or long texts set them on the painter before calling
        // makeList.
        list->setRowPainter(painter);
        list->setGeometry(0, 0, 420, height);
        // The conversation screen refreshes the list on every change of the state.
        QObject::connect(state.get(), &AppState::changed, list, &ChatMessageList::refresh);
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        frames();
        // While the list is opening it loads no older pages, so the flag is cleared before a test
        // scrolls, and the frames after it let the list settle.
        list->setOpening(false);
        frames();
        return *list;
    }
    static void frames(int count = 3)
    {
        for (int i = 0; i < count; ++i)
            FrameClock::pumpFrame();
    }
    JumpListView &view() { return *list->view(); }
    // A row that is not built gives -1e9, far from any real offset. Tests that need a real
    // position first check that it is above -1e8.
    double topOf(qint64 id) { return list->jump().topOf(id).value_or(-1e9); }
    QRectF rectOf(qint64 id)
    {
        // A row that is not built gives an empty rectangle, which is not valid, so a test can tell
        // it from a placed one.
        const JumpItemRef row = list->jump().contextOf(id);
        return row ? view().globalRectOf(*row).value_or(QRectF()) : QRectF();
    }
    // Runs a task to its end, the frames and the engine clock moving 16 ms a turn.
    template<typename T>
    T drive(QCoro::Task<T> task)
    {
        std::optional<T> value;
        bool done = false;
        // The lambda captures nothing: the task and the two targets are parameters, which the
        // coroutine keeps in its own frame. The targets are locals of drive, which outlive the
        // loop below.
        auto run = [](QCoro::Task<T> t, std::optional<T> &v, bool &d) -> QCoro::Task<> {
            v.emplace(co_await std::move(t));
            d = true;
        };
        // The task starts running here, before the first turn of the loop.
        auto runner = run(std::move(task), value, done);
        // At most 2000 frames of the clock; turns spent waiting on the server do not count, since
        // a loaded machine answers after many of them.
        QDeadlineTimer deadline(30'000);
        // Only turns that moved the clock count: 2000 of them are 32 s of engine time. The
        // deadline is in real time and ends the loop when the server does not answer.
        for (int frames = 0; frames < 2000 && !done && !deadline.hasExpired();)
            frames += step([&] { return done; }) ? 1 : 0;
        // A task that did not finish fails here and yields a default value, false for a jump, so
        // the caller's own check fails too.
        EXPECT_TRUE(done);
        return value.value_or(T{});
    }
    // One turn: events, a frame, and 16 ms of the engine clock. While a request the server answers
    // is out, the clock waits for it: a busy machine answers late, and a request's deadline runs on
    // this clock. True when the clock moved.
    bool step(const std::function<bool()> &done = [] { return false; })
    {
        // The end is checked after the events and again after the frame, so the clock never moves
        // on once the task is done. Tests that measure a flash from the moment of landing rely on
        // this.
        spinOnce();
        if (done())
            return false;
        FrameClock::pumpFrame();
        if (done())
            return false;
        // Requests the server holds back on purpose are left out of the count, since waiting for
        // them would stop the clock for good. With one request out and that one stalled, 1 <= 1
        // and the clock moves.
        if (state->api->inFlightCount() <= server.stalledCount()) {
            clock.advance(16);
            return true;
        }
        // Sleeps until something happens, at most 5 ms, so waiting for the server does not spin at
        // full load.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        return false;
    }
    // A list of painted rows over the window in a 420 x 600 area, at the newest end and painted
    // once; loadsPictures gives the painter the viewport to load pictures and open menus on.
    std::shared_ptr<ElementRowPainter> paintedList(const QList<ChatMessage> &window, bool loadsPictures = false,
                                                   std::shared_ptr<RowActions> actions = {},
                                                   const QList<const RowPart *> &parts = {})
    {
        // The window is set before the list exists, so no change has to be announced to it.
        chats().putWindow(kChat, window, true);
        host = std::make_unique<QWidget>();
        host->resize(420, 600);
        // No host object is given here, so the flags of the fixture have no effect on painted
        // lists.
        list = new ChatMessageList(*state, kChat, {}, host.get());
        auto rows = std::make_shared<ElementRowPainter>(*state, kChat,
                                                        loadsPictures ? list->view()->viewport() : nullptr);
        // Actions and row parts are set before the list receives the painter, so the first rows
        // are already built with them.
        if (actions)
            rows->setActions(std::move(actions));
        rows->setRowParts(parts);
        list->setRowPainter(rows);
        list->setGeometry(0, 0, 420, 600);
        list->setOpening(false);
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        // Paints at once instead of at the next event, so a test can ask for elements as soon as
        // this returns.
        view().viewport()->repaint();
        return rows;
    }
    // The top left of the oldest row on the viewport.
    QPoint firstRowTopLeft()
    {
        // The result is in viewport coordinates and holds only until the next scroll. Adding a
        // point of the element, such as the centre of a part, gives where to click.
        const JumpItemRef item = view().itemAt(list->indexOfRow(0));
        EXPECT_TRUE(item);
        return item ? view().viewport()->mapFromGlobal(view().globalRectOf(*item)->topLeft().toPoint()) : QPoint();
    }
    static QString toastText()
    {
        // An empty text stands for no notice at all.
        TopNoticeView *notice = TopNotice::current();
        return notice ? notice->message() : QString();
    }

    std::shared_ptr<FixedRows> painter = std::make_shared<FixedRows>();
    std::unique_ptr<QWidget> host;
    ChatMessageList *list = nullptr;
    // With all three flags on, requests to open a message are followed; a test turns one off to
    // see it ignored.
    bool settled = true;
    bool follows = true;
    bool current = true;
    // The screen's answers, read from the flags above.
    struct FixtureHost : ChatMessageList::Host {
        // The test is kept by reference, so a flag changed after the list was made takes effect at
        // once.
        explicit FixtureHost(MessageListTest &test) : test(test) {}
        bool historySettled() const override { return test.settled; }
        bool followsOpenRequests() const override { return test.follows; }
        bool routeCurrent() const override { return test.current; }
        MessageListTest &test;
    };
};

TEST_F(MessageListTest, TheOriginRowEndsAtZeroAndTheNewestEndLiesBelowIt)
{
    seed(1, 100);
    // The long text takes three rows, which the height below the origin counts later on.
    painter->longTexts = {97};
    // Someone typing adds a row of 30 px under the newest message, on top of the 8 px inset.
    state->typing()._personTyping(kChat, "typing");
    ChatMessageList &messages = makeList();
    ASSERT_TRUE(messages.typingShown());

    // Plain list: the newest end is offset 0; at the end exactly below end + 1.
    EXPECT_EQ(messages._endOffset(), 0);
    // Nothing lies beyond the newest end, so the range starts at 0.
    EXPECT_EQ(view().minExtent(), 0);
    const QRectF viewport = view().viewportGlobalRect();
    EXPECT_NEAR(rectOf(100).bottom(), viewport.bottom() - 30 - 8, 0.5) << "typing row and bottom inset below";
    // The end reaches just under one pixel: 0.99 still counts and 1.0 does not.
    for (const auto &[pixels, atEnd] : {std::pair(0.99, true), std::pair(1.0, false), std::pair(0.0, true)}) {
        view().jumpTo(pixels);
        EXPECT_EQ(messages._atEnd(), atEnd) << pixels;
    }

    // Away from the end, with a long text below message 95: its row becomes the origin, its
    // bottom edge at offset 0.
    view().jumpTo(view().maxExtent());
    // From the oldest end row 95 is not built, so preparing it has to move the origin and cannot
    // just scroll.
    ASSERT_FALSE(messages.jump().contextOf(95));
    await(messages._prepareJumpRow(95, 0));
    frames();
    // The origin is a message and a segment of it, here the first one of 95.
    ASSERT_EQ(messages.listOrigin(), std::pair(qint64(95), 0));
    EXPECT_EQ(view().pixels(), 0);
    EXPECT_NEAR(rectOf(95).bottom(), view().viewportGlobalRect().bottom(), 0.5);
    // Below it: 96, three segments of 97, 98, 99, 100, the typing row and the bottom inset.
    const double below = 7 * 50 + 30 + 8;
    // Seven rows of 50 px, 30 and 8 make 388, so the range now reaches down to -388, and that is
    // where the newest end lies.
    EXPECT_NEAR(view().minExtent(), -below, 0.5);
    EXPECT_NEAR(messages._endOffset(), -below, 0.5);
    EXPECT_FALSE(messages._atEnd());
    // The same tolerance of one pixel, now measured from the moved end and not from 0.
    for (const auto &[over, atEnd] : {std::pair(0.99, true), std::pair(1.0, false)}) {
        view().jumpTo(messages._endOffset() + over);
        EXPECT_EQ(messages._atEnd(), atEnd) << over;
    }
    // The newest end of the jump list is the newest message over the typing row.
    view().jumpTo(messages._endOffset());
    frames();
    EXPECT_NEAR(rectOf(100).bottom(), view().viewportGlobalRect().bottom() - 30 - 8, 0.5);
}

TEST_F(MessageListTest, OlderPagesLoadOneAtATimeNearTheTopAndMoveNoVisibleRow)
{
    signIn();
    await(chats().openChat(kChat)); // 71..120
    ChatMessageList &messages = makeList();
    // 150 px from the top, inside the 200 px within which an older page is loaded.
    const auto nearTop = [&] { view().jumpTo(view().maxExtent() - 150); };

    // Nothing while opening, when the history is complete or never loaded.
    const int before = historyRequests();
    // Scrolling to the top while the list is opening must not start a page.
    messages.setOpening(true);
    nearTop();
    EXPECT_FALSE(messages.loadingOlder());
    messages.setOpening(false);
    for (const std::optional<bool> complete : {std::optional<bool>(true), std::optional<bool>()}) {
        if (complete)
            chats().putWindow(kChat, chats().window(kChat), *complete);
        else
            chats()._forgetPinsAndWindow(kChat);
        view().jumpTo(view().maxExtent());
        EXPECT_FALSE(messages.loadingOlder());
    }
    chats().putWindow(kChat, chats().window(kChat), false);
    // 250 px from the top is still too far away, so the count of requests stays as it was.
    view().jumpTo(view().maxExtent() - 250);
    EXPECT_FALSE(messages.loadingOlder()) << "not yet within 200 of the top";
    EXPECT_EQ(historyRequests(), before);

    nearTop();
    ASSERT_TRUE(messages.loadingOlder());
    // This scroll is also near the top, so without a guard it would ask for a second page.
    view().jumpTo(view().pixels() + 10); // a second scroll while the page loads
    frames();
    // Positions are taken after the last scroll and before the page arrives, so any later
    // difference comes from the page.
    QHash<qint64, double> tops;
    for (qint64 id : messages.jump().visibleIds())
        tops.insert(id, topOf(id));
    // With no row noted the comparison at the end would check nothing.
    ASSERT_FALSE(tops.isEmpty());
    ASSERT_TRUE(spinUntil([&] { return !messages.loadingOlder(); }));
    frames();
    // The window began at 71, and a page brings 50 messages: 71 - 50 = 21.
    EXPECT_EQ(windowIds().first(), 21);
    EXPECT_EQ(historyRequests(), before + 1) << "one older page at a time";
    for (auto it = tops.cbegin(); it != tops.cend(); ++it)
        EXPECT_NEAR(topOf(it.key()), it.value(), 0.5) << it.key();
}

TEST_F(MessageListTest, NearTheEndAnAttachedWindowIsTrimmedAndADetachedOneLoadsNewer)
{
    seed(1, 301, false);
    ChatMessageList &messages = makeList();
    // A scroll near the end cuts an attached window of 301 messages down to its 150 newest, and
    // the rows follow.
    view().jumpTo(30);
    EXPECT_EQ(chats().window(kChat).size(), 150);
    EXPECT_EQ(messages.rows().size(), 150);

    signIn();
    ASSERT_TRUE(await(chats().openAround(kChat, 30))); // 5..54, detached
    frames();
    // The list is settled at the very end first, so the small scroll after it is what asks for the
    // newer page.
    view().jumpTo(0);
    frames();
    view().jumpTo(20); // loads newer
    // Message 54 is the newest one held, and the page joins right below it, so it would be the
    // first to move.
    const double top = topOf(54);
    ASSERT_GT(top, -1e8);
    ASSERT_TRUE(spinUntil([&] { return windowIds().last() == 103; }));
    // More frames than usual, so that the new rows are laid out and the correction has been
    // applied.
    frames(6);
    EXPECT_NEAR(topOf(54), top, 1) << "the newest confirmed row stays where it was";
    // The window now ends at 103, still short of the newest message on the server, so it stays
    // detached.
    EXPECT_TRUE(messages.detached());
}

TEST_F(MessageListTest, ReadingBackTrimsTheNewerEndKeepingEveryVisibleRowInPlace)
{
    signIn();
    // The server knows messages 1 to 1000 and the window starts with the last 250, so pages come
    // from real history while the newer end grows too long.
    history.seed(kChat, 1, 1000);
    seed(751, 1000, false);
    ChatMessageList &messages = makeList();
    for (int page = 1; page <= 5; ++page) {
        view().jumpTo(view().maxExtent() - 150);
        frames();
        QHash<qint64, double> tops;
        for (qint64 id : messages.jump().visibleIds())
            tops.insert(id, topOf(id));
        // Fails early when no row is visible, as the loop over the positions would then pass
        // unseen.
        ASSERT_FALSE(tops.isEmpty());
        ASSERT_TRUE(spinUntil([&] { return !messages.loadingOlder(); }));
        frames();
        // Each page adds 50 at the old end: 701 after the first, 501 after the fifth.
        EXPECT_EQ(windowIds().first(), 751 - 50 * page);
        // Untrimmed, the window would grow from 250 to 500 messages in five pages, so it has to
        // lose some at its newer end.
        EXPECT_LE(chats().window(kChat).size(), ChatMessageList::kTrimAbove) << page;
        for (auto it = tops.cbegin(); it != tops.cend(); ++it)
            EXPECT_NEAR(topOf(it.key()), it.value(), 0.5) << page << ": " << it.key();
    }
    EXPECT_LT(windowIds().last(), 1000);
    ASSERT_TRUE(chats().hasNewer(kChat)) << "the newest messages come back as newer pages";

    // Back at the window's newer end: the next page comes in below the reader, who stays put.
    const qint64 newest = windowIds().last();
    // The newer end is at the smallest offset, which is 0 only while no rows lie below the origin.
    view().jumpTo(view().minExtent());
    frames();
    const double top = topOf(newest);
    // Makes sure the row is built, or both positions compared could be the -1e9 of a missing one.
    ASSERT_GT(top, -1e8);
    ASSERT_TRUE(spinUntil([&] { return windowIds().last() > newest; }));
    frames(6);
    EXPECT_NEAR(topOf(newest), top, 1);
}

TEST_F(MessageListTest, ANewerPageAfterAJumpStartedMeanwhileIsNotCorrected)
{
    signIn();
    ASSERT_TRUE(await(chats().openAround(kChat, 30))); // 5..54, detached
    ChatMessageList &messages = makeList();
    int scrolls = 0;
    QObject::connect(&view(), &JumpListView::scrolled, [&] { ++scrolls; });
    // The next page is held back at the server until release, which leaves room for a jump in
    // between.
    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders);
    const int before = historyRequests();
    view().jumpTo(20); // loads newer
    // Waits until the server has the request, so the jump below really starts after the page was
    // asked for.
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), before + 1));
    // With reduced motion the jump lands at once and leaves no scroll running that would be
    // counted later.
    setReducedMotion(true);
    // Message 40 is inside the held window of 5 to 54, so the jump needs nothing from the stalled
    // server.
    EXPECT_TRUE(drive(messages._jumpTo(40)));
    const double pixels = view().pixels();
    // The jump's own scrolls are forgotten here, so that only a correction by the late page would
    // count.
    scrolls = 0;
    server.release();
    // The page is still added to the window; only the scroll that would hold the old place is left
    // out.
    ASSERT_TRUE(spinUntil([&] { return windowIds().last() == 103; }));
    frames(6);
    EXPECT_EQ(scrolls, 0) << "no correction after a jump";
    EXPECT_NEAR(view().pixels(), pixels, 0.5);
}

TEST_F(MessageListTest, ANewerPageIntoAWindowReplacedMeanwhileIsNotCorrected)
{
    signIn();
    ASSERT_TRUE(await(chats().openAround(kChat, 30))); // 5..54, detached
    makeList();
    int scrolls = 0;
    QObject::connect(&view(), &JumpListView::scrolled, [&] { ++scrolls; });
    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders);
    const int before = historyRequests();
    view().jumpTo(20); // loads newer
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), before + 1));
    // Row 54, whose place the page was to keep, is not in this window, so there is nothing left to
    // correct by.
    seed(60, 90, false); // another window took its place meanwhile
    frames(6);
    const double pixels = view().pixels();
    scrolls = 0;
    server.release();
    // The replaced window gives no message to wait for, so the wait is for the held reply to go
    // out.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 0; }));
    frames(6);
    EXPECT_EQ(scrolls, 0) << "no correction in a replaced window";
    EXPECT_NEAR(view().pixels(), pixels, 0.5);
}

TEST_F(MessageListTest, TheToEndButtonNamesUnreadMessagesAndReloadsADetachedWindow)
{
    signIn();
    seed(1, 100);
    ChatMessageList &messages = makeList();
    ToEndButton *button = messages.toEndButton();
    EXPECT_EQ(button->objectName(), "to-end");
    EXPECT_FALSE(button->isVisible()) << "at the newest end";
    // Away from the end the button has to appear by the scroll alone, without a refresh.
    view().jumpTo(300);
    EXPECT_TRUE(button->isVisible());
    for (const auto &[unread, tip] : {std::pair(0, "Xuống tin mới nhất"), std::pair(3, "3 tin chưa đọc")}) {
        // The third value is the number of unread messages, which the tip names and the badge
        // counts.
        chats()._sawReads(kChat, ReadState{0, 0, unread});
        messages.refresh();
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(tip));
        EXPECT_EQ(messages.toEndBadge()->isVisible(), unread > 0);
        EXPECT_EQ(messages.toEndBadge()->count(), unread);
    }
    // Attached: back to the newest end over 250 ms.
    drive([](ChatMessageList &m) -> QCoro::Task<bool> {
        // drive needs a task with a result, so the one without is wrapped in a task that answers
        // true.
        co_await m._toEnd();
        co_return true;
    }(messages));
    // Scrolling ends exactly at the newest end, and reaching it hides the button again.
    EXPECT_EQ(view().pixels(), 0);
    EXPECT_FALSE(button->isVisible());

    ASSERT_TRUE(await(chats().openAround(kChat, 30)));
    frames();
    EXPECT_TRUE(button->isVisible()) << "the window stops short of the newest message";
    // Moves off the end of the detached window, so a failed reload can be seen to leave the offset
    // alone.
    view().jumpTo(300);
    // The text in the server's error answer is the one the notice shows.
    historyRoute().json(500, QJsonObject{{"error", "Máy chủ bận"}});
    await(messages._toEnd());
    EXPECT_EQ(toastText(), "Máy chủ bận");
    EXPECT_EQ(view().pixels(), 300) << "a failed reload moves nothing";
    // After the failure the old window is still held, so the reader loses nothing.
    EXPECT_EQ(windowIds().last(), 54);

    restoreHistory();
    await(messages._toEnd());
    frames();
    // Now the reload brings in the window that ends with the newest message, and the list is
    // attached again.
    EXPECT_EQ(windowIds().last(), 120);
    EXPECT_FALSE(chats().hasNewer(kChat));
    EXPECT_EQ(view().pixels(), 0);
    EXPECT_TRUE(messages._atEnd());
}

// Rows of 40 to 200 px by id.
int mixedHeight(qint64 id)
{
    // The remainder runs from 0 to 160, so rows are 40 to 200 px high and one id gives the same
    // height each time. Row 1 has 40 + 37 = 77 px, and row 1000 has 40 + 131 = 171.
    return 40 + int((id * 37) % 161);
}

TEST_F(MessageListTest, AJumpFarUpLandsInAFewEstimatesCentresTheRowAndFlashesIt)
{
    seed(1, 3000);
    // Uneven rows make the place of a distant one an estimate that has to be refined, which equal
    // heights would hide.
    painter->heightFor = mixedHeight;
    ChatMessageList &messages = makeList();
    int scrolls = 0;
    QObject::connect(&view(), &JumpListView::scrolled, [&] { ++scrolls; });

    struct Case {
        bool reduced;
        qint64 target;
        qint64 halfMs;
        double half;
        qint64 endMs;
    };
    // With reduced motion the flash holds 0.7 up to 1199 ms and is gone at 1200. Otherwise it
    // fades evenly over 1600 ms and stands at 0.35, half its strength, after 800.
    for (const Case &c : {Case{true, 1000, 1199, 0.7, 1200}, Case{false, 2800, 800, 0.35, 1600}}) {
        setReducedMotion(c.reduced);
        scrolls = 0;
        const int generation = messages.jumpGeneration();
        EXPECT_TRUE(drive(messages._jumpTo(c.target)));
        EXPECT_EQ(messages.jumpGeneration(), generation + 1);
        if (c.reduced) {
            // Each estimate may scroll once, and the instant reveal adds one more scroll.
            EXPECT_LE(scrolls, ChatJump::kBuildAttempts + 1) << "estimates and one instant reveal";
        }
        const QRectF row = rectOf(c.target);
        ASSERT_TRUE(row.isValid()) << c.target;
        // The centre of the row and that of the viewport may differ by one pixel at most.
        EXPECT_NEAR(row.center().y(), view().viewportGlobalRect().center().y(), 1) << c.target;
        // The flash is still at full strength, because drive stops the clock the moment the jump
        // is done.
        EXPECT_DOUBLE_EQ(messages.flashOpacityOf(c.target), 0.7);
        EXPECT_EQ(messages.flashOpacityOf(c.target - 1), 0);
        clock.advance(c.halfMs);
        EXPECT_NEAR(messages.flashOpacityOf(c.target), c.half, 1e-9);
        // Only the rest of the time is added: 1 ms in the first case and 800 in the second.
        clock.advance(c.endMs - c.halfMs);
        EXPECT_EQ(messages.flashOpacityOf(c.target), 0);
        // A finished flash is removed, not just invisible, so its absence can be used as a sign
        // that it has ended.
        EXPECT_FALSE(messages.jump().flash().has_value());
    }
}

TEST_F(MessageListTest, AJumpAcrossALongTextMakesTheTargetTheOriginAndALongTextShowsFromItsStart)
{
    seed(1, 3000);
    painter->heightFor = mixedHeight;
    // Message 2990 lies between the newest end and 1000, so the first jump has to cross it.
    painter->longTexts = {2990};
    ChatMessageList &messages = makeList();
    setReducedMotion(true);

    EXPECT_TRUE(drive(messages._jumpTo(1000)));
    // Crossing a long text makes the target the new origin, from which the other rows are placed.
    EXPECT_EQ(messages.listOrigin(), std::pair(qint64(1000), 0));
    EXPECT_NEAR(rectOf(1000).center().y(), view().viewportGlobalRect().center().y(), 1);

    EXPECT_TRUE(drive(messages._jumpTo(2990)));
    // A long text is not centred: its first segment is put at the top of the viewport, so reading
    // starts at the beginning.
    const JumpItemRef first = messages.jump().contextOfSegment(2990, 0);
    ASSERT_TRUE(first);
    EXPECT_NEAR(view().globalRectOf(*first)->top(), view().viewportGlobalRect().top(), 1);
}

TEST_F(MessageListTest, AFailedJumpSaysWhy)
{
    signIn();
    await(chats().openChat(kChat)); // 71..120
    ChatMessageList &messages = makeList();

    state->storeBinding().markDeleted(kChat, 80);
    // Message 80 is inside the window but marked as deleted, so the jump refuses it and answers
    // false.
    EXPECT_FALSE(drive(messages._jumpTo(80)));
    EXPECT_EQ(toastText(), "Tin đã bị xoá.");

    historyRoute().json(500, QJsonObject{{"error", "Máy chủ bận"}});
    // Message 10 is outside the window and has to be loaded, which fails. The answer is still
    // true: false is for a message that is gone, and a failed request says nothing about that.
    EXPECT_TRUE(drive(messages._jumpTo(10)));
    EXPECT_EQ(toastText(), "Máy chủ bận");
    // The next jumps need real answers, so that a message is found missing and does not fail by
    // the error above.
    restoreHistory();

    // The flag picks the wording: true speaks of the original message of a quote, false of the
    // message itself.
    for (const auto &[source, text] :
         {std::pair(true, "Tin gốc không còn"), std::pair(false, "Tin này không còn nữa")}) {
        // Removes the last notice, so its text cannot pass for that of this jump.
        TopNotice::clear();
        EXPECT_FALSE(drive(messages._jumpTo(999, source)));
        EXPECT_EQ(toastText(), QString::fromUtf8(text));
    }
}

TEST_F(MessageListTest, ARowThatCannotBeReachedInTwoAttemptsSaysSo)
{
    seed(1, 100);
    ChatMessageList &messages = makeList(0); // no room: nothing is ever laid out
    // Not reaching the row is no proof that the message is gone, so the answer is true and the
    // notice invites another try.
    EXPECT_TRUE(drive(messages._jumpTo(50)));
    EXPECT_EQ(toastText(), "Không tới được tin này — bấm lại để thử");
}

TEST_F(MessageListTest, ASecondJumpWhoseWindowWasReplacedUnderItStartsAgainOnce)
{
    signIn();
    await(chats().openChat(kChat)); // 71..120
    ChatMessageList &messages = makeList();
    setReducedMotion(true);
    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders);
    const int before = historyRequests();
    // This jump is started and left waiting: message 5 is outside 71 to 120, so it needs a window
    // the server holds back.
    auto first = messages._jumpTo(5); // loads the window around 5
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), before + 1));
    // The second jump overtakes the first, which is still waiting for its window.
    EXPECT_TRUE(drive(messages._jumpTo(110))); // held: reaches its row
    const int second = messages.jumpGeneration();
    // The flash lasts 1200 ms with reduced motion, so after 2000 it is over, and a flash seen
    // later must come from a new start.
    clock.advance(2000); // its flash ends
    ASSERT_FALSE(messages.jump().flash());
    // The window around 5 now arrives and replaces the one in which 110 was reached.
    server.release();
    restoreHistory();
    EXPECT_TRUE(drive(std::move(first)));
    // The restarted jump builds its rows again: slow on a busy machine.
    QDeadlineTimer deadline(30'000);
    // Nothing here holds the restarted jump as a task, so the loop turns frames and clock by hand
    // until its flash shows that it landed.
    while (!messages.jump().flash() && !deadline.hasExpired())
        step([&] { return messages.jump().flash().has_value(); });
    ASSERT_TRUE(messages.jump().flash());
    // The restart belongs to the later jump, so the list ends at 110 and not at 5.
    EXPECT_EQ(messages.jump().flash()->id, 110);
    // Exactly one more generation shows that the restart did not set off another.
    EXPECT_EQ(messages.jumpGeneration(), second + 1) << "one restart";
    EXPECT_NEAR(rectOf(110).center().y(), view().viewportGlobalRect().center().y(), 1);
}

TEST_F(MessageListTest, OpenRequestsForAnotherChatACoveredRouteOrAnUnopenedHistoryDoNothing)
{
    seed(1, 100);
    ChatMessageList &messages = makeList();
    setReducedMotion(true);
    struct Case {
        qint64 chat;
        bool current;
        bool settled;
    };
    // Each case breaks a single condition: another chat, a route that is covered, a history not
    // yet settled.
    for (const Case &c : {Case{kChat + 1, true, true}, Case{kChat, false, true}, Case{kChat, true, false}}) {
        state->home().setPendingJump(std::pair(kChat, qint64(40)));
        current = c.current;
        settled = c.settled;
        const int generation = messages.jumpGeneration();
        messages._openRequested(c.chat);
        EXPECT_EQ(messages.jumpGeneration(), generation);
        // A request that is not followed leaves the pending jump in place, so it can still be
        // carried out later.
        EXPECT_TRUE(state->home().pendingJump().has_value());
    }
    current = true;
    settled = true;
    messages._openRequested(kChat);
    // Following the request takes the pending jump at once, so it cannot run a second time.
    EXPECT_FALSE(state->home().pendingJump().has_value());
    // Only frames are pumped and the clock stands still, so the flash cannot run out before it is
    // seen.
    ASSERT_TRUE(spinUntil([&] {
        FrameClock::pumpFrame();
        return messages.jump().flash().has_value();
    }));
    EXPECT_EQ(messages.jump().flash()->id, 40);
}

TEST_F(MessageListTest, PaintedRowsOfATenThousandMessageChatOwnNoWidgets)
{
    // Texts, own and others', with quotes, pictures, albums and files among them.
    QList<ChatMessage> window;
    // Kinds are spread by id: every 7th message has a file, a photo if its id is even, and every
    // 28th a photo in an album. Thus 7 is a document, 14 a single photo, and 28, 56 and 84 share
    // album al0.
    for (qint64 id = 1; id <= 10'000; ++id) {
        ChatMessage m = chatMessage(kChat, id);
        m.fromBot = id % 2 == 1;
        if (id % 7 == 0) {
            ChatFile file;
            file.id = QStringLiteral("f%1").arg(id);
            file.kind = id % 14 == 0 ? QStringLiteral("photo") : QStringLiteral("document");
            file.width = 640;
            file.height = 480;
            m.file = file;
            m.album = id % 28 == 0 ? std::optional<QString>(QStringLiteral("al%1").arg(id / 100)) : std::nullopt;
        }
        // Every fifth message quotes the one before it, which makes its row higher than that of a
        // plain text.
        if (id % 5 == 0) {
            ReplyRef reply;
            reply.id = id - 1;
            reply.text = QStringLiteral("trước đó");
            m.reply = reply;
        }
        window.append(m);
    }
    auto rows = paintedList(window);
    // Just above the newest end, where a window this long is not trimmed.
    view().jumpTo(40);
    view().viewport()->repaint();
    // The count is taken once the list is shown and painted, so whatever is added from here on
    // comes from scrolling.
    const qsizetype widgets = QApplication::allWidgets().size();
    const qsizetype children = view().viewport()->children().size();
    int mostElements = 0;
    double last = -1;
    // The offset stops growing at the oldest end, and the loop ends with the first turn of the
    // wheel that moves nothing.
    while (view().pixels() > last) {
        last = view().pixels();
        // One step is the height of the viewport, so the scroll passes every row of the chat.
        view().wheelBy(600);
        view().viewport()->repaint();
        // The highest count on the way is kept, because elements come and go with the rows and the
        // count at the end would hide a peak.
        mostElements = std::max(mostElements, rows->elementCount());
        EXPECT_EQ(QApplication::allWidgets().size(), widgets);
    }
    EXPECT_EQ(list->rows().size(), 10'000);                          // nothing was trimmed on the way
    EXPECT_NE(list->view()->itemAt(list->itemCount() - 2), nullptr); // the oldest row was built
    EXPECT_EQ(view().viewport()->children().size(), children);
    // Elements live only with their rows: the viewport and its cache areas hold a few dozen.
    EXPECT_GT(mostElements, 0);
    EXPECT_LE(mostElements, 60);
}

TEST_F(MessageListTest, PaintedVoiceRowsOfAMixedChatOwnNoWidgets)
{
    // Texts with quotes, files, voice messages (some with transcripts, some unheard), audio files
    // and voice replies read aloud, through the voice feature's own row parts.
    ConversationParts conversation;
    // The features add their row parts to this collection, and the painter is then given the list
    // of them.
    addVoiceRowParts(conversation);
    addReadAloudRowParts(conversation);
    QList<ChatMessage> window;
    int voices = 0;
    for (qint64 id = 1; id <= 600; ++id) {
        ChatMessage m = chatMessage(kChat, id);
        m.fromBot = id % 2 == 1;
        // Every third message has sound: audio files at multiples of 15, voice messages otherwise.
        // That makes 200 of the 600.
        if (id % 3 == 0) {
            ChatFile file;
            file.id = QStringLiteral("v%1").arg(id);
            file.kind = id % 15 == 0 ? QStringLiteral("audio") : QStringLiteral("voice");
            file.name = QStringLiteral("tin-%1.ogg").arg(id);
            VoiceInfo voice;
            // Lengths run up to 87 s, and ids that are multiples of 90 get a length of 0, so an
            // empty recording is painted too.
            voice.durationMs = 1'000 * (id % 90);
            voice.listened = id % 6 != 0;
            for (int i = 0; i < 40; ++i)
                voice.waveform.append(int((id + i * 7) % 32));
            // Every ninth message has a transcript of one to four repeats, so the rows get
            // different heights. The id replaces the marker in each repeat.
            if (id % 9 == 0) {
                voice.transcript.status = QStringLiteral("ok");
                voice.transcript.text =
                    QStringLiteral("lời nói của tin thoại số %1 ").repeated(int(id % 4) + 1).arg(id);
            }
            file.voice = voice;
            m.file = file;
            // A message with sound has no text of its own, so its row is made up by the voice
            // part.
            m.text.clear();
            ++voices;
        } else if (id % 7 == 0) {
            ChatFile file;
            file.id = QStringLiteral("f%1").arg(id);
            file.kind = QStringLiteral("document");
            m.file = file;
        }
        // Ids ending in 1 are odd and so come from the bot; these are the replies read aloud.
        m.voiceReply = m.fromBot && id % 10 == 1;
        if (id % 5 == 0) {
            ReplyRef reply;
            reply.id = id - 1;
            reply.text = QStringLiteral("trước đó");
            m.reply = reply;
        }
        window.append(m);
    }
    ASSERT_GT(voices, 150);
    auto rows = paintedList(window, true, {}, conversation.rows);
    view().viewport()->repaint();
    const qsizetype widgets = QApplication::allWidgets().size();
    const qsizetype children = view().viewport()->children().size();
    // An element exists only while its row is built, so the ids seen are gathered at each step of
    // the scroll.
    QSet<qint64> painted;
    double last = -1;
    while (view().pixels() > last) {
        last = view().pixels();
        view().wheelBy(600);
        view().viewport()->repaint();
        for (const ChatMessage &m : std::as_const(window))
            if (m.file && m.file->voice && rows->rowElementOf(RowPart::Slot::voice, m.id))
                painted.insert(m.id);
        EXPECT_EQ(QApplication::allWidgets().size(), widgets);
        EXPECT_EQ(view().viewport()->children().size(), children);
    }
    EXPECT_NE(list->view()->itemAt(list->itemCount() - 2), nullptr); // the oldest row was built
    // The voice messages were the feature's painted elements, not widgets.
    EXPECT_GE(painted.size(), voices / 2);
}

TEST_F(MessageListTest, PaintedPicturesFromStrangersAreNeverFetched)
{
    struct Case {
        bool fromStranger;
        bool held;
    };
    // The two cases differ only in where the file comes from, so the difference between held and
    // fetching is down to that.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        QList<ChatMessage> window;
        ChatMessage m = chatMessage(kChat, 1);
        m.fromBot = true;
        ChatFile file;
        file.botId = kChat;
        file.id = QStringLiteral("s1");
        file.kind = QStringLiteral("photo");
        file.fromStranger = c.fromStranger;
        m.file = file;
        window.append(m);
        // The painter gets a viewport and so could load pictures, which means that only the
        // stranger's file keeps it from doing so.
        auto rows = paintedList(window, true);
        const MessageElement *element = rows->elementOf(list->rows().first().key());
        ASSERT_NE(element, nullptr) << c.fromStranger;
        EXPECT_EQ(element->held(), c.held) << c.fromStranger;
        EXPECT_EQ(element->fetching(), !c.held) << c.fromStranger;
        // Takes the list down before the next case replaces the window it shows.
        host.reset();
    }
}

TEST_F(MessageListTest, AClickOnAPaintedRowReportsThePartUnderIt)
{
    QList<ChatMessage> window;
    ChatMessage m = chatMessage(kChat, 1);
    m.fromBot = true;
    m.text = QStringLiteral("xem https://example.com/x");
    ChatFile file;
    file.botId = kChat;
    file.id = QStringLiteral("c1");
    file.kind = QStringLiteral("photo");
    m.file = file;
    window.append(m);
    // No actions are given, so a tap does nothing except reach the signal observed below.
    auto rows = paintedList(window);
    const QString key = list->rows().first().key();
    const MessageElement *element = rows->elementOf(key);
    ASSERT_TRUE(element);
    const QPoint rowTopLeft = firstRowTopLeft();
    QList<std::pair<QString, RowHit>> taps;
    QObject::connect(rows.get(), &ElementRowPainter::tapped, list,
                     [&](const QString &row, const RowHit &hit, Qt::MouseButton) {
                         taps.append({row, hit});
                     });
    for (const RowHit::Part part : {RowHit::Part::picture, RowHit::Part::link}) {
        // Parts are measured from the corner of the row, so its place on the viewport is added.
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, rowTopLeft + element->partRect(part).center());
        ASSERT_FALSE(taps.isEmpty()) << partName(part).toStdString();
        EXPECT_EQ(taps.last().first, key);
        EXPECT_EQ(taps.last().second.part, part);
        EXPECT_EQ(taps.last().second.messageId, 1);
    }
    // The link was tapped last, and its hit carries the address from the text.
    EXPECT_EQ(taps.last().second.target, QStringLiteral("https://example.com/x"));
    // Beside the bubble nothing is hit and nothing is reported; nor is a press that moved away.
    QTest::mouseClick(view().viewport(), Qt::LeftButton, {},
                      rowTopLeft + QPoint(element->bubbleRect().right() + 20, element->bubbleRect().center().y()));
    // Press and release on different parts are no tap on either of them.
    QTest::mousePress(view().viewport(), Qt::LeftButton, {},
                      rowTopLeft + element->partRect(RowHit::Part::picture).center());
    QTest::mouseRelease(view().viewport(), Qt::LeftButton, {},
                        rowTopLeft + element->partRect(RowHit::Part::link).center());
    // Still the two taps of the loop: neither the click beside the bubble nor the drag was
    // reported.
    EXPECT_EQ(taps.size(), 2);
}

// What the screen heard from a painted row's taps, one line each.
class HeardActions : public RowActions {
public:
    // Only these three are offered; the rest of the interface is answered by the overrides below,
    // whatever this returns.
    bool offers(Action action) const override
    {
        return action == Action::jumpTo || action == Action::tokens || action == Action::choose;
    }
    void jumpTo(qint64 id) override { heard.append(QStringLiteral("jump %1").arg(id)); }
    void mention(const QString &username) override { heard.append(QStringLiteral("mention ") + username); }
    std::optional<QString> commandFor(const ChatMessage &, const QString &command,
                                      const std::optional<QString> &) override
    {
        // The command comes without its slash, so "help" is sent as "/help".
        return QStringLiteral("/") + command;
    }
    void send(const QString &text) override { heard.append(QStringLiteral("send ") + text); }
    void choose(const ChatMessage &message, const ChatButton &button) override
    {
        heard.append(QStringLiteral("choose %1 %2").arg(message.id).arg(button.text));
    }
    // The answer tells whether the tap was used up. While selecting it is, so the part under the
    // tap does nothing of its own.
    bool tapWhileSelecting(qint64 first, int seg, const QList<qint64> &unit, bool) override
    {
        if (selecting)
            heard.append(QStringLiteral("select %1 %2 of %3").arg(first).arg(seg).arg(unit.size()));
        return selecting;
    }
    bool selecting = false;
    QStringList heard;
};

TEST_F(MessageListTest, ATapOnAPaintedRowDoesWhatItsPartOffers)
{
    QList<ChatMessage> window;
    ChatMessage m = chatMessage(kChat, 1);
    m.fromBot = true;
    m.text = QStringLiteral("hỏi @lanh hoặc /help, xem https://example.com/x");
    ReplyRef reply;
    reply.id = 7;
    reply.name = QStringLiteral("Lan");
    reply.text = QStringLiteral("Ok");
    m.reply = reply;
    ChatButton yes;
    yes.text = QStringLiteral("Có");
    yes.callbackData = QStringLiteral("clpick:1");
    m.buttons = {{yes}};
    window.append(m);
    auto actions = std::make_shared<HeardActions>();
    auto rows = paintedList(window, false, actions);
    const MessageElement *element = rows->elementOf(list->rows().first().key());
    ASSERT_TRUE(element);
    const QPoint rowTopLeft = firstRowTopLeft();
    // Takes the place of the real opener, so a tapped link is noted here and no browser starts.
    setLinkOpener([&](const QUrl &url) { actions->heard.append(QStringLiteral("open ") + url.toString()); });
    const auto tapAt = [&](QPoint point) {
        // Starting from an empty list, the result holds just what this one tap caused, and an
        // empty text means nothing.
        actions->heard.clear();
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, rowTopLeft + point);
        return actions->heard.join(QStringLiteral("; "));
    };
    struct Case {
        RowHit::Part part;
        QString heard;
    };
    const QList<Case> cases = {
        {RowHit::Part::quote, QStringLiteral("jump 7")},
        {RowHit::Part::mention, QStringLiteral("mention lanh")},
        {RowHit::Part::command, QStringLiteral("send /help")},
        {RowHit::Part::button, QStringLiteral("choose 1 Có")},
        {RowHit::Part::link, QStringLiteral("open https://example.com/x")},
        {RowHit::Part::meta, QString()},
    };
    for (const Case &c : cases) {
        const QRect part = element->partRect(c.part);
        // An empty rectangle still has a centre, and a click there could hit another part, so the
        // part has to be present.
        ASSERT_FALSE(part.isEmpty()) << partName(c.part).toStdString();
        EXPECT_EQ(tapAt(part.center()), c.heard) << partName(c.part).toStdString();
    }
    // While the screen selects, a tap anywhere on the row selects it and opens nothing.
    actions->selecting = true;
    // The first message is 1, its segment 0, and the unit selected holds one message.
    EXPECT_EQ(tapAt(element->partRect(RowHit::Part::quote).center()), QStringLiteral("select 1 0 of 1"));
    EXPECT_EQ(tapAt(QPoint(element->bubbleRect().right() + 20, element->bubbleRect().center().y())),
              QStringLiteral("select 1 0 of 1"));
    // The opener refers to locals of this test, so it is removed before they go.
    setLinkOpener({});
}

TEST_F(MessageListTest, ALabelThatIsItsAddressOpensDirectlyAndAnyOtherAsks)
{
    // A label counts as its address despite one closing slash, a missing scheme or http in place
    // of https. A second slash is a real difference and asks.
    const struct {
        QString text;
        bool asks;
    } cases[] = {
        {"[https://x.y/](https://x.y)", false},
        {"[x.y](https://x.y/)", false},
        {"[http://x.y](https://x.y)", false},
        {"[site](https://x.y)", true},
        {"[x.y//](https://x.y)", true},
        {QStringLiteral("xem \u200f https://x.y"), true}, // a text that turns direction asks for any link
    };
    const auto waiting = [] { return waitingConfirm(); };
    QStringList opened;
    setLinkOpener([&](const QUrl &url) { opened.append(url.toString()); });
    for (const auto &c : cases) {
        opened.clear();
        ChatMessage m = chatMessage(kChat, 1);
        m.text = c.text;
        // Each case builds a new list, which replaces the host and with it the list before.
        auto rows = paintedList({m}, true, std::make_shared<HeardActions>());
        const MessageElement *element = rows->elementOf(list->rows().first().key());
        ASSERT_TRUE(element);
        // Makes sure that the text was read as one line with one link before the link is clicked.
        EXPECT_TRUE(element->look().contains("text 1 lines links 1")) << element->look().toStdString();
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {},
                          firstRowTopLeft() + element->partRect(RowHit::Part::link).center());
        QCoreApplication::processEvents();
        if (c.asks) {
            EXPECT_TRUE(opened.isEmpty()) << c.text.toStdString();
            ConfirmDialog *dialog = waiting();
            ASSERT_NE(dialog, nullptr) << c.text.toStdString();
            // The question is closed here, or the next case would find it still waiting.
            dialog->dismiss();
            QCoreApplication::processEvents();
        } else {
            EXPECT_EQ(waiting(), nullptr) << c.text.toStdString();
            // What opens is the target and not the label, so a slash is expected only where the
            // target ends with one, as in the second case.
            EXPECT_EQ(opened, QStringList{"https://x.y" + QString(c.text.endsWith("/)") ? "/" : "")})
                << c.text.toStdString();
        }
    }
    setLinkOpener({});
}

TEST_F(MessageListTest, ACodeBlocksCopyMarkCopiesItsCode)
{
    ChatMessage m = chatMessage(kChat, 1);
    // The second block names a language, which must not end up in what is copied.
    m.text = QStringLiteral("hai khối:\n```\nint a;\n```\n```sh\necho b\n```");
    auto rows = paintedList({m}, true, std::make_shared<HeardActions>());
    const MessageElement *element = rows->elementOf(list->rows().first().key());
    ASSERT_TRUE(element);
    EXPECT_TRUE(element->look().contains("text 3 lines code 2")) << element->look().toStdString();
    // The index tells the marks apart, so each has to copy the code of its own block.
    for (const auto &[index, code] : {std::pair(0, "int a;"), std::pair(1, "echo b")}) {
        const QRect mark = element->partRect(RowHit::Part::codeCopy, index);
        ASSERT_FALSE(mark.isEmpty()) << index;
        // Emptied first, so the code of the block before cannot pass for this one.
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, firstRowTopLeft() + mark.center());
        QCoreApplication::processEvents();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), code) << index;
    }
    // The code's own text beside the mark copies nothing.
    QGuiApplication::clipboard()->clear();
    const QRect first = element->partRect(RowHit::Part::codeCopy, 0);
    // 40 px to the left of the mark's centre lies the code itself.
    QTest::mouseClick(view().viewport(), Qt::LeftButton, {}, firstRowTopLeft() + first.center() - QPoint(40, 0));
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

TEST_F(MessageListTest, ARightClickOnALinkOpensOnlyTheLinkMenuAndOnPlainTextTheMessageMenu)
{
    ChatMessage m = chatMessage(kChat, 1);
    m.text = QStringLiteral("plain words [site](https://x.y)");
    auto rows = paintedList({m}, true, std::make_shared<HeardActions>());
    const MessageElement *element = rows->elementOf(list->rows().first().key());
    ASSERT_TRUE(element);
    QTest::mouseClick(view().viewport(), Qt::RightButton, {},
                      firstRowTopLeft() + element->partRect(RowHit::Part::link).center());
    QCoreApplication::processEvents();
    // The menu opens without blocking, so it can be found as the active popup once the click has
    // returned.
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction *action : menu->actions())
        entries.append(action->objectName() + u'=' + action->text());
    EXPECT_EQ(entries,
              (QStringList{"link-copy=" + doz::tr("Sao chép liên kết"), "link-open=" + doz::tr("Mở liên kết")}));
    // The link's menu must take the place of the message's own and not open along with it.
    EXPECT_EQ(view().viewport()->findChild<QMenu *>(QStringLiteral("bubble-menu")), nullptr);
    for (QAction *action : menu->actions())
        if (action->objectName() == QStringLiteral("link-copy"))
            action->trigger();
    menu->close();
    QCoreApplication::processEvents();
    // The address is copied and not the label "site".
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://x.y");

    // On plain text the message's own menu opens.
    const QRect text = element->partRect(RowHit::Part::text);
    // A little inside the start of the text, where the plain words are; the link comes after them.
    QTest::mouseClick(view().viewport(), Qt::RightButton, {}, firstRowTopLeft() + text.topLeft() + QPoint(4, 6));
    QCoreApplication::processEvents();
    EXPECT_NE(view().viewport()->findChild<QMenu *>(QStringLiteral("bubble-menu")), nullptr);
    // An open popup would take the mouse and keyboard from whatever runs next.
    if (auto *popup = QApplication::activePopupWidget())
        popup->close();
}

TEST_F(MessageListTest, APaintedRowOffersTheMenuOfWhatTheScreenAllows)
{
    // The screen offers selecting, replies, deleting and saving.
    class MenuActions : public RowActions {
    public:
        bool offers(Action action) const override
        {
            return action == Action::select || action == Action::reply || action == Action::remove
                   || action == Action::save;
        }
    };
    struct Case {
        bool fromBot;
        bool pending;
        QString text;
        QString bare; // without the screen's actions
        QString entries;
    };
    // Only messages of the other side can be reported. A pending one cannot be answered or saved
    // yet, and one without text has nothing to copy.
    const QList<Case> cases = {
        {true, false, QStringLiteral("Chào"), QStringLiteral("copy report"),
         QStringLiteral("select reply save copy delete report")},
        {false, false, QStringLiteral("Chào"), QStringLiteral("copy"), QStringLiteral("select reply save copy delete")},
        {false, true, QStringLiteral("Chào"), QStringLiteral("copy"), QStringLiteral("select copy delete")},
        {true, false, QString(), QStringLiteral("report"), QStringLiteral("select reply save delete report")},
    };
    const auto valuesOf = [](const QList<BubbleMenuEntry> &entries) {
        QStringList values;
        for (const BubbleMenuEntry &entry : entries)
            values.append(entry.value);
        return values.join(u' ');
    };
    for (const Case &c : cases) {
        ChatMessage m = chatMessage(kChat, 1);
        m.fromBot = c.fromBot;
        m.pending = c.pending;
        m.text = c.text;
        auto rows = paintedList({m});
        const QString key = list->rows().first().key();
        // The same rows are asked twice: first without the screen's actions, when only what the
        // row can do alone is left, then with them.
        EXPECT_EQ(valuesOf(rows->menuOf(key)), c.bare) << c.fromBot << c.pending << c.text.toStdString();
        rows->setActions(std::make_shared<MenuActions>());
        EXPECT_EQ(valuesOf(rows->menuOf(key)), c.entries) << c.fromBot << c.pending << c.text.toStdString();
        host.reset();
    }
}

TEST_F(MessageListTest, AChosenMenuEntryOfAPaintedRowReachesTheScreen)
{
    class ChoiceActions : public RowActions {
    public:
        bool offers(Action action) const override
        {
            return action == Action::select || action == Action::reply || action == Action::remove
                   || action == Action::save;
        }
        void select(const QList<qint64> &unit, qint64 first, int seg) override
        {
            heard.append(QStringLiteral("select %1 %2 of %3").arg(first).arg(seg).arg(unit.size()));
        }
        void reply(const ChatMessage &message) override { heard.append(QStringLiteral("reply %1").arg(message.id)); }
        void remove(const QList<ChatMessage> &unit) override
        {
            heard.append(QStringLiteral("remove %1").arg(unit.size()));
        }
        // The messages are taken by value, because a coroutine may go on after the caller's list
        // is gone.
        QCoro::Task<> save(QList<ChatMessage> unit) override
        {
            heard.append(QStringLiteral("save %1").arg(unit.size()));
            co_return;
        }
        QStringList heard;
    };
    ChatMessage m = chatMessage(kChat, 1);
    m.fromBot = true;
    m.text = QStringLiteral("Chào cả nhà");
    auto actions = std::make_shared<ChoiceActions>();
    auto rows = paintedList({m}, true, actions);
    const QString key = list->rows().first().key();
    struct Case {
        QString value;
        QString heard;
    };
    const QList<Case> cases = {
        {QStringLiteral("select"), QStringLiteral("select 1 0 of 1")},
        {QStringLiteral("reply"), QStringLiteral("reply 1")},
        {QStringLiteral("save"), QStringLiteral("save 1")},
        {QStringLiteral("delete"), QStringLiteral("remove 1")},
        {QStringLiteral("copy"), QString()},
    };
    for (const Case &c : cases) {
        actions->heard.clear();
        // Waits until the choice has run to its end, so what was heard can be read right after it.
        QCoro::waitFor(rows->choose(key, c.value));
        EXPECT_EQ(actions->heard.join(QStringLiteral("; ")), c.heard) << c.value.toStdString();
    }
    // Copying is done by the row itself, so the screen heard nothing. It was the last choice, so
    // its text is what the clipboard holds.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Chào cả nhà"));
    // A right click on the bubble opens the menu; its entry runs the same way.
    const MessageElement *element = rows->elementOf(key);
    ASSERT_TRUE(element);
    const QPoint rowTopLeft = firstRowTopLeft();
    QTest::mouseClick(view().viewport(), Qt::RightButton, {}, rowTopLeft + element->bubbleRect().center());
    auto *menu = view().viewport()->findChild<QMenu *>(QStringLiteral("bubble-menu"));
    ASSERT_NE(menu, nullptr);
    auto *reply = menu->findChild<QAction *>(QStringLiteral("bubble-reply"));
    ASSERT_NE(reply, nullptr);
    // Clears what the loop above left, so only the entry of the opened menu counts.
    actions->heard.clear();
    reply->trigger();
    // Lets anything the entry put off run before the result is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(actions->heard, QStringList{QStringLiteral("reply 1")});
    menu->close();
}

} // namespace
} // namespace doz::test
