// Transcripts of voice messages against the stand-in: asking again, correcting an own one, the
// errors that change nothing, and the editor that closes with its chat's last screen.

#include "state/state_fixture.h"

#include "api/api_exception.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/voice_state.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/stand_in_transcripts.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace doz::test {
namespace voice_transcripts_test {

constexpr qint64 kChat = 11;

class VoiceTranscriptsTest : public ::testing::Test {
protected:
    VoiceTranscriptsTest()
    {
        const qint64 id = accounts.add(QStringLiteral("an"), QStringLiteral("pw"));
        state.setUser(account(id));
        parts.api->token = accounts.issueToken(id);
    }
    // A voice message of the chat, held by the state and the stand-in.
    ChatMessage voiceMessage(qint64 id, bool fromBot, const QJsonObject &transcript)
    {
        const QJsonObject json{
            {"id", id},
            {"bot_id", kChat},
            {"sender", fromBot ? "bot" : "user"},
            {"text", ""},
            {"date", 1'700'000'000},
            {"file", QJsonObject{{"id", QStringLiteral("v%1").arg(id)},
                                 {"kind", "voice"},
                                 {"name", "voice.m4a"},
                                 {"voice", QJsonObject{{"duration_ms", 7000}, {"transcript", transcript}}}}}};
        transcripts.put(json);
        const ChatMessage message = ChatMessage::fromJson(json);
        // Appending to the window already held keeps earlier messages, so one test can hold
        // messages 5 and 6 together.
        QList<ChatMessage> window = state.chatsState().window(kChat);
        window.append(message);
        state.chatsState().putWindow(kChat, window, true);
        return message;
    }
    Transcript heldTranscript(qint64 id) const
    {
        for (const ChatMessage &m : state.chatsState().window(kChat))
            if (m.id == id && m.file && m.file->voice)
                return m.file->voice->transcript;
        // A message that is not held, or has no voice file, reads as an off transcript, so a
        // lookup that misses does not crash.
        return Transcript::off();
    }
    int posts() const
    {
        int count = 0;
        for (const RecordedRequest &r : server.requests())
            count += r.method == "POST" && r.path.contains(QLatin1String("/transcript")) ? 1 : 0;
        return count;
    }

    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    StandInTranscripts transcripts{server};
    StateParts parts{server.origin()};
    AppState &state = *parts.state;
    VoiceState &voice = state.voice();
};

TEST_F(VoiceTranscriptsTest, ARetryMergesTheAnswerAndAnEditChangesAnOwnMessagesText)
{
    const ChatMessage failed = voiceMessage(5, true, {{"status", "failed"}});
    transcripts.retryGives = {{"status", "ok"}, {"text", "xin chào"}};
    await(voice.retryTranscript(failed));
    EXPECT_EQ(heldTranscript(5).status, "ok");
    EXPECT_EQ(heldTranscript(5).text, "xin chào");

    const ChatMessage own = voiceMessage(6, false, {{"status", "ok"}, {"text", "hẹn mia"}});
    await(voice.editTranscript(own, QStringLiteral("hẹn mai")));
    EXPECT_EQ(heldTranscript(6).text, "hẹn mai");
    EXPECT_TRUE(heldTranscript(6).edited);
    const QList<RecordedRequest> edits = server.requests("POST", "/api/v1/chats/11/messages/6/transcript");
    // An assertion, not an expectation, because the next line indexes the list and must not run on
    // an empty one.
    ASSERT_EQ(edits.size(), 1);
    EXPECT_EQ(edits[0].json().toObject(), (QJsonObject{{"text", "hẹn mai"}}));
}

TEST_F(VoiceTranscriptsTest, ABotsOrAPendingMessageSendsNothing)
{
    const ChatMessage bots = voiceMessage(5, true, {{"status", "ok"}, {"text", "chào"}});
    await(voice.editTranscript(bots, QStringLiteral("khác")));
    ChatMessage pending = voiceMessage(6, false, {{"status", "failed"}});
    // Set after the state stored its copy, so only the message handed to the calls is marked
    // pending.
    pending.pending = true;
    await(voice.retryTranscript(pending));
    await(voice.editTranscript(pending, QStringLiteral("khác")));
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(heldTranscript(5).text, "chào");
}

TEST_F(VoiceTranscriptsTest, AServerErrorReachesTheCallerAndChangesNothing)
{
    const ChatMessage own = voiceMessage(6, false, {{"status", "ok"}, {"text", "cũ"}});
    transcripts.failStatus = 429;
    transcripts.failText = QStringLiteral("Chậm lại một chút");
    try {
        await(voice.editTranscript(own, QStringLiteral("mới")));
        // Without this line an edit that returned normally would skip the catch and the test could
        // miss it.
        ADD_FAILURE() << "the refusal was swallowed";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.message, "Chậm lại một chút");
    }
    EXPECT_EQ(heldTranscript(6).text, "cũ");
}

TEST_F(VoiceTranscriptsTest, TheEditorClosesWithItsChatsLastScreenOnly)
{
    // Keys join chat and message ids: 11:6 is message 6 of kChat, while 12:3 belongs to another
    // chat.
    voice.transcriptEditing.setValue(QStringLiteral("11:6"));
    voice.transcriptDrafts = {{"11:6", "nháp"}, {"12:3", "nháp khác"}};
    // Each call registers one screen of the chat and returns the function that takes that screen
    // away again.
    const auto first = state.chatsState().chatOnScreen(kChat, [] { return true; });
    const auto second = state.chatsState().chatOnScreen(kChat, [] { return true; });

    first();
    voice.closeVoiceEditing(kChat); // another screen of the chat is still open
    EXPECT_EQ(voice.transcriptEditing.value(), QStringLiteral("11:6"));

    voice.closeVoiceEditing(12); // another chat's editor is not this one
    EXPECT_EQ(voice.transcriptDrafts.size(), 2);

    second();
    voice.closeVoiceEditing(kChat);
    EXPECT_EQ(voice.transcriptEditing.value(), std::nullopt);
    // Closing drops the draft of the closed editor only; the other chat's draft survives.
    EXPECT_EQ(voice.transcriptDrafts, (QHash<QString, QString>{{"12:3", "nháp khác"}}));
}

} // namespace voice_transcripts_test
} // namespace doz::test
