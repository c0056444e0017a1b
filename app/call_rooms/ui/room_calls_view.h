#pragma once

// The rooms as the chat list and the conversation header see them: which groups have a live room.

#include "parts/ui/room_calls_view.h"

#include <QSet>

namespace doz {

class RoomCalls;

// A child of the room controller: it tells `changed` only when a group's live flag moved, so that a
// speaker or a roster change rebuilds no list or header.
class LiveRoomsView final : public RoomCallsView {
    Q_OBJECT
public:
    explicit LiveRoomsView(RoomCalls &rooms);
    // The controller's view, made on the first ask.
    static LiveRoomsView &of(RoomCalls &rooms);

    bool live(qint64 chatId) const override;

private:
    void _follow();

    RoomCalls &_rooms;
    QSet<qint64> _live;
};

} // namespace doz
