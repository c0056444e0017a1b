#pragma once

namespace doz {

class AppState;

// Gives the bubbles the line above a message kept in Saved, and the "Đã xem bởi" entry of group
// messages with the list it opens.
void installSeenAndSavedParts(AppState &state);

} // namespace doz
