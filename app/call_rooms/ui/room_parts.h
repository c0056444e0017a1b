#pragma once

// Adds the group call rooms to the screens: the live mark of a group in the chat list, the group
// call button of a group's header, the join bar over a group chat whose room runs, and the
// service's room records as lines that join the room while it runs.

namespace doz {

struct AppParts;

void addRoomParts(AppParts &parts);

} // namespace doz
