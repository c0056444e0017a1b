#pragma once

// Ties the plan screens into the message rows: a bot message naming the chat's current plan shows
// the live plan card in place of its text.

namespace doz {

struct ConversationParts;

// Adds the plan card to the parts of the conversations.
void addPlanRowParts(ConversationParts &parts);

} // namespace doz
