/*
 * Builds the pin entries of a message's menu and the words that stand for a pinned message. The
 * voice hooks answer nothing until they are replaced, and pinQuote then falls back to a label for
 * the kind of file.
 */
#include "widgets/pin_menu.h"

#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "ui/colors.h"

namespace doz {

std::function<std::optional<QString>(const ChatMessage &)> PinVoiceSeams::voiceShort =
    [](const ChatMessage &) -> std::optional<QString> { return std::nullopt; };
std::function<std::optional<QString>(const ChatMessage &)> PinVoiceSeams::voiceQuote =
    [](const ChatMessage &) -> std::optional<QString> { return std::nullopt; };
std::function<std::optional<QString>(const QString &)> PinVoiceSeams::voiceFromSavedName =
    [](const QString &) -> std::optional<QString> { return std::nullopt; };

// remembered without a value leaves the remember entry out; a value of false still adds it,
// unchecked.
QList<BubbleMenuEntry> pinMenuItems(bool pinned, std::optional<bool> remembered)
{
    if (!pinned)
        return {{QStringLiteral("pin"), doz::tr("Ghim"), QStringLiteral("pin")}};
    QList<BubbleMenuEntry> entries{{QStringLiteral("unpin"), doz::tr("Bỏ ghim"), QStringLiteral("unpin")}};
    if (remembered) {
        BubbleMenuEntry remember{QStringLiteral("remember"), doz::tr("Bot luôn nhớ"), QStringLiteral("brain")};
        remember.checked = *remembered;
        remember.colour = doz::remember();
        entries.append(remember);
    }
    return entries;
}

QString pinQuote(const ChatMessage &message)
{
    if (!message.file)
        return message.text;
    // Calling an empty std::function throws, hence the test before the call.
    if (PinVoiceSeams::voiceQuote) {
        if (const std::optional<QString> voice = PinVoiceSeams::voiceQuote(message))
            return *voice;
    }
    QString label;
    if (message.file->isImage())
        label = doz::tr("[Ảnh]");
    else if (message.file->isVideo())
        label = QStringLiteral("[Video]");
    else
        label = doz::tr("[Tệp]");
    // The message's own words win over the file name: an image sent with "Hi" gives "[Ảnh] Hi".
    // trimmed drops the space left when both are empty.
    const QString rest = message.text.isEmpty() ? message.file->name : message.text;
    return (label + QLatin1Char(' ') + rest).trimmed();
}

} // namespace doz
