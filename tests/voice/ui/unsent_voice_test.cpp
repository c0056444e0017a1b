// A voice message through an outage as the open chat shows it, against the stand-in on the manual
// clock: the API refuses every connection for six minutes while the upload host answers, and the
// clip's row turns into "Chưa gửi được" with "Gửi lại" and "Xoá" when its limit ends, then waits for
// the user.

#include "send/send_fixture.h"

#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "parts/ui/conversation_parts.h"
#include "state/origins_state.h"
#include "state/voice_state.h"
#include "support/stand_in_uploads.h"
#include "voice/ui/voice_parts.h"
#include "voice/voice_queue.h"
#include "voice/voice_recorder.h"
#include "widgets/frame_clock.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace unsent_voice_test {

using namespace doz;
using namespace doz::test;

namespace {

class UnsentVoiceTest : public SendTest {
protected:
    UnsentVoiceTest() { addVoiceRowParts(conversation); }
    ~UnsentVoiceTest() override
    {
        uploads.release();
        server.release();
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ChatScreen &open(qint64 chat)
    {
        state->chatsState().putWindow(chat, {}, true);
        screen = std::make_unique<ChatScreen>(*state, chat, false, conversation);
        screen->resize(600, 640);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        pump();
        return *screen;
    }
    static void pump()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        settle();
    }
    // Stored uploads on: the clip goes to the upload host, its receipt to the API.
    void storeOn()
    {
        messages.receiptFile = [this](const QString &id) { return uploads.fileOf(id); };
        Account account = *state->user();
        account.limits.store = QJsonObject{{"chunk", 8'388'608}};
        state->setUser(account);
    }
    RecordedClip clip(int durationMs)
    {
        const QString path = dir.filePath(QStringLiteral("clip.m4a"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(84'000, 'a'));
        file.close();
        return RecordedClip{path, durationMs, {3, 9, 27}, "audio/mp4", "m4a"};
    }
    // What the screen's row of the message shows, as the screen last painted it.
    QString lookOf(qint64 messageId) const
    {
        ChatMessageList *list = screen->messageList();
        const auto *rows = dynamic_cast<const ElementRowPainter *>(&list->rowPainter());
        if (!rows)
            return {};
        for (const MessageRow &row : list->rows())
            for (const ChatMessage &m : row.messages)
                if (m.id == messageId) {
                    const MessageElement *element = rows->elementOf(row.key());
                    return element ? element->look() : QString();
                }
        return {};
    }

    ConversationParts conversation;
    StandInUploads uploads{server};
    QTemporaryDir dir;
    std::unique_ptr<ChatScreen> screen;
};

} // namespace

TEST_F(UnsentVoiceTest, SixMinutesOfARefusedApiEndTheClipInItsUnsentRowWhenItsLimitEnds)
{
    signIn();
    storeOn();
    open(kBot);
    advance(31'000, 1'000); // the live link has held a while before the outage
    server.refuse(true);
    const auto entry = await(state->voice().sendVoiceClip(kBot, clip(21'000), std::nullopt, true));
    pump();
    const std::optional<ChatMessage> staged = pendingIn(kBot);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(lookOf(staged->id).contains("voice 0:21")) << lookOf(staged->id).toStdString();

    // Second by second the row shows what the queue says; the unsent row comes with the limit.
    const QString unsent = QStringLiteral("unsent Chưa gửi được | Gửi lại | Xoá");
    qint64 failedAt = -1;
    for (qint64 second = 1; second <= 360; ++second) {
        advance(1'000, 1'000);
        pump();
        const bool failed = entry->state == OutboxState::failed && entry->needsUser;
        ASSERT_EQ(lookOf(staged->id).contains(unsent), failed) << second << " s: " << lookOf(staged->id).toStdString();
        if (failed && failedAt < 0)
            failedAt = second;
    }
    ASSERT_GT(failedAt, 0) << "never shown as not sent";
    EXPECT_LE(failedAt, 301);
    std::cout << "[ figures  ] the clip showed as not sent after " << failedAt << " s\n";

    // The API answers again after six minutes: the clip waits for the user's "Gửi lại".
    server.refuse(false);
    advance(60'000, 1'000);
    pump();
    EXPECT_TRUE(lookOf(staged->id).contains(unsent)) << lookOf(staged->id).toStdString();
    EXPECT_EQ(messages.voices(), 0);
}

} // namespace unsent_voice_test
