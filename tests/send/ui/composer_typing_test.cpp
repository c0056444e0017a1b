// Typing notes from the composer dock of a signed-in session: only person chats announce, only the
// user's own edits count, clearing the text cancels the announcement, and a send starts afresh.

#include "send/send_fixture.h"

#include "conversation/ui/chat_screen.h"
#include "conversation/ui/composer.h"
#include "state/origins_state.h"
#include "widgets/controls/text_fields.h"

#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {
namespace {

class ComposerTypingTest : public SendTest {
protected:
    ~ComposerTypingTest() override
    {
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ChatScreen &open(qint64 chat)
    {
        screen = std::make_unique<ChatScreen>(*state, chat, false);
        screen->resize(700, 600);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        settle();
        return *screen;
    }
    // The person chat open with its field focused, in a session whose live socket is up.
    QWidget *personField()
    {
        signIn();
        EXPECT_TRUE(server.ws().waitForConnections(1));
        EXPECT_TRUE(spinUntil([this] { return state->origins().socketUp(); }));
        state->api->people->insert(kPerson);
        QWidget *field = open(kPerson).composer()->editor();
        field->setFocus();
        return field;
    }
    // The typing frames the stand-in received for the chat, as their actions, in order.
    QStringList sent(qint64 chat)
    {
        for (int i = 0; i < 5; ++i)
            spinOnce();
        QStringList actions;
        WsConnection *socket = server.ws().last();
        if (!socket)
            return actions;
        for (const QString &text : socket->received()) {
            const QJsonObject f = QJsonDocument::fromJson(text.toUtf8()).object();
            if (f.value("type") == "typing" && f.value("chat_id").toInteger() == chat)
                actions.append(f.value("action").toString());
        }
        return actions;
    }

    std::unique_ptr<ChatScreen> screen;
};

} // namespace

TEST_F(ComposerTypingTest, OnlyTheUsersEditsInAPersonChatAnnounceTyping)
{
    QWidget *field = personField();
    QTest::keyClicks(field, "a");
    EXPECT_EQ(sent(kPerson), QStringList{"typing"});
    QTest::keyClick(field, Qt::Key_Backspace); // the last character gone: cancel
    EXPECT_EQ(sent(kPerson), (QStringList{"typing", "cancel"}));
    clock.advance(5'000);
    screen->composer()->setText("từ bản nháp"); // the program's own change announces nothing
    EXPECT_EQ(sent(kPerson), (QStringList{"typing", "cancel"}));

    ChatScreen &bot = open(kBot);
    bot.composer()->editor()->setFocus();
    QTest::keyClicks(bot.composer()->editor(), "xin chao");
    EXPECT_TRUE(sent(kBot).isEmpty());
}

TEST_F(ComposerTypingTest, TypingRightAfterASendAnnouncesTypingAgain)
{
    QWidget *field = personField();
    QTest::keyClicks(field, "chao");
    clock.advance(1'000);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([this] { return messages.madeIn(kPerson) == 1; }));
    clock.advance(1'000);
    QTest::keyClicks(field, "b");
    EXPECT_EQ(sent(kPerson), (QStringList{"typing", "typing"})) << "2 s after the first announcement";
    // Without a send in between the limits hold.
    clock.advance(1'000);
    QTest::keyClicks(field, "c");
    EXPECT_EQ(sent(kPerson), (QStringList{"typing", "typing"}));
}

} // namespace doz::test
