// A job of a bot chat's typing bubble opens the job detail over the chat screen, and its "Mở trong
// kế hoạch" closes the detail and opens the chat's plan board.

#include "parts/ui/conversation_parts.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/typing.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "plans/ui/job_detail.h"
#include "plans/ui/plan_parts.h"
#include "pins/ui/pin_bar.h"
#include "plans/ui/plan_panel.h"
#include "state/chats_state.h"
#include "state/plans_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "state/typing_state.h"
#include "support/stand_in.h"
#include "support/stand_in_plans.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace doz::test {

// Follows a press on a job through the whole screen: the typing bubble opens the detail, a second
// press replaces it with another job's, and the plan button swaps the detail for the board. The
// plan and the typing jobs arrive as live events, and a job is tied to a plan item by its id.
TEST(JobFromChat, TheTypingBubblesJobOpensTheDetailAndItsPlanButtonTheBoard)
{
    // The request path below has this number written out, so the two must change together.
    constexpr qint64 kChatBot = 11;
    StandIn server;
    StateParts parts{server.origin()};
    AppState &state = *parts.state;
    state.setUser(account(1));
    ChatSummary row;
    row.chat.id = kChatBot;
    row.chat.username = QStringLiteral("alpha");
    row.chat.storedName = QStringLiteral("Alpha");
    state.chatsState().setChats({row});
    QList<ChatMessage> window;
    for (int i = 1; i <= 3; ++i) {
        ChatMessage message;
        message.id = i;
        message.botId = kChatBot;
        message.fromBot = i % 2 == 0;
        message.text = QStringLiteral("tin %1").arg(i);
        window.append(message);
    }
    state.chatsState().putWindow(kChatBot, window, true);
    // Set up before the screen exists, so that the answer is ready when the screen asks for the
    // pin bar.
    server.on("GET", "/api/v1/chats/11/pinbar").json(404, QJsonObject{});
    auto screen = std::make_unique<ChatScreen>(state, kChatBot, false);
    screen->resize(1000, 700);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    // The plan comes live after the chat's pin bar (which has none) was answered.
    ASSERT_TRUE(spinUntil([&] { return state.chatsState().pinsHidden(kChatBot); }, 30'000));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The plan has an item on "j-build-7"; "j-clean-1" is filed under no item.
    state.plans()._onPlanEvent(QJsonObject{{"type", "plan"},
                                           {"bot_id", kChatBot},
                                           {"plan", StandInPlans::demoPlan(double(now))},
                                           {"hidden_at", 0}});
    // The order of the jobs gives the index in their buttons' names: "j-build-7" is job-hit-0 and
    // "j-clean-1" is job-hit-1.
    state.typing().onTyping(QJsonObject{
        {"type", "typing"},
        {"bot_id", kChatBot},
        {"action", "typing"},
        {"status", "đang làm"},
        {"started_at", now - 60},
        {"jobs", QJsonArray{QJsonObject{{"title", "Dựng khung"}, {"id", "j-build-7"}, {"started_at", now - 60}},
                            QJsonObject{{"title", "Dọn tệp tạm"}, {"id", "j-clean-1"}, {"started_at", now - 30}}}}});
    state.notifyListeners();
    // The bubble and its job buttons are looked up as widgets below, so they must be built and
    // laid out first. Each round runs a frame, delivers the events waiting and paints the screen.
    for (int i = 0; i < 3; ++i) {
        FrameClock::pumpFrame();
        QCoreApplication::processEvents();
        screen->repaint();
    }
    EXPECT_TRUE(state.typing().isTyping(kChatBot));
    EXPECT_EQ(state.typing().workJobs(kChatBot).size(), 2);
    auto *bubble = screen->findChild<TypingBubble *>();
    ASSERT_TRUE(bubble);
    // Presses the job with this index and gives the detail that opened. It returns a value, so it
    // cannot use ASSERT; a missing button is recorded and null is returned for the caller to
    // check.
    const auto open = [&](int index) -> QPointer<JobOverlay> {
        auto *job = screen->findChild<TypingBubble::JobButton *>(QStringLiteral("job-hit-%1").arg(index));
        EXPECT_TRUE(job);
        if (!job)
            return nullptr;
        QTest::mouseClick(job, Qt::LeftButton, {}, QPoint(20, job->height() / 2));
        // An earlier detail may be waiting to be deleted. It has to be gone before the search,
        // which could otherwise find it instead of the new one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return screen->window()->findChild<JobOverlay *>();
    };
    // The popover stands right of the bubble, centred on the height of the press.
    QPointer<JobOverlay> other = open(1);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->popover());
    // The same x as the press in open(), with y at the top of the button; half the button's height
    // is added further down.
    const QPoint pressed =
        screen->findChild<TypingBubble::JobButton *>("job-hit-1")->mapTo(screen.get(), QPoint(20, 0));
    const int bubbleRight = bubble->mapTo(screen.get(), QPoint(bubble->width(), 0)).x();
    EXPECT_EQ(other->card()->x(), bubbleRight + 12);
    const int pressY = pressed.y() + screen->findChild<TypingBubble::JobButton *>("job-hit-1")->height() / 2;
    // The card is centred on the press and kept 12 pixels inside the overlay at top and bottom, so
    // the expected value goes through the same limits.
    EXPECT_EQ(other->card()->y(),
              std::clamp(pressY - other->card()->height() / 2, 12, other->height() - other->card()->height() - 12));
    EXPECT_FALSE(other->findChild<QPushButton *>("job-detail-plan")); // no item of the plan runs it
    QPointer<JobOverlay> overlay = open(0);
    EXPECT_FALSE(other); // one detail at a time
    ASSERT_TRUE(overlay);
    auto *plan = overlay->findChild<QPushButton *>("job-detail-plan");
    ASSERT_TRUE(plan);
    plan->click();
    // The detail closes through a deferred delete, which must run before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int i = 0; i < 3; ++i)
        FrameClock::pumpFrame();
    EXPECT_FALSE(overlay);
    // The board is searched among all widgets of the application, so the test does not depend on
    // where the screen puts it.
    bool board = false;
    for (QWidget *widget : QApplication::allWidgets())
        board = board || qobject_cast<PlanPanel *>(widget);
    EXPECT_TRUE(board);
    // The screen uses the state by reference, so it goes first. The deletes it leaves behind are
    // run here too, so that no board remains for another test's search through all widgets to
    // find.
    screen.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A bot message naming the chat's plan shows the live card in the chat screen, and its link opens the board.
TEST(JobFromChat, ACardMessageShowsTheCardAndItsLinkOpensTheBoard)
{
    // The pin bar path below has the same number written out.
    constexpr qint64 kChatBot = 11;
    StandIn server;
    StateParts parts{server.origin()};
    AppState &state = *parts.state;
    state.setUser(account(1));
    // Holds the parts the screen draws its rows with. It is filled before the screen is built with
    // it and is declared earlier, so it outlives the screen.
    ConversationParts conversation;
    addPlanRowParts(conversation);
    ChatSummary row;
    row.chat.id = kChatBot;
    row.chat.username = QStringLiteral("alpha");
    row.chat.storedName = QStringLiteral("Alpha");
    state.chatsState().setChats({row});
    ChatMessage card;
    card.id = 1;
    card.botId = kChatBot;
    card.fromBot = true;
    card.text = QStringLiteral("Kế hoạch");
    // The message carries only a reference to the plan. The plan itself comes later as a live
    // event, so the card depends on both.
    card.card = PlanCardRef{QStringLiteral("demo0001")};
    state.chatsState().putWindow(kChatBot, {card}, true);
    server.on("GET", "/api/v1/chats/11/pinbar").json(404, QJsonObject{});
    auto screen = std::make_unique<ChatScreen>(state, kChatBot, false, conversation);
    screen->resize(1000, 700);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    // The plan arrives live once the chat's pin bar (which has none) was read.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats/11/pinbar", 1));
    QTest::qWait(100); // the answer on loopback
    // Taken from the plan state's own clock, so that the times in the plan agree with the clock it
    // is measured against.
    const double now = double(state.plans().planNow().toSecsSinceEpoch());
    state.plans()._onPlanEvent(
        QJsonObject{{"type", "plan"}, {"bot_id", kChatBot}, {"plan", StandInPlans::demoPlan(now)}, {"hidden_at", 0}});
    state.notifyListeners();
    for (int i = 0; i < 3; ++i) {
        FrameClock::pumpFrame();
        QCoreApplication::processEvents();
        screen->repaint();
    }
    ASSERT_TRUE(state.plans().plan(kChatBot));
    // The list hands out its painter as const and by its base type, while the lookup and the tap
    // need the element painter unconst. The cast is to a reference, so a different painter throws
    // and fails the test instead of giving null.
    auto &painter = const_cast<ElementRowPainter &>(
        dynamic_cast<const ElementRowPainter &>(screen->messageList()->rowPainter()));
    // The window holds one message, so the last row is the card.
    const MessageRow shown = screen->messageList()->rows().last();
    const MessageElement *element = painter.elementOf(shown.key());
    ASSERT_TRUE(element);
    // An empty rectangle would mean that the card was not laid out, and the part's centre used
    // next would have no meaning.
    ASSERT_FALSE(element->planCardRect().isEmpty());
    // The tap goes straight to the painter at the centre of the card's part 1, with no mouse event
    // through the list. The result tells that the row took it.
    EXPECT_TRUE(painter.tap(shown, element->partRect(RowHit::Part::planCard, 1).center(), Qt::LeftButton));
    bool board = false;
    for (QWidget *widget : QApplication::allWidgets())
        board = board || qobject_cast<PlanPanel *>(widget);
    EXPECT_TRUE(board);
    screen.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The pin bar's live status: the first non-empty status of the chat's live jobs on the current job.
TEST(JobFromChat, ThePlanLinesStatusIsTheCurrentJobsFirstLiveStatus)
{
    // No screen is needed here: the status is worked out from the typing state and the plan alone.
    constexpr qint64 kChatBot = 11;
    StandIn server;
    StateParts parts{server.origin()};
    AppState &state = *parts.state;
    state.setUser(account(1));
    const double now = double(state.plans().planNow().toSecsSinceEpoch());
    // The plan's one item is in progress with job "j1", which makes that the job whose status is
    // looked for.
    const QJsonObject job = StandInPlans::job("j1", "running", {{"started_at", now - 60}});
    const std::optional<ChatPlan> plan = ChatPlan::tryParse(StandInPlans::plan(
        "abcd1234", 1, {{1, "G"}}, {StandInPlans::item(1, 1, "T", "doing", {{"started_at", now - 60}, {"job", job}})}));
    ASSERT_TRUE(plan);
    // Sends a new typing event and then asks for the status, so each call is judged by the jobs it
    // was given.
    const auto statusWith = [&](const QJsonArray &jobs) {
        state.typing().onTyping(
            QJsonObject{{"type", "typing"}, {"bot_id", kChatBot}, {"action", "typing"}, {"jobs", jobs}});
        return PinBarPlans().status(state, kChatBot, *plan);
    };
    // The first entry belongs to another job and the second has an empty status, so both are
    // passed over. The third is the answer, and the fourth shows that the search stops there.
    EXPECT_EQ(statusWith({QJsonObject{{"title", "a"}, {"id", "j2"}, {"status", "việc khác"}},
                          QJsonObject{{"title", "b"}, {"id", "j1"}, {"status", ""}},
                          QJsonObject{{"title", "c"}, {"id", "j1"}, {"status", "đang dựng"}},
                          QJsonObject{{"title", "d"}, {"id", "j1"}, {"status", "sau"}}}),
              "đang dựng");
    // Only another job is left, so the status is empty. Nothing of "j1" is kept from the event
    // before.
    EXPECT_EQ(statusWith({QJsonObject{{"title", "a"}, {"id", "j2"}, {"status", "việc khác"}}}), "");
}

} // namespace doz::test
