/*
 * Builds one-line labels for voice and audio messages from their file data, caption and
 * transcript. voiceQuote falls back on voiceShort whenever a title or caption already says enough,
 * and adds transcript words only to a bare voice message. voiceFromSavedName works the other way,
 * reading the length back out of a file name.
 */
#include "voice/voice_labels.h"

#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/plain_text.h"

#include <QRegularExpression>

namespace doz {

namespace {

bool isVoiceOrAudio(const ChatMessage &message)
{
    return message.file
           && (message.file->kind == QLatin1String("voice") || message.file->kind == QLatin1String("audio"));
}

QString oneLine(const QString &text)
{
    QString line = text.trimmed();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

QString audioTitle(const ChatFile &file)
{
    if (!file.voice || file.voice->title.isEmpty())
        return file.name;
    if (file.voice->performer.isEmpty())
        return file.voice->title;
    return file.voice->title + QStringLiteral(" · ") + file.voice->performer;
}

// No voice data gives no length instead of zero, and the formatter is left to show that.
std::optional<qint64> voiceLength(const ChatFile &file)
{
    return file.voice ? std::optional(file.voice->durationMs) : std::nullopt;
}

} // namespace

std::optional<QString> voiceShort(const ChatMessage &message)
{
    if (!isVoiceOrAudio(message))
        return std::nullopt;
    const ChatFile &file = *message.file;
    QString label = file.kind == QLatin1String("voice") ? QStringLiteral("🎤 ") + formatVoiceDuration(voiceLength(file))
                                                        : QStringLiteral("🎵 ") + audioTitle(file);
    const QString text = oneLine(message.text);
    if (!text.isEmpty())
        label += QStringLiteral(" · ") + text;
    return label;
}

std::optional<QString> voiceQuote(const ChatMessage &message, bool words)
{
    if (!isVoiceOrAudio(message))
        return std::nullopt;
    const ChatFile &file = *message.file;
    // A caption of blanks counts as none here, as it does in voiceShort.
    if (file.kind == QLatin1String("audio") || !message.text.trimmed().isEmpty())
        return voiceShort(message);
    const QString base = QStringLiteral("🎤 ") + doz::tr("Tin nhắn thoại") + QLatin1Char(' ')
                         + formatVoiceDuration(voiceLength(file));
    QString snippet;
    // The text is used only under status "ok", so a leftover text with any other status stays out.
    if (words && file.voice && file.voice->transcript.status == QLatin1String("ok") && file.voice->transcript.hasText())
        snippet = oneLine(file.voice->transcript.text);
    if (snippet.isEmpty())
        return base;
    constexpr int kSnippetChars = 60;
    if (snippet.size() > kSnippetChars) {
        // Blanks at the cut are dropped so that the ellipsis follows a word directly.
        QString cut = snippet.left(kSnippetChars);
        while (!cut.isEmpty() && cut.back().isSpace())
            cut.chop(1);
        snippet = cut + QStringLiteral("…");
    }
    return base + QStringLiteral(" · «") + snippet + QStringLiteral("»");
}

std::optional<QString> voiceFromSavedName(const QString &name)
{
    static const QRegularExpression saved(QStringLiteral("^Tin nhắn thoại(?: (\\d+) phút)?(?: (\\d+) giây)?\\.ogg$"));
    const QRegularExpressionMatch match = saved.match(name.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const QString minutes = match.captured(1);
    const QString seconds = match.captured(2);
    if (minutes.isEmpty() && seconds.isEmpty())
        return QStringLiteral("🎤");
    // A missing part is an empty capture and converts to 0: "1 phút 5 giây" gives 60,000 + 5,000 =
    // 65,000 ms, "5 giây" just 5,000.
    const qint64 ms = minutes.toLongLong() * 60'000 + seconds.toLongLong() * 1'000;
    return QStringLiteral("🎤 ") + formatVoiceDuration(ms);
}

} // namespace doz
