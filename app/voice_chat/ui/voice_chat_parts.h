#pragma once

// Adds the assistant's voice chat to the conversation's header: its button and menu row where the
// chat offers one, and the line under the title while it runs.

namespace doz {

struct ConversationParts;

void addVoiceChatParts(ConversationParts &parts);

} // namespace doz
