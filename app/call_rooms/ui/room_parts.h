#pragma once

// Adds the group call rooms to the screens: the live mark of a group in the chat list and the group
// call button of a group's header.

namespace doz {

struct AppParts;

void addRoomParts(AppParts &parts);

} // namespace doz
