#pragma once

// Whether a message can be replied to, and the author label and one-line text of a quote.

#include <QString>

namespace doz {

struct ChatMessage;
struct ReplyRef;

// blocked: the person of the message's chat is blocked.
bool canReplyTo(const ChatMessage &message, bool blocked);
// chatName: the chat's shown name ("" without one).
QString replyAuthor(const ReplyRef &reply, const QString &chatName, bool isGroup);
// Deleted and hidden quotes are labelled by the caller before this is asked.
QString replyPreview(const ReplyRef &reply);

} // namespace doz
