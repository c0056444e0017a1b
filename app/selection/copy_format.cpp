/*
 * Turns messages into clipboard text. copyMessagesText hands a single message to _messageText and
 * returns the result bare; for several it sorts a copy by id and puts a name and time header over
 * each text. _messageText falls back to a label when a file has no text.
 */
#include "selection/copy_format.h"

#include "l10n/l10n.h"
#include "models/plain_text.h"

#include <algorithm>

namespace doz {

QString _messageText(const ChatMessage &message, bool alone)
{
    const std::optional<ChatFile> &file = message.file;
    if (file && file->isVoice()) {
        QString text = message.text;
        // The transcript stands in only when the message has no text, its status is ok and
        // something remains after trimming.
        if (text.isEmpty() && file->voice && file->voice->transcript.status == QLatin1String("ok")) {
            const QString transcript = file->voice->transcript.text.trimmed();
            if (!transcript.isEmpty())
                text = transcript;
        }
        if (alone && !text.isEmpty())
            return text;
        const std::optional<qint64> duration = file->voice ? std::optional<qint64>(file->voice->durationMs)
                                                           : std::nullopt;
        const QString label = doz::trf("[Tin thoại {d}]", {{QStringLiteral("d"), formatVoiceDuration(duration)}});
        return text.isEmpty() ? label : label + QLatin1Char(' ') + text;
    }
    // A file with text gives only that text, without a label.
    if (!message.text.isEmpty() || !file)
        return message.text;
    if (file->kind == QLatin1String("photo"))
        return doz::tr("[Ảnh]");
    if (file->kind == QLatin1String("video") || file->isVideo())
        return doz::tr("[Video]");
    return doz::trf("[Tệp: {name}]", {{QStringLiteral("name"), file->name}});
}

QString copyMessagesText(const QList<ChatMessage> &messages, const std::function<QString(const ChatMessage &)> &nameOf)
{
    // An empty list passes this test and ends as an empty string.
    if (messages.size() == 1)
        return _messageText(messages.first(), true);
    QList<ChatMessage> sorted = messages;
    std::sort(sorted.begin(), sorted.end(), [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
    QStringList blocks;
    blocks.reserve(sorted.size());
    for (const ChatMessage &m : sorted) {
        const QDateTime local = m.date.toLocalTime();
        // One arg call fills all four places in a single pass, so a "%1" inside a message stays as
        // typed.
        blocks.append(QStringLiteral("%1, [%2 %3]\n%4")
                          .arg(nameOf ? nameOf(m) : QString(), local.toString(QStringLiteral("dd/MM/yyyy")),
                               local.toString(QStringLiteral("HH:mm")), _messageText(m, false)));
    }
    return blocks.join(QStringLiteral("\n\n"));
}

} // namespace doz
