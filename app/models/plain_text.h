#pragma once

// Message text with light markup (code, bold, links, headings, fenced blocks) turned into plain
// text for previews, notifications, quotes and speech; white-space trimming; the "/start" command.

#include <QString>

class QRegularExpression;

#include <optional>

namespace doz {

struct ChatMessage;

// Fenced code: group 1 the label, group 2 the code, up to the closing fence or the end of the text.
const QRegularExpression &fencedCode();
// A heading's lead at a line start: at most three spaces, one to six "#", a space or tab.
const QRegularExpression &heading();

QString plainText(const QString &text);
// plainText, or the text unchanged when its plain form is blank.
QString previewText(const QString &text);
// The first 200 code points of a text and "…", or the text itself when it is no longer.
QString notifyPreview(const QString &text);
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
