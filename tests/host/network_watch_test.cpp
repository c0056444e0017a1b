// The host's network watcher and the App's network-back source: what crosses the channel when the
// network goes away and comes back, with a reachability source the test drives.

#include "engine/method_channel.h"
#include "host/mac_native.h"
#include "host/native_network_back.h"
#include "net/network_back_io.h"
#include "support/test_helpers.h"
#include "host/driven_monitor.h"

#include <QSignalSpy>

using namespace doz;
using doz::engine::Messenger;
using doz::engine::MethodChannel;
using doz::engine::NotImplemented;
using doz::engine::Side;
using doz::host::NativeNetworkBack;
using doz::host::NetworkMonitor;
using doz::test::await;
using doz::test::DrivenMonitor;
using doz::test::spinOnce;
using Reach = QNetworkInformation::Reachability;

namespace network_watch_test {

// Tests the two ends of the network channel apart and then joined. Rig runs the watcher against
// monitors the test drives and records the methods the App's end is told; AppSide stands in for
// the host and records what a NetworkChanges source asks of it. The last test connects source and
// watcher through MacNative. Messages are delivered by the event loop, so the tests spin it
// between an action and its check. The factory reads path when a monitor is made, so a test that
// starts offline sets it before calling watch.
struct Rig {
    Messenger messenger;
    std::optional<Reach> path = Reach::Online; // what a new monitor finds
    QList<QPointer<DrivenMonitor>> made;
    NativeNetworkBack watcher{&messenger, [this] {
                                  auto monitor = std::make_unique<DrivenMonitor>(path);
                                  made.append(monitor.get());
                                  return monitor;
                              }};
    MethodChannel app{&messenger, NativeNetworkBack::channelName, Side::App};
    QStringList told;

    Rig()
    {
        app.setMethodCallHandler([this](QString method, QVariant) -> QCoro::Task<QVariant> {
            told.append(method);
            co_return QVariant();
        });
    }
    void call(const QString &method) { await(app.invokeMethod(method)); }
    // Spins once after the report, so a call it causes has reached told before the next step.
    void report(Reach reachability)
    {
        made.last()->report(reachability);
        spinOnce();
    }
};

TEST(NetworkWatcher, TellsLossAndReturnOncePerChangeAndNothingWhileTheWayStaysUsable)
{
    Rig rig;
    rig.call("watch");
    spinOnce();
    EXPECT_TRUE(rig.told.isEmpty()) << "online when the watch starts says nothing";
    // Step by step: the first loss gives away, its repeat nothing, Online gives back, Site and
    // Unknown nothing, Local gives away, and the last Online gives back.
    rig.report(Reach::Disconnected);
    rig.report(Reach::Disconnected);
    rig.report(Reach::Online);
    rig.report(Reach::Site); // a LAN-only path stays usable
    rig.report(Reach::Unknown);
    rig.report(Reach::Local); // a link-local path is not
    rig.report(Reach::Online);
    EXPECT_EQ(rig.told, QStringList({"away", "back", "away", "back"}));
}

TEST(NetworkWatcher, AWatchStartedOfflineSaysAwayAtOnceAndAgainAfterUnwatch)
{
    Rig rig;
    rig.path = Reach::Disconnected;
    rig.call("watch");
    rig.call("watch"); // a second watch makes no second monitor
    spinOnce();
    EXPECT_EQ(rig.made.size(), 1);
    EXPECT_EQ(rig.told, QStringList({"away"}));
    rig.call("unwatch");
    EXPECT_FALSE(rig.watcher.watching());
    // The guarded pointer turns null when its monitor is destroyed, so this checks the lifetime
    // and not just the flag.
    EXPECT_EQ(rig.made.first(), nullptr) << "unwatch ends the monitor";
    rig.call("watch");
    spinOnce();
    // Unwatching forgets the last state. The path is still Disconnected, so the new watch says
    // away a second time instead of treating it as no change.
    EXPECT_EQ(rig.told, QStringList({"away", "away"}));
}

TEST(NetworkWatcher, AStoppedMonitorsLastReportIsIgnored)
{
    Rig rig;
    rig.call("watch");
    spinOnce();
    // A monitor that still reports while it is being cancelled, as a path monitor may.
    rig.made.last()->reportWhenStopped = Reach::Disconnected;
    rig.call("unwatch");
    spinOnce();
    EXPECT_TRUE(rig.told.isEmpty());
    // The stopping monitor's Disconnected must neither be told to the App nor be kept as the
    // watcher's last reading, which a later watch could mistake for its own.
    EXPECT_FALSE(rig.watcher.wasSatisfied().has_value());
}

TEST(NetworkWatcher, AnotherMethodIsNotImplemented)
{
    Rig rig;
    EXPECT_THROW(rig.call("ping"), NotImplemented);
}

// The App's side, against a host stand-in that records what it is asked.
struct AppSide {
    Messenger messenger;
    MethodChannel host{&messenger, NetworkChanges::channelName, Side::Host};
    QStringList asked;

    AppSide()
    {
        host.setMethodCallHandler([this](QString method, QVariant) -> QCoro::Task<QVariant> {
            asked.append(method);
            co_return QVariant();
        });
    }
    // Awaiting the call passes the handler's exception on to the caller, which the NotImplemented
    // check below relies on.
    void tell(const QString &method) { await(host.invokeMethod(method)); }
};

TEST(NetworkChangesSource, TheFirstListenerWatchesAndTheLastOneUnwatches)
{
    AppSide rig;
    NetworkChanges source(&rig.messenger);
    QObject owner;
    auto *first = source.listen(&owner);
    auto *second = source.listen(&owner);
    spinOnce();
    // Two listeners share one watch: the second must not ask the host again.
    EXPECT_EQ(rig.asked, QStringList({"watch"}));
    QSignalSpy heard(first, &NetworkEvents::changed);
    rig.tell("away");
    rig.tell("back");
    rig.tell("ping");
    // The unknown method ping is accepted without an exception but makes no event, so three calls
    // give two signals.
    ASSERT_EQ(heard.size(), 2);
    EXPECT_FALSE(heard.at(0).at(0).toBool());
    EXPECT_TRUE(heard.at(1).at(0).toBool());
    // Listeners leave by being deleted. The host is asked to unwatch after the last one has gone,
    // and the asked list shows a single unwatch for the two deletions.
    delete first;
    delete second;
    spinOnce();
    EXPECT_EQ(rig.asked, QStringList({"watch", "unwatch"}));
    // With no listener the host's events fall on no handler.
    EXPECT_THROW(rig.tell("back"), NotImplemented);
    auto *again = source.listen(&owner);
    spinOnce();
    // Letting go of the last listener does not use the source up: a new one starts the watch
    // afresh.
    EXPECT_EQ(rig.asked, QStringList({"watch", "unwatch", "watch"}));
    delete again;
}

TEST(NetworkChangesSource, WithoutAHostTheSourceStaysSilent)
{
    Messenger messenger; // nothing serves the network channel
    NetworkChanges source(&messenger);
    QObject owner;
    QSignalSpy heard(source.listen(&owner), &NetworkEvents::changed);
    spinOnce();
    spinOnce();
    EXPECT_TRUE(heard.isEmpty());
    // A source made without a messenger still hands out a listener and counts it, so callers need
    // no special case.
    NetworkChanges unbound;
    EXPECT_NE(unbound.listen(&owner), nullptr);
    EXPECT_EQ(unbound.listeners(), 1);
}

TEST(NetworkChangesSource, ThroughTheHostAFlappingPathReachesTheListenerInOrder)
{
    Messenger messenger;
    QList<QPointer<DrivenMonitor>> made;
    host::MacNative native;
    native.setNetworkMonitors([&made] {
        auto monitor = std::make_unique<DrivenMonitor>(Reach::Online);
        made.append(monitor.get());
        return monitor;
    });
    native.attach(&messenger, nullptr);
    NetworkChanges source(&messenger);
    QObject owner;
    QSignalSpy heard(source.listen(&owner), &NetworkEvents::changed);
    // The watch request crosses the messenger asynchronously, so there is no monitor to report
    // into until the loop has run.
    ASSERT_TRUE(test::spinUntil([&] { return !made.isEmpty(); }));
    // The four reports are made without spinning in between. None may be merged or dropped at this
    // level, since the listener must hear all four in order.
    for (Reach step : {Reach::Disconnected, Reach::Online, Reach::Disconnected, Reach::Online})
        made.last()->report(step);
    ASSERT_TRUE(test::spinUntil([&] { return heard.size() == 4; }));
    QList<bool> events;
    for (const auto &args : heard)
        events.append(args.at(0).toBool());
    EXPECT_EQ(events, QList<bool>({false, true, false, true}));
}

} // namespace network_watch_test
