#pragma once

// Message text with light markup (code, bold, links, headings, fenced blocks) turned into plain
// text for previews, notifications, quotes and speech; white-space trimming; the "/start" command.

#include <QString>

#include <optional>

namespace doz {

struct ChatMessage;

QString plainText(const QString &text);
// plainText, or the text unchanged when its plain form is blank.
QString previewText(const QString &text);
QString trimEnd(const QString &text);
QString trimSpace(const QString &text);
bool isWhiteSpace(char32_t c);

// "/start", optionally addressed to a bot by "@name"; a name that differs from username refuses.
bool isStartCommand(const QString &text, const std::optional<QString> &username = std::nullopt);
// The user's own "/start" to a bot, with no file or album.
bool isStartMark(const ChatMessage &message, bool isGroup, const std::optional<QString> &botUsername);

// "m:ss" under an hour, "h:mm:ss" from an hour on, "—" for none or a negative value.
QString formatVoiceDuration(std::optional<qint64> milliseconds);

} // namespace doz
