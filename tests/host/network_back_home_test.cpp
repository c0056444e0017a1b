// Network loss and return from the host's watcher to a signed-in home: whatever the path does
// within two seconds, one network-back step runs and the sockets are woken once.

#include "lists/lists_fixture.h"

#include "engine/method_channel.h"
#include "host/driven_monitor.h"
#include "host/mac_native.h"
#include "api/live_socket.h"
#include "net/network_back_io.h"
#include "support/seam_log.h"

namespace doz::test {

namespace network_back_home_test {

class NetworkBackHomeTest : public ListsTest {
protected:
    static constexpr qint64 kChat = 100;

    NetworkBackHomeTest()
    {
        native.setNetworkMonitors([this] {
            auto monitor = std::make_unique<DrivenMonitor>(QNetworkInformation::Reachability::Online);
            made.append(monitor.get());
            return monitor;
        });
        native.attach(&messenger, nullptr);
        origins()._networkChanges = source.listen(&owner);
    }

    static int pings(StandIn &where)
    {
        // Reads the newest connection alone, so a reconnect between two readings would start the
        // count again.
        WsConnection *link = where.ws().last();
        return link ? int(link->received().count("ping")) : 0;
    }

    engine::Messenger messenger;
    host::MacNative native;
    NetworkChanges source{&messenger};
    QObject owner;
    QList<QPointer<DrivenMonitor>> made;
};

TEST_F(NetworkBackHomeTest, LostBackLostBackWithinTwoSecondsIsOneStepAndOneWake)
{
    own.putChat(botRow(kChat));
    signIn();
    ASSERT_TRUE(server.ws().waitForConnections(1));
    ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
    settle();
    ASSERT_TRUE(spinUntil([&] { return !made.isEmpty(); })) << "the state's listener starts the host's watch";
    int retried = 0;
    syncOf(QString()).failed("job", [&]() -> QCoro::Task<> {
        ++retried;
        co_return;
    });
    // Pings may have been sent before the loss, so the later check asks for one more than this
    // number.
    const int ownPings = pings(server);
    using Reach = QNetworkInformation::Reachability;
    made.last()->report(Reach::Disconnected);
    ASSERT_TRUE(spinUntil([&] { return origins().networkAway(); }));
    made.last()->report(Reach::Online);
    made.last()->report(Reach::Disconnected);
    made.last()->report(Reach::Online);
    // Both returns are counted here, yet the parked job must have run once.
    ASSERT_TRUE(spinUntil([&] { return seams(*state).recovery.steps.count("networkCameBack") == 2; }));
    settle();
    EXPECT_FALSE(origins().networkAway());
    EXPECT_EQ(retried, 1);
    ASSERT_TRUE(spinUntil([&] { return pings(server) == ownPings + 1; }));
    // The count has been reached by now; settling and reading it again shows that no second ping
    // follows.
    settle();
    EXPECT_EQ(pings(server), ownPings + 1);
}

} // namespace network_back_home_test

} // namespace doz::test
