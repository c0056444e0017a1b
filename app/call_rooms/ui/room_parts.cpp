#include "call_rooms/ui/room_parts.h"

#include "base/detach.h"
#include "call_rooms/room_calls.h"
#include "call_rooms/ui/room_calls_view.h"
#include "parts/ui/app_parts.h"
#include "state/calls_state.h"
#include "state/state.h"

namespace doz {

namespace {

class RoomsPart final : public RoomPart {
public:
    RoomCallsView *rooms(AppState &state) const override
    {
        RoomCalls *rooms = state.calls().roomCalls();
        return rooms ? &LiveRoomsView::of(*rooms) : nullptr;
    }
    void startOrJoin(AppState &state, qint64 chatId) const override
    {
        if (RoomCalls *rooms = state.calls().roomCalls())
            detach(rooms->startOrJoin(chatId), "room join");
    }
};

} // namespace

void addRoomParts(AppParts &parts)
{
    parts.home.conversation.rooms = parts.keep<RoomsPart>();
}

} // namespace doz
