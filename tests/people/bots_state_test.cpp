// The bot operations of the state against the stand-in: looking a bot up, a group's bot members
// looked up once (404 for good, other failures after 30 s or on opening), pressing a button,
// renaming and deleting an own bot.

#include "people_fixture.h"

#include "accounts/consent_records.h"
#include "api/api_exception.h"
#include "models/chat_message.h"
#include "state/accounts_state.h"
#include "state/bots_state.h"
#include "state/chat_gone.h"
#include "state/voice_state.h"
#include "support/seam_log.h"
#include "voice/voice_recorder.h"
#include "voice/voice_session.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace doz;
using namespace doz::test;

namespace bots_state_test {

constexpr qint64 kBotsGroup = -kGroupIdBase - 43;

class BotsStateTest : public PeopleTest {
protected:
    BotsState &bots() { return state->botsState(); }
    // Counts requests since the log was last cleared, whatever their answer was, so the tests
    // below compare running totals.
    int asked(const QString &name) const { return int(server.requests("GET", "/api/v1/bots/" + name).size()); }
    // A group the book knows, with three bot members: one to find, one unknown to the server (404)
    // and one whose look-up fails (500).
    void knowGroup()
    {
        people.addBot({{"id", 300}, {"username", "found"}, {"name", "Tìm thấy"}});
        server.on("GET", "/api/v1/bots/broken").json(500, QJsonObject{{"error", "Lỗi"}});
        BotInfo group;
        group.id = kBotsGroup;
        group.isGroup = true;
        group.storedName = "Nhóm";
        group.members = {{.id = 300, .username = "found", .name = "Tìm thấy", .isBot = true},
                         {.id = 301, .username = "gone", .name = "Đã xoá", .isBot = true},
                         {.id = 302, .username = "broken", .name = "Hỏng", .isBot = true},
                         {.id = kPerson, .username = "an", .name = "An"}};
        // loadMemberCommands() is given just the group's id and takes the members from the book,
        // so the group must be learned first.
        chats().learnPartner(group);
    }
};

} // namespace bots_state_test

using namespace bots_state_test;

TEST_F(BotsStateTest, FindBotKeepsTheRecordInTheBook)
{
    signIn();
    people.addBot({{"id", 300}, {"username", "tro_ly"}, {"name", "Trợ lý"}});
    // The name is passed with its "@", while the stored user name has none.
    const BotInfo bot = await(bots().findBot("@tro_ly"));
    EXPECT_EQ(bot.id, 300);
    EXPECT_EQ(entry(300).username, "tro_ly");
    EXPECT_THROW(await(bots().findBot("nobody")), ApiException);
}

TEST_F(BotsStateTest, MemberBotsAreLookedUpOnceAndFailuresAgainLater)
{
    signIn();
    knowGroup();
    // Created after knowGroup(), so notices from filling the book are not counted.
    QSignalSpy changed(state.get(), &AppState::changed);
    await(bots().loadMemberCommands(kBotsGroup, false));
    EXPECT_EQ(changed.size(), 1) << "one notice after all the look-ups";
    EXPECT_TRUE(chats().bots().contains(300));
    EXPECT_EQ((QList<int>{asked("found"), asked("gone"), asked("broken")}), (QList<int>{1, 1, 1}));
    // An empty optional stands for "do not ask again", a filled one for a failure that may be
    // retried. The request counts further down show that 301 really stays at one.
    EXPECT_FALSE(bots()._memberLookups().value(301).has_value()) << "a 404 is final";
    EXPECT_TRUE(bots()._memberLookups().value(302).has_value());

    // A change soon after asks nothing; from 30 s on the failed one is asked again, the 404 never.
    clock.advance(29'999);
    await(bots().loadMemberCommands(kBotsGroup, false));
    EXPECT_EQ(asked("broken"), 1);
    clock.advance(1);
    await(bots().loadMemberCommands(kBotsGroup, false));
    EXPECT_EQ(asked("broken"), 2);
    // Opening the group asks a failed one at once.
    await(bots().loadMemberCommands(kBotsGroup, true));
    // No time has passed since the second request, so it is the true argument alone that skips the
    // wait. It does not reopen the found bot or the 404.
    EXPECT_EQ(asked("broken"), 3);
    EXPECT_EQ(asked("gone"), 1);
    EXPECT_EQ(asked("found"), 1);
    // The later rounds brought no new record, so the count stays at the one notice from the first
    // round.
    EXPECT_EQ(changed.size(), 1) << "failures alone tell nobody";
}

TEST_F(BotsStateTest, ConcurrentCallsDoNotRepeatTheLookUps)
{
    signIn();
    knowGroup();
    server.on("GET", "/api/v1/bots/found")
        .stall(Reply::json(200, QJsonObject{{"bot", QJsonObject{{"id", 300}, {"username", "found"}}}}));
    // Left pending on purpose: the look-up of "found" is held by the server while the second call
    // comes in.
    auto first = bots().loadMemberCommands(kBotsGroup, false);
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    // This call ends before the release, so it neither repeats the open look-ups nor waits for
    // them, even with the flag that retries failures at once.
    await(bots().loadMemberCommands(kBotsGroup, true));
    server.release();
    await(std::move(first));
    EXPECT_EQ(asked("found"), 1);
    EXPECT_EQ(asked("gone"), 1);
}

TEST_F(BotsStateTest, PressSendsTheDataAndAConsentRefusalAsksAgain)
{
    signIn();
    ChatMessage message = chatMessage(kChat, 120);
    await(bots().press(message, ChatButton{.text = "Mở"}));
    EXPECT_TRUE(server.requests("POST", "/api/v1/chats/5/callback").isEmpty()) << "no callback data, no request";

    // The answers are used in order: the first press gets the 200, the second the 403.
    server.on("POST", "/api/v1/chats/5/callback")
        .json(200, QJsonObject{{"ok", true}})
        .json(403, QJsonObject{{"error", "Cần đồng ý"}, {"code", "consent_required"}});
    await(bots().press(message, ChatButton{.text = "Có", .callbackData = QString("yes")}));
    ASSERT_EQ(server.requests("POST", "/api/v1/chats/5/callback").size(), 1);
    EXPECT_EQ(server.requests("POST", "/api/v1/chats/5/callback")[0].json().toObject(),
              (QJsonObject{{"message_id", 120}, {"data", "yes"}}));
    // A press that succeeds must leave no mark, so the entry found at the end can only come from
    // the refusal.
    EXPECT_FALSE(state->accounts()._consents().asked.contains(kChat));
    // Written as try and catch because the code inside the exception is checked as well as the
    // throw.
    try {
        await(bots().press(message, ChatButton{.text = "Có", .callbackData = QString("yes")}));
        ADD_FAILURE() << "the refusal reaches the caller";
    } catch (const ApiException &e) {
        EXPECT_EQ(e.code, "consent_required");
    }
    // The refusal does two things: it is passed on to the caller and it records the chat as one to
    // ask for consent.
    EXPECT_TRUE(state->accounts()._consents().asked.contains(kChat));
}

TEST_F(BotsStateTest, ARenamedBotRefreshesTheListsOnceAndNotifiesOnce)
{
    signIn();
    // Signing in has already fetched the list, so the test counts from here and expects exactly
    // one more.
    const int lists = int(server.requests("GET", "/api/v1/chats").size());
    QSignalSpy changed(state.get(), &AppState::changed);
    BotInfo renamed = entry(kChat);
    renamed.storedName = "Tên mới";
    // Not awaited: the book entry and the notice must be there when the call returns, while the
    // list fetch follows on its own.
    bots().botRenamed(renamed);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(entry(kChat).storedName, "Tên mới");
    waitFor([&] { return int(server.requests("GET", "/api/v1/chats").size()) == lists + 1; });
    // Gives a second, unwanted fetch time to show before the count is compared again.
    settle();
    EXPECT_EQ(int(server.requests("GET", "/api/v1/chats").size()), lists + 1);
}

TEST_F(BotsStateTest, ADeletedBotLeavesNoTrace)
{
    signIn();
    SeamLog seams;
    // Logs the calls made on the voice parts, so that their order can be compared below.
    bots().setSeamRecorder(&seams);
    takeOps();
    ASSERT_TRUE(row(kChat));
    // A clip held for review in the chat.
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("held.m4a"));
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A real file is needed because its removal from disk is part of what is checked.
    file.write(QByteArray(400, 'a'));
    file.close();
    // From here the voice session holds the clip for this chat, as it would a recording not yet
    // sent.
    state->voice().session().putBack(kChat, RecordedClip{clip, 2000, {3, 9}, "audio/mp4", "m4a"});
    QSignalSpy changed(state.get(), &AppState::changed);
    bots().botDeleted(kChat);
    EXPECT_FALSE(row(kChat));
    EXPECT_FALSE(chats().bots().contains(kChat));
    EXPECT_EQ(chats().unread(kChat), 0);
    EXPECT_FALSE(chats().hasWindow(kChat));
    // The chat is reported as gone, but silently and without a notice text, so that whoever reads
    // it can tell there is nothing to announce.
    ASSERT_TRUE(chats().goneChats.value());
    EXPECT_EQ(chats().goneChats.value()->id, kChat);
    EXPECT_TRUE(chats().goneChats.value()->silent);
    EXPECT_EQ(chats().goneChats.value()->notice(), std::nullopt);
    EXPECT_TRUE(takeOps().contains("DropChatOp"));
    // The whole list is compared, so the order counts: the chat's queue is dropped before the held
    // clip is taken. The 5 is the chat's id.
    EXPECT_EQ(seams.steps, (QStringList{"voiceQueue.dropChat 5", "voiceSession.takeHeld 5"}));
    EXPECT_FALSE(state->voice().session().holds(kChat));
    // The file may disappear a little after botDeleted() returns, so this polls instead of
    // checking once.
    EXPECT_TRUE(spinUntil([&clip] { return !QFile::exists(clip); }));
    EXPECT_GE(changed.size(), 1);
}
