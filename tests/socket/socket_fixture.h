#pragma once

// A live socket against the stand-in's WebSocket, on a manual clock with pinned jitter.
#include "api/live_socket.h"
#include "api/room_key_router.h"
#include "support/stand_in.h"
#include "support/test_helpers.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace doz::test {

// A fixed token, a ticket from the test's fetch (none: the attempt fails), and a count of refusals.
class FixturePass final : public SocketPass {
public:
    FixturePass(QString token, std::function<QCoro::Task<QString>()> ticket, int &refused)
        : _token(std::move(token)), _ticket(std::move(ticket)), _refused(refused)
    {
    }
    QString token() const override { return _token; }
    QCoro::Task<QString> ticket() override
    {
        if (!_ticket)
            throw std::runtime_error("no ticket");
        return _ticket();
    }
    void refused() override { ++_refused; }

private:
    QString _token;
    std::function<QCoro::Task<QString>()> _ticket;
    int &_refused;
};

struct LiveSocketFixture : ::testing::Test {
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    RoomKeyRouter rooms{&clock};
    QList<bool> states;
    QList<bool> suspects;
    QList<QJsonObject> frames;
    std::deque<double> jitter; // the next random draws; 0 once used up
    int refused = 0;
    std::unique_ptr<LiveSocket> socket;

    SocketOrigin own(const QString &token = QStringLiteral("tok"))
    {
        SocketOrigin o;
        o.origin = QUrl(server.origin());
        o.own = true;
        o.pass = std::make_shared<FixturePass>(token, nullptr, refused);
        o.rooms = &rooms;
        return o;
    }

    SocketOrigin node(std::function<QCoro::Task<QString>()> ticket)
    {
        SocketOrigin o;
        o.origin = QUrl(server.origin());
        o.own = false;
        o.pass = std::make_shared<FixturePass>(QStringLiteral("tok"), std::move(ticket),
                                               refused); // the token never goes to a node
        o.rooms = &rooms;
        return o;
    }

    void make(SocketOrigin origin)
    {
        LiveSocketOptions options;
        options.clock = &clock;
        options.random = [this] {
            if (jitter.empty())
                return 0.0;
            const double r = jitter.front();
            jitter.pop_front();
            return r;
        };
        socket = std::make_unique<LiveSocket>(std::move(origin), options);
        QObject::connect(socket.get(), &LiveSocket::frameArrived, [this](const QJsonObject &f) { frames.append(f); });
        QObject::connect(socket.get(), &LiveSocket::stateChanged, [this](bool up) { states.append(up); });
        QObject::connect(socket.get(), &LiveSocket::suspectChanged, [this](bool s) { suspects.append(s); });
    }

    bool reports(int count)
    {
        return spinUntil([&] { return states.size() >= count; });
    }
    bool handshakes(int count) { return server.ws().waitForHandshakes(count); }

    // Opens the own-origin socket and waits until it is ready and the server holds the connection.
    WsConnection *openReady(SocketOrigin origin)
    {
        make(std::move(origin));
        socket->open();
        if (!reports(1) || !states.last() || !server.ws().waitForConnections(1))
            return nullptr;
        return server.ws().last();
    }

    // Everything the client sent so far, markers left out: once a new marker sent now arrives, all
    // that went before it has arrived too (one ordered connection).
    QStringList receivedUpToNow(WsConnection *conn)
    {
        const QString marker = QStringLiteral("marker-%1").arg(++markers);
        socket->send(QJsonObject{{"type", marker}});
        spinUntil([&] { return !conn->received().isEmpty() && conn->received().last().contains(marker); });
        QStringList got;
        for (const QString &text : conn->received()) {
            if (!text.contains(QLatin1String("marker-")))
                got.append(text);
        }
        return got;
    }
    int markers = 0;

    // Delay of the one timer armed (the pending reconnection).
    qint64 pendingDelay() const { return clock.nextDue() < 0 ? -1 : clock.nextDue() - clock.nowMs(); }
};

} // namespace doz::test
