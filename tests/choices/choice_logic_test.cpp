// The answer-option rules: the shown text, a message's plain name, the pick read back from the
// next reply as the composer writes it, drawable and open cards, button labels and indexes, and the
// captions the composer sends.

#include "choices/choice_logic.h"
#include "models/chat_file.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace doz::test {

namespace choice_logic_test {

// A pending choice whose option data is "clpick:" and the index, counted from 0. The recommended
// value is such an index too, while the lists shown to the user count from 1.
ChoiceInfo options(const QStringList &labels, std::optional<int> recommended = std::nullopt)
{
    ChoiceInfo choice;
    for (int i = 0; i < labels.size(); ++i)
        choice.options.append(ChoiceOption{QStringLiteral("clpick:%1").arg(i), labels[i]});
    choice.recommended = recommended;
    choice.state = QStringLiteral("pending");
    return choice;
}

ChatButton button(const QString &text, const std::optional<QString> &data)
{
    return ChatButton{text, data, std::nullopt};
}

// A bot message asking with the options, one lone button per option.
ChatMessage asking(qint64 id, const QString &text, const ChoiceInfo &choice)
{
    ChatMessage m;
    m.id = id;
    m.botId = 200;
    m.fromBot = true;
    m.text = text;
    m.choice = choice;
    // Each append adds a row holding one button, which is the layout choiceDrawable asks for.
    // Cases that need another layout replace the rows afterwards.
    for (const ChoiceOption &option : choice.options)
        m.buttons.append({button(option.label, option.data)});
    m.date = QDateTime::fromSecsSinceEpoch(1'700'000'000, QTimeZone::utc());
    return m;
}

// Shares the bot id with asking(), so both belong to one chat. It has no date; a case that needs
// the hour sets one.
ChatMessage mine(qint64 id, const QString &text)
{
    ChatMessage m;
    m.id = id;
    m.botId = 200;
    m.text = text;
    return m;
}

// The message must carry a choice and the option must be a valid index, as nothing is checked
// here. The button repeats the option's label and data, as a press on the card would.
ChoicePick pickOf(const ChatMessage &message, int option)
{
    return ChoicePick{message, button(message.choice->options[option].label, message.choice->options[option].data)};
}

QString clusters(int n, QChar c = QLatin1Char('a'))
{
    return QString(n, c);
}

} // namespace choice_logic_test

using namespace choice_logic_test;

TEST(ChoiceLogic, TheAppendedListGoesOnlyWhenListedAndThePickLineAlways)
{
    // Option 1 is recommended, so the list in the text has the star on its second entry, after the
    // number. The list is cut only when the choice is marked as listed and the text ends with
    // exactly that list; one added full stop is enough to keep it.
    ChoiceInfo choice = options({"Một", "Hai"}, 1);
    const QString list = "Chọn đi\n\n1. Một\n2. ⭐ Hai";
    EXPECT_EQ(choiceVisibleText(list, choice), list) << "not listed: the list stays";
    choice.listed = true;
    EXPECT_EQ(choiceVisibleText(list, choice), "Chọn đi");
    EXPECT_EQ(choiceVisibleText(list + ".", choice), list + ".") << "a list that is not at the end stays";

    ChoiceInfo picked = options({"Một", "Hai"});
    picked.state = "picked";
    picked.picked = 0;
    EXPECT_EQ(choiceVisibleText("Chọn đi\n\n✅ Đã chọn: Một", picked), "Chọn đi");
}

TEST(ChoiceLogic, APlainNameFoldsBlanksAndFallsBackToTheFileThenTheHour)
{
    ChatMessage m = mine(1, QString());
    // Five past midnight UTC is shown as 07:05, so the hour is given at UTC+7 and not in the
    // machine's own zone. The name falls back in order: text, then file name, then hour.
    m.date = QDateTime(QDate(2026, 3, 4), QTime(0, 5), QTimeZone::utc());
    EXPECT_EQ(choicePlain(m), "Tin lúc 07:05");
    m.file = ChatFile{};
    m.file->name = "ke-hoach.pdf";
    EXPECT_EQ(choicePlain(m), "ke-hoach.pdf");
    // Bold marks and guillemets are dropped; guillemets enclose the head in a caption, so they
    // must not appear within one. No-break and ideographic spaces and line breaks all fold into
    // single blanks, and the ends are trimmed.
    m.text = QStringLiteral("  **Chọn** «một»\u00a0cái\u3000nhé\n\nhai  ");
    EXPECT_EQ(choicePlain(m), "Chọn một cái nhé hai");
}

TEST(ChoiceLogic, TheNextReplyPicksAsTheComposerWritesIt)
{
    // The picks below are indexes into these labels, so "Đà Nẵng" is 2. The bot's own message 11
    // stands before the reply in every case and must be passed over. A lone headed line picks
    // nothing, in keeping with the composer, which sends a single pick as its bare label.
    const ChatMessage message = asking(10, "Đi đâu?", options({"Hà Nội", "Huế", "Đà Nẵng"}));
    const ChoiceInfo &choice = *message.choice;
    const ChatMessage bot = asking(11, "Ồ", options({"x", "y"}));
    const struct {
        QString reply;
        std::optional<int> picked;
    } cases[] = {
        {"Huế", 1},
        {"Huế\n\nvì gần biển", 1},
        {"Huế là đẹp nhất", std::nullopt},         // one line that only begins with a label
        {"«Đi đâu?» → Huế", std::nullopt},         // a lone headed line
        {"«Đi đâu?» → Huế\n«Khác» → x", 1},        // the head equals the whole plain text
        {"«Đi» → Huế\n«Khác» → x", std::nullopt},  // a head that is only a beginning
        {"khác\nĐà Nẵng", 2},                      // a bare label among the lines
        {"«Đi…» → Hà Nội\n«Đi đ…» → Huế", 1},      // of two cut heads that fit, the longer
        {"«Đi đ…» → Huế\n«Đi…» → Hà Nội", 1},      // wherever it stands
        {"«Về…» → Huế\n«Khác» → x", std::nullopt}, // a cut head that does not fit
    };
    for (const auto &c : cases) {
        EXPECT_EQ(choicePickedFrom(choice, {bot, mine(12, c.reply)}, message), c.picked) << qPrintable(c.reply);
    }
    EXPECT_EQ(choicePickedFrom(choice, {mine(12, "thôi"), mine(13, "Huế")}, message), std::nullopt)
        << "only the first later message of the user counts";
    EXPECT_EQ(choicePickedFrom(choice, {bot}, message), std::nullopt);
}

TEST(ChoiceLogic, ButtonsNameAndNumberTheirOptions)
{
    // A leading star comes off first, then the number, then a percentage at the end. A star after
    // the number belongs to the label. The percentage needs blanks around its dot and at most
    // three digits, so "Foo·40%" and "Foo · 1000%" stay whole; no-break and ideographic spaces
    // count as blanks.
    const struct {
        QString text;
        QString label;
    } labels[] = {{"⭐️ 2. Foo · 40%", "Foo"}, {"★ Foo", "Foo"},
                  {"2. ⭐ Foo", "⭐ Foo"},           {"12. Foo·40%", "Foo·40%"},
                  {"Foo · 1000%", "Foo · 1000%"},  {"⭐\u00a0Foo\u3000·\u3000100%", "Foo"}};
    for (const auto &c : labels)
        EXPECT_EQ(cleanButtonLabel(c.text), c.label) << qPrintable(c.text);

    ChatMessage plain = mine(5, "?");
    plain.fromBot = true;
    // This message has no choice, so the index comes from counting the "clpick:" buttons across
    // the rows: A is 0, "Xem" is skipped and B is 1. The label then comes from the cleaned button
    // text.
    plain.buttons = {{button("A", QString("clpick:a"))},
                     {button("Xem", QString("more")), button("B", QString("clpick:b"))}};
    EXPECT_EQ(choiceIndexFor(plain, plain.buttons[1][1]), 1) << "counted across another button";
    EXPECT_EQ(choiceIndexFor(plain, plain.buttons[1][0]), std::nullopt);
    EXPECT_EQ(choiceLabelFor(plain, button("⭐ 1. A · 60%", QString("clpick:a"))), "A");

    // With a choice present the button's data decides: "clpick:1" is option 1, and the label is
    // that option's own, whatever the button says.
    const ChatMessage card = asking(6, "?", options({"Có", "Không"}));
    EXPECT_EQ(choiceIndexFor(card, button("whatever", QString("clpick:1"))), 1);
    EXPECT_EQ(choiceLabelFor(card, button("whatever", QString("clpick:1"))), "Không");
}

TEST(ChoiceLogic, TheEvaluatorDisagreesOnlyWithASingleTopScore)
{
    // The result is the index of the top score when it is not the recommended one: 60 and 40 with
    // 1 recommended give 0. A tie at the top gives nothing, even in the last row where the
    // recommended option scores lowest. A tie below the top does not matter, as 40, 30, 30 shows.
    const struct {
        QList<int> scores;
        std::optional<int> recommended;
        std::optional<int> disagrees;
    } cases[] = {{{50, 50}, 1, std::nullopt}, {{60, 40}, 1, 0},
                 {{60, 40}, 0, std::nullopt}, {{60, 40}, std::nullopt, std::nullopt},
                 {{40, 30, 30}, 2, 0},        {{20, 40, 40}, 0, std::nullopt}};
    for (const auto &c : cases) {
        ChoiceInfo choice = options(QStringList(c.scores.size(), "x"), c.recommended);
        choice.scores = c.scores;
        EXPECT_EQ(choiceDisagrees(choice), c.disagrees) << c.scores.first();
    }
    EXPECT_EQ(choiceDisagrees(options({"a", "b"}, 0)), std::nullopt) << "no scores";
}

TEST(ChoiceLogic, CardsAreDrawableWhenEveryOptionHasALoneButtonAndOpenUntilTheUserWrites)
{
    ChatMessage message = asking(10, "?", options({"A", "B"}));
    EXPECT_TRUE(choiceDrawable(message));
    message.buttons = {{button("A", QString("clpick:0")), button("B", QString("clpick:1"))}};
    EXPECT_FALSE(choiceDrawable(message)) << "an option button sharing a row";
    message.buttons = {{button("A", QString("clpick:0"))}};
    EXPECT_FALSE(choiceDrawable(message)) << "an option without a button";
    message.choice->state = "picked";
    message.buttons.clear();
    EXPECT_TRUE(choiceDrawable(message)) << "picked needs no buttons";
    EXPECT_FALSE(choiceDrawable(mine(1, "x")));

    const ChatMessage a = asking(10, "a?", options({"A", "B"}));
    const ChatMessage b = asking(12, "b?", options({"A", "B"}));
    ChatMessage picked = asking(13, "c?", options({"A", "B"}));
    // Only the picked index is set and the state stays pending, so the index alone is enough to
    // close a card. The user's message 11 closes card 10 before it but leaves card 12 after it
    // open.
    picked.choice->picked = 0;
    EXPECT_EQ(choiceOpenCards({a, b, picked}), (QList<ChatMessage>{a, b}));
    EXPECT_EQ(choiceOpenCards({a, mine(11, "ok"), b}), QList<ChatMessage>{b});
}

TEST(ChoiceLogic, CaptionsCarryAHeadOnlyWhereAnotherOpenCardOffersTheLabel)
{
    // Both cards offer "Có", so only that label is ambiguous; "Không" and "Mai" name their card by
    // themselves. Picks go one to a line, and the user's own text follows after an empty line.
    const ChatMessage where = asking(10, "Đi đâu?", options({"Có", "Không"}));
    const ChatMessage when = asking(11, "Khi nào?", options({"Có", "Mai"}));
    EXPECT_EQ(captionWithChoices({}, "hi"), "hi");
    EXPECT_EQ(captionWithChoices({pickOf(where, 0)}, QString(), {where, when}), "Có") << "one pick: the bare label";
    EXPECT_EQ(captionWithChoices({pickOf(where, 1), pickOf(when, 1)}, "hi", {where, when}), "Không\nMai\n\nhi");
    EXPECT_EQ(captionWithChoices({pickOf(where, 0), pickOf(when, 1)}, QString(), {where, when}), "«Đi đâu?» → Có\nMai");
    EXPECT_EQ(captionWithChoices({pickOf(where, 0), pickOf(when, 1)}, QString(), {where}), "Có\nMai")
        << "a card that is not open names no head";

    // Both halves of the convention meet: what is sent picks the same options back.
    const QString sent = captionWithChoices({pickOf(where, 0), pickOf(when, 0)}, "thêm", {where, when});
    EXPECT_EQ(choicePickedFrom(*where.choice, {mine(20, sent)}, where), 0);
    EXPECT_EQ(choicePickedFrom(*when.choice, {mine(20, sent)}, when), 0);
}

TEST(ChoiceLogic, AHeadReachesTenClustersPastTheSharedBeginningUpToOneHundredTwenty)
{
    // The cut is the shared length plus 10, held between 40 and 120 clusters: 0 gives 40, 50 gives
    // 60, and 115 would give 125 but stops at 120.
    const struct {
        int shared;
        int cut;
    } cases[] = {{0, 40}, {50, 60}, {115, 120}};
    for (const auto &c : cases) {
        // 130 clusters, each a letter with a combining mark, so clusters and code units differ.
        const QString mark = QStringLiteral("e\u0301");
        QString question;
        for (int i = 0; i < 130; ++i)
            question += i < c.shared ? mark : QStringLiteral("o");
        QString other;
        for (int i = 0; i < 130; ++i)
            other += i < c.shared ? mark : QStringLiteral("u");
        const ChatMessage m = asking(1, question, options({"A", "B"}));
        const QString head = choiceHead(m, {asking(2, other, options({"A", "B"}))});
        QString expected;
        for (int i = 0; i < c.cut; ++i)
            expected += i < c.shared ? mark : QStringLiteral("o");
        EXPECT_EQ(head, expected + "…") << c.shared;
    }
    const ChatMessage exact = asking(1, clusters(40), options({"A", "B"}));
    EXPECT_EQ(choiceHead(exact, {}), clusters(40)) << "a text of the cut length is whole";
    // The cut at 40 clusters falls just after the blank, which is then trimmed, leaving 39 letters
    // before the ellipsis.
    const ChatMessage spaced = asking(1, clusters(39) + " " + clusters(20), options({"A", "B"}));
    EXPECT_EQ(choiceHead(spaced, {}), clusters(39) + "…") << "no blank before the ellipsis";
}

TEST(ChoiceLogic, ThePendingEvaluationEndsThirtyFiveSecondsAfterTheEarlierTime)
{
    const QDateTime sent = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    // The two times are passed in both orders with the same result, so the deadline counts from
    // the earlier one whichever argument it is. A later second time cannot extend the wait.
    EXPECT_EQ(choicePendingDeadline(sent, sent.addSecs(100)), sent.addSecs(35));
    EXPECT_EQ(choicePendingDeadline(sent.addSecs(100), sent), sent.addSecs(35));
}

} // namespace doz::test
