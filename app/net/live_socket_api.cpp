/*
 * Builds the description a live socket connects with; its pass reaches back to the client through
 * weak references, so a socket can outlive the client.
 */
#include "net/live_socket_api.h"

#include "api/api.h"
#include "api/room_key_router.h"

#include <QPointer>

#include <memory>
#include <stdexcept>

namespace doz {

namespace {

// The box is a parameter by value, so the coroutine holds it until the ticket has arrived, even if
// the client goes meanwhile.
QCoro::Task<QString> ticketFrom(std::shared_ptr<TicketBox> box)
{
    auto task = box->fresh();
    QString ticket = co_await std::move(task);
    co_return ticket;
}

// The client's token, or on a node a ticket from the client's ticket box while the client lasts.
class ClientPass final : public SocketPass {
public:
    explicit ClientPass(Api &api) : _client(&api), _tickets(api.tickets) {}

    // Read at each call, so a token the client has changed since is picked up.
    QString token() const override { return _client ? _client->token : QString(); }
    QCoro::Task<QString> ticket() override
    {
        std::shared_ptr<TicketBox> box = _tickets.lock();
        // Thrown at the call itself, before a task exists, since this method is no coroutine.
        if (!box)
            throw std::runtime_error("the client of this origin is gone");
        return ticketFrom(std::move(box));
    }
    void refused() override
    {
        if (_client)
            emit _client->tokenRefused();
    }

private:
    QPointer<Api> _client;
    std::weak_ptr<TicketBox> _tickets;
};

} // namespace

SocketOrigin socketOriginOf(Api &api, RoomKeyRouter *rooms)
{
    SocketOrigin origin;
    origin.origin = api.origin;
    origin.caps = Api::caps();
    origin.own = !api.tickets;
    origin.pass = std::make_shared<ClientPass>(api);
    origin.rooms = rooms;
    return origin;
}

SocketOrigin socketOriginOf(Api &api)
{
    return socketOriginOf(api, &api.roomKeys);
}

} // namespace doz
