/*
 * Checks named channels that carry method calls between an app side and a host side over one
 * messenger, and the registry that keeps plugins by key. A call made on one side is answered by
 * the handler set on the other side of the same channel name, and its value or error comes back
 * through the awaited task. Calls are delivered on a later turn, so an answer needs the event loop
 * to run, which await provides.
 */
#include "engine/method_channel.h"
#include "engine/plugin_registry.h"
#include "support/test_helpers.h"

using namespace doz::engine;
using doz::test::await;

namespace {

// The messenger comes first because both channels take its address when they are constructed, and
// members are built in this order and destroyed in reverse.
struct ChannelPair {
    Messenger messenger;
    MethodChannel app{&messenger, QStringLiteral("zazazid/macos"), Side::App};
    MethodChannel host{&messenger, QStringLiteral("zazazid/macos"), Side::Host};
};

TEST(MethodChannel, HandlerNeverRunsInsideInvokeMethod)
{
    ChannelPair pair;
    bool ran = false;
    pair.host.setMethodCallHandler([&](QString, QVariant) -> QCoro::Task<QVariant> {
        ran = true;
        co_return QVariant(true);
    });
    auto task = pair.app.invokeMethod(QStringLiteral("setBadge"), QVariantMap{{"label", "5"}});
    // The task has been started but no turn has passed, so the caller can finish its own work
    // before the handler runs.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(await(std::move(task)).toBool());
    EXPECT_TRUE(ran);
}

TEST(MethodChannel, ArgumentsAndAnswersAreCopies)
{
    ChannelPair pair;
    QVariantMap kept;
    pair.host.setMethodCallHandler([&](QString, QVariant args) -> QCoro::Task<QVariant> {
        kept = args.toMap();
        co_return QVariantMap{{"echo", args.toMap().value("v")}};
    });
    QVariantMap args{{"v", QStringLiteral("a")}};
    const QVariant answer = await(pair.app.invokeMethod(QStringLiteral("m"), args));
    // Changed only after the answer has arrived, so both the handler's kept map and the echoed
    // value would show any sharing with the caller's map.
    args["v"] = QStringLiteral("changed");
    EXPECT_EQ(kept.value("v").toString(), QStringLiteral("a"));
    EXPECT_EQ(answer.toMap().value("echo").toString(), QStringLiteral("a"));
}

TEST(MethodChannel, NoHandlerIsNotImplemented)
{
    ChannelPair pair;
    EXPECT_THROW(await(pair.app.invokeMethod(QStringLiteral("nothing"))), NotImplemented);
}

TEST(MethodChannel, HandlerErrorReachesCallerWithCodeAndMessage)
{
    ChannelPair pair;
    pair.host.setMethodCallHandler([](QString method, QVariant) -> QCoro::Task<QVariant> {
        if (method == QLatin1String("unknown"))
            throw NotImplemented(method);
        throw PlatformError(QStringLiteral("bad_args"), QStringLiteral("label must be text"));
        // Never reached, but it makes the lambda a coroutine, so the throws above travel through
        // the returned task instead of leaving the call directly.
        co_return {};
    });
    try {
        await(pair.app.invokeMethod(QStringLiteral("setBadge")));
        FAIL() << "expected a platform error";
    } catch (const PlatformError &e) {
        EXPECT_EQ(e.code, QStringLiteral("bad_args"));
        EXPECT_EQ(e.message, QStringLiteral("label must be text"));
    }
    EXPECT_THROW(await(pair.app.invokeMethod(QStringLiteral("unknown"))), NotImplemented);
}

TEST(MethodChannel, BothSidesCallEachOtherAndChannelsAreApart)
{
    ChannelPair pair;
    MethodChannel network(&pair.messenger, QStringLiteral("com.radidazovi.zazazid/network"), Side::Host);
    pair.app.setMethodCallHandler([](QString method, QVariant) -> QCoro::Task<QVariant> { co_return method; });
    EXPECT_EQ(await(pair.host.invokeMethod(QStringLiteral("beforeQuit"))).toString(), QStringLiteral("beforeQuit"));
    // The only app-side handler belongs to the other channel name, so this call finds none
    // although the messenger is the same.
    EXPECT_THROW(await(network.invokeMethod(QStringLiteral("away"))), NotImplemented);
}

TEST(MethodChannel, AsynchronousHandlerAnswersLater)
{
    ChannelPair pair;
    pair.host.setMethodCallHandler([](QString, QVariant) -> QCoro::Task<QVariant> {
        co_await nextTurn();
        co_await nextTurn();
        co_return QStringLiteral("later");
    });
    EXPECT_EQ(await(pair.app.invokeMethod(QStringLiteral("x"))).toString(), QStringLiteral("later"));
}

struct FakePlugin : Plugin {
    explicit FakePlugin(int v) : value(v) {}
    int value;
};

TEST(PluginRegistry, KeepsRegistrationOrderAndFindsByKey)
{
    PluginRegistry registry;
    registry.registerPlugin(QStringLiteral("audio_session"), std::make_shared<FakePlugin>(1));
    registry.registerPlugin(QStringLiteral("connectivity"), std::make_shared<FakePlugin>(2));
    // Asking for a registrar is enough to reserve the key's place, so keys() lists it third while
    // plugin() returns null for it, just as for an unknown key.
    registry.registrarFor(QStringLiteral("media_kit_libs")); // asked for, nothing registers
    registry.registerPlugin(QStringLiteral("secure_storage"), std::make_shared<FakePlugin>(8));
    EXPECT_EQ(registry.keys(), (QStringList{"audio_session", "connectivity", "media_kit_libs", "secure_storage"}));
    EXPECT_EQ(registry.get<FakePlugin>(QStringLiteral("secure_storage"))->value, 8);
    EXPECT_EQ(registry.plugin(QStringLiteral("media_kit_libs")), nullptr);
    EXPECT_EQ(registry.plugin(QStringLiteral("absent")), nullptr);

    // A test replaces a service with a fake without moving it in the order.
    registry.registerPlugin(QStringLiteral("connectivity"), std::make_shared<FakePlugin>(20));
    EXPECT_EQ(registry.keys().indexOf("connectivity"), 1);
    EXPECT_EQ(registry.get<FakePlugin>(QStringLiteral("connectivity"))->value, 20);
}

} // namespace
