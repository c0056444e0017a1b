#pragma once

// The one-line quote that stands for a message in the pin dialog and on the pins panel's cards.

#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct ChatMessage;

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
