// A job of a bot chat's typing bubble opens the job detail over the chat screen, and its "Mở trong
// kế hoạch" closes the detail and opens the chat's plan board.

#include "conversation/ui/bubble_parts.h"
#include "conversation/ui/chat_screen.h"
#include "conversation/ui/message_list.h"
#include "conversation/ui/message_row_elements.h"
#include "conversation/ui/typing.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "plans/ui/job_detail.h"
#include "plans/ui/plan_parts.h"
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
#include "ui/frame_clock.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace doz::test {

TEST(JobFromChat, TheTypingBubblesJobOpensTheDetailAndItsPlanButtonTheBoard)
{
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
    auto screen = std::make_unique<ChatScreen>(state, kChatBot, false);
    screen->resize(1000, 700);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    state.typing().onTyping(QJsonObject{
        {"type", "typing"},
        {"bot_id", kChatBot},
        {"action", "typing"},
        {"status", "đang làm"},
        {"started_at", now - 60},
        {"jobs", QJsonArray{QJsonObject{{"title", "Dựng khung"}, {"id", "j1"}, {"started_at", now - 60}}}}});
    state.notifyListeners();
    for (int i = 0; i < 3; ++i) {
        FrameClock::pumpFrame();
        QCoreApplication::processEvents();
        screen->repaint();
    }
    EXPECT_TRUE(state.typing().isTyping(kChatBot));
    EXPECT_EQ(state.typing().workJobs(kChatBot).size(), 1);
    auto *job = screen->findChild<TypingBubble::JobButton *>("job-hit-0");
    ASSERT_TRUE(job);
    QTest::mouseClick(job, Qt::LeftButton);
    QPointer<JobOverlay> overlay = screen->window()->findChild<JobOverlay *>();
    ASSERT_TRUE(overlay);
    auto *plan = overlay->findChild<QPushButton *>("job-detail-plan");
    ASSERT_TRUE(plan);
    plan->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int i = 0; i < 3; ++i)
        FrameClock::pumpFrame();
    EXPECT_FALSE(overlay);
    bool board = false;
    for (QWidget *widget : QApplication::allWidgets())
        board = board || qobject_cast<PlanPanel *>(widget);
    EXPECT_TRUE(board);
    screen.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A bot message naming the chat's plan shows the live card in the chat screen, and its link opens the board.
TEST(JobFromChat, ACardMessageShowsTheCardAndItsLinkOpensTheBoard)
{
    constexpr qint64 kChatBot = 11;
    StandIn server;
    StateParts parts{server.origin()};
    AppState &state = *parts.state;
    state.setUser(account(1));
    installPlanParts(state);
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
    card.card = PlanCardRef{QStringLiteral("demo0001")};
    state.chatsState().putWindow(kChatBot, {card}, true);
    server.on("GET", "/api/v1/chats/11/pinbar").json(404, QJsonObject{});
    auto screen = std::make_unique<ChatScreen>(state, kChatBot, false);
    screen->resize(1000, 700);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    // The plan arrives live once the chat's pin bar (which has none) was read.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats/11/pinbar", 1));
    QTest::qWait(100); // the answer on loopback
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
    auto &painter = const_cast<ElementRowPainter &>(
        dynamic_cast<const ElementRowPainter &>(screen->messageList()->rowPainter()));
    const MessageRow shown = screen->messageList()->rows().last();
    const MessageElement *element = painter.elementOf(shown.key());
    ASSERT_TRUE(element);
    ASSERT_FALSE(element->planCardRect().isEmpty());
    EXPECT_TRUE(painter.tap(shown, element->partRect(RowHit::Part::planCard, 1).center(), Qt::LeftButton));
    bool board = false;
    for (QWidget *widget : QApplication::allWidgets())
        board = board || qobject_cast<PlanPanel *>(widget);
    EXPECT_TRUE(board);
    screen.reset();
    bubbleParts().planCard = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace doz::test
