#pragma once

// The pin entries of a message bubble's menu and the one-line quote that stands for a message in
// the pin dialog and on the pins panel's cards.

#include "parts/ui/bubble_menu_entry.h"

#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct ChatMessage;

// "pin" ("bubble-pin") for an unpinned message; "unpin" ("bubble-unpin") for a pinned one, then,
// when remembering applies (remembered given), the checked "remember" entry ("bubble-remember").
QList<BubbleMenuEntry> pinMenuItems(bool pinned, std::optional<bool> remembered);

// A text message as it is; a file message as its label ("[Ảnh]", "[Video]", "[Tệp]", or the voice
// quote of a voice or audio file) followed by its caption or, without one, the file's name.
class PinVoiceLabels;

QString pinQuote(const ChatMessage &message, const PinVoiceLabels &labels);

// The voice labels of the voice messages' part. The defaults give none for every message; the
// voice feature hands its own to the conversation's parts, and tests theirs.
class PinVoiceLabels {
public:
    virtual ~PinVoiceLabels() = default;
    // The short label of a voice or audio message ("🎤 0:05 · text"); none for others.
    virtual std::optional<QString> voiceShort(const ChatMessage &) const { return std::nullopt; }
    // The quote of a voice or audio message; none for others.
    virtual std::optional<QString> voiceQuote(const ChatMessage &) const { return std::nullopt; }
    // The label of a saved voice clip's file name; none for any other text.
    virtual std::optional<QString> voiceFromSavedName(const QString &) const { return std::nullopt; }

    // Labels that give none.
    static const PinVoiceLabels &plain();
};

} // namespace doz
