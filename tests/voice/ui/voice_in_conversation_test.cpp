// A voice message in the real conversation screen: the widgets a voice row lays over itself (the
// transcript editor) sit on its row in the viewport's own coordinates, not where the window's backing
// store puts the viewport.

#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "parts/ui/app_parts.h"
#include "state/voice_state.h"
#include "voice/ui/read_aloud_views.h"
#include "voice/ui/voice_parts.h"
#include "widgets/jump_list.h"

#include <QJsonObject>
#include <QRect>
#include <QRectF>

#include <optional>

#include <gtest/gtest.h>

namespace doz::test {
namespace voice_in_conversation_test {

class VoiceInConversationTest : public ReadAloudViewTest {};

TEST_F(VoiceInConversationTest, TheTranscriptEditorLiesOverItsOwnRow)
{
    history.add(kBot, QJsonObject{{"id", 20},
                                  {"bot_id", kBot},
                                  {"sender", "user"},
                                  {"text", ""},
                                  {"date", 1'700'000'020},
                                  {"file", QJsonObject{{"id", "v20"},
                                                       {"kind", "voice"},
                                                       {"name", "voice.m4a"},
                                                       {"mime", "audio/mp4"},
                                                       {"size", 1000},
                                                       {"voice", QJsonObject{{"duration_ms", 10'000},
                                                                             {"transcript", QJsonObject{
                                                                                                {"status", "ok"},
                                                                                                {"text", "xin chào"},
                                                                                            }}}}}}});
    signInReading();
    AppParts parts;
    addVoiceParts(*state, parts);
    // Inside a window, below a bar: the viewport is not at the window's corner.
    QWidget window;
    window.resize(900, 700);
    auto *screen = new ChatScreen(*state, kBot, false, parts.home.conversation, &window);
    screen->setGeometry(200, 40, 700, 660);
    window.show();
    settle();
    state->voice().transcriptEditing.setValue(QStringLiteral("%1:20").arg(kBot));
    settle();
    settle();

    auto *editor = screen->findChild<QWidget *>(QStringLiteral("voice-editor-20"));
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    JumpListView *view = screen->messageList()->view();
    ASSERT_EQ(editor->parentWidget(), view->viewport());
    // The row under the editor is the voice message's, and holds the editor whole.
    const JumpItemRef item = view->itemAtPoint(editor->geometry().center());
    ASSERT_TRUE(item);
    const std::optional<QRectF> global = view->globalRectOf(*item);
    ASSERT_TRUE(global);
    const QRect rowRect(view->viewport()->mapFromGlobal(global->topLeft().toPoint()), global->size().toSize());
    EXPECT_TRUE(rowRect.contains(editor->geometry()))
        << "row " << rowRect.y() << "+" << rowRect.height() << ", editor " << editor->y() << "+" << editor->height();
    EXPECT_TRUE(view->viewport()->rect().contains(editor->geometry()));
}

} // namespace voice_in_conversation_test
} // namespace doz::test
