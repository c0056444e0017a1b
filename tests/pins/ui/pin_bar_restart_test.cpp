// The pin bar of a bot chat opened after the app started again on the same device: the plan's row,
// card and board come with the first open, and a start without the server shows the pins once the
// server is back, with no click. Against the stand-in and the real device store, on the manual clock.

#include "deletion/pin_restart_fixture.h"

#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/message_row_painter.h"
#include "parts/ui/conversation_parts.h"
#include "pins/ui/pin_bar.h"
#include "plans/ui/plan_panel.h"
#include "plans/ui/plan_parts.h"
#include "state/sync_state.h"
#include "sync/sync.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace doz::test {
namespace {

const QString kBar = QStringLiteral("/api/v1/chats/5/pinbar");

class PinBarRestartTest : public PinRestartTest {
protected:
    PinBarRestartTest() { addPlanRowParts(conversation); }
    ~PinBarRestartTest() override
    {
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ChatScreen &open()
    {
        screen = std::make_unique<ChatScreen>(*state, kChat, false, conversation);
        screen->resize(1000, 700);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        return *screen;
    }
    // One frame of the screen after what the event loop brought.
    bool framed(const std::function<bool()> &shown)
    {
        FrameClock::pumpFrame();
        screen->repaint();
        return shown();
    }
    static bool visible(const QWidget *widget) { return widget && widget->isVisible(); }
    bool cardShown() const
    {
        const QList<MessageRow> rows = screen->messageList()->rows();
        if (rows.isEmpty() || !rows.last().holds(kCard))
            return false;
        const auto &painter = dynamic_cast<const ElementRowPainter &>(screen->messageList()->rowPainter());
        const MessageElement *element = painter.elementOf(rows.last().key());
        return element && !element->planCardRect().isEmpty();
    }
    static bool boardOpen()
    {
        const QWidgetList widgets = QApplication::allWidgets();
        return std::any_of(widgets.cbegin(), widgets.cend(),
                           [](QWidget *widget) { return qobject_cast<PlanPanel *>(widget) && widget->isVisible(); });
    }

    ConversationParts conversation;
    std::unique_ptr<ChatScreen> screen;
};

TEST_F(PinBarRestartTest, AfterAStartTheBotChatsPlanRowCardAndBoardShowWithTheFirstOpen)
{
    firstRun();
    restart(false);
    const qint64 opened = clock.nowMs();
    ChatScreen &s = open();
    PinBar *bar = s.pinBar();
    ASSERT_TRUE(spinUntil([&] { return framed([&] { return visible(bar->planRow()) && cardShown(); }); }));
    EXPECT_LE(clock.nowMs() - opened, 2'000);
    EXPECT_TRUE(visible(bar->pinRow())) << "the pins kept on the device";

    auto *row = bar->findChild<QWidget *>(QStringLiteral("pinbar-plan"));
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    ASSERT_TRUE(spinUntil([&] { return framed(boardOpen); })) << "the plan row opens the board";
}

TEST_F(PinBarRestartTest, AfterAnOfflineStartTheOpenChatsPinsShowOnceTheServerIsBack)
{
    // The first run never got the chat's pin bar: the device keeps no pins for it.
    server.replace("GET", kBar).reset();
    ready();
    ASSERT_TRUE(spinUntil([&] { return chats().pinBarFailed(kChat); }));
    await(state->storeBinding()._flushNow());
    server.replace("GET", kBar).handle([this](const RecordedRequest &) {
        return Reply::json(200, deletions.pinBar(kChat));
    });

    restart(true);
    ASSERT_TRUE(state->sync()._syncFor(QString()).owes(QStringLiteral("me"))) << "the session check waits";
    ChatScreen &s = open();
    PinBar *bar = s.pinBar();
    ASSERT_TRUE(spinUntil([&] { return framed([&] { return visible(bar->errorRow()); }); }));

    server.refuse(false);
    const qint64 back = clock.nowMs();
    // Time runs on in small steps, as the app's timers see it; nothing is clicked.
    ASSERT_TRUE(spinUntil([&] {
        if (clock.nowMs() - back < 5'000)
            clock.advance(100);
        return framed([&] { return visible(bar->pinRow()); });
    })) << "the pin bar still shows: "
        << (visible(bar->errorRow()) ? "its error row" : "no pins");
    EXPECT_LE(clock.nowMs() - back, 5'000);
    EXPECT_FALSE(state->sync()._syncFor(QString()).owes(QStringLiteral("me")));
}

} // namespace
} // namespace doz::test
