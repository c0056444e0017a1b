// A member joining a room of fifty against a member joining a room of one, from its session's start
// to the microphone allowed: each member has its own client and live socket to the stand-in's key
// coordinator on loopback, on the real clock. Both joins wait the maker's fixed 1.5 s before its
// commit; what the large room adds is the maker's boxes for 49 members and their relay.

#include "api/api.h"
#include "api/live_socket.h"
#include "api/room_key_router.h"
#include "call_rooms/device_key_store.h"
#include "call_rooms/room_key_session.h"
#include "net/live_socket_api.h"
#include "support/stand_in.h"
#include "support/stand_in_room_keys.h"
#include "support/test_keyring.h"

#include "key_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace {

using namespace doz;

constexpr int kRoom = 50;
constexpr int kRounds = 5;
// Both joins contain the fixed 1.5 s wait, so on a pair time of 1.5 s the 15 % leave about 225 ms
// for the extra work of the large room.
constexpr double kLimit = 1.15;

// Sockets, timers and coroutines of all members run on this one thread, so waiting must keep the
// event loop going. The condition is looked at before the time limit.
bool spinUntil(const std::function<bool()> &done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Runs a task to its end on the event loop.
template<typename T>
bool finish(QCoro::Task<T> task)
{
    bool done = false;
    // The task and the flag are parameters rather than captures because the lambda object is gone
    // after this statement, while a coroutine's parameters live in its own frame.
    auto run = [](QCoro::Task<T> t, bool &d) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
        d = true;
    }(std::move(task), done);
    return spinUntil([&] { return done; });
}

// One client, used again in round after round; only its session is replaced. The session is
// declared after the api and keys it works with, so it is destroyed before them.
struct KeyedMember {
    QString identity;
    Api api;
    test::TestKeyring keyring;
    std::shared_ptr<DeviceKeyStore> keys = createDeviceKeyStore(keyring);
    std::unique_ptr<LiveSocket> socket;
    test::WsConnection *conn = nullptr;
    QString publicKey;
    std::unique_ptr<RoomKeySession> session;
    QElapsedTimer started;
    // Milliseconds from start() to the first permission to use the microphone, or -1 while there
    // was none.
    double micAfterMs = -1;

    KeyedMember(test::StandIn &server, int n)
        : identity(QStringLiteral("p_%1").arg(n, 16, 16, QLatin1Char('0'))), api(QUrl(server.origin()))
    {
        api.token = QStringLiteral("bench-") + identity;
        socket = std::make_unique<LiveSocket>(socketOriginOf(api));
        // Counted before the socket opens, so the wait is for one connection more. Members are
        // built one at a time, which makes the last connection this one's. On failure conn stays
        // null, and main checks that.
        const int before = int(server.ws().connections().size());
        socket->open();
        if (server.ws().waitForConnections(before + 1) && spinUntil([this] { return api.roomKeys.hasRoomSocket(); }))
            conn = server.ws().last();
        bool loaded = false;
        auto load = [](KeyedMember &m, bool &d) -> QCoro::Task<> {
            const dov::DeviceKeyPair pair = co_await m.keys->load();
            m.publicKey = pair.publicB64u();
            d = true;
        }(*this, loaded);
        spinUntil([&] { return loaded; });
    }

    // The join request: the coordinator learns of the member, and the session is made.
    void enter(test::StandInRoomKeys &coordinator, const QString &room)
    {
        // The coordinator's answer decides the role: "create" makes this member begin the room's
        // keys, anything else makes it wait for them.
        const bool create = coordinator.join(room, identity, publicKey, conn) == QLatin1String("create");
        RoomKeySessionArgs args;
        args.api = &api;
        args.identity = identity;
        args.keys = keys;
        args.mode = create ? dov::KeyMode::create : dov::KeyMode::wait;
        args.session = room;
        args.token = QStringLiteral("media-") + identity;
        // Replaces the session of the room the member was in before; micAfterMs is reset with it,
        // so an old time cannot pass for a new one.
        session = std::make_unique<RoomKeySession>(std::move(args));
        micAfterMs = -1;
        QObject::connect(session.get(), &RoomKeySession::events, [this](const dov::KeyClientEvent &event) {
            // Only the first permission sets the time; later ones find it no longer negative.
            if (const auto *mic = std::get_if<dov::MicAllowed>(&event); mic && mic->allowed && micAfterMs < 0)
                micAfterMs = double(started.nsecsElapsed()) / 1e6;
        });
    }

    bool start()
    {
        // The clock starts after enter(), so the join request and the making of the session are
        // not in the measured time.
        started.start();
        return finish(session->start());
    }

    bool join(test::StandInRoomKeys &coordinator, const QString &room)
    {
        enter(coordinator, room);
        return start();
    }
};

QString roomId(int n)
{
    // 32 hexadecimal digits. main counts up twice a round, so no room is used again: round one
    // takes 1 and 2, round five 9 and a.
    return QStringLiteral("gc_%1").arg(n, 32, 16, QLatin1Char('0'));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Needs a session in each of the first count members, so it is called only after they have
// entered.
bool allAt(const std::vector<std::unique_ptr<KeyedMember>> &members, int count, std::int64_t epoch)
{
    for (int i = 0; i < count; ++i) {
        if (members[i]->session->epoch() != epoch)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    test::StandIn server;
    test::StandInRoomKeys coordinator(server);
    std::vector<std::unique_ptr<KeyedMember>> members;
    for (int i = 0; i < kRoom; ++i)
        members.push_back(std::make_unique<KeyedMember>(server, i + 1));
    const auto miss = [] {
        std::printf("goal: room_key_join_50_vs_2 0 x limit %.2f miss\n", kLimit);
        return 1;
    };
    // A member without a connection could not take part, so the run ends here, before any round.
    for (const auto &m : members) {
        if (!m->conn)
            return miss();
    }

    std::vector<double> pair, large;
    int next = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A second member joins a room of one.
        const QString two = roomId(++next);
        // The first member must have reached epoch 1 before the second joins, so that the second
        // meets a room already set up. The chain stops at the first step that fails.
        if (!members[0]->join(coordinator, two) || !spinUntil([&] { return members[0]->session->epoch() == 1; })
            || !members[1]->join(coordinator, two) || !spinUntil([&] { return members[1]->micAfterMs >= 0; }))
            return miss();
        pair.push_back(members[1]->micAfterMs);

        // The fiftieth member joins a room of 49, whose 48 joins one epoch served.
        const QString fifty = roomId(++next);
        if (!members[0]->join(coordinator, fifty) || !spinUntil([&] { return members[0]->session->epoch() == 1; }))
            return miss();
        // All 48 enter before any of them starts, so the coordinator knows every one of them when
        // the keys are next made and a single step, from epoch 1 to 2, serves them all.
        for (int i = 1; i < kRoom - 1; ++i)
            members[i]->enter(coordinator, fifty);
        for (int i = 1; i < kRoom - 1; ++i) {
            if (!members[i]->start())
                return miss();
        }
        // The measured join waits until all 49 are at epoch 2; otherwise it could fall in with the
        // others' change of keys.
        if (!spinUntil([&] { return allAt(members, kRoom - 1, 2); }))
            return miss();
        KeyedMember &last = *members[kRoom - 1];
        if (!last.join(coordinator, fifty) || !spinUntil([&] { return last.micAfterMs >= 0; }))
            return miss();
        large.push_back(last.micAfterMs);
        // Ends this round's sessions, so they do no work on the shared event loop while the next
        // round is timed.
        for (const auto &m : members) {
            if (m->session)
                m->session->dispose();
        }
        std::printf("round %d: 2nd of 2 %.0f ms, 50th of 50 %.0f ms\n", round + 1, pair.back(), large.back());
    }
    const double ratio = median(large) / median(pair);
    std::printf("start to microphone: 2nd of 2 %.1f ms, 50th of 50 %.1f ms (medians of %d)\n", median(pair),
                median(large), kRounds);
    // Medians of 1600 ms and 1520 ms would give 1.053 and pass. A ratio over the limit prints a
    // miss but exits with 0; only a round that could not be completed gives 1.
    std::printf("goal: room_key_join_50_vs_2 %.3f x limit %.2f %s\n", ratio, kLimit, ratio <= kLimit ? "pass" : "miss");
    return 0;
}
