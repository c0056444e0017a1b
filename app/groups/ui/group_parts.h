#pragma once

// Adds the group screens to the screens that show them: the new-group form of the account menu and
// the new-message panel, and the group info page of a group chat's header.

namespace doz {

struct AppParts;

void addGroupParts(AppParts &parts);

} // namespace doz
