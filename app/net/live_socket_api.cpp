#include "net/live_socket_api.h"

#include "api/api.h"
#include "api/room_key_router.h"

#include <stdexcept>

namespace doz {

namespace {

QCoro::Task<QString> ticketFrom(std::shared_ptr<TicketBox> box)
{
    auto task = box->fresh();
    QString ticket = co_await std::move(task);
    co_return ticket;
}

} // namespace

SocketOrigin socketOriginOf(Api &api, RoomKeyRouter *rooms)
{
    SocketOrigin origin;
    origin.origin = api.origin;
    origin.caps = Api::caps();
    origin.own = !api.tickets;
    QPointer<Api> client(&api);
    origin.token = [client] { return client ? client->token : QString(); };
    if (api.tickets) {
        std::weak_ptr<TicketBox> weak = api.tickets;
        origin.ticket = [weak]() -> QCoro::Task<QString> {
            std::shared_ptr<TicketBox> box = weak.lock();
            if (!box)
                throw std::runtime_error("the client of this origin is gone");
            return ticketFrom(std::move(box));
        };
    }
    origin.refused = [client] {
        if (client && client->refusedTokenListener)
            client->refusedTokenListener();
    };
    origin.rooms = rooms;
    return origin;
}

SocketOrigin socketOriginOf(Api &api)
{
    return socketOriginOf(api, &api.roomKeys);
}

} // namespace doz
