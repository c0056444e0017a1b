// A message notification from the live socket to the desktop's notification daemon and a reply
// typed into it back to the server: the client, the process's bridge, the host's service and its
// daemon layer on a test bus, with the scripted daemon and the stand-in.

#include "send/send_fixture.h"

#include "desktop/mac_bridge.h"
#include "files/avatar_file_io.h"
#include "avatars/avatar_book.h"
#include "avatars/avatar_files.h"
#include "host/fdo_notifications.h"
#include "host/mac_native.h"
#include "state/live_events.h"
#include "state/notification_reply.h"
#include "support/fake_notifications.h"
#include "support/stand_in_files.h"
#include "support/stand_in_avatars.h"
#include "support/test_desk.h"

#include <QDBusConnection>
#include <QDir>
#include <QJsonArray>
#include <QUrl>
#include <QWidget>

#include <memory>

namespace doz::test {
namespace {

using doz::host::FdoNotifications;
using doz::host::MacNative;

class NotificationRoundTripTest : public SendTest {
protected:
    static constexpr qint64 kSender = 77;

    void SetUp() override
    {
        address = privateTestBus();
        if (address.isEmpty())
            GTEST_SKIP() << "no private bus could be started (dbus-daemon missing)";
        qputenv("ZAZAZID_ORIGIN", server.origin().toUtf8());
        // Earlier loads are forgotten and the cache folder is emptied, so a picture found there
        // later was put there during this run.
        _forgetAvatarLoads();
        QDir(avatarCacheDir()).removeRecursively();
        avatars.addPicture("an-128.jpg", pngBytes(16, 16, 0x2e8b57));
        server.on("GET", QStringLiteral("/api/v1/chats/%1/consents").arg(kGroup))
            .json(200, QJsonObject{{"bots", QJsonArray{}}});

        daemon = std::make_unique<FakeNotifications>(address);
        // The scripted daemon offers inline replies and body markup; the test accordingly expects
        // an inline-reply action and an escaped body.
        daemon->capabilities = {"actions", "body", "body-markup", "inline-reply"};
        ASSERT_TRUE(daemon->start());
        native.attach(&messenger, &window);
        native.setNotificationLayer(std::make_unique<FdoNotifications>(
            QDBusConnection::connectToBus(address, QStringLiteral("round-trip-host")),
            [this](const QString &id, const QString &action, std::optional<QString> text) {
                native.respond(id, action, std::move(text));
            }));
        // The client's side, bound as the program's start binds it.
        MacBridge &bridge = MacBridge::shared();
        bridge.attach(&messenger);
        await(bridge.listen());
        // The bridge is shared by the whole process while the state belongs to one test. Using the
        // state as context ends the connection with it, so a later reply cannot call into a
        // destroyed state.
        QObject::connect(&bridge, &MacBridge::replied, state.get(), [this](qint64 chat, const QString &text) {
            detach(replyFromNotification(*state, chat, text), "test reply");
        });
        // Comes after the replied handler is connected, so that whatever it releases finds a
        // receiver.
        bridge.deliverHeld();
        // The desk stores a pointer to this flag, so it needs storage that outlives SetUp.
        static const bool active = false;
        auto desk = std::make_unique<TestDesk>();
        desk->active = &active;
        state->live()._useDesk(std::move(desk));

        signIn();
        // The list may still have no connection, so last() is checked for null before isOpen().
        ASSERT_TRUE(spinUntil([&] { return server.ws().last() && server.ws().last()->isOpen(); }));
        settle();
    }
    void TearDown() override
    {
        server.release();
        settle();
        _forgetAvatarLoads();
        AvatarBook::instance().clear();
        qunsetenv("ZAZAZID_ORIGIN");
        // connectToBus returns the existing connection when a name is already in use, so leaving
        // this one open would tie a later SetUp to the old bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("round-trip-host"));
    }

    // A group member's message, as the live socket brings it.
    void arrives(qint64 id, const QString &text)
    {
        const QJsonObject message{{"id", id},
                                  {"bot_id", kGroup},
                                  {"sender", "bot"},
                                  {"text", text},
                                  {"date", 1'700'000'000 + id},
                                  {"from", QJsonObject{{"id", kSender}, {"name", "An"}, {"avatar", "an"}}}};
        server.ws().last()->sendJson(QJsonObject{{"type", "message"}, {"message", message}});
    }
    // Counts from one: posted(2) waits for two posts and returns the one at index 1. The wait uses
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    const FakeNotifications::Posted &posted(int count)
    {
        EXPECT_TRUE(spinUntil([&] { return daemon->posts.size() >= count; }));
        return daemon->posts[std::min<qsizetype>(count, daemon->posts.size()) - 1];
    }
    QList<RecordedRequest> groupSends() const { return server.requests("POST", "/api/v1/groups/7/messages"); }

    QString address;
    StandInAvatars avatars{server};
    std::unique_ptr<FakeNotifications> daemon;
    engine::Messenger messenger;
    MacNative native;
    QWidget window;
};

TEST_F(NotificationRoundTripTest, AMessageShowsOnTheDesktopAndAReplyTypedThereGoesToTheChat)
{
    arrives(900, "Hẹn <b>3 giờ</b> nhé");
    // Taken as a copy, because the reference points into the daemon's list, which grows with later
    // posts.
    const FakeNotifications::Posted shown = posted(1);
    EXPECT_EQ(shown.summary, "Nhóm");
    // The sender's tags must show as plain text: <b> arrives as &lt;b&gt;, so a message cannot
    // format the notification.
    EXPECT_EQ(shown.body, "Hẹn &lt;b&gt;3 giờ&lt;/b&gt; nhé");
    EXPECT_TRUE(shown.actions.contains("inline-reply"));
    const QString picture = QUrl(shown.hints.value("image-path").toString()).toLocalFile();
    EXPECT_EQ(picture, QDir(avatarCacheDir()).filePath("an-128.jpg"));

    daemon->reply(shown.number, "ok");
    ASSERT_TRUE(spinUntil([&] { return groupSends().size() == 1; }));
    EXPECT_EQ(groupSends()[0].json().toObject().value("text"), "ok");
    // A reply that was sent closes its notification and posts nothing new, so the count stays at
    // 1.
    ASSERT_TRUE(spinUntil([&] { return daemon->closes.contains(shown.number); }));
    EXPECT_EQ(daemon->posts.size(), 1);

    // A reply that cannot be sent comes back as the chat's notification, its text kept.
    server.on("POST", "/api/v1/groups/7/messages").json(500, QJsonObject{{"error", "Lỗi máy chủ."}});
    arrives(901, "Còn đó không?");
    const FakeNotifications::Posted again = posted(2);
    daemon->reply(again.number, "ok");
    const FakeNotifications::Posted failed = posted(3);
    // The failure takes the place of the notification that was answered instead of adding another.
    // It carries the typed text at its end and offers inline reply again, so the user can retry.
    EXPECT_EQ(failed.replaces, again.number);
    EXPECT_TRUE(failed.body.startsWith("Chưa gửi được tin trả lời, ")) << failed.body.toStdString();
    EXPECT_TRUE(failed.body.endsWith(": ok")) << failed.body.toStdString();
    EXPECT_TRUE(failed.actions.contains("inline-reply"));
}

} // namespace
} // namespace doz::test
