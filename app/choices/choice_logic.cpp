/*
 * Turns picked answer options into the text of a reply, and reads such a reply back to the option
 * it picked. Writing starts in captionWithChoices, which goes through choiceLines and _choiceLine
 * to choiceHead; reading is done by choicePickedFrom. Both sides name a question by choicePlain,
 * so a change to that text, to the «head» → label form or to the patterns has to keep the two in
 * step. The one thing kept between calls is the const pattern set.
 */
#include "choices/choice_logic.h"

#include "models/message_refs.h"
#include "models/plain_text.h"

#include <QLatin1String>
#include <QRegularExpression>
#include <QRegularExpressionMatch>
#include <QTextBoundaryFinder>
#include <QTimeZone>

#include <algorithm>

namespace doz {

namespace {

// The blanks of the patterns are those of the web's regular expressions, which reach beyond ASCII
// (PCRE2's own class does not), and digits are ASCII only.
#define DOZ_CHOICE_BLANK                                                                                               \
    "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"            \
    "\\x{FEFF}]"

// Star and number are anchored at the start of a text, percent and trailingBlank at its end, so
// text in the middle of a label is left alone.
struct ChoicePatterns {
    QRegularExpression quotes{QStringLiteral("[«»]")};
    // Wider than the blank macro: it also takes U+001C to U+001F and U+0085. A whole run is one
    // match, line breaks included, which is how a text of several lines becomes one line.
    QRegularExpression spaces{QStringLiteral("[\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-"
                                             "\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]+")};
    // A dot of the web's patterns stops at every line terminator, and their end is the text's end.
    QRegularExpression headed{QStringLiteral("^«([^«»]*)» → ([^\\n\\r\\x{2028}\\x{2029}]+)\\z")};
    QRegularExpression star{QStringLiteral("^(?:\\x{2B50}\\x{FE0F}?|\\x{2605})" DOZ_CHOICE_BLANK "+")};
    QRegularExpression number{QStringLiteral("^[0-9]{1,2}\\." DOZ_CHOICE_BLANK "+")};
    QRegularExpression percent{QStringLiteral(DOZ_CHOICE_BLANK "·" DOZ_CHOICE_BLANK "[0-9]{1,3}%\\z")};
    QRegularExpression trailingBlank{QStringLiteral(DOZ_CHOICE_BLANK "+\\z")};
};

#undef DOZ_CHOICE_BLANK

// Built on the first call and shared afterwards, so the expressions aren't made anew for each
// message.
const ChoicePatterns &choicePatterns()
{
    static const ChoicePatterns made;
    return made;
}

// The grapheme clusters of a text, each as its substring.
QStringList choiceClusters(const QString &text)
{
    QStringList out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // The finder starts at 0 and gives -1 past the end, so each pass closes one cluster and an
    // empty text gives an empty list.
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        out.append(text.mid(start, end - start));
        start = end;
    }
    return out;
}

// The first option whose label is label.
std::optional<int> choiceOptionLabelled(const ChoiceInfo &choice, const QString &label)
{
    for (int i = 0; i < choice.options.size(); ++i)
        if (choice.options[i].label == label)
            return i;
    return std::nullopt;
}

// Null data matches nothing, so a button without callback data finds no option; among duplicates
// the lowest index wins.
std::optional<int> choiceOptionWithData(const ChoiceInfo &choice, const std::optional<QString> &data)
{
    if (!data)
        return std::nullopt;
    for (int i = 0; i < choice.options.size(); ++i)
        if (choice.options[i].data == *data)
            return i;
    return std::nullopt;
}

} // namespace

QString choiceVisibleText(const QString &text, const ChoiceInfo &choice)
{
    QString out = text;
    // The pick line goes first because it stands after the list, and the list is cut only where it
    // ends the text. With B picked and A recommended, "Q?\n\n1. ⭐ A\n2. B\n\n✅ Đã chọn: B" first
    // loses its last paragraph, then the list, and "Q?" stays. An index out of range skips this
    // step instead of reading past the options.
    if (choice.state == QLatin1String("picked") && choice.picked && *choice.picked >= 0
        && *choice.picked < choice.options.size()) {
        const QString line = QStringLiteral("\n\n✅ Đã chọn: ") + choice.options[*choice.picked].label;
        if (out.endsWith(line))
            out.chop(line.size());
    }
    if (!choice.listed)
        return out;
    QStringList lines;
    for (int i = 0; i < choice.options.size(); ++i)
        lines.append(QString::number(i + 1) + QStringLiteral(". ")
                     + (choice.recommended == i ? QStringLiteral("⭐ ") : QString()) + choice.options[i].label);
    const QString list = QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
    if (out.endsWith(list))
        out.chop(list.size());
    return out;
}

QString choicePlain(const ChatMessage &message)
{
    const QString shown = message.choice ? choiceVisibleText(message.text, *message.choice) : message.text;
    const ChoicePatterns &patterns = choicePatterns();
    QString plain = plainText(shown);
    plain.replace(patterns.spaces, QStringLiteral(" "));
    plain = plain.trimmed();
    // The head is later wrapped in guillemets, and the headed pattern allows none inside them.
    plain.remove(patterns.quotes);
    if (!plain.isEmpty())
        return plain;
    if (message.file && !message.file->name.isEmpty())
        return message.file->name;
    // Named in the service's own time zone, UTC+7, whatever the device's.
    const QDateTime there = message.date.toUTC().addSecs(25'200).toTimeZone(QTimeZone::utc());
    // The shift is added to the UTC clock and printed as UTC: 20:30 UTC plus 25,200 s reads 03:30.
    return QStringLiteral("Tin lúc ") + there.toString(QStringLiteral("HH:mm"));
}

std::optional<int> choicePickedFrom(const ChoiceInfo &choice, const QList<ChatMessage> &later,
                                    const ChatMessage &message)
{
    // Later user messages are ignored, so the list has to be in chat order.
    const auto reply = std::find_if(later.cbegin(), later.cend(), [](const ChatMessage &m) { return !m.fromBot; });
    if (reply == later.cend())
        return std::nullopt;
    const QString &text = reply->text;
    // A single pick is its bare label, alone or before a blank line and the typed caption.
    for (int i = 0; i < choice.options.size(); ++i) {
        const QString &label = choice.options[i].label;
        if (text == label || text.startsWith(label + QStringLiteral("\n\n")))
            return i;
    }
    // Several picks are the lines of the first paragraph.
    const QStringList lines = text.left(text.indexOf(QStringLiteral("\n\n"))).split(QLatin1Char('\n'));
    // With no blank line indexOf gives -1 and left(-1) keeps the whole text. One line alone was
    // already compared with each label above, so it names no option here.
    if (lines.size() < 2)
        return std::nullopt;
    const QRegularExpression &headed = choicePatterns().headed;
    const QString head = choicePlain(message);
    for (const QString &line : lines) {
        // A bare line is enough, since _choiceLine leaves the head out only when no other open
        // card offers that label. Otherwise the head must be this message's: for "Colour?", the
        // lines "«Size?» → M" and "«Colour?» → Red" give Red.
        if (const std::optional<int> bare = choiceOptionLabelled(choice, line))
            return bare;
        const QRegularExpressionMatch match = headed.match(line);
        if (match.hasMatch() && match.captured(1) == head)
            if (const std::optional<int> option = choiceOptionLabelled(choice, match.captured(2)))
                return option;
    }
    // Heads cut with "…": the longest prefix of this message's head wins.
    std::optional<int> best;
    // Starting at -1 lets even an empty prefix count; on equal lengths the earlier line stays.
    qsizetype bestLength = -1;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = headed.match(line);
        if (!match.hasMatch() || !match.captured(1).endsWith(QStringLiteral("…")))
            continue;
        const std::optional<int> option = choiceOptionLabelled(choice, match.captured(2));
        const QString prefix = match.captured(1).chopped(1);
        if (option && head.startsWith(prefix) && prefix.size() > bestLength) {
            best = option;
            bestLength = prefix.size();
        }
    }
    return best;
}

bool choiceDrawable(const ChatMessage &message)
{
    if (!message.choice)
        return false;
    if (message.choice->state == QLatin1String("picked"))
        return true;
    // The button is tied to its option by callback data, not by its text. An empty option list
    // passes, as all_of holds for an empty range.
    return std::all_of(
        message.choice->options.cbegin(), message.choice->options.cend(), [&message](const ChoiceOption &option) {
            return std::any_of(
                message.buttons.cbegin(), message.buttons.cend(), [&option](const QList<ChatButton> &row) {
                    return row.size() == 1 && row.first().callbackData && *row.first().callbackData == option.data;
                });
        });
}

QDateTime choicePendingDeadline(const QDateTime &sentAt, const QDateTime &firstSeenAt)
{
    // Taking the earlier time keeps a message date ahead of the local clock from stretching the
    // wait: sent 12:00:10, first seen 12:00:00, ends 12:00:35.
    return std::min(sentAt, firstSeenAt).addSecs(35);
}

std::optional<int> choiceDisagrees(const ChoiceInfo &choice)
{
    if (!choice.scores || choice.scores->isEmpty() || !choice.recommended)
        return std::nullopt;
    const QList<int> &scores = *choice.scores;
    const int top = *std::max_element(scores.cbegin(), scores.cend());
    // A shared top score is no disagreement: 9, 9, 4 gives nothing, while 3, 9, 5 with option 0
    // recommended gives 1.
    if (scores.count(top) != 1)
        return std::nullopt;
    const int index = int(scores.indexOf(top));
    return index == *choice.recommended ? std::nullopt : std::optional<int>(index);
}

QList<ChatMessage> choiceOpenCards(const QList<ChatMessage> &messages)
{
    // Ids are compared, not positions; without a user message the anchor stays 0 and bot messages
    // with a positive id qualify.
    qint64 anchor = 0;
    for (auto it = messages.crbegin(); it != messages.crend(); ++it)
        if (!it->fromBot) {
            anchor = it->id;
            break;
        }
    QList<ChatMessage> open;
    // choiceDrawable has to come before the reads of message.choice, because it is false when
    // there is none.
    for (const ChatMessage &message : messages)
        if (message.fromBot && message.id > anchor && choiceDrawable(message)
            && message.choice->state != QLatin1String("picked") && !message.choice->picked)
            open.append(message);
    return open;
}

QString cleanButtonLabel(const QString &text)
{
    const ChoicePatterns &patterns = choicePatterns();
    QString out = text;
    // The order matters, as each pattern runs on what the last one left: "⭐ 2. Tea · 85%" becomes
    // "2. Tea · 85%", then "Tea · 85%", then "Tea". Each is removed at most once.
    for (const QRegularExpression *pattern : {&patterns.star, &patterns.number, &patterns.percent}) {
        const QRegularExpressionMatch match = pattern->match(out);
        if (match.hasMatch())
            out.remove(match.capturedStart(), match.capturedLength());
    }
    return out;
}

QString choiceLabelFor(const ChatMessage &message, const ChatButton &button)
{
    if (message.choice)
        if (const std::optional<int> option = choiceOptionWithData(*message.choice, button.callbackData))
            return message.choice->options[*option].label;
    return cleanButtonLabel(button.text);
}

std::optional<int> choiceIndexFor(const ChatMessage &message, const ChatButton &button)
{
    // When the message has a choice its answer is final: unknown data gives nothing and the
    // buttons aren't counted.
    if (message.choice)
        return choiceOptionWithData(*message.choice, button.callbackData);
    QStringList picks;
    for (const QList<ChatButton> &row : message.buttons)
        for (const ChatButton &candidate : row) {
            const QString data = candidate.callbackData.value_or(QString());
            if (data.startsWith(QLatin1String("clpick:")))
                picks.append(data);
        }
    const qsizetype place = picks.indexOf(button.callbackData.value_or(QString()));
    return place < 0 ? std::nullopt : std::optional<int>(int(place));
}

QString choiceHead(const ChatMessage &message, const QList<ChatMessage> &others)
{
    const QString plain = choicePlain(message);
    const QStringList clusters = choiceClusters(plain);
    qsizetype cut = 40;
    for (const ChatMessage &other : others) {
        const QStringList theirs = choiceClusters(choicePlain(other));
        qsizetype common = 0;
        while (common < clusters.size() && common < theirs.size() && clusters[common] == theirs[common])
            ++common;
        // Ten clusters past the shared beginning make the heads differ visibly: 52 shared gives
        // 62, 12 shared stays at 40, and 115 shared gives 125, which the limit below brings to
        // 120.
        cut = std::max(cut, common + 10);
    }
    cut = std::min<qsizetype>(cut, 120);
    if (clusters.size() <= cut)
        return plain;
    QString head = clusters.first(cut).join(QString());
    // Dropping the blank before "…" leaves a true prefix of the plain text, which choicePickedFrom
    // relies on when it compares cut heads.
    head.remove(choicePatterns().trailingBlank);
    return head + QStringLiteral("…");
}

QString _choiceLine(const ChatMessage &message, const QString &label, const QList<ChatMessage> &open)
{
    QList<ChatMessage> others;
    // The message's own card is skipped by id, otherwise its label would always count as shared.
    for (const ChatMessage &card : open)
        if (card.id != message.id && card.choice && choiceOptionLabelled(*card.choice, label))
            others.append(card);
    if (others.isEmpty())
        return label;
    return QStringLiteral("«") + choiceHead(message, others) + QStringLiteral("» → ") + label;
}

QStringList choiceLines(const QList<ChoicePick> &picks, const QList<ChatMessage> &open)
{
    QStringList lines;
    for (const ChoicePick &pick : picks)
        lines.append(_choiceLine(pick.message, choiceLabelFor(pick.message, pick.button), open));
    return lines;
}

QString captionWithChoices(const QList<ChoicePick> &picks, const QString &caption, const QList<ChatMessage> &open)
{
    if (picks.isEmpty())
        return caption;
    const QString tail = caption.isEmpty() ? QString() : QStringLiteral("\n\n") + caption;
    // One pick goes without a head even if another open card has the same label, since
    // choicePickedFrom looks for a bare label first.
    if (picks.size() == 1)
        return choiceLabelFor(picks.first().message, picks.first().button) + tail;
    return choiceLines(picks, open).join(QLatin1Char('\n')) + tail;
}

} // namespace doz
