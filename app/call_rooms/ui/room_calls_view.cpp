/*
 * Keeps a copy of the controller's live chat ids and compares it with a fresh set at each change,
 * so lookups read the copy.
 */
#include "call_rooms/ui/room_calls_view.h"

#include "call_rooms/room_calls.h"

namespace doz {

LiveRoomsView::LiveRoomsView(RoomCalls &rooms) : RoomCallsView(&rooms), _rooms(rooms), _live(rooms.liveChats())
{
    connect(&rooms, &RoomCalls::changed, this, &LiveRoomsView::_follow);
}

LiveRoomsView &LiveRoomsView::of(RoomCalls &rooms)
{
    if (auto *view = rooms.findChild<LiveRoomsView *>(QString(), Qt::FindDirectChildrenOnly))
        return *view;
    return *new LiveRoomsView(rooms);
}

bool LiveRoomsView::live(qint64 chatId) const
{
    return _live.contains(chatId);
}

void LiveRoomsView::_follow()
{
    QSet<qint64> now = _rooms.liveChats();
    if (now == _live)
        return;
    // Replaced before the signal, so a slot that calls live() gets the new answer.
    _live = std::move(now);
    emit changed();
}

} // namespace doz
