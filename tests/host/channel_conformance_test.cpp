// One table of the "zazazid/macos" channel, both ways, run against the Linux
// host and against a scripted fake host: what the App sends, what it makes of
// each answer, and its fallback when no host answers.
#include "host/mac_native.h"
#include "desktop/mac_bridge.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

using namespace doz;
using doz::engine::Messenger;
using doz::engine::MethodChannel;
using doz::engine::Side;
using doz::test::await;
using doz::test::spinUntil;

namespace {

// One call as it crossed the channel, before any side has interpreted it.
struct Wire {
    QString method;
    QVariant args;
};

// A host that records every call and answers from a script.
struct FakeHost {
    enum class Mode { Answer, NotImplemented, Error };
    explicit FakeHost(Messenger *m) : channel(m, MacBridge::channelName, Side::Host)
    {
        // The handler captures this, so the object must stay where it was built.
        channel.setMethodCallHandler([this](QString method, QVariant args) -> QCoro::Task<QVariant> {
            // Recorded before the mode is looked at, so calls that are about to fail are noted as
            // well.
            calls.append({method, args});
            if (mode == Mode::NotImplemented)
                throw engine::NotImplemented(method);
            if (mode == Mode::Error)
                throw engine::PlatformError(QStringLiteral("failed"), QStringLiteral("host failed"));
            // A method without a scripted answer yields an invalid QVariant, which is the same as
            // answering with nothing.
            co_return answers.value(method);
        });
    }
    MethodChannel channel;
    QList<Wire> calls;
    QHash<QString, QVariant> answers;
    Mode mode = Mode::Answer;
};

// Turns the struct into a map so that it can be compared with the table's QVariant columns.
QVariant styleMap(const NotifyStyle &s)
{
    return QVariantMap{{QStringLiteral("alerts"), s.alerts}, {QStringLiteral("badge"), s.badge}};
}

using Call = QCoro::Task<QVariant> (*)(MacBridge &);

// This and the functions below share one signature so that a table row can hold them as plain
// pointers. Calls without a result return an invalid QVariant, which equals null in the table.
QCoro::Task<QVariant> callSetBadge(MacBridge &b)
{
    // The number leaves as text: 5 becomes the label "5" on the wire.
    auto t = b.setBadge(5);
    co_await t;
    co_return QVariant();
}
QCoro::Task<QVariant> callSetLanguage(MacBridge &b)
{
    auto t = b.setLanguage(QStringLiteral("en"));
    co_await t;
    co_return QVariant();
}
QCoro::Task<QVariant> callStatus(MacBridge &b)
{
    auto t = b.notificationStatus();
    QString r = co_await t;
    co_return r;
}
QCoro::Task<QVariant> callStyle(MacBridge &b)
{
    auto t = b.notificationStyle();
    NotifyStyle r = co_await t;
    co_return styleMap(r);
}
QCoro::Task<QVariant> callRequest(MacBridge &b)
{
    auto t = b.requestNotifications();
    bool r = co_await t;
    co_return r;
}
QCoro::Task<QVariant> callNotify(MacBridge &b)
{
    // The callback stays in the App and does not appear in the wire arguments. Without a picture
    // the "image" key is left out altogether, not sent empty.
    auto t = b.notify(QStringLiteral("T"), QStringLiteral("B"), std::nullopt, QStringLiteral("chat:7"), [] {});
    bool r = co_await t;
    co_return r;
}
QCoro::Task<QVariant> callNotifyPicture(MacBridge &b)
{
    // The last argument is what turns "silent" to true in this row, while the call above leaves it
    // out and sends false.
    auto t = b.notify(QStringLiteral("T"), QStringLiteral("B"), QStringLiteral("/tmp/p.png"), QStringLiteral("chat:7"),
                      {}, true);
    bool r = co_await t;
    co_return r;
}
QCoro::Task<QVariant> callNotifyCall(MacBridge &b)
{
    // Uses the same "notify" method as a chat notice. The id c1 goes out as "call:c1", which keeps
    // calls apart from chats, and the notice is silent.
    auto t = b.notifyCall(QStringLiteral("c1"), QStringLiteral("T"), QStringLiteral("B"), std::nullopt,
                          [](const QString &) {});
    bool r = co_await t;
    co_return r;
}
QCoro::Task<QVariant> callForget(MacBridge &b)
{
    auto t = b.forget(QStringLiteral("chat:7"));
    co_await t;
    co_return QVariant();
}
QCoro::Task<QVariant> callForgetAll(MacBridge &b)
{
    auto t = b.forgetAll();
    co_await t;
    co_return QVariant();
}
QCoro::Task<QVariant> callLoginItem(MacBridge &b)
{
    auto t = b.loginItem();
    QString r = co_await t;
    co_return r;
}
QCoro::Task<QVariant> callSetLoginItem(MacBridge &b)
{
    // The answer is the resulting state as text, not a success flag, so "unsupported" can be told
    // from "enabled".
    auto t = b.setLoginItem(true);
    QString r = co_await t;
    co_return r;
}
QCoro::Task<QVariant> callVideo(MacBridge &b)
{
    auto t = b.videoAcceleration();
    bool r = co_await t;
    co_return r;
}

// One method seen from each side. wireArgs is what must leave the bridge, resultWithFake what the
// bridge makes of fakeAnswer, fallback what it returns when the call fails, and onLinux what comes
// back through the Linux host with no notification layer set. A new App-to-host method needs one
// row here, and the three tests below pick it up.
struct AppToHost {
    const char *name;
    Call call;
    QString method;
    QVariant wireArgs;
    QVariant fakeAnswer;
    QVariant resultWithFake;
    QVariant fallback;
    QVariant onLinux;
};

// An invalid QVariant, used both for a call without arguments and for an answer without a value.
const QVariant null;
const QVariantMap styleAllOn{{"alerts", true}, {"badge", true}};

const std::vector<AppToHost> &appToHost()
{
    // The notificationStyle row shows how a partial answer is read: the fake sends only alerts as
    // false, and the missing badge is taken as true. With no answer at all both are true.
    static const std::vector<AppToHost> rows{
        {"setBadge", callSetBadge, "setBadge", QVariantMap{{"label", "5"}}, null, null, null, null},
        {"setLanguage", callSetLanguage, "setLanguage", QVariantMap{{"lang", "en"}}, null, null, null, null},
        {"notificationStatus", callStatus, "notificationStatus", null, "granted", "granted", "denied", "denied"},
        {"notificationStyle", callStyle, "notificationStyle", null, QVariantMap{{"alerts", false}},
         QVariantMap{{"alerts", false}, {"badge", true}}, styleAllOn, QVariantMap{{"alerts", false}, {"badge", true}}},
        {"requestNotifications", callRequest, "requestNotifications", null, true, true, false, false},
        {"notify", callNotify, "notify",
         QVariantMap{{"id", "chat:7"}, {"title", "T"}, {"body", "B"}, {"silent", false}}, true, true, false, false},
        {"notifyWithPicture", callNotifyPicture, "notify",
         QVariantMap{{"id", "chat:7"}, {"title", "T"}, {"body", "B"}, {"silent", true}, {"image", "/tmp/p.png"}}, true,
         true, false, false},
        {"notifyCall", callNotifyCall, "notify",
         QVariantMap{{"id", "call:c1"}, {"title", "T"}, {"body", "B"}, {"silent", true}}, true, true, false, false},
        {"forget", callForget, "forget", QVariantMap{{"id", "chat:7"}}, null, null, null, null},
        {"forgetAll", callForgetAll, "forgetAll", null, null, null, null, null},
        {"loginItem", callLoginItem, "loginItem", null, "requiresApproval", "requiresApproval", "unsupported",
         "disabled"},
        {"setLoginItem", callSetLoginItem, "setLoginItem", QVariantMap{{"on", true}}, "enabled", "enabled",
         "unsupported", "enabled"},
        {"videoAcceleration", callVideo, "videoAcceleration", null, true, true, false, false},
    };
    return rows;
}

QVariant run(const AppToHost &row, MacBridge &bridge)
{
    return await(row.call(bridge));
}

TEST(ChannelConformance, AppToHostAgainstFakeHost)
{
    for (const auto &row : appToHost()) {
        SCOPED_TRACE(row.name);
        // Messenger, host and bridge are new for each row, so the call count starts at zero and no
        // answer carries over.
        Messenger messenger;
        FakeHost host(&messenger);
        host.answers.insert(row.method, row.fakeAnswer);
        MacBridge bridge(&messenger);
        EXPECT_EQ(run(row, bridge), row.resultWithFake);
        // Stops here unless exactly one call was made, since the next lines index the list.
        ASSERT_EQ(host.calls.size(), 1);
        EXPECT_EQ(host.calls[0].method, row.method);
        EXPECT_EQ(host.calls[0].args, row.wireArgs);
    }
}

TEST(ChannelConformance, AppToHostFallbacksWhenNoHostAnswers)
{
    // A refusal, an error and, further down, a channel nobody serves must all give the same
    // fallback: loginItem, for one, reads "unsupported" in the three cases.
    for (const auto mode : {FakeHost::Mode::NotImplemented, FakeHost::Mode::Error}) {
        for (const auto &row : appToHost()) {
            SCOPED_TRACE(row.name);
            Messenger messenger;
            FakeHost host(&messenger);
            host.mode = mode;
            MacBridge bridge(&messenger);
            EXPECT_EQ(run(row, bridge), row.fallback);
        }
    }
    for (const auto &row : appToHost()) {
        SCOPED_TRACE(row.name);
        Messenger messenger; // nobody serves the channel at all
        MacBridge bridge(&messenger);
        EXPECT_EQ(run(row, bridge), row.fallback);
    }
}

struct LinuxHost {
    // The autostart entry is kept in a temporary directory, so setLoginItem does not touch the
    // real login items of whoever runs the tests. A new directory per host also keeps loginItem at
    // "disabled", whatever another row switched on.
    QTemporaryDir autostart;
    Messenger messenger;
    host::MacNative native;
    LinuxHost()
    {
        native.setAutostartEntry(host::AutostartEntry(QStringLiteral("/usr/bin/doz-chat"), autostart.path()));
        native.attach(&messenger, nullptr);
    }
};

TEST(ChannelConformance, AppToHostAgainstLinuxHost)
{
    for (const auto &row : appToHost()) {
        SCOPED_TRACE(row.name);
        LinuxHost host;
        MacBridge bridge(&host.messenger);
        // No notification layer is installed here, which is why the table expects "denied" and
        // false in the Linux column.
        EXPECT_EQ(run(row, bridge), row.onLinux);
    }
}

// A notification service that allows and shows everything.
class GrantingLayer final : public host::NotificationLayer {
public:
    QCoro::Task<QString> status() override { co_return QStringLiteral("granted"); }
    QCoro::Task<QVariantMap> style() override { co_return styleAllOn; }
    QCoro::Task<bool> request() override { co_return true; }
    // Has to report success, because the host-to-app test stops if its call notice was not shown.
    QCoro::Task<bool> post(QString, QString, QString, bool, std::optional<QString>) override { co_return true; }
    void forget(const QString &) override {}
    void forgetAll() override {}
    QStringList delivered() const override { return {}; }
    void registerActions(const QString &) override {}
};

// Host-to-app: each event as the fake host sends it and as the Linux host
// raises it.
struct HostToApp {
    // fromFake is what the App should see when the bare event is sent, fromLinux what it should
    // see when the real host raises it. They differ where the host does more than send that one
    // event.
    const char *name;
    QString method;
    QVariant args;
    QStringList fromFake;
    std::function<void(host::MacNative &)> linuxTrigger; // empty: the Linux host has no such trigger
    QStringList fromLinux;
};

const std::vector<HostToApp> &hostToApp()
{
    using host::MacNative;
    // On Linux a click or a settings request brings the window up first, so "reopen" comes before
    // the event itself. Declining a call or replying from the notice does not. The last row sends
    // a method the bridge does not know, which must still be answered and must cause no event.
    static const std::vector<HostToApp> rows{
        {"notificationClick",
         "notificationClick",
         QVariantMap{{"id", "chat:9"}},
         {"open 9"},
         [](MacNative &n) { n.respond(QStringLiteral("chat:9")); },
         {"reopen", "open 9"}},
        {"openSettings",
         "openSettings",
         null,
         {"settings"},
         [](MacNative &n) { n.openSettings(); },
         {"reopen", "settings"}},
        {"reopen", "reopen", null, {"reopen"}, [](MacNative &n) { n.showMainWindow(); }, {"reopen"}},
        {"beforeQuit",
         "beforeQuit",
         null,
         {"beforeQuit"},
         [](MacNative &n) { n.prepareForQuit([] {}); },
         {"beforeQuit"}},
        {"callAction",
         "callAction",
         QVariantMap{{"id", "call:c1"}, {"action", "decline"}},
         {"action decline"},
         [](MacNative &n) { n.respond(QStringLiteral("call:c1"), MacNative::declineAction); },
         {"action decline"}},
        {"notificationReply",
         "notificationReply",
         QVariantMap{{"id", "chat:7"}, {"text", "hi"}},
         {"reply 7 hi"},
         [](MacNative &n) { n.respond(QStringLiteral("chat:7"), MacNative::replyAction, QStringLiteral("hi")); },
         {"reply 7 hi"}},
        {"unknown", "somethingElse", QVariantMap{{"id", "chat:7"}}, {}, {}, {}},
    };
    return rows;
}

// Writes down every event the bridge hands on.
class BridgeEvents : public QuitHold {
public:
    // The lambdas keep a reference to the caller's list, so it must stay alive for as long as the
    // bridge can emit. Using the bridge as context ends the connections together with it.
    BridgeEvents(MacBridge &bridge, QStringList &events) : _events(events)
    {
        QObject::connect(&bridge, &MacBridge::settingsRequested, &bridge,
                         [&events] { events << QStringLiteral("settings"); });
        QObject::connect(&bridge, &MacBridge::reopenRequested, &bridge,
                         [&events] { events << QStringLiteral("reopen"); });
        QObject::connect(&bridge, &MacBridge::chatRequested, &bridge,
                         [&events](qint64 chat) { events << QStringLiteral("open %1").arg(chat); });
        QObject::connect(&bridge, &MacBridge::replied, &bridge, [&events](qint64 chat, const QString &text) {
            events << QStringLiteral("reply %1 %2").arg(chat).arg(text);
        });
        bridge.setQuitHold(this);
        // Comes last, after the signals and the quit hold are connected, so that whatever it hands
        // on is written down.
        bridge.deliverHeld();
    }
    std::optional<QCoro::Task<>> beforeQuit() override
    {
        _events << QStringLiteral("beforeQuit");
        return std::nullopt;
    }

private:
    QStringList &_events;
};

TEST(ChannelConformance, HostToAppFromFakeHost)
{
    for (const auto &row : hostToApp()) {
        SCOPED_TRACE(row.name);
        Messenger messenger;
        FakeHost host(&messenger);
        MacBridge bridge(&messenger);
        QStringList events;
        BridgeEvents recorder(bridge, events);
        host.answers.insert(QStringLiteral("notify"), true);
        // Done for each row because the callback given here is the only thing that writes "action
        // decline"; the callAction row would otherwise record nothing.
        await(bridge.notifyCall(QStringLiteral("c1"), {}, {}, std::nullopt,
                                [&events](const QString &action) { events << QStringLiteral("action ") + action; }));
        await(bridge.listen());
        // Returns once the App's side has answered, so the events can be compared without
        // spinning.
        const QVariant answer = await(host.channel.invokeMethod(row.method, row.args));
        EXPECT_FALSE(answer.isValid()); // every event is answered with nothing
        EXPECT_EQ(events, row.fromFake);
    }
}

TEST(ChannelConformance, HostToAppFromLinuxHost)
{
    for (const auto &row : hostToApp()) {
        if (!row.linuxTrigger)
            continue;
        SCOPED_TRACE(row.name);
        LinuxHost host;
        MacBridge bridge(&host.messenger);
        QStringList events;
        BridgeEvents recorder(bridge, events);
        // Must come before notifyCall: without a layer that grants, the host reports false, as the
        // table's Linux column shows.
        host.native.setNotificationLayer(std::make_unique<GrantingLayer>());
        ASSERT_TRUE(
            await(bridge.notifyCall(QStringLiteral("c1"), {}, {}, std::nullopt, [&events](const QString &action) {
                events << QStringLiteral("action ") + action;
            })));
        await(bridge.listen());
        // Makes sure that listen() has reached the host before an event is raised, so a missing
        // event cannot be blamed on a late start.
        ASSERT_TRUE(host.native.appListens());
        row.linuxTrigger(host.native);
        // The trigger is not awaited, so this spins until enough events are in, two for a click.
        // The extra turn after it lets a surplus event arrive, which would then fail the exact
        // comparison.
        ASSERT_TRUE(spinUntil([&] { return events.size() >= row.fromLinux.size(); }, 2000));
        doz::test::spinOnce();
        EXPECT_EQ(events, row.fromLinux);
    }
}

} // namespace
