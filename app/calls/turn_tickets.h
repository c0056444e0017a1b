#pragma once

// The TURN credentials holder of calls and rooms: fetches a ticket when started and keeps it fresh
// until stopped. The calls subsystem provides the real one.

#include <memory>

namespace doz {

class Api;

class TurnTickets {
public:
    virtual ~TurnTickets();
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Holds nothing until calls land.
std::unique_ptr<TurnTickets> makeInertTurnTickets(Api &api);

} // namespace doz
