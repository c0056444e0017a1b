#pragma once

// Ties the plan screens into the message bubbles: a bot message naming the chat's current plan
// shows the live plan card under it.

namespace doz {

class AppState;

void installPlanParts(AppState &state);

} // namespace doz
