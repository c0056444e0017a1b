#include "engine/clock.h"
#include "host/mac_native.h"
#include "base/debug_log.h"
#include "support/test_helpers.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace doz;
using doz::engine::Messenger;
using doz::engine::MethodChannel;
using doz::engine::Side;
using doz::host::MacNative;
using doz::test::await;
using doz::test::spinOnce;

namespace {

// Counts what the host asks of its notification service.
class RecordingLayer final : public host::NotificationLayer {
public:
    QCoro::Task<QString> status() override { co_return QStringLiteral("granted"); }
    QCoro::Task<QVariantMap> style() override { co_return QVariantMap{}; }
    QCoro::Task<bool> request() override { co_return true; }
    // Flags and a missing image are stored as words, so that a whole post compares as one list of
    // strings. Posting does not add to the shown list; a test that needs delivered notifications
    // fills it itself.
    QCoro::Task<bool> post(QString id, QString title, QString body, bool silent, std::optional<QString> image) override
    {
        posts.append({id, title, body, silent ? "silent" : "sound", image.value_or("none")});
        co_return true;
    }
    void forget(const QString &id) override { shown.removeAll(id); }
    void forgetAll() override { shown.clear(); }
    QStringList delivered() const override { return shown; }
    void registerActions(const QString &language) override { languages.append(language); }

    QList<QStringList> posts;
    QStringList shown; // delivered ids
    QStringList languages;
};

struct Host {
    // Declared before both ends, so that it outlives them.
    Messenger messenger;
    MacNative native;
    MethodChannel app{&messenger, MacNative::channelName, Side::App};
    // Owned by native once the constructor has moved it there. This pointer only looks in from
    // outside.
    RecordingLayer *layer = nullptr;
    QStringList sent; // host-to-app calls the App received
    QStringList menus;

    Host()
    {
        auto recording = std::make_unique<RecordingLayer>();
        layer = recording.get();
        native.setNotificationLayer(std::move(recording));
        // Connected before attach(), which already asks for the first menu; connected later, the
        // "vi" entry in menus would be missed.
        QObject::connect(&native, &MacNative::menuRebuildRequested, &native,
                         [this](const QString &language) { menus.append(language); });
        native.attach(&messenger, nullptr);
        app.setMethodCallHandler([this](QString method, QVariant args) -> QCoro::Task<QVariant> {
            const QVariantMap map = args.toMap();
            // Puts a call on one line as method, id, then text or action, such as "callAction
            // call:c1 answer". A call without arguments is trimmed to its bare name, such as
            // "reopen".
            sent.append((method + QLatin1Char(' ') + map.value("id").toString() + QLatin1Char(' ')
                         + map.value("text").toString() + map.value("action").toString())
                            .trimmed());
            co_return QVariant();
        });
    }
    QVariant call(const QString &method, const QVariant &args = {}) { return await(app.invokeMethod(method, args)); }
};

// Method names are matched with their case, so "SETBADGE" is as unknown as a name that does not
// exist. The error travels back through the channel and is thrown in the caller.
TEST(MacNative, UnknownMethodIsNotImplemented)
{
    Host host;
    EXPECT_THROW(host.call(QStringLiteral("setDockIcon")), engine::NotImplemented);
    EXPECT_THROW(host.call(QStringLiteral("SETBADGE")), engine::NotImplemented);
}

TEST(MacNative, NoMethodAnswersAnErrorWhateverItsArguments)
{
    const QStringList methods{"setBadge",
                              "notificationStatus",
                              "notificationStyle",
                              "requestNotifications",
                              "notify",
                              "forget",
                              "forgetAll",
                              "takeLaunchClick",
                              "takeLaunchReplies",
                              "setLanguage",
                              "videoAcceleration",
                              "loginItem",
                              "setLoginItem"};
    // No arguments, a list, a plain string, and a map with the expected keys but values of the
    // wrong type.
    const QList<QVariant> oddArguments{QVariant(), QVariantList{1, 2}, QStringLiteral("text"),
                                       QVariantMap{{"label", 5},
                                                   {"id", true},
                                                   {"title", 1.5},
                                                   {"silent", "yes"},
                                                   {"lang", QVariantList{}},
                                                   {"on", "true"},
                                                   {"image", 3}}};
    QTemporaryDir autostart;
    for (const QString &method : methods) {
        for (const QVariant &args : oddArguments) {
            SCOPED_TRACE(method.toStdString() + " " + std::to_string(args.typeId()));
            // A new host for each pair, so that no language, badge or held click carries over from
            // one call to the next.
            Host host;
            // Keeps loginItem and setLoginItem inside the temporary folder instead of the user's
            // real autostart folder.
            host.native.setAutostartEntry(host::AutostartEntry(QStringLiteral("/usr/bin/doz-chat"), autostart.path()));
            EXPECT_NO_THROW(host.call(method, args));
        }
    }
}

// A missing label and one that is not text both clear the badge, and setBadge answers with no
// value in each case.
TEST(MacNative, BadgeTakesTheLabelAsTextOnly)
{
    Host host;
    EXPECT_FALSE(host.call("setBadge", QVariantMap{{"label", "5"}}).isValid());
    EXPECT_EQ(host.native.badge().label(), QStringLiteral("5"));
    EXPECT_FALSE(host.call("setBadge", QVariantMap{}).isValid());
    EXPECT_EQ(host.native.badge().label(), QString());

    // Sets a label first, as otherwise the badge would be empty already and the clearing below
    // would prove nothing.
    host.call("setBadge", QVariantMap{{"label", "99+"}});
    EXPECT_FALSE(host.call("setBadge", QVariantMap{{"label", 5}}).isValid()); // a number is no label
    EXPECT_EQ(host.native.badge().label(), QString());
}

// There is room for one held click: chat:9 replaces chat:7. Taking it empties the place, so the
// second take gets an invalid value.
TEST(MacNative, HeldClickKeepsTheLastAndIsTakenOnce)
{
    Host host;
    host.native.respond(QStringLiteral("chat:7"));
    host.native.respond(QStringLiteral("chat:9"));
    EXPECT_EQ(host.call("takeLaunchClick"), QVariant(QStringLiteral("chat:9")));
    EXPECT_FALSE(host.call("takeLaunchClick").isValid());
    // respond() does not wait for the App, so the event loop gets a turn before the calls are
    // compared.
    spinOnce();
    // Each click brought the window back; the clicks themselves were held, not
    // sent.
    EXPECT_EQ(host.sent, QStringList({"reopen", "reopen"}));
}

// Replies queue up, where a click replaces the one before it. Once they are taken the answer is an
// empty list, not an invalid value.
TEST(MacNative, HeldRepliesComeOldestFirstThenEmpty)
{
    Host host;
    host.native.respond(QStringLiteral("chat:1"), MacNative::replyAction, QStringLiteral("first"));
    host.native.respond(QStringLiteral("chat:-2"), MacNative::replyAction, QStringLiteral("second"));
    const QVariantList expected{QVariantMap{{"id", "chat:1"}, {"text", "first"}},
                                QVariantMap{{"id", "chat:-2"}, {"text", "second"}}};
    EXPECT_EQ(host.call("takeLaunchReplies"), QVariant(expected));
    EXPECT_EQ(host.call("takeLaunchReplies"), QVariant(QVariantList{}));
    spinOnce();
    EXPECT_TRUE(host.sent.isEmpty()); // a reply does not bring the window back
}

TEST(MacNative, CallActionBeforeListeningIsDropped)
{
    Host host;
    host.native.respond(QStringLiteral("call:c1"), MacNative::declineAction);
    // Asking for the launch click is what marks the App as listening. The decline pressed before
    // it was neither held nor sent, as the checks below show.
    host.call("takeLaunchClick");
    EXPECT_TRUE(host.native.appListens());
    EXPECT_EQ(host.call("takeLaunchReplies"), QVariant(QVariantList{}));
    spinOnce();
    EXPECT_TRUE(host.sent.isEmpty());

    // Once the App listens, everything goes straight to it.
    host.native.respond(QStringLiteral("call:c1"), MacNative::answerAction);
    host.native.respond(QStringLiteral("chat:3"), MacNative::replyAction, QStringLiteral("ok"));
    host.native.respond(QStringLiteral("chat:3"));
    // Three responses make four calls, as a click sends "reopen" before its own
    // "notificationClick".
    ASSERT_TRUE(doz::test::spinUntil([&] { return host.sent.size() >= 4; }, 2000));
    EXPECT_EQ(host.sent, QStringList({"callAction call:c1 answer", "notificationReply chat:3 ok", "reopen",
                                      "notificationClick chat:3"}));
    // A click that was sent on is not held as well, so the App cannot get it twice.
    EXPECT_FALSE(host.call("takeLaunchClick").isValid());
}

// Only the exact "en" means English. "EN" and a missing value both give "vi". "EN" arrives while
// the language is "vi" already and the second "en" changes nothing, so the menu is asked for twice
// in all up to there.
TEST(MacNative, LanguageIsEnglishOnlyForEnAndRebuildsOnlyOnChange)
{
    Host host;
    EXPECT_EQ(host.menus, QStringList({"vi"}));
    // Notes what the layer was told during set-up, so that only the languages added after it are
    // compared.
    const QStringList setUp = host.layer->languages;
    host.call("setLanguage", QVariantMap{{"lang", "EN"}});
    EXPECT_EQ(host.native.language(), QStringLiteral("vi"));
    host.call("setLanguage", QVariantMap{{"lang", "en"}});
    host.call("setLanguage", QVariantMap{{"lang", "en"}});
    EXPECT_EQ(host.native.language(), QStringLiteral("en"));
    EXPECT_EQ(host.menus, QStringList({"vi", "en"}));
    EXPECT_EQ(host.layer->languages, setUp + QStringList{"en"});
    host.call("setLanguage", QVariantMap{});
    EXPECT_EQ(host.native.language(), QStringLiteral("vi"));
}

// An empty map still posts, with an empty title and body, with sound and without an image. The
// pattern is anchored at both ends, so braces around the id or lower-case digits, both of which
// QUuid writes by default, would fail.
TEST(MacNative, NotifyWithoutArgumentsPostsUnderAFreshUpperCaseUuid)
{
    Host host;
    EXPECT_EQ(host.call("notify", QVariantMap{}), QVariant(true));
    ASSERT_EQ(host.layer->posts.size(), 1);
    const QStringList post = host.layer->posts[0];
    EXPECT_TRUE(QRegularExpression("\\A[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z")
                    .match(post[0])
                    .hasMatch())
        << post[0].toStdString();
    // Skips the id, which differs on each run.
    EXPECT_EQ(post.mid(1), QStringList({"", "", "sound", "none"}));
}

// No layer is set here. The App then gets plain refusals that it can act on, not errors.
TEST(MacNative, WithoutANotificationServiceNothingIsAllowed)
{
    Messenger messenger;
    MacNative native;
    native.attach(&messenger, nullptr);
    MethodChannel app(&messenger, MacNative::channelName, Side::App);
    EXPECT_EQ(await(app.invokeMethod("notificationStatus")), QVariant(QStringLiteral("denied")));
    EXPECT_EQ(await(app.invokeMethod("requestNotifications")), QVariant(false));
    EXPECT_EQ(await(app.invokeMethod("notify", QVariantMap{{"id", "chat:1"}})), QVariant(false));
    EXPECT_EQ(await(app.invokeMethod("videoAcceleration")), QVariant(false));
}

TEST(MacNative, ForgetLogsTheDeliveredListOneSecondLater)
{
    ManualClock clock;
    // In place before the host exists, so that the one-second wait started by forget runs on the
    // manual clock.
    ScopedClock scoped(clock);
    // Static, so that the sink's lambda can reach it without a capture. It is cleared below
    // because it would keep its lines if the test ran twice in one process.
    static QStringList lines;
    lines.clear();
    setDebugPrintSink([](const QString &line) { lines.append(line); });
    {
        Host host;
        host.layer->shown = {"chat:5", "chat:6"};
        host.call("forget", QVariantMap{{"id", "chat:5"}});
        // A chat without a shown notification (the App forgets every chat it reads) logs nothing.
        host.call("forget", QVariantMap{{"id", "chat:7"}});
        // The list is read when the second is over, not when forget is called. After chat:5 was
        // forgotten chat:6 was still shown, but this call clears it before the time is up, so both
        // lines end with an empty list.
        host.call("forgetAll");
        clock.advance(999);
        flushDebugPrint();
        EXPECT_TRUE(lines.isEmpty());
        clock.advance(1);
        // Pushes out lines still waiting to be printed, so that the sink has them before the
        // comparison.
        flushDebugPrint();
    }
    setDebugPrintSink(nullptr);
    EXPECT_EQ(lines, QStringList({"zazazid: notifications (forget chat:5): ", "zazazid: notifications (forgetAll): "}));
}

TEST(MacNative, AttachAgainReplacesTheNetworkWatcher)
{
    Messenger messenger;
    MacNative native;
    native.attach(&messenger, nullptr);
    auto *first = native.networkBack();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->channelName, QStringLiteral("com.radidazovi.zazazid/network"));
    native.attach(&messenger, nullptr);
    // Checks only that a watcher exists. Comparing it with the first pointer would prove little,
    // as a new object can land at a freed address.
    EXPECT_NE(native.networkBack(), nullptr);
    native.stopNetworkWatcher();
    EXPECT_EQ(native.networkBack(), nullptr);
}

TEST(AutostartEntry, AutostartEntryFollowsTheSwitch)
{
    QTemporaryDir dir;
    // The path has a space to test the quoting, and the autostart folder does not exist yet, so
    // switching on has to create it.
    host::AutostartEntry item(QStringLiteral("/opt/doz chat/doz-chat"), dir.path() + QStringLiteral("/autostart"));
    EXPECT_EQ(item.status(), QStringLiteral("disabled"));
    EXPECT_EQ(item.set(true), QStringLiteral("enabled"));
    QFile entry(item.entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray written = entry.readAll();
    // The line breaks at both ends pin the whole line. The option stands outside the quotes, which
    // makes it an argument of its own and not part of the path.
    EXPECT_TRUE(written.contains("\nExec=\"/opt/doz chat/doz-chat\" --hidden\n")) << written.toStdString();
    EXPECT_TRUE(written.contains("\nIcon=doz-chat\n"));
    entry.close();
    // The desktop reads it as a valid entry.
    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // Checked only where the tool is installed; elsewhere the test goes on without it.
    if (!validate.isEmpty()) {
        QProcess check;
        check.start(validate, {item.entryPath()});
        ASSERT_TRUE(check.waitForFinished(10'000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }
    EXPECT_EQ(item.set(false), QStringLiteral("disabled"));
    EXPECT_FALSE(QFile::exists(item.entryPath()));

    // Switched off in the desktop's own settings.
    item.set(true);
    // The file is still there afterwards, so status() has to read what the entry says and not just
    // whether it exists.
    ASSERT_TRUE(entry.open(QIODevice::Append));
    entry.write("Hidden=true\n");
    entry.close();
    EXPECT_EQ(item.status(), QStringLiteral("disabled"));
}

// Two rounds of escaping apply. Inside the quotes a quote, backtick, dollar or backslash gets a
// backslash, and then each backslash is doubled because the value is itself an escaped string. One
// backslash in the path so becomes four in the file. A percent sign is doubled, as a single one
// starts a field code, and a line break becomes a space so that the path cannot begin a new key.
TEST(AutostartEntry, ExecQuotingKeepsThePathOneArgument)
{
    const QList<std::pair<QString, QString>> cases{
        {"/usr/bin/doz-chat", "\"/usr/bin/doz-chat\""}, {"/a b/x", "\"/a b/x\""},     {"/a\"b", "\"/a\\\\\"b\""},
        {"/a$HOME`x`", "\"/a\\\\$HOME\\\\`x\\\\`\""},   {"/a\\b", "\"/a\\\\\\\\b\""}, {"/100%/x", "\"/100%%/x\""},
        {"/a\nExec=evil", "\"/a Exec=evil\""},
    };
    for (const auto &[path, quoted] : cases)
        EXPECT_EQ(host::AutostartEntry::execQuoted(path), quoted) << path.toStdString();
}

} // namespace
