#pragma once

// One-line texts that stand for a voice or audio message where the player has no room: the chat
// list's last message, pins, and notification bodies.

#include <QString>

#include <optional>

namespace doz {

struct ChatMessage;

// "🎤 0:07" for a voice message, "🎵 " and the title for audio, then " · " and the caption when
// there is one; none for any other message.
std::optional<QString> voiceShort(const ChatMessage &message);

// The short label for audio or a voice message with a caption; otherwise "🎤 Tin nhắn thoại 0:07",
// followed by " · «…»" and the transcript's first 60 characters when `words` is on and the
// transcript is ready. Notifications pass words off so a transcript never shows on the screen.
std::optional<QString> voiceQuote(const ChatMessage &message, bool words = true);

// The label of a file named as a saved voice message ("Tin nhắn thoại 1 phút 5 giây.ogg" →
// "🎤 1:05"); none for any other name.
std::optional<QString> voiceFromSavedName(const QString &name);

} // namespace doz
