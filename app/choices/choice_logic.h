#pragma once

// The rules every place that shows or answers a bot's answer options shares: what text of the
// message stays once the options are drawn as cards, whether cards can be drawn, which option
// the user's next reply picked, which cards are still open, how picks become the text that is
// sent, and the evaluator's pending deadline and disagreement. Pure functions over the records;
// their texts are matched against other messages, so none of them is translated.

#include "models/chat_message.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace doz {

// One picked answer option: the bot message as it was on screen and the chosen button.
struct ChoicePick {
    ChatMessage message;
    ChatButton button;
    bool operator==(const ChoicePick &) const = default;
};

// The text without its appended pick line and, when the server listed the options, without the
// appended numbered list. Anything not exactly at the end stays.
QString choiceVisibleText(const QString &text, const ChoiceInfo &choice);
// One line of plain text that names the message: its shown text without markup, guillemets or
// runs of blanks; else its file's name; else "Tin lúc HH:mm" in UTC+7.
QString choicePlain(const ChatMessage &message);
// The option that the user's first later message picked, read as captionWithChoices writes it.
std::optional<int> choicePickedFrom(const ChoiceInfo &choice, const QList<ChatMessage> &later,
                                    const ChatMessage &message);
// Whether the options can be drawn as cards: picked, or every option has a button alone in its row.
bool choiceDrawable(const ChatMessage &message);
// The end of the pending evaluation: 35 s after the earlier of the date and the first sight.
QDateTime choicePendingDeadline(const QDateTime &sentAt, const QDateTime &firstSeenAt);
// The single top-scored option when it is not the recommended one.
std::optional<int> choiceDisagrees(const ChoiceInfo &choice);
// The bot messages after the user's last message whose cards are still open, in chat order.
QList<ChatMessage> choiceOpenCards(const QList<ChatMessage> &messages);
// What a pick of the button reads: its option's label, else the button's cleaned text.
QString choiceLabelFor(const ChatMessage &message, const ChatButton &button);
// The button text without a leading star, a leading number and a trailing percentage.
QString cleanButtonLabel(const QString &text);
// The button's option index, or without a choice its place among the "clpick:" buttons.
std::optional<int> choiceIndexFor(const ChatMessage &message, const ChatButton &button);
// One caption line per pick.
QStringList choiceLines(const QList<ChoicePick> &picks, const QList<ChatMessage> &open);
// A pick's caption line: the label, after «the head of its question» when another open card
// offers the same label.
QString _choiceLine(const ChatMessage &message, const QString &label, const QList<ChatMessage> &open);
// The head naming the message's question: 40 to 120 grapheme clusters (10 past the longest
// beginning shared with another) and "…", or the whole plain text when it fits.
QString choiceHead(const ChatMessage &message, const QList<ChatMessage> &others);
// The text to send: the caption alone, one pick's bare label, or one line per pick; a caption
// follows after a blank line.
QString captionWithChoices(const QList<ChoicePick> &picks, const QString &caption, const QList<ChatMessage> &open = {});

} // namespace doz
