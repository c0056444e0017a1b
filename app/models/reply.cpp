/*
 * Decides whether a message can be quoted and builds the quote's author label and one-line text.
 * The preview prefers the message's own words and otherwise names what it carries: album, file or
 * plan card, in that order.
 */
#include "models/reply.h"

#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/plain_text.h"

namespace doz {

bool canReplyTo(const ChatMessage &message, bool blocked)
{
    // A pending message or one without a positive id cannot be a reply target.
    if (blocked || message.id <= 0 || message.pending)
        return false;
    return message.kindHint != QLatin1String("receipt") && message.kindHint != QLatin1String("status");
}

QString replyAuthor(const ReplyRef &reply, const QString &chatName, bool isGroup)
{
    if (isGroup)
        return reply.name;
    return reply.fromBot ? chatName : doz::tr("chính mình");
}

QString replyPreview(const ReplyRef &reply)
{
    QString s = plainText(reply.text);
    // Line feeds go after plainText, which needs them to find headings and fences.
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!trimSpace(s).isEmpty())
        return s;
    if (reply.album)
        return doz::tr("Album");
    if (!reply.file)
        return reply.planCard ? doz::tr("Kế hoạch") : QString();
    const ChatFile &f = *reply.file;
    if (f.kind == QLatin1String("photo"))
        return doz::tr("Ảnh");
    if (f.kind == QLatin1String("video") || f.isVideo())
        return doz::tr("Video");
    if (f.kind == QLatin1String("voice")) {
        // Without voice data the duration is none, which formatVoiceDuration shows as "—".
        const std::optional<qint64> ms = f.voice ? std::optional<qint64>(f.voice->durationMs) : std::nullopt;
        return doz::trf("Tin thoại · {d}", {{QStringLiteral("d"), formatVoiceDuration(ms)}});
    }
    return doz::trf("Tệp · {name}", {{QStringLiteral("name"), f.name}});
}

} // namespace doz
