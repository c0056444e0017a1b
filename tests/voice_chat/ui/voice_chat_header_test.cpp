// The conversation's header with the voice chat's parts: its button only where the chat offers a
// voice chat, a tap that starts it, and the line under the title while it runs.

#include "conversation/ui/chat_screen.h"
#include "models/chat_summary.h"
#include "parts/ui/conversation_parts.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "state/voice_chats_state.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "voice_chat/scripted_driver.h"
#include "voice_chat/ui/voice_chat_parts.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace doz::test {
namespace {

constexpr qint64 kSelf = 1;
constexpr qint64 kBot = 11;
constexpr qint64 kPerson = 21;

// Builds one chat row; the username is the name in lower case, so "Alpha" gives "alpha".
ChatSummary row(qint64 id, const QString &name, bool person)
{
    ChatSummary summary;
    summary.chat.id = id;
    summary.chat.username = name.toLower();
    summary.chat.storedName = name;
    summary.chat.isPerson = person;
    return summary;
}

// Opens real conversation screens over a state whose voice chats come from a scripted factory.
// Every driver made leaves a record in made, so the list's length is the number of voice chats
// started.
class VoiceChatHeaderTest : public ::testing::Test {
protected:
    VoiceChatHeaderTest()
    {
        Account me = account(kSelf);
        me.features.voiceChat = true;
        state->setUser(me);
        // The api's people and the row's isPerson flag are set to agree that this id is a person.
        state->api->people->insert(kPerson);
        state->chatsState().setChats({row(kBot, "Alpha", false), row(kPerson, "An", true)});
        state->voiceChats().factories.driver = [this](VoiceChatDriverArgs args) -> std::unique_ptr<VoiceChatDriver> {
            auto record = std::make_shared<scripted_voice_chat::Made>();
            made.push_back(record);
            return std::make_unique<scripted_voice_chat::ScriptedDriver>(std::move(args), record, Pending::completed(),
                                                                         false);
        };
        // The parts are filled in before open() hands them to a screen.
        addVoiceChatParts(conversation);
    }
    // The screens were given the state and the parts, so they are destroyed before either.
    ~VoiceChatHeaderTest() override { screens.clear(); }

    ChatScreen &open(qint64 chatId)
    {
        auto screen = std::make_unique<ChatScreen>(*state, chatId, false, conversation);
        screen->resize(600, 640);
        screen->show();
        // An EXPECT, because ASSERT_* cannot stand in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        screens.push_back(std::move(screen));
        // The vector holds pointers, so this reference stays good when a later open() makes the
        // vector grow.
        return *screens.back();
    }
    static bool shown(const QWidget &screen, const QString &key)
    {
        const QWidget *widget = screen.findChild<QWidget *>(key);
        // A missing widget counts as not shown, and isVisibleTo looks only at the widgets up to
        // the screen, not at the window around it.
        return widget && widget->isVisibleTo(&screen);
    }

    ConversationParts conversation;
    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    std::vector<std::shared_ptr<scripted_voice_chat::Made>> made;
    std::vector<std::unique_ptr<ChatScreen>> screens;
};

TEST_F(VoiceChatHeaderTest, TheButtonStandsOnlyWhereTheChatOffersAVoiceChat)
{
    ChatScreen &bot = open(kBot);
    ChatScreen &person = open(kPerson);
    EXPECT_TRUE(shown(bot, "voice-chat-open"));
    EXPECT_FALSE(shown(person, "voice-chat-open"));

    QTest::mouseClick(bot.findChild<QAbstractButton *>("voice-chat-open"), Qt::LeftButton);
    // Stops the test here if no driver was made, since the next line reads the first record.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->chat, kBot);
    ASSERT_TRUE(state->voiceChats().voiceChat());
    state->origins().reconnecting.setValue(false); // the closed origin's verdict would stand above it
    EXPECT_TRUE(shown(bot, "chat-voice-chat-on"));

    // The voice chat is ended first, so the last check sees only the effect of the feature being
    // switched off.
    state->voiceChats().endVoiceChat();
    Account me = *state->user();
    me.features.voiceChat = false;
    state->setUser(me);
    // Listeners are told and a frame is pumped before the header is read again.
    state->notifyListeners();
    FrameClock::pumpFrame();
    EXPECT_FALSE(shown(bot, "voice-chat-open"));
}

} // namespace
} // namespace doz::test
