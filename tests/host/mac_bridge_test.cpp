/*
 * Runs the App's end of the desktop bridge against a scripted host end, both on one messenger.
 * What the bridge sends is recorded in order with its arguments, and events go the other way as
 * the host would send them. Clicks and replies depend on order: listen() fetches what was held
 * since launch, a test then connects to the signals, and deliverHeld() emits what waited and lets
 * later events through at once. The rest pins what the bridge filters or remembers: repeated
 * labels and languages, malformed ids, and callbacks for refused or forgotten notifications.
 */
#include "desktop/mac_bridge.h"
#include "support/test_helpers.h"

namespace mac_bridge_test {

using namespace doz;
using doz::engine::Messenger;
using doz::engine::MethodChannel;
using doz::engine::Side;
using doz::test::await;

namespace {

// A host end that records what the bridge sends and answers from a script.
struct Wire {
    // Declared first, so that it is built before the two ends that take its address and destroyed
    // after them.
    Messenger messenger;
    MethodChannel host{&messenger, MacBridge::channelName, Side::Host};
    MacBridge bridge{&messenger};
    QList<std::pair<QString, QVariant>> calls;
    QHash<QString, QVariant> answers;

    Wire()
    {
        host.setMethodCallHandler([this](QString method, QVariant args) -> QCoro::Task<QVariant> {
            calls.append({method, args});
            // A method with no scripted answer gets an invalid QVariant, so the badge and language
            // tests need no script.
            co_return answers.value(method);
        });
    }
    // Waits until the bridge has answered, so a test can check the effect on its next line.
    QVariant event(const QString &method, const QVariant &args = {}) { return await(host.invokeMethod(method, args)); }
    // Reads "lang" from every call that is not setBadge, so it fits only tests in which the bridge
    // sends badges and languages.
    QStringList sentLabels() const
    {
        QStringList out;
        for (const auto &[method, args] : calls)
            out.append(args.toMap().value(method == "setBadge" ? "label" : "lang").toString());
        return out;
    }
};

TEST(MacBridge, BadgeLabels)
{
    // Zero and below give an empty label, 1 to 99 the number itself, and 100 upwards "99+".
    const QList<std::pair<int, QString>> cases{{-3, ""}, {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {5000, "99+"}};
    for (const auto &[count, label] : cases)
        EXPECT_EQ(MacBridge::badgeLabel(count), label) << count;
    EXPECT_TRUE(MacBridge::loginItemOn("enabled"));
    // An item still waiting for approval counts as on, just as an enabled one does.
    EXPECT_TRUE(MacBridge::loginItemOn("requiresApproval"));
    EXPECT_FALSE(MacBridge::loginItemOn("notFound"));
    EXPECT_FALSE(MacBridge::loginItemOn("unsupported"));
}

// The label is compared, not the count: 150 and 120 both read "99+", so the last call sends
// nothing. The first 0 is sent although its label is empty, so the bridge does not start out
// taking the empty label as already sent.
TEST(MacBridge, BadgeIsSentOnlyWhenTheLabelChanges)
{
    Wire w;
    await(w.bridge.setBadge(0));
    await(w.bridge.setBadge(0));
    await(w.bridge.setBadge(5));
    await(w.bridge.setBadge(5));
    await(w.bridge.setBadge(150));
    await(w.bridge.setBadge(120));
    EXPECT_EQ(w.sentLabels(), QStringList({"", "5", "99+"}));
}

// "fr" falls back to "vi" and is sent. "de" falls back to "vi" as well, which the host already
// has, so nothing goes out for it.
TEST(MacBridge, LanguageIsEnOrViAndSentOnce)
{
    Wire w;
    await(w.bridge.setLanguage("fr"));
    await(w.bridge.setLanguage("de"));
    await(w.bridge.setLanguage("en"));
    await(w.bridge.setLanguage("vi"));
    EXPECT_EQ(w.sentLabels(), QStringList({"vi", "en", "vi"}));
}

// The bridge remembers the language even when the call fails, and the failure does not reach the
// caller. Once a host end does serve the channel, asking for "en" again sends nothing.
TEST(MacBridge, FailedLanguageCallIsNotRepeated)
{
    Messenger messenger; // nobody serves the channel
    MacBridge bridge(&messenger);
    await(bridge.setLanguage("en"));
    MethodChannel host(&messenger, MacBridge::channelName, Side::Host);
    int calls = 0;
    host.setMethodCallHandler([&calls](QString, QVariant) -> QCoro::Task<QVariant> {
        ++calls;
        co_return QVariant();
    });
    await(bridge.setLanguage("en"));
    EXPECT_EQ(calls, 0);
}

TEST(MacBridge, HeldGroupClickOpensOnceTheCallbackIsSet)
{
    Wire w;
    // The click that launched the program. Its id is negative, so the minus sign has to survive
    // the parsing.
    w.answers.insert("takeLaunchClick", QStringLiteral("chat:-1000000000042"));
    await(w.bridge.listen());
    QList<qint64> opened;
    QObject::connect(&w.bridge, &MacBridge::chatRequested, &w.bridge, [&opened](qint64 chat) { opened.append(chat); });
    // Has to come after the connect above, as a signal emitted with no receiver is lost.
    w.bridge.deliverHeld();
    EXPECT_EQ(opened, QList<qint64>({-1000000000042}));
    w.bridge.deliverHeld();
    EXPECT_EQ(opened.size(), 1); // handed over once
}

TEST(MacBridge, ClicksWithoutCallbackKeepTheLatestChatOnly)
{
    Wire w;
    await(w.bridge.listen());
    // Only "chat:7" and "chat:9" parse, and 9 replaces 7. The others have the wrong prefix, no
    // number, trailing text or, with twenty digits, a value beyond qint64, and none of them clears
    // the held 9.
    for (const char *id : {"chat:7", "note:123", "chat:9", "chat:", "chat:12x", "xchat:4", "chat:99999999999999999999"})
        w.event("notificationClick", QVariantMap{{"id", id}});
    QList<qint64> opened;
    QObject::connect(&w.bridge, &MacBridge::chatRequested, &w.bridge, [&opened](qint64 chat) { opened.append(chat); });
    w.bridge.deliverHeld();
    EXPECT_EQ(opened, QList<qint64>({9}));
}

TEST(MacBridge, HeldClickCallbackRunsOnceThenTheChatOpens)
{
    Wire w;
    w.answers.insert("notify", true);
    await(w.bridge.listen());
    int clicked = 0;
    QList<qint64> opened;
    QObject::connect(&w.bridge, &MacBridge::chatRequested, &w.bridge, [&opened](qint64 chat) { opened.append(chat); });
    // Nothing is held yet. The call switches the bridge to direct delivery, so the clicks below
    // need no second one.
    w.bridge.deliverHeld();
    EXPECT_TRUE(await(w.bridge.notify("T", "B", std::nullopt, QStringLiteral("chat:5"), [&clicked] { ++clicked; })));
    w.event("notificationClick", QVariantMap{{"id", "chat:5"}});
    // The callback was used up by the first click, so this one falls back to opening the chat.
    w.event("notificationClick", QVariantMap{{"id", "chat:5"}});
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(opened, QList<qint64>({5}));
}

// With no id given the bridge makes one up that starts with "note:", and the test reads it back
// from the recorded call. Since the host answered false the callback is dropped, and a late click
// on that id runs nothing.
TEST(MacBridge, RefusedNotifyKeepsNoCallback)
{
    Wire w;
    w.answers.insert("notify", false);
    await(w.bridge.listen());
    int clicked = 0;
    EXPECT_FALSE(await(w.bridge.notify("T", "B", std::nullopt, std::nullopt, [&clicked] { ++clicked; })));
    const QString id = w.calls.last().second.toMap().value("id").toString();
    EXPECT_TRUE(id.startsWith("note:")) << id.toStdString();
    EXPECT_FALSE(w.bridge.holdsClick(id));
    w.event("notificationClick", QVariantMap{{"id", id}});
    EXPECT_EQ(clicked, 0);
}

// The limit is 200 characters, not UTF-16 units. Each emoji takes two units in a QString, so 201
// of them are 402 units and are cut to 200 emoji plus an ellipsis, while exactly 200 stay whole. A
// call's body goes out uncut.
TEST(MacBridge, NotifyCutsLongBodiesButNotCallBodies)
{
    Wire w;
    const QString emoji = QStringLiteral("😀");
    QString longBody;
    for (int i = 0; i < 201; ++i)
        longBody += emoji;
    await(w.bridge.notify("T", longBody, std::nullopt, QStringLiteral("chat:1")));
    QString exact;
    for (int i = 0; i < 200; ++i)
        exact += emoji;
    await(w.bridge.notify("T", exact, std::nullopt, QStringLiteral("chat:1")));
    await(w.bridge.notifyCall("c", "T", longBody, std::nullopt, [](const QString &) {}));
    ASSERT_EQ(w.calls.size(), 3);
    EXPECT_EQ(w.calls[0].second.toMap().value("body").toString(), exact + QStringLiteral("…"));
    EXPECT_EQ(w.calls[1].second.toMap().value("body").toString(), exact);
    EXPECT_EQ(w.calls[2].second.toMap().value("body").toString(), longBody);
}

// Launch replies come before those that arrive later. Dropped are entries that are not maps, ids
// that are not chats, text that is not a string and text that is only blanks. Text that is kept is
// not trimmed, so " second " keeps its spaces.
TEST(MacBridge, RepliesHeldUntilOnReplyArriveInOrder)
{
    Wire w;
    w.answers.insert("takeLaunchReplies",
                     QVariantList{QVariantMap{{"id", "chat:1"}, {"text", "first"}}, QStringLiteral("junk"),
                                  QVariantMap{{"id", "chat:-2"}, {"text", "   "}}});
    await(w.bridge.listen());
    w.event("notificationReply", QVariantMap{{"id", "note:5"}, {"text", "dropped"}});
    w.event("notificationReply", QVariantMap{{"id", "chat:-2"}, {"text", " second "}});
    w.event("notificationReply", QVariantMap{{"id", "chat:3"}, {"text", 5}});
    w.event("notificationReply", QStringLiteral("chat:3"));
    QStringList got;
    QObject::connect(&w.bridge, &MacBridge::replied, &w.bridge,
                     [&got](qint64 chat, const QString &text) { got << QStringLiteral("%1|%2").arg(chat).arg(text); });
    EXPECT_TRUE(got.isEmpty()) << "held until start-up is ready";
    w.bridge.deliverHeld();
    EXPECT_EQ(got, QStringList({"1|first", "-2| second "}));
    w.event("notificationReply", QVariantMap{{"id", "chat:4"}, {"text", "live"}});
    EXPECT_EQ(got.last(), QStringLiteral("4|live"));
}

// Unlike a click callback, a call's callback stays until it is forgotten, so "answer" runs it
// twice. "hold" is not an action the bridge passes on, and another call's id does not reach this
// callback.
TEST(MacBridge, CallButtonsRunTheirCallbackEachPress)
{
    Wire w;
    w.answers.insert("notify", true);
    await(w.bridge.listen());
    QStringList actions;
    EXPECT_TRUE(
        await(w.bridge.notifyCall("c9", "T", "B", std::nullopt, [&actions](const QString &a) { actions << a; })));
    for (const char *action : {"answer", "answer", "hold", "decline"})
        w.event("callAction", QVariantMap{{"id", "call:c9"}, {"action", action}});
    w.event("callAction", QVariantMap{{"id", "call:other"}, {"action", "answer"}});
    EXPECT_EQ(actions, QStringList({"answer", "answer", "decline"}));
    // notifyCall() takes the bare "c9", but forget() needs the full id with its "call:" prefix.
    await(w.bridge.forget("call:c9"));
    w.event("callAction", QVariantMap{{"id", "call:c9"}, {"action", "answer"}});
    EXPECT_EQ(actions.size(), 3);
}

TEST(MacBridge, ForgetAllDropsEveryCallback)
{
    Wire w;
    // The host has to accept the notification, as a refused one keeps no click callback to forget.
    w.answers.insert("notify", true);
    await(w.bridge.notify("T", "B", std::nullopt, QStringLiteral("chat:1"), [] {}));
    await(w.bridge.notifyCall("c1", "T", "B", std::nullopt, [](const QString &) {}));
    EXPECT_TRUE(w.bridge.holdsClick("chat:1"));
    EXPECT_TRUE(w.bridge.holdsAction("call:c1"));
    await(w.bridge.forgetAll());
    EXPECT_FALSE(w.bridge.holdsClick("chat:1"));
    EXPECT_FALSE(w.bridge.holdsAction("call:c1"));
    EXPECT_EQ(w.calls.last().first, QStringLiteral("forgetAll"));
}

TEST(MacBridge, BeforeQuitWaitsForTheHangUp)
{
    Wire w;
    await(w.bridge.listen());
    EXPECT_FALSE(w.event("beforeQuit").isValid()); // no hook: answered at once

    struct HangUp : QuitHold {
        bool hungUp = false;
        std::optional<QCoro::Task<>> beforeQuit() override
        {
            // The flag is passed as a parameter, not captured: the lambda object is gone once this
            // statement ends, while parameters live on in the coroutine's frame.
            return [](bool &done) -> QCoro::Task<> {
                co_await engine::nextTurn();
                co_await engine::nextTurn();
                done = true;
            }(hungUp);
        }
    } hangUp;
    w.bridge.setQuitHold(&hangUp);
    // Returns only when the bridge has answered. The flag is set two turns later, so finding it
    // true shows that the answer waited for the whole hang-up.
    w.event("beforeQuit");
    EXPECT_TRUE(hangUp.hungUp);
}

} // namespace

} // namespace mac_bridge_test
