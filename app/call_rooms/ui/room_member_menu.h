#pragma once

// The menu of another person's tile on the room screen: the room keeper's mute and remove, and
// everyone's report and block. A remove is confirmed first; failures end in warning notices. The
// dialogs open in the room screen's own area, dark like the screen.

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

class AppState;
class RoomCalls;
struct RoomPerson;

// Runs the whole flow from the tapped tile; ends silently once the tile is gone.
QCoro::Task<> showRoomMemberMenu(QWidget *context, RoomCalls *controller, RoomPerson person, AppState *state);

} // namespace doz
