// The host's notifications through the desktop's notification daemon: the scripted daemon on a bus of
// the test process's own, and a smoke run against a real daemon (dunst) on a virtual display.
#include "engine/clock.h"
#include "host/fdo_notifications.h"
#include "host/mac_native.h"
#include "base/debug_log.h"
#include "support/fake_notifications.h"
#include "support/test_helpers.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

#include <memory>

using namespace doz;
using doz::engine::Messenger;
using doz::engine::MethodChannel;
using doz::engine::Side;
using doz::host::FdoNotifications;
using doz::host::MacNative;
using doz::test::FakeNotifications;

namespace fdo_notifications_test {

// It outlives each test because the print sink is process-wide, so SetUp empties it and lines()
// flushes pending output before reading it.
QStringList printed;

// A host connection of its own on the test bus, as the program's session bus would be.
QDBusConnection hostConnection(const QString &address)
{
    // QDBusConnection hands back the existing connection when a name is reused. Counting up gives
    // "fdo-host-1", "fdo-host-2" and so on, so a later host never shares an earlier host's
    // connection.
    static int serial = 0;
    return QDBusConnection::connectToBus(address, QStringLiteral("fdo-host-%1").arg(++serial));
}

// The host's service with the daemon's layer, and the App's end of the channel.
struct FdoHost {
    // Declared first because native and app both hold its address: it is built before them and
    // destroyed after them.
    Messenger messenger;
    MacNative native;
    MethodChannel app{&messenger, MacNative::channelName, Side::App};
    // Not owned. The layer belongs to native once setNotificationLayer has taken it; this pointer
    // only lets tests ask for delivered() and closeCalls().
    FdoNotifications *layer = nullptr;
    QStringList sent; // host-to-app calls, as "method {json of the arguments}"

    // Both callbacks set up here capture this, so an FdoHost has to stay where it was built: tests
    // hold it through a unique_ptr or as a local and never copy it.
    FdoHost(const QDBusConnection &bus, QWidget *window)
    {
        native.attach(&messenger, window);
        // The layer knows nothing of the channel. A click, button or reply from the daemon comes
        // out through this callback into native.respond, which turns it into the calls that end up
        // in sent.
        auto fdo = std::make_unique<FdoNotifications>(
            bus, [this](const QString &id, const QString &action, std::optional<QString> text) {
                native.respond(id, action, std::move(text));
            });
        // Taken before the move below, after which fdo is empty.
        layer = fdo.get();
        native.setNotificationLayer(std::move(fdo));
        // Installed before the first take, so whatever the host sends from then on is recorded.
        app.setMethodCallHandler([this](QString method, QVariant args) -> QCoro::Task<QVariant> {
            QStringList parts{method};
            // Arguments that are not a map give an empty one, so a call such as "reopen" is
            // recorded as its bare name.
            const QVariantMap map = args.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                parts << it.key() + QLatin1Char('=') + it.value().toString();
            // A QVariantMap iterates in key order, not insertion order: an answered call is
            // recorded as "callAction action=answer id=call:3", with action before id.
            sent.append(parts.join(QLatin1Char(' ')));
            co_return QVariant();
        });
        // The App listens from its first take on.
        call(QStringLiteral("takeLaunchClick"));
    }
    QVariant call(const QString &method, const QVariant &args = {})
    {
        // Waits for the host's reply, so it cannot be used where the reply depends on the test
        // moving the manual clock; such a test calls app.invokeMethod itself.
        return doz::test::await(app.invokeMethod(method, args));
    }
    // A reply with no value counts as false, the same as a refused post.
    bool notify(const QVariantMap &args) { return call(QStringLiteral("notify"), args).toBool(); }
};

// The daemon is created in SetUp but not started, so a test can first set its capabilities,
// slowness or do-not-disturb state, or leave it off the bus altogether.
class FdoNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here also skips the test body, with daemon still null.
        address = doz::test::privateTestBus();
        if (address.isEmpty())
            GTEST_SKIP() << "no private bus could be started (dbus-daemon missing)";
        daemon = std::make_unique<FakeNotifications>(address);
        printed.clear();
        setDebugPrintSink([](const QString &line) { printed.append(line); });
    }
    // This runs even when SetUp skipped, so it touches only the print sink. The flush comes first
    // so that pending lines still go to this test's sink.
    void TearDown() override
    {
        flushDebugPrint();
        setDebugPrintSink(nullptr);
    }
    // The daemon first, then the host.
    FdoHost &start(bool withDaemon = true)
    {
        if (withDaemon) {
            // EXPECT rather than ASSERT, because ASSERT can only return from a void function.
            EXPECT_TRUE(daemon->start());
        }
        // The new host is built before the assignment drops an old one. Tests that start several
        // hosts reset the old one first, so two are never on the bus together.
        host = std::make_unique<FdoHost>(hostConnection(address), &window);
        return *host;
    }
    const FakeNotifications::Posted &lastPost()
    {
        // This waits only for the first post. With one already there it returns at once, so it
        // does not wait for a newer one.
        EXPECT_TRUE(doz::test::spinUntil([&] { return !daemon->posts.isEmpty(); }, 2000));
        return daemon->posts.constLast();
    }
    QStringList lines()
    {
        flushDebugPrint();
        return printed;
    }

    // Time for the host stands still until a test calls advance, which lets the one-second limits
    // be checked at 999 and 1000 milliseconds exactly. It is declared before scoped, which refers
    // to it.
    ManualClock clock;
    ScopedClock scoped{clock};
    QString address;
    QWidget window;
    std::unique_ptr<FakeNotifications> daemon;
    // Declared last so that it is destroyed first, while the window, daemon and clock it works
    // with still exist.
    std::unique_ptr<FdoHost> host;
};

// The part of the id before the colon picks the buttons, hints and timeout; the daemon's
// capabilities decide whether the body is escaped and whether a reply is offered.
TEST_F(FdoNotificationsTest, ContentFollowsTheIdAndWhatTheDaemonCanDo)
{
    struct Case {
        const char *name;
        QStringList capabilities;
        QString id;
        QString body;
        QStringList actions;
        // Only what comes on top of the two hints that every case shares.
        QVariantMap extraHints;
        // In the notification specification -1 leaves the expiry to the daemon and 0 means the
        // notification never expires, which keeps a call on screen until it is dealt with.
        int timeout;
    };
    // Expected only when the id is a chat and the daemon offers inline-reply; either one alone
    // adds neither these hints nor the reply button.
    const QVariantMap replyHints{{"x-kde-reply-placeholder-text", "Tin nhắn"},
                                 {"x-kde-reply-submit-button-text", "Gửi"}};
    // The first two rows differ only in body-markup: with it the text is escaped so that "<b>"
    // shows as typed, without it the text goes out unchanged. The call and note rows offer
    // inline-reply and still get no reply button, since that is for chats alone.
    const QList<Case> cases{
        {"markup and reply",
         {"actions", "body-markup", "inline-reply"},
         "chat:5",
         "&lt;b&gt;x&lt;/b&gt; &amp; y",
         {"default", "Mở", "inline-reply", "Trả lời"},
         replyHints,
         -1},
        {"plain body",
         {"actions", "inline-reply"},
         "chat:5",
         "<b>x</b> & y",
         {"default", "Mở", "inline-reply", "Trả lời"},
         replyHints,
         -1},
        {"no inline reply",
         {"actions", "body-markup"},
         "chat:5",
         "&lt;b&gt;x&lt;/b&gt; &amp; y",
         {"default", "Mở"},
         {},
         -1},
        {"call",
         {"actions", "inline-reply"},
         "call:9",
         "<b>x</b> & y",
         {"zazazid.answer", "Nghe", "zazazid.decline", "Từ chối"},
         {{"urgency", QVariant::fromValue(uchar(2))}},
         0},
        {"other", {"actions", "inline-reply"}, "note:1", "<b>x</b> & y", {"default", "Mở"}, {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        daemon = std::make_unique<FakeNotifications>(address);
        // Set before the host starts, because the host asks for the capabilities once and keeps
        // the answer.
        daemon->capabilities = c.capabilities;
        FdoHost &h = start();
        ASSERT_TRUE(h.notify({{"id", c.id}, {"title", "Lan"}, {"body", "<b>x</b> & y"}}));
        const FakeNotifications::Posted &post = lastPost();
        EXPECT_EQ(post.app, QStringLiteral("DOZ Chat"));
        EXPECT_EQ(post.icon, QStringLiteral("doz-chat"));
        // Zero asks the daemon for a new notification rather than a replacement.
        EXPECT_EQ(post.replaces, 0u);
        EXPECT_EQ(post.summary, QStringLiteral("Lan"));
        EXPECT_EQ(post.body, c.body);
        EXPECT_EQ(post.actions, c.actions);
        // The whole map is compared, so a hint too many fails the case just as a missing one does.
        QVariantMap hints{{"desktop-entry", "doz-chat"}, {"sound-name", "message-new-instant"}};
        hints.insert(c.extraHints);
        EXPECT_EQ(post.hints, hints);
        EXPECT_EQ(post.timeout, c.timeout);
        // The host goes before the next round replaces the daemon it talks to.
        host.reset();
    }
}

TEST_F(FdoNotificationsTest, AnIdPostedAgainReplacesItsNotificationAndSilentSuppressesTheSound)
{
    FdoHost &h = start();
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "một"}}));
    ASSERT_TRUE(h.notify({{"id", "chat:6"}, {"title", "Minh"}, {"body", "hai"}}));
    // The same id as the first post, so it should reuse that notification's number although chat:6
    // was posted in between.
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "ba"}, {"silent", true}}));
    ASSERT_EQ(daemon->posts.size(), 3);
    const uint first = daemon->posts[0].number;
    EXPECT_NE(daemon->posts[1].number, first);
    EXPECT_EQ(daemon->posts[2].replaces, first);
    EXPECT_EQ(daemon->posts[2].number, first);
    EXPECT_EQ(daemon->posts[2].hints.value("suppress-sound"), QVariant(true));
    EXPECT_FALSE(daemon->posts[2].hints.contains("sound-name"));
    // Three posts but two notifications on screen, as the third took the place of the first.
    EXPECT_EQ(daemon->shown.size(), 2);

    // Closed on screen: the next post is a new one.
    daemon->closeByUser(first);
    // The close reaches the host as a signal. Posting before it has arrived would still name the
    // old number as the one to replace.
    ASSERT_TRUE(doz::test::spinUntil([&] { return !h.layer->delivered().contains("chat:5"); }, 2000));
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "bốn"}}));
    EXPECT_EQ(daemon->posts.constLast().replaces, 0u);
}

TEST_F(FdoNotificationsTest, WithoutADaemonNothingIsAllowedUntilOneAppears)
{
    FdoHost &h = start(false);
    EXPECT_EQ(h.call("notificationStatus"), QVariant(QStringLiteral("denied")));
    EXPECT_EQ(h.call("requestNotifications"), QVariant(false));
    // The missing picture matters: a refused post must not even print its picture line, which the
    // empty lines() below confirms.
    EXPECT_FALSE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "x"}, {"image", "/nonexistent.png"}}));
    // The badge does not depend on the daemon, so only alerts turns false.
    EXPECT_EQ(h.call("notificationStyle"), QVariant(QVariantMap{{"alerts", false}, {"badge", true}}));
    // Well past the one second after which the delivered list would be printed.
    clock.advance(2000);
    EXPECT_EQ(lines(), QStringList());

    ASSERT_TRUE(daemon->start());
    // The same host, not restarted: an earlier refusal is not kept, so this question reaches the
    // new daemon.
    EXPECT_EQ(h.call("notificationStatus"), QVariant(QStringLiteral("granted")));
    EXPECT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "x"}}));
    EXPECT_EQ(daemon->posts.size(), 1);

    // Leave is kept while the daemon owns its name: no second question.
    const int asked = daemon->informationCalls;
    EXPECT_EQ(h.call("notificationStatus"), QVariant(QStringLiteral("granted")));
    EXPECT_EQ(daemon->informationCalls, asked);

    // The daemon went away: asked again, and refused.
    daemon->stop();
    // Once the delivered list is empty the host has noticed that the daemon left. Asking sooner
    // could still get the remembered leave.
    ASSERT_TRUE(doz::test::spinUntil([&] { return h.layer->delivered().isEmpty(); }, 2000));
    EXPECT_EQ(h.call("notificationStatus"), QVariant(QStringLiteral("denied")));
}

TEST_F(FdoNotificationsTest, ADaemonThatAnswersAfterOneSecondIsDenied)
{
    daemon->slow = true;
    FdoHost &h = start();
    // Not awaited through call(), which would wait for an answer that cannot come until the clock
    // is moved below.
    auto asked = h.app.invokeMethod("notificationStatus");
    std::optional<QVariant> status;
    // The task and the result are parameters, not captures: the lambda object is gone at the end
    // of this statement, while the coroutine goes on and keeps its parameters.
    auto waiting = [](QCoro::Task<QVariant> t, std::optional<QVariant> &out) -> QCoro::Task<> {
        out = co_await std::move(t);
    }(std::move(asked), status);
    // The clock moves only after the question has reached the daemon, so the whole second is
    // counted while it is waiting.
    ASSERT_TRUE(doz::test::spinUntil([&] { return daemon->informationCalls == 1; }, 2000));
    clock.advance(999);
    // Gives an answer that came too early the chance to show before the check.
    doz::test::spinOnce();
    EXPECT_FALSE(status);
    clock.advance(1);
    ASSERT_TRUE(doz::test::spinUntil([&] { return status.has_value(); }, 2000));
    EXPECT_EQ(*status, QVariant(QStringLiteral("denied")));

    // A late answer gives no leave by itself; the next question, answered in time, does.
    daemon->answerHeld();
    daemon->slow = false;
    EXPECT_EQ(h.call("notificationStatus"), QVariant(QStringLiteral("granted")));
}

TEST_F(FdoNotificationsTest, StyleFollowsTheDaemonsDoNotDisturb)
{
    // A daemon without the property counts as one that is not inhibited, so only an explicit true
    // turns alerts off.
    const QList<std::pair<std::optional<bool>, bool>> cases{{std::nullopt, true}, {false, true}, {true, false}};
    for (const auto &[inhibited, alerts] : cases) {
        SCOPED_TRACE(inhibited ? (*inhibited ? "inhibited" : "not inhibited") : "no such property");
        daemon = std::make_unique<FakeNotifications>(address);
        daemon->inhibited = inhibited;
        FdoHost &h = start();
        EXPECT_EQ(h.call("notificationStyle"), QVariant(QVariantMap{{"alerts", alerts}, {"badge", true}}));
        host.reset();
    }
}

TEST_F(FdoNotificationsTest, PictureLineThenTheDeliveredListOneSecondLater)
{
    QTemporaryDir dir;
    // The space and the accented letters have to survive the trip into a file URL and back, which
    // a plainly joined path might not.
    const QString png = dir.filePath("ảnh đại diện.png");
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(png));
    // A picture by name only. The file exists and ends in .png, so only reading its content can
    // tell that it is none.
    const QString notPicture = dir.filePath("note.png");
    QFile text(notPicture);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a picture");
    text.close();

    FdoHost &h = start();
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "x"}}));
    EXPECT_FALSE(daemon->posts.constLast().hints.contains("image-path"));
    ASSERT_TRUE(h.notify({{"id", "chat:6"}, {"title", "Lan"}, {"body", "x"}, {"image", dir.filePath("gone.png")}}));
    EXPECT_FALSE(daemon->posts.constLast().hints.contains("image-path"));
    // A picture that cannot be used does not stop the post: notify still returns true.
    ASSERT_TRUE(h.notify({{"id", "chat:7"}, {"title", "Lan"}, {"body", "x"}, {"image", notPicture}}));
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "x"}, {"image", png}}));
    const QString url = daemon->posts.constLast().hints.value("image-path").toString();
    EXPECT_TRUE(url.startsWith("file:///")) << url.toStdString();
    EXPECT_EQ(QUrl(url).toLocalFile(), png);
    // An exact match of four lines, so it also shows that no delivered list has been printed while
    // the clock stood still.
    EXPECT_EQ(
        lines(),
        QStringList({"zazazid: notification picture (chat:5): none", "zazazid: notification picture (chat:6): failed",
                     "zazazid: notification picture (chat:7): failed", "zazazid: notification picture (chat:5): yes"}));

    printed.clear();
    h.call("forget", QVariantMap{{"id", "chat:6"}});
    h.call("forget", QVariantMap{{"id", "chat:7"}});
    ASSERT_TRUE(h.notify({{"id", "call:3"}, {"title", "Lan"}, {"body", "x"}}));
    clock.advance(999);
    // The filter does not match the "notification picture (" lines, only the delivered lists.
    EXPECT_EQ(lines().filter("notifications ("), QStringList());
    clock.advance(1);
    const QStringList delivered = lines().filter("notifications (");
    ASSERT_FALSE(delivered.isEmpty());
    EXPECT_EQ(delivered.constLast(),
              QStringLiteral("zazazid: notifications (notify call:3): call:3#call:3 chat:5#chat:5"));
    // The forget came before call:3 was posted, yet its line names call:3: the list is read when
    // the line is printed, not when the change happens.
    EXPECT_TRUE(delivered.contains("zazazid: notifications (forget chat:6): call:3#call:3 chat:5#chat:5"));
}

TEST_F(FdoNotificationsTest, AnswersOnTheDaemonReachTheApp)
{
    daemon->capabilities = {"actions", "inline-reply"};
    // A second window to take the focus, so that the test can see the host's own window being
    // activated.
    QWidget other;
    window.show();
    other.show();
    other.activateWindow();
    FdoHost &h = start();
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "x"}}));
    const uint chat = daemon->posts.constLast().number;
    ASSERT_TRUE(h.notify({{"id", "call:3"}, {"title", "Lan"}, {"body", "gọi"}}));
    const uint call = daemon->posts.constLast().number;
    doz::test::spinOnce();
    // Dropped after a turn of the event loop, so that anything sent because of the windows or the
    // posts is not counted as an answer.
    h.sent.clear();

    // Another client's notification, and a token that is not ours: nothing happens.
    daemon->activationToken(7, "theirs");
    daemon->invokeAction(7, "default");
    daemon->reply(7, "không phải của mình");
    daemon->invokeAction(chat, "default");
    ASSERT_TRUE(doz::test::spinUntil([&] { return h.sent.size() >= 2; }, 2000));
    // One more turn before the exact comparison, so that a surplus call would show up in it. The
    // same is done after the answers below.
    doz::test::spinOnce();
    EXPECT_EQ(h.sent, QStringList({"reopen", "notificationClick id=chat:5"}));
    EXPECT_NE(qgetenv("XDG_ACTIVATION_TOKEN"), QByteArray("theirs"));

    h.sent.clear();
    daemon->reply(chat, "hi");
    ASSERT_TRUE(doz::test::spinUntil([&] { return !h.sent.isEmpty(); }, 2000));
    doz::test::spinOnce();
    // A reply comes alone: unlike a click on the notification, it sends no "reopen" first.
    EXPECT_EQ(h.sent, QStringList({"notificationReply id=chat:5 text=hi"}));

    h.sent.clear();
    other.activateWindow();
    // The window has to be inactive here, or the activation check after the answer would prove
    // nothing.
    ASSERT_TRUE(doz::test::spinUntil([&] { return !window.isActiveWindow(); }, 2000));
    // The daemon sends the token ahead of the action it belongs to, so the host has it in hand
    // when the action arrives.
    daemon->activationToken(call, "ours");
    daemon->invokeAction(call, "zazazid.answer");
    ASSERT_TRUE(doz::test::spinUntil([&] { return !h.sent.isEmpty(); }, 2000));
    doz::test::spinOnce();
    // The App gets the action without its "zazazid." prefix.
    EXPECT_EQ(h.sent, QStringList({"callAction action=answer id=call:3"}));
    EXPECT_TRUE(doz::test::spinUntil([&] { return window.isActiveWindow(); }, 2000));
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), QByteArray("ours"));
    // The environment belongs to the whole process, so the token would otherwise be seen by later
    // tests.
    qunsetenv("XDG_ACTIVATION_TOKEN");

    h.sent.clear();
    daemon->invokeAction(call, "zazazid.decline");
    ASSERT_TRUE(doz::test::spinUntil([&] { return !h.sent.isEmpty(); }, 2000));
    EXPECT_EQ(h.sent, QStringList({"callAction action=decline id=call:3"}));
}

TEST_F(FdoNotificationsTest, ForgetClosesOnlyWhatThisHostShows)
{
    FdoHost &h = start();
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "x"}}));
    const uint five = daemon->posts.constLast().number;
    ASSERT_TRUE(h.notify({{"id", "chat:6"}, {"title", "Lan"}, {"body", "x"}}));
    ASSERT_TRUE(h.notify({{"id", "call:3"}, {"title", "Lan"}, {"body", "x"}}));
    const uint three = daemon->posts.constLast().number;

    // Never posted, so it must close nothing; the exact list of closes below would show it if it
    // did.
    h.call("forget", QVariantMap{{"id", "chat:9"}});
    h.call("forget", QVariantMap{{"id", "chat:5"}});
    ASSERT_TRUE(doz::test::spinUntil([&] { return !daemon->closes.isEmpty(); }, 2000));
    EXPECT_EQ(daemon->closes, QList<uint>({five}));
    EXPECT_EQ(h.layer->delivered().size(), 2);

    // At termination only the calls are closed: they would ring on for ever.
    EXPECT_EQ(h.layer->closeCalls().size(), 1);
    ASSERT_TRUE(doz::test::spinUntil([&] { return daemon->closes.size() >= 2; }, 2000));
    EXPECT_EQ(daemon->closes, QList<uint>({five, three}));
    EXPECT_EQ(h.layer->delivered(), QStringList({"chat:6"}));

    ASSERT_TRUE(h.notify({{"id", "chat:7"}, {"title", "Lan"}, {"body", "x"}}));
    // Emptied so that the count below covers forgetAll alone, which has chat:6 and chat:7 to
    // close.
    daemon->closes.clear();
    h.call("forgetAll");
    ASSERT_TRUE(doz::test::spinUntil([&] { return daemon->closes.size() >= 2; }, 2000));
    // A third close, for one already closed, would arrive in this turn and fail the count.
    doz::test::spinOnce();
    EXPECT_EQ(daemon->closes.size(), 2);
    EXPECT_TRUE(daemon->shown.isEmpty());
    EXPECT_TRUE(h.layer->delivered().isEmpty());
}

TEST_F(FdoNotificationsTest, TheActionsFollowTheHostsLanguage)
{
    daemon->capabilities = {"actions", "inline-reply"};
    FdoHost &h = start();
    // Without this the buttons are Vietnamese, as the content test expects. It comes before the
    // first post because the texts are chosen when a notification is posted.
    h.call("setLanguage", QVariantMap{{"lang", "en"}});
    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "x"}}));
    EXPECT_EQ(daemon->posts.constLast().actions, QStringList({"default", "Open", "inline-reply", "Reply"}));
    EXPECT_EQ(daemon->posts.constLast().hints.value("x-kde-reply-submit-button-text"), QVariant("Send"));
    EXPECT_EQ(daemon->posts.constLast().hints.value("x-kde-reply-placeholder-text"), QVariant("Message"));
    ASSERT_TRUE(h.notify({{"id", "call:3"}, {"title", "Lan"}, {"body", "x"}}));
    EXPECT_EQ(daemon->posts.constLast().actions,
              QStringList({"zazazid.answer", "Answer", "zazazid.decline", "Decline"}));
    // What the daemon can do is asked once and serves every later post.
    ASSERT_TRUE(h.notify({{"id", "chat:6"}, {"title", "Lan"}, {"body", "x"}}));
    EXPECT_EQ(daemon->posts.constLast().actions, QStringList({"default", "Open", "inline-reply", "Reply"}));
}

// A real daemon on a virtual display. Its own entry of the suite runs it under xvfb-run; elsewhere
// it skips.
TEST(FdoNotificationsDaemon, DunstShowsAPostRoutesItsClickAndClosesOnForget)
{
    if (qEnvironmentVariable("DOZ_TEST_DUNST") != QLatin1String("1") || qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "runs in its own entry on a virtual display (xvfb-run)";
    const QString dunst = QStandardPaths::findExecutable(QStringLiteral("dunst"));
    const QString dunstctl = QStandardPaths::findExecutable(QStringLiteral("dunstctl"));
    if (dunst.isEmpty() || dunstctl.isEmpty()) {
        QFile deps(QStringLiteral(DOZ_SOURCE_DIR "/scripts/install-deps"));
        // If the script cannot be opened, provided is false and a missing dunst leads to a skip.
        // It is a failure only on CI and only when the script names dunst.
        const bool provided = deps.open(QIODevice::ReadOnly) && deps.readAll().contains(" dunst");
        if (qEnvironmentVariable("CI") == QLatin1String("true") && provided)
            FAIL() << "dunst is missing although scripts/install-deps installs it";
        GTEST_SKIP() << "dunst is not installed";
    }
    const QString address = doz::test::privateTestBus();
    if (address.isEmpty())
        GTEST_SKIP() << "no private bus could be started (dbus-daemon missing)";

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Puts dunst, and dunstctl below, on the private bus instead of the user's session bus.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    // An empty home and configuration directory keep the user's own dunst settings out of the run.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
    QProcess daemonProcess;
    daemonProcess.setProcessEnvironment(env);
    daemonProcess.start(dunst, {});
    ASSERT_TRUE(daemonProcess.waitForStarted(5000));
    // Also runs when an ASSERT returns early. Declared after home and daemonProcess, so the daemon
    // is stopped before either is destroyed.
    const auto stopDaemon = qScopeGuard([&] {
        daemonProcess.terminate();
        if (!daemonProcess.waitForFinished(5000))
            daemonProcess.kill();
    });
    // A dunstctl that fails gives an empty string, which matches no count. Trimming drops the line
    // end, so "1" can be compared directly.
    auto dunstctlSays = [&](const QStringList &args) {
        QProcess ctl;
        ctl.setProcessEnvironment(env);
        ctl.start(dunstctl, args);
        ctl.waitForFinished(5000);
        return QString::fromUtf8(ctl.readAllStandardOutput()).trimmed();
    };

    // Never advanced here, so the host's one-second limit does not run out on a real daemon that
    // is slow to answer.
    ManualClock clock;
    ScopedClock scoped(clock);
    QWidget window;
    FdoHost h(hostConnection(address), &window);
    // The daemon takes its name a moment after it starts.
    ASSERT_TRUE(doz::test::spinUntil(
        [&] { return h.call("notificationStatus") == QVariant(QStringLiteral("granted")); }, 10000))
        << daemonProcess.readAllStandardError().toStdString();

    auto displayed = [&](const char *count) {
        // Each check runs dunstctl anew, since the daemon's display changes some time after the
        // host's call has returned.
        return doz::test::spinUntil([&] { return dunstctlSays({"count", "displayed"}) == QLatin1String(count); }, 5000);
    };
    ASSERT_TRUE(h.notify({{"id", "chat:6"}, {"title", "Lan"}, {"body", "x"}}));
    ASSERT_TRUE(displayed("1"));
    h.call("forget", QVariantMap{{"id", "chat:6"}});
    EXPECT_TRUE(displayed("0"));
    EXPECT_TRUE(h.layer->delivered().isEmpty());

    ASSERT_TRUE(h.notify({{"id", "chat:5"}, {"title", "Lan"}, {"body", "<b>x</b> & y"}}));
    // The notification has to be on display before the action below, which acts on the one at
    // position 0.
    ASSERT_TRUE(displayed("1"));
    h.sent.clear();
    dunstctlSays({"action", "0"});
    ASSERT_TRUE(doz::test::spinUntil([&] { return h.sent.size() >= 2; }, 5000));
    // The same two calls in the same order as with the scripted daemon.
    EXPECT_EQ(h.sent, QStringList({"reopen", "notificationClick id=chat:5"}));
}

} // namespace fdo_notifications_test
