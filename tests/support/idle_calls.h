#pragma once

// One-to-one call parts that stay idle, so that the state makes the real group call rooms beside
// them without a call engine at work: the rooms' tests of the screens and the stand-in use these.
//
//   RoomCalls *rooms = doz::test::signInWithRooms(*state, account(1));

#include "call_rooms/room_calls.h"
#include "calls/call_controller.h"
#include "calls/turn_tickets.h"
#include "models/account.h"
#include "state/calls_state.h"
#include "state/state.h"
#include "support/test_helpers.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace doz::test {

class IdleCallController : public CallController {
public:
    QCoro::Task<> hangup() override { co_return; }
    QCoro::Task<> hangupBeforeExit() override { co_return; }
    void cancelExit() override {}
    void dispose() override {}
    void onFrame(const QJsonObject &) override {}
    void socketState(bool) override {}
    void networkChanged() override {}
    void restorePending() override {}
};

class UnusedTickets : public TurnTickets {
public:
    QCoro::Task<TurnTicket> fresh() override { co_return TurnTicket{}; }
    void start() override {}
    void stop() override {}
};

// The state makes these in place of the real call controller and tickets.
inline void useIdleCalls(AppState &state)
{
    CallFactories &made = state.calls().factories;
    made.callController = [](CallControllerArgs) { return std::make_unique<IdleCallController>(); };
    made.turnTickets = [](Api &) { return std::make_unique<UnusedTickets>(); };
}

// Signs the account in with calls and group calls and answers the room controller once it is made.
inline RoomCalls *signInWithRooms(AppState &state, Account account)
{
    useIdleCalls(state);
    account.features.calls = true;
    account.features.groupCalls = true;
    state.setUser(account);
    EXPECT_TRUE(spinUntil([&] { return state.calls().roomCalls() != nullptr; }));
    return state.calls().roomCalls();
}

} // namespace doz::test
