// A reply typed into a chat notification: sent like any message, and never lost when the chat
// needs consent first or the send fails.

#include "send/send_fixture.h"

#include "state/accounts_state.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/notification_reply.h"
#include "state/prefs_state.h"
#include "support/test_desk.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

class NotificationReplyTest : public SendTest {
protected:
    NotificationReplyTest()
    {
        auto desk = std::make_unique<TestDesk>();
        // The desk holds pointers to the fixture's members, so a test can still flip windowActive
        // or read the lists after the desk has moved into the live state.
        desk->active = &windowActive;
        desk->notes = &notes;
        desk->withdrawn = &withdrawn;
        state->live()._useDesk(std::move(desk));
        QObject::connect(&state->home(), &HomeState::openRequests, [this](qint64 chat) { opened.append(chat); });
    }
    void reply(qint64 chat, const char *text) { await(replyFromNotification(*state, chat, QString::fromUtf8(text))); }
    void consentNeeded(bool needed)
    {
        server.on("GET", QStringLiteral("/api/v1/consents/%1").arg(kBot)).json(200, QJsonObject{{"needed", needed}});
    }
    QList<RecordedRequest> sent(qint64 chat) const { return server.requests("POST", textPath(chat)); }

    QList<MessageNote> notes;
    QStringList withdrawn;
    QList<qint64> opened;
    bool windowActive = false;
};

TEST_F(NotificationReplyTest, AReplyIsSentAndTheChatsNotificationGoes)
{
    signIn();
    // Drops what was withdrawn up to here, so the checks below see only what the reply caused.
    withdrawn.clear();
    reply(kPerson, "  chào Lan \n");
    ASSERT_EQ(sent(kPerson).size(), 1);
    EXPECT_EQ(sent(kPerson)[0].json().toObject().value("text"), "chào Lan");
    EXPECT_FALSE(sent(kPerson)[0].json().toObject().contains("client_id"));
    EXPECT_TRUE(server.requests("GET", QStringLiteral("/api/v1/consents/%1").arg(kPerson)).isEmpty());
    // Equal counts mean that no other chat's id was withdrawn, however often this one was. An
    // empty list would pass too, hence the next check.
    EXPECT_EQ(withdrawn.count("chat:3000"), withdrawn.size());
    EXPECT_FALSE(withdrawn.isEmpty());
    EXPECT_FALSE(pendingIn(kPerson)) << "the server's message replaced the staged copy";
    EXPECT_TRUE(notes.isEmpty());

    reply(kPerson, "   ");
    EXPECT_EQ(sent(kPerson).size(), 1) << "a blank reply does nothing";
}

TEST_F(NotificationReplyTest, ABotNeedingConsentGetsTheReplyAsADraftAndComesForward)
{
    signIn();
    consentNeeded(true);
    reply(kBot, "trả lời");
    EXPECT_TRUE(sent(kBot).isEmpty());
    EXPECT_EQ(state->preferences().draftFor(kBot), "trả lời");
    EXPECT_EQ(opened, QList<qint64>{kBot});
}

TEST_F(NotificationReplyTest, AFailedSendLandsBelowTheDraftAndTellsTheUserOnce)
{
    signIn();
    // The lookup lets the reply through, so the refusal comes only from the POST, after the text
    // was staged.
    consentNeeded(false);
    await(state->preferences().saveDraft(kBot, QStringLiteral("nháp")));
    server.on("POST", textPath(kBot)).json(403, QJsonObject{{"error", "Cần đồng ý."}, {"code", "consent_required"}});
    QSignalSpy notices(state.get(), &AppState::notices);

    reply(kBot, "trả lời");
    // The older draft stays first and the reply follows on its own line.
    EXPECT_EQ(state->preferences().draftFor(kBot), "nháp\ntrả lời");
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0][0].toString(), "Cần đồng ý.");
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0].id, "chat:5");
    EXPECT_EQ(notes[0].body, "Chưa gửi được tin trả lời, chữ đã lưu vào nháp: trả lời");
    EXPECT_FALSE(pendingIn(kBot)) << "the staged copy of a failed send goes";

    // The refused consent is asked for again: the next reply waits in the draft, which already ends
    // with it and is not extended.
    server.clearRequests();
    reply(kBot, "trả lời");
    // The recorded requests were cleared above, so an empty list means this second reply posted
    // nothing.
    EXPECT_TRUE(sent(kBot).isEmpty());
    EXPECT_EQ(state->preferences().draftFor(kBot), "nháp\ntrả lời");
    // One entry in all: the failed send did not bring the chat forward, only the reply held back
    // for consent did.
    EXPECT_EQ(opened, QList<qint64>{kBot});
}

TEST_F(NotificationReplyTest, AGroupDraftStaysOnTheDeviceAndTheNoticeSaysSo)
{
    signIn();
    // A group's consents come from their own route as a list of bots. With none listed the reply
    // goes on to the POST, which fails.
    server.on("GET", QStringLiteral("/api/v1/chats/%1/consents").arg(kGroup))
        .json(200, QJsonObject{{"bots", QJsonArray{}}});
    server.on("POST", "/api/v1/groups/7/messages").json(500, QJsonObject{{"error", "Lỗi máy chủ."}});
    // Previews off: the body carries no reply text; an active window gets no notification.
    accounts.setSettings(state->user()->id, QJsonObject{{"previews", false}});
    // The setting changed on the server after sign-in, so the client has to load it again before
    // the reply.
    await(state->preferences().loadPrefs());
    ASSERT_FALSE(state->preferences().settings().previews);
    reply(kGroup, "nhóm ơi");
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0].title, "Nhóm");
    EXPECT_EQ(notes[0].body.toStdString(), "Chưa gửi được tin trả lời, chữ được giữ trong nháp trên máy này");
    EXPECT_EQ(state->preferences().draftFor(kGroup), "nhóm ơi");

    windowActive = true;
    // The POST still answers 500, so this reply fails as well; the count stays at 1 because the
    // window is active.
    reply(kGroup, "lần nữa");
    EXPECT_EQ(notes.size(), 1);
}

TEST_F(NotificationReplyTest, ASignedOutAppSendsNothingAndSaysSoWithTheText)
{
    // Unlike a failed group send, a reply made while signed out is noted even with the window
    // active.
    windowActive = true;
    reply(kPerson, " chào ");
    EXPECT_TRUE(sent(kPerson).isEmpty());
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0].id, "chat:3000");
    EXPECT_EQ(notes[0].title, "DOZ Chat");
    // Without an account the note itself carries the text, trimmed from " chào " to "chào".
    EXPECT_EQ(notes[0].body, "Chưa gửi được tin trả lời vì chưa đăng nhập: chào");
    EXPECT_FALSE(notes[0].silent);
    // Calls the click handler by hand; the single entry checked next shows that the reply alone
    // had not opened the chat.
    notes[0].onClick();
    EXPECT_EQ(opened, QList<qint64>{kPerson});
}

} // namespace
} // namespace doz::test
