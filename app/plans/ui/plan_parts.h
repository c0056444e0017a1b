#pragma once

// Ties the plan screens into the conversation: a bot message naming the chat's current plan shows
// the live plan card under it.

namespace doz {

struct ConversationParts;

void addPlanParts(ConversationParts &parts);

} // namespace doz
