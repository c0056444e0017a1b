#pragma once

// The room's encryption explained, with the four symbols the people in the room read to each
// other: a sheet from the bottom of the room screen that follows the controller while it is open.

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

class RoomCalls;

// Completes when the sheet has closed.
QCoro::Task<> showRoomKeySheet(QWidget *context, RoomCalls *controller);

} // namespace doz
