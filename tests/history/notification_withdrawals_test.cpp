// The chat's desktop notification goes when the chat is read here, and every notification goes when
// the account signs out: what the host is told, in order with what the server is asked.

#include "history/history_fixture.h"

#include "desktop/notify_io.h"
#include "state/notify_state.h"
#include "support/recording_host.h"

#include <QRegularExpression>
#include <QStringList>

namespace doz::test {
namespace {

class NotificationWithdrawalsTest : public HistoryTest {
protected:
    NotificationWithdrawalsTest()
    {
        host.onCall = [this](const RecordingHost::Call &call) { timeline.append("host " + call.label()); };
        QObject::connect(&server, &StandIn::requestReceived, &server, [this](int index) {
            const RecordedRequest &request = server.requests()[index];
            if (request.path == StandInHistory::readPath(kChat))
                timeline.append("server read");
        });
    }
    void idle()
    {
        auto nothing = []() -> QCoro::Task<> { co_return; };
        await(_inOrder(nothing));
    }

    RecordingHost host;
    QStringList timeline;
};

TEST_F(NotificationWithdrawalsTest, ReadingAChatWithdrawsItsNotificationBeforeTheRequestAndAtZeroUnread)
{
    history.setReadId(kChat, 100);
    signIn();
    await(chats().openChat(kChat, true));
    ASSERT_EQ(chats().unread(kChat), 10);
    idle();
    timeline.clear();

    await(chats().markRead(kChat, 120));
    idle();
    EXPECT_EQ(chats().unread(kChat), 0);
    // Only the withdrawals and the read matter here; the unread total also reaches the host's badge.
    const QStringList withdrawals = timeline.filter(QRegularExpression(QStringLiteral("^(host forget|server)")));
    EXPECT_EQ(withdrawals, QStringList({"host forget chat:5", "server read", "host forget chat:5"}));
}

TEST_F(NotificationWithdrawalsTest, SigningOutWithdrawsEveryNotificationOnce)
{
    signIn();
    host.answers.insert("notificationStatus", "notDetermined");
    await(state->notifications().refreshNotifyStatus());
    idle();
    timeline.clear();
    const int round = state->notifications().notifyAskRound();

    await(state->session().signOut());
    idle();
    EXPECT_EQ(timeline.count("host forgetAll"), 1) << timeline.join(", ").toStdString();
    EXPECT_EQ(state->notifications().notifyAskRound(), round + 1);
    // What the desktop allows outlives the account.
    EXPECT_EQ(state->notifications().permissionStatus(), "notDetermined");
}

} // namespace
} // namespace doz::test
