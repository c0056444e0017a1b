// The read-aloud button beside a hovered painted bubble, with the read-aloud part handed to the screen: which
// bubbles offer it, where its frame stands, and the reply button that moves beyond it.

#include "messages/ui/row_speak_hover.h"

#include "parts/ui/conversation_parts.h"
#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "messages/ui/row_reply_hover.h"
#include "appearance/paced.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/stand_in.h"
#include "support/state_harness.h"
#include "widgets/frame_clock.h"
#include "voice/ui/voice_parts.h"
#include "widgets/jump_list.h"

#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz {
namespace row_speak_hover_test {

// Moves a pointer over painted bubbles in a shown chat screen and checks which of them get the
// read-aloud frame, where it stands and how the reply button gives way. The fixture fills the
// state with an account, a chat and four messages, adds the read-aloud parts, and builds the
// screen on top of both. Cases take a bubble's place in the viewport, send a mouse move there and
// read the geometry of the two hover parts.
constexpr qint64 kBot = 11;

class RowSpeakHoverTest : public ::testing::Test {
protected:
    RowSpeakHoverTest()
    {
        Account user = test::account(1);
        // The account needs the feature switched on before it is set as the user.
        user.features.tts = true;
        state->setUser(user);
        ChatSummary summary;
        summary.chat.id = kBot;
        summary.chat.username = QStringLiteral("alpha");
        summary.chat.storedName = QStringLiteral("Alpha");
        state->chatsState().setChats({summary});
        QList<ChatMessage> window;
        for (int i = 1; i <= 4; ++i) {
            ChatMessage message;
            message.id = i;
            message.botId = kBot;
            // Even ids are the bot's and 2 is a voice reply, which leaves 4 as the only bubble
            // that should offer the button.
            message.fromBot = i % 2 == 0;
            message.voiceReply = i == 2;
            message.text = QStringLiteral("tin %1").arg(i);
            window.append(message);
        }
        state->chatsState().putWindow(kBot, window, true);
        // The parts are added before the screen is made from them.
        addReadAloudRowParts(conversation);
        screen = std::make_unique<ChatScreen>(*state, kBot, false, conversation);
        screen->resize(600, 640);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        // A few frames and a repaint lay out and paint the rows, so that their elements and bubble
        // rectangles can be asked for.
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        screen->scroller()->viewport()->repaint();
    }
    ~RowSpeakHoverTest() override
    {
        // The screen refers to the state and the conversation parts, so it goes first; then its
        // deferred deletes run, and the clock is reset last.
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        resetPacedClockForTests();
    }
    // Gives the bubble in viewport coordinates: the item's place on the screen is mapped into the
    // viewport and the element's own rectangle moved by it. Empty when the row has no laid item or
    // no element.
    QRect bubbleOf(qint64 id) const
    {
        const ChatMessageList &list = *screen->messageList();
        const auto &painter = dynamic_cast<const ElementRowPainter &>(list.rowPainter());
        const int position = list._rowIndex(id, 0);
        const JumpItemRef item = list.view()->itemAt(list.indexOfRow(position));
        const MessageElement *element = painter.elementOf(list.rows()[position].key());
        if (!item || !element)
            return {};
        QWidget *viewport = screen->scroller()->viewport();
        const QPoint top = viewport->mapFromGlobal(list.view()->globalRectOf(*item)->topLeft().toPoint());
        return element->bubbleRect().translated(top);
    }
    // Sends the move straight to the viewport, so the real pointer plays no part.
    void hover(QPoint at) const
    {
        QWidget *viewport = screen->scroller()->viewport();
        QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
    }

    ConversationParts conversation;
    test::StandIn server;
    test::StateParts parts{server.origin()};
    // An alias into parts, which must therefore be declared above it.
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<ChatScreen> screen;
};

TEST_F(RowSpeakHoverTest, ABotsBubbleGetsTheFramedButtonBesideItAndTheReplyButtonBeyond)
{
    RowSpeakHover *speak = screen->speakHover();
    ASSERT_TRUE(speak);
    const QRect bubble = bubbleOf(4);
    ASSERT_FALSE(bubble.isEmpty());
    hover(bubble.center());
    ASSERT_TRUE(speak->frame());
    // The name joins the chat's id, 11, and the message's id, 4.
    EXPECT_EQ(speak->frame()->objectName(), "hover-speak-11-4");
    QWidget *button = speak->frame()->findChild<QWidget *>(QStringLiteral("hover-speaker-11-4"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->height(), 32);
    const QRect frame = speak->frame()->geometry();
    // right() and bottom() name the last pixel inside, so 1 is added to get the edge. The place
    // starts just beside the bubble and ends level with its bottom.
    const QRect place(bubble.right() + 1, bubble.bottom() + 1 - RowSpeakHover::kPlaceHeight, RowSpeakHover::kPlaceWidth,
                      RowSpeakHover::kPlaceHeight);
    EXPECT_TRUE(place.contains(frame)) << frame.x() << "," << frame.y();
    EXPECT_EQ(frame.center(), place.center());
    RowReplyHover *reply = screen->replyHover();
    ASSERT_TRUE(reply->shown());
    // The reply button begins at the first column after the place kept for the frame, not after
    // the frame itself, which may be smaller.
    EXPECT_EQ(reply->button()->geometry().left(), place.right() + 1);
    // The rows moving under the pointer (a bar came above the list) take the frame along.
    JumpListView *view = screen->messageList()->view();
    const double pixels = view->pixels();
    // Scrolls by 30 without another mouse move, so the frame has to follow the rows by itself.
    view->jumpTo(pixels - 30);
    view->layoutNow();
    QCoreApplication::processEvents();
    ASSERT_TRUE(speak->frame());
    const QRect moved = bubbleOf(4);
    ASSERT_NE(moved, bubble);
    // The frame moves exactly as far as the bubble did.
    EXPECT_EQ(speak->frame()->geometry(), frame.translated(moved.topLeft() - bubble.topLeft()));
    // Back at the old offset, the rectangles measured at the start hold again; the hover after it
    // brings both buttons back.
    view->jumpTo(pixels);
    view->layoutNow();
    QCoreApplication::processEvents();
    hover(bubble.center());

    // Crossing the frame on the way keeps the reply button.
    hover(QPoint(place.left() + 2, bubble.center().y()));
    EXPECT_TRUE(reply->shown());

    // The user's own message, and a voice reply (its button stays in the footer), offer none.
    for (const qint64 id : {3, 2}) {
        hover(bubbleOf(id).center());
        EXPECT_FALSE(speak->frame()) << id;
    }
    // Without a frame no place is kept, so the reply button stands directly beside the bubble.
    hover(bubbleOf(2).center());
    EXPECT_EQ(reply->button()->geometry().left(), bubbleOf(2).right() + 1);
}

} // namespace row_speak_hover_test
} // namespace doz
