#pragma once

// The text that copying selected messages puts on the clipboard: one message as its own text;
// several, oldest id first, each as "name, [dd/MM/yyyy HH:mm]" in local time over its text, with
// an empty line between them. Files without text stand as a short label.

#include "models/chat_message.h"

#include <QList>
#include <QString>

#include <functional>

namespace doz {

QString copyMessagesText(const QList<ChatMessage> &messages, const std::function<QString(const ChatMessage &)> &nameOf);

// One message's text; alone: it is the only message copied.
QString _messageText(const ChatMessage &message, bool alone);

} // namespace doz
