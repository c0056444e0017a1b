// The process's one media-room client, loaded on the first join.

#include "call_rooms/media_room_unit.h"

#include "base/copied.h"
#include "call_rooms/media_room_client.h"

#include <utility>

namespace doz {

namespace {

struct Unit {
    MediaRoomUnitLoader loader;
    std::shared_ptr<MediaRoomClient> client;
    int installs = 0;
};

Unit &unit()
{
    static Unit u;
    return u;
}

} // namespace

void installMediaRoomUnit(MediaRoomUnitLoader loader)
{
    Unit &u = unit();
    u.loader = std::move(loader);
    u.client.reset();
    ++u.installs;
}

QCoro::Task<std::shared_ptr<MediaRoomClient>> loadMediaRoomUnit()
{
    Unit &u = unit();
    if (u.client)
        co_return copied(u.client);
    if (!u.loader)
        throw MediaRoomUnitMissing("no media-room client in this build");
    const int install = u.installs;
    MediaRoomUnitLoader loader = u.loader;
    auto loading = loader();
    std::shared_ptr<MediaRoomClient> client = co_await loading;
    if (!client)
        throw MediaRoomUnitMissing("the media-room client did not load");
    if (u.installs == install)
        u.client = client;
    co_return client;
}

} // namespace doz
