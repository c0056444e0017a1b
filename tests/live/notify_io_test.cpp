// Desktop notifications as the host receives them: the one chain of posts and withdrawals, the
// picture found within its limit, the one-time permission question, and the withdrawals of the live
// events, all through the process's bridge to a recording host.

#include "live/live_fixture.h"

#include "avatars/avatar_book.h"
#include "avatars/avatar_files.h"
#include "desktop/notify_io.h"
#include "files/avatar_file_io.h"
#include "home/home_tabs.h"
#include "state/home_state.h"
#include "state/notify_state.h"
#include "state/origins_state.h"
#include "support/recording_host.h"
#include "support/stand_in.h"
#include "support/stand_in_avatars.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <stdexcept>

namespace doz::test {
namespace {

// Runs a task on its own; the test reads whether it ended.
struct Running {
    // Turns true whether the task returned or threw; the error field tells the two apart.
    bool done = false;
    std::exception_ptr error;
};

// Starts the task at once and returns a record shared with the wrapper coroutine, so either side
// may let go first. The wrapper takes the task and the record as parameters and captures nothing,
// because the closure object is gone when run returns while the coroutine may still be suspended.
template<typename T>
std::shared_ptr<Running> run(QCoro::Task<T> task)
{
    auto out = std::make_shared<Running>();
    auto drive = [](QCoro::Task<T> t, std::shared_ptr<Running> o) -> QCoro::Task<> {
        try {
            co_await t;
        } catch (...) {
            // Kept in the record instead of leaving the wrapper, so a test can look at a failure
            // it expects.
            o->error = std::current_exception();
        }
        o->done = true;
    };
    detach(drive(std::move(task), out), "notify test task");
    return out;
}

class NotifyTest : public LiveTest {
protected:
    static constexpr qint64 kSender = 77;

    NotifyTest() : LiveTest(false)
    {
        qputenv("ZAZAZID_ORIGIN", server.origin().toUtf8());
        _forgetAvatarLoads();
        QDir(avatarCacheDir()).removeRecursively();
        AvatarBook::instance().clear();
        avatars.addPicture("old-128.jpg", "OLD");
        avatars.addPicture("new-128.jpg", "NEW");
        avatars.addPicture("team-128.jpg", "TEAM");
        // The chain is drained before the record is cleared, so that a call left over from the
        // set-up cannot turn up in a test's list.
        idle();
        host.calls.clear();
    }
    ~NotifyTest() override
    {
        // Stalled replies are let go first; a post still waiting for its picture would otherwise
        // hold up the chain that idle() waits for.
        server.release();
        idle();
        _forgetAvatarLoads();
        AvatarBook::instance().clear();
        qunsetenv("ZAZAZID_ORIGIN");
    }
    // Waits until every post and withdrawal issued so far has been answered.
    void idle()
    {
        // Gives work that is already queued a turn to issue its posts, so that they stand in the
        // chain before the empty job below.
        spinOnce();
        // An empty job joins the same chain as the posts and withdrawals. Since jobs run in order,
        // its end means that those ahead of it have ended too.
        auto nothing = []() -> QCoro::Task<> { co_return; };
        await(_inOrder(nothing), 5000);
    }
    // Empty when the call carried no picture.
    QString image(const RecordingHost::Call &call) const { return call.args.value("image").toString(); }

    StandIn server;
    StandInAvatars avatars{server};
    RecordingHost host;
};

// The forget has no picture to wait for, so it would overtake the post if the two did not share
// one chain.
TEST_F(NotifyTest, AForgetWaitsForThePostBeforeItEvenWhenItsPictureTakesThreeSeconds)
{
    server.on("GET", "/avatars/slow-128.jpg").stall(Reply::raw(200, "SLOW", "image/jpeg"));
    const qint64 start = clock.nowMs();
    auto posted = run(notifyMessage("Lan", "chào", QStringLiteral("chat:5"), {std::nullopt, "slow", {}, false}));
    auto forgot = run(forgetNotification(QStringLiteral("chat:5")));
    // The clock moves only once the picture has been requested, so the 3000 ms fall within the
    // load.
    ASSERT_TRUE(server.waitForRequests("GET", "/avatars/slow-128.jpg", 1));
    clock.advance(3000);
    spinOnce();
    EXPECT_TRUE(host.calls.isEmpty()) << host.labels().join(", ").toStdString();

    server.release();
    ASSERT_TRUE(spinUntil([&] { return posted->done && forgot->done; }));
    EXPECT_EQ(host.labels(), QStringList({"notify chat:5", "forget chat:5"}));
    EXPECT_EQ(QFileInfo(image(host.calls[0])).fileName(), "slow-128.jpg");
    // The post goes out when its picture arrives. The 3 s are within the limit, so the picture is
    // still used.
    EXPECT_EQ(host.calls[0].atMs, start + 3000);
}

TEST_F(NotifyTest, APictureStalledPastFourSecondsIsLeftOutAndTheChainGoesOnAfterAFailure)
{
    server.on("GET", "/avatars/stuck-128.jpg").stall();
    const qint64 start = clock.nowMs();
    auto posted = run(notifyMessage("Lan", "chào", QStringLiteral("chat:5"), {std::nullopt, "stuck", {}, false}));
    ASSERT_TRUE(server.waitForRequests("GET", "/avatars/stuck-128.jpg", 1));
    // Steps to 1 ms before the limit, where nothing may be posted yet, then onto the limit itself,
    // where the post goes out without its picture.
    clock.advance(kNotifyPictureMs - 1);
    spinOnce();
    EXPECT_TRUE(host.calls.isEmpty());
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return posted->done; }));
    ASSERT_EQ(host.labels(), QStringList({"notify chat:5"}));
    // The argument is missing altogether, not present with an empty path.
    EXPECT_FALSE(host.calls[0].args.contains("image"));
    EXPECT_EQ(host.calls[0].atMs, start + kNotifyPictureMs);

    // A job that fails gives its failure to its caller; the next one still runs.
    auto failing = []() -> QCoro::Task<> {
        // Puts the failure off to a later turn, so the next post is already queued behind this job
        // when it throws.
        co_await engine::nextTurn();
        throw std::runtime_error("host gone");
    };
    auto failed = run(_inOrder(failing));
    auto next = run(notifyMessage("Minh", "hai", QStringLiteral("chat:6")));
    ASSERT_TRUE(spinUntil([&] { return failed->done && next->done; }));
    EXPECT_TRUE(failed->error);
    EXPECT_EQ(host.labels().constLast(), "notify chat:6");
}

TEST_F(NotifyTest, AGroupMessageShowsItsSendersNewestPictureOrWithoutPreviewsTheGroups)
{
    const qint64 group = -kGroupIdBase - 5;
    BotInfo team = botRecord(group, "Team");
    team.isGroup = true;
    team.avatar = "team";
    known(team);
    // The book knows a newer key for the sender than the message carries ("old"), so the file name
    // shows which of the two was used.
    AvatarBook::instance().learn(kSender, "new");
    ChatMessage said = liveMessage(group, 9);
    said.from = MessageSender{kSender, "ann", "Ann", false, "old"};
    live().onEvent(messageFrame(said));
    ASSERT_TRUE(spinUntil([&] { return host.callsOf("notify").size() == 1; }));
    const RecordingHost::Call first = host.callsOf("notify")[0];
    EXPECT_EQ(first.args.value("title"), "Team");
    EXPECT_EQ(first.args.value("id"), QStringLiteral("chat:%1").arg(group));
    EXPECT_EQ(QFileInfo(image(first)).fileName(), "new-128.jpg");
    // The host is given the path of a file in the avatar cache, which has to exist by the time the
    // call is made.
    EXPECT_EQ(QFileInfo(image(first)).absolutePath(), QFileInfo(avatarCacheDir()).absoluteFilePath());
    EXPECT_TRUE(QFile::exists(image(first)));

    setting([](UserSettings &s) { s.previews = false; });
    said.id = 10;
    live().onEvent(messageFrame(said));
    ASSERT_TRUE(spinUntil([&] { return host.callsOf("notify").size() == 2; }));
    // With previews off neither the text nor the sender's face may show: the body is a general
    // line and the picture is the group's own.
    EXPECT_EQ(QFileInfo(image(host.callsOf("notify")[1])).fileName(), "team-128.jpg");
    EXPECT_EQ(host.callsOf("notify")[1].args.value("body"), "Tin nhắn mới");

    // A call's picture is found the same way; no key, no picture.
    const std::optional<QString> call = await(callPicture("old", kSender));
    ASSERT_TRUE(call);
    EXPECT_EQ(QFileInfo(*call).fileName(), "new-128.jpg");
    // This sender was never taught to the book, so nothing stands in for the empty key.
    EXPECT_FALSE(await(callPicture("", 12345)));
}

TEST_F(NotifyTest, TheQuestionIsAskedOnceBetweenSignOutsAndALateReadAppliesNothing)
{
    host.answers.insert("notificationStatus", "notDetermined");
    known(botRecord(kBot, "A"));
    NotifyState &notifications = state->notifications();
    live().onEvent(messageFrame(liveMessage(kBot, 1)));
    // Taken after the message was handled, so the single change expected below is the one that
    // raises the question.
    const int before = changes;
    ASSERT_TRUE(spinUntil([&] { return notifications.askNotify(); }));
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(host.callsOf("notificationStatus").size(), 1);

    live().onEvent(messageFrame(liveMessage(kBot, 2)));
    idle();
    EXPECT_EQ(host.callsOf("notificationStatus").size(), 1) << "asked once";

    // The answer to the home screen's question: the desktop is asked, then the status read again.
    host.calls.clear();
    // Each sign-out takes the question down and moves the round on by one.
    const int round = notifications.notifyAskRound();
    notifications._signedOut();
    EXPECT_FALSE(notifications.askNotify());
    EXPECT_EQ(notifications.notifyAskRound(), round + 1);

    // After the sign-out the check runs again; its read comes back after another sign-out.
    host.held.insert("notificationStatus");
    live().onEvent(messageFrame(liveMessage(kBot, 3)));
    ASSERT_TRUE(spinUntil([&] { return host.callsOf("notificationStatus").size() == 1; }));
    // The status read is still unanswered here, which makes its answer belong to the session that
    // just ended.
    notifications._signedOut();
    // Counted after the sign-out, so only a change caused by the late answer could move it.
    const int quiet = changes;
    host.answerHeld();
    idle();
    EXPECT_FALSE(notifications.askNotify());
    EXPECT_EQ(changes, quiet);

    // Notifications off: nothing is asked, and a later message with them on asks.
    host.held.clear();
    host.calls.clear();
    // Signing out lets the check run afresh. The missing status read below is then due to the
    // setting and not to the question having been asked before.
    notifications._signedOut();
    setting([](UserSettings &s) { s.notifications = false; });
    live().onEvent(messageFrame(liveMessage(kBot, 4)));
    idle();
    EXPECT_TRUE(host.callsOf("notificationStatus").isEmpty());
    setting([](UserSettings &s) { s.notifications = true; });
    // The message that came with notifications off did not use up the one question.
    live().onEvent(messageFrame(liveMessage(kBot, 5)));
    ASSERT_TRUE(spinUntil([&] { return notifications.askNotify(); }));
}

TEST_F(NotifyTest, AllowingAsksTheDesktopThenReadsTheStatusAgain)
{
    NotifyState &notifications = state->notifications();
    // Without a first read, yes only asks.
    await(notifications.allowNotify(true));
    EXPECT_EQ(host.labels(), QStringList({"requestNotifications"}));
    EXPECT_FALSE(notifications.permissionStatus());

    // Once a status has been read, a later yes also reads it again after asking, as the three
    // calls further down show.
    host.answers.insert("notificationStatus", "provisional");
    await(notifications.refreshNotifyStatus());
    EXPECT_EQ(notifications.permissionStatus(), "provisional");
    EXPECT_FALSE(notifications.alertStyle()) << "read with a granted status only";

    host.calls.clear();
    host.answers.insert("notificationStatus", "granted");
    host.answers.insert("notificationStyle", QVariantMap{{"alerts", false}, {"badge", true}});
    await(notifications.allowNotify(true));
    EXPECT_EQ(host.labels(), QStringList({"requestNotifications", "notificationStatus", "notificationStyle"}));
    EXPECT_EQ(notifications.permissionStatus(), "granted");
    ASSERT_TRUE(notifications.alertStyle());
    EXPECT_FALSE(notifications.alertStyle()->alerts);

    host.calls.clear();
    await(notifications.allowNotify(false));
    // A no never reaches the desktop.
    EXPECT_TRUE(host.calls.isEmpty());

    // The window coming to the front withdraws every notification once and reads the status again.
    state->origins().windowActivityChanged();
    idle();
    EXPECT_EQ(host.labels(), QStringList({"forgetAll", "notificationStatus", "notificationStyle"}));
}

TEST_F(NotifyTest, ADeletedMessageTakesItsPersonChatsNotificationAway)
{
    const qint64 person = 3000;
    BotInfo lan = botRecord(person, "Lan");
    lan.isPerson = true;
    listed(lan);
    api->people->insert(person);
    live().onEvent(messageFrame(liveMessage(person, 9)));
    ASSERT_TRUE(spinUntil([&] { return host.callsOf("notify").size() == 1; }));
    // The post is finished and cleared away first, so the lists below hold withdrawals only.
    idle();
    host.calls.clear();

    // Message 8 is not the one notified, so the notification for 9 stays. The second frame names 9
    // among its ids and brings exactly one withdrawal.
    live().onEvent(QJsonObject{{"type", "messages_deleted"}, {"bot_id", person}, {"ids", QJsonArray{8}}});
    idle();
    EXPECT_TRUE(host.calls.isEmpty());
    live().onEvent(QJsonObject{{"type", "messages_deleted"}, {"bot_id", person}, {"ids", QJsonArray{9, 8}}});
    idle();
    EXPECT_EQ(host.labels(), QStringList({QStringLiteral("forget chat:%1").arg(person)}));
}

TEST_F(NotifyTest, TheSettingsPageOpensWhereTheDesktopHasOne)
{
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir bin;
    // PATH holds just an empty directory, so no settings program can be found until the script
    // below is written there.
    qputenv("PATH", bin.path().toUtf8());
    EXPECT_FALSE(NotifyState::canOpenNotifySettings());
    state->notifications().openNotifySettings(); // nothing to start

    const QString opened = bin.filePath("opened");
    QFile program(bin.filePath("systemsettings"));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    // The script writes its arguments to a file. It names /bin/sh in full and echo is built into
    // the shell, so it runs even with this bare PATH.
    program.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(opened).toUtf8());
    program.close();
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(NotifyState::canOpenNotifySettings());
    state->notifications().openNotifySettings();
    // Put back before the wait, so that a failed assertion there does not leave later tests with
    // the bare PATH.
    qputenv("PATH", path);
    // The program runs on its own, and the shell creates the file before echo fills it, so the
    // wait is for content and not for existence.
    ASSERT_TRUE(spinUntil([&] { return QFile(opened).size() > 0; }, 5000));
    QFile said(opened);
    ASSERT_TRUE(said.open(QIODevice::ReadOnly));
    EXPECT_EQ(said.readAll().trimmed(), "kcm_notifications");
}

} // namespace
} // namespace doz::test
