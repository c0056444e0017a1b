/*
 * Provides one shared, read-only empty set of parts, built on first use.
 */
#include "parts/ui/conversation_parts.h"

namespace doz {

const ConversationParts &ConversationParts::none()
{
    static const ConversationParts parts;
    return parts;
}

} // namespace doz
