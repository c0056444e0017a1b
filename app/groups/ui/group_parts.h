#pragma once

// Puts the group screens where the other screens look for them: the new-group form of the account
// menu and the new-message panel, and the group info screen of a group chat's header.

namespace doz {

void installGroupParts();

} // namespace doz
