/*
 * Builds the short text that stands for a message: plain text untouched, a file as its voice quote
 * or a bracketed label with a caption.
 */
#include "pins/ui/pin_menu.h"

#include "l10n/l10n.h"
#include "models/chat_message.h"

namespace doz {

const PinVoiceLabels &PinVoiceLabels::plain()
{
    static const PinVoiceLabels labels;
    return labels;
}

QString pinQuote(const ChatMessage &message, const PinVoiceLabels &labels)
{
    if (!message.file)
        return message.text;
    if (const std::optional<QString> voice = labels.voiceQuote(message))
        return *voice;
    QString label;
    if (message.file->isImage())
        label = doz::tr("[Ảnh]");
    else if (message.file->isVideo())
        label = QStringLiteral("[Video]");
    else
        label = doz::tr("[Tệp]");
    // An uncaptioned image a.png gives "[Ảnh] a.png"; trimming drops the space left by an empty
    // name.
    const QString rest = message.text.isEmpty() ? message.file->name : message.text;
    return (label + QLatin1Char(' ') + rest).trimmed();
}

} // namespace doz
