// Rich message text on painted rows through the real row painter: marks, tokens, the budget and
// the fence cap, guarded and isolated links, the menus of links and tokens, selection mode, code
// blocks with their label line, their "Đã chép" state on the manual clock and their sideways scroll.

#include "conversation/ui/row_fixture.h"

#include "messages/ui/message_row_text.h"
#include "messages/ui/rich_text.h"
#include "conversation/ui/waiting_confirm.h"
#include "widgets/open_link.h"
#include "engine/clock.h"
#include "search/fold.h"

#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWheelEvent>

namespace doz::test {
namespace {

// Shows rich message text in the bot's row and checks what was parsed, laid out, painted and
// tapped. A case calls text() to show a message, reads the returned element's runs, rectangles or
// look, then taps, wheels or drags at points worked out from the same layout the row uses. Opened
// links land in a list through a replaced opener, and tapped tokens in the fake actions. The row
// last shown, the open popup and the waiting dialog are shared state, so TearDown clears popup and
// dialog before the base fixture goes.
class RichRowTest : public RowTest {
protected:
    void SetUp() override
    {
        RowTest::SetUp();
        // Commands become tokens only while the actions answer them; the case that turns this off
        // finds "/cmd" left plain.
        actions->answersCommands = true;
        // The opener captures this fixture, so TearDown has to put an empty one back before the
        // object dies.
        setLinkOpener([this](const QUrl &url) { opened.append(url); });
    }
    void TearDown() override
    {
        // An open menu belongs to the application, not to the fixture, and would still be the
        // active popup when the next case asks for one.
        if (auto *popup = QApplication::activePopupWidget())
            popup->close();
        if (ConfirmDialog *d = dialog())
            d->dismiss();
        // Events posted by the closing popup and dialog are handled here, while the opener and the
        // row fixture still stand.
        QCoreApplication::processEvents();
        setLinkOpener({});
        RowTest::TearDown();
    }

    // Shows one message in the bot's row and returns its element. Only the text and the width
    // differ between calls, so a second call makes the same row anew: finish with a returned
    // reference first, or fetch the element again with elementOf().
    const MessageElement &text(const QString &text, int width = 500)
    {
        return show({fixtureMessage(kRowBot, 4, true, text)}, width);
    }

    // The runs of the row's text: "{link}", "<token>", "`code`", bold with a leading "*", joined by "|".
    static QString describe(const MessageElement &element)
    {
        const RichText &rich = element.richText();
        const RowTextShape shape = element.textShape();
        // Gives the look of one character: the span that covers it, and whether a format over it
        // is bold or of fixed pitch. The same index is used for the spans and for the formats, so
        // describe() suits texts where both number the characters alike.
        const auto look = [&](int at) {
            QString kind;
            for (const RichSpan &span : rich.spans)
                if (at >= span.start && at < span.start + span.length)
                    kind = span.kind == RichSpan::Kind::link ? QStringLiteral("link") : QStringLiteral("token");
            bool bold = false, code = false;
            for (const QTextLayout::FormatRange &range : shape.formats)
                if (at >= range.start && at < range.start + range.length) {
                    // Formats may overlap, as bold and code do, so a flag once set stays set
                    // whatever a later range says.
                    bold = bold || range.format.fontWeight() >= QFont::Bold;
                    code = code || range.format.fontFixedPitch();
                }
            return std::tuple(kind, bold, code);
        };
        QStringList runs;
        const QString &shown = rich.shown;
        for (int at = 0; at < shown.size();) {
            const auto kind = look(at);
            int end = at + 1;
            while (end < shown.size() && look(end) == kind)
                ++end;
            QString run = shown.mid(at, end - at);
            const auto &[span, bold, code] = kind;
            // Link and token come before code, so a run gets one kind of wrapping at most. The
            // star is added last and stands outside it: a bold link reads "*{...}".
            if (span == QLatin1String("link"))
                run = u'{' + run + u'}';
            else if (span == QLatin1String("token"))
                run = u'<' + run + u'>';
            else if (code)
                run = u'`' + run + u'`';
            if (bold)
                run.prepend(u'*');
            runs.append(run);
            at = end;
        }
        return runs.join(u'|');
    }

    // A point in the row on the character at index of the row's text (the text as the row lays it).
    static QPoint pointAt(const MessageElement &element, int index)
    {
        const RowTextShape shape = element.textShape();
        QString laid = shape.text;
        // QTextLayout breaks a line at the line separator, not at a line feed. Both are one
        // character, so the index passed in still fits.
        laid.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
        QTextLayout layout(laid);
        layout.setFormats(shape.formats);
        // Laying the copy with the row's own function, width and line limit puts each character
        // where the row painted it; other settings could wrap differently and send the tap to
        // another word.
        layRowText(layout, shape.width, shape.quiet, shape.lines);
        const QTextLine line = layout.lineForTextPosition(index);
        // Just inside the character's leading edge: a cursor there stands before it.
        const qreal x = line.cursorToX(index) + 1;
        return shape.box.topLeft() + QPointF(x, line.y() + line.height() / 2).toPoint();
    }
    // Aims at the second character of the needle's first occurrence, or at the first if there is
    // only one: for "words" the point is on the "o". A press there puts the cursor before that
    // character, which decides what a drag selects.
    static QPoint pointOf(const MessageElement &element, const QString &needle)
    {
        const int at = int(element.text().indexOf(needle));
        EXPECT_GE(at, 0) << needle.toStdString();
        return pointAt(element, at + std::min<int>(1, int(needle.size()) - 1));
    }

    // Hands the tap straight to the painter, without mouse events, and returns whether the row
    // took it. Events run before it returns, so what the tap posted has been handled when the
    // caller looks for a menu or dialog.
    bool tapAt(QPoint point, Qt::MouseButton button = Qt::LeftButton)
    {
        const bool took = painterOf(kRowBot).tap(shown, point, button);
        QCoreApplication::processEvents();
        return took;
    }

    static ConfirmDialog *dialog() { return waitingConfirm(); }
    // Joins the labels' text as stored, markup included, which is why a case can look for the
    // breaks between address and warning.
    static QString dialogText(ConfirmDialog *d)
    {
        QStringList texts;
        for (auto *label : d->findChildren<QLabel *>())
            texts.append(label->text());
        return texts.join(u'\n');
    }
    // Null when no popup is active and also when the active one is not a menu, so it serves to
    // prove that no menu came up.
    static QMenu *popup() { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }
    // Each entry is its key and its label, so a comparison fixes the order, the keys and the
    // wording at once.
    static QStringList entries(QMenu *menu)
    {
        QStringList out;
        for (QAction *action : menu->actions())
            out.append(action->objectName() + u'=' + action->text());
        return out;
    }
    // Finds the action by its key, as the label is translated. An unknown key triggers nothing and
    // the menu just closes, so a case has to check the effect. Triggering an action from code
    // leaves the popup open, hence the close.
    static void choose(QMenu *menu, const QString &key)
    {
        for (QAction *action : menu->actions())
            if (action->objectName() == key)
                action->trigger();
        menu->close();
        QCoreApplication::processEvents();
    }

    // Paints the row last shown into the shown viewport at its top, as the list does.
    void paintIntoViewport()
    {
        RowViewport &view = shownViewport();
        // The painter and the element are looked up on each paint, not captured, so a repaint
        // after another text() draws the row shown by then. With the row at 0,0, its own points
        // serve unchanged as points of the viewport.
        view.paintRows = [this](QPainter &p) {
            ElementRowPainter &painter = painterOf(kRowBot);
            RowPaint paint;
            paint.palette = &DozPalette::current();
            painter.paint(p, QRect(QPoint(0, 0), QSize(shownWidth, painter.elementOf(shown.key())->height())), shown,
                          paint);
        };
        // repaint() paints at once, where update() would only ask for it, so the row is in place
        // before the caller sends its first mouse or wheel event.
        view.repaint();
    }

    // Addresses that reached the opener, in order. An empty list while a dialog waits shows that
    // the link was held back.
    QList<QUrl> opened;
};

// Most pairs sit on either side of a limit. Four characters after "@" make a token and three do
// not; one pair of parentheses inside an address is kept, while with two the label stays plain and
// the bare address ends before the first "(".
TEST_F(RichRowTest, MarksAndTokensAreReadAsWritten)
{
    // One slash and 33 letters: too long for a command, so the whole text comes back as one plain
    // run.
    const QString command33 = QStringLiteral("/") + QString(33, u'c');
    // Bold marks pair in the order they come and do not nest. In "**a **b** c**" the second pair
    // of stars closes the first, so "b" stands plain between two bold pieces.
    const struct {
        QString text;
        QString runs;
    } cases[] = {
        {"@abcd", "<@abcd>"},
        {"@abc", "@abc"},
        {"a@abcd", "a@abcd"},
        {"@abcd@", "@abcd@"},
        {"/cmd@somebot", "</cmd@somebot>"},
        {"a/b", "a/b"},
        {"(/cmd", "(|</cmd>"},
        {"«/cmd", "«|</cmd>"},
        {command33, command33},
        {"HTTP://x", "HTTP://x"},
        {"https://x.y.", "{https://x.y}|."},
        {"https://x.y!?", "{https://x.y}|!?"},
        {"[a](https://x.y/(b))", "{a}"},
        {"[a](https://x.y/((b)))", "[a](|{https://x.y/}|((b)))"},
        {"[https://x.y](ftp://z)", "[|{https://x.y}|](ftp://z)"},
        {"**a https://x.y @abcd**", "*a |*{https://x.y}|* |*<@abcd>"},
        {"**a **b** c**", "*a |b|* c"},
        {"x `**b**` y", "x |`**b**`| y"},
        {"[**b** c](https://x.y)", "*{b}|{ c}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(text(c.text)), c.runs) << c.text.toStdString();
    // The row asks about the command and the bot apart, "cmd" and "somebot", and not about the
    // token as written.
    EXPECT_TRUE(actions->asked.contains("cmd|somebot"));
    // The labelled link keeps its parenthesised part in its address.
    const MessageElement &labelled = text("[a](https://x.y/(b))");
    EXPECT_EQ(labelled.hitTest(labelled.partRect(RowHit::Part::link).center()).target, "https://x.y/(b)");
}

// Two separate switches. With commands unanswered, "/cmd" goes plain and the mention stays a
// token; with the tokens action refused, both go plain and a point on "@abcd" hits ordinary text.
TEST_F(RichRowTest, WithoutTokensMentionsAndCommandsArePlainAndANullCommandStaysPlain)
{
    actions->answersCommands = false;
    EXPECT_EQ(describe(text("@abcd /cmd")), "<@abcd>| /cmd");
    actions->refused.insert(RowActions::Action::tokens);
    const MessageElement &plain = text("@abcd /cmd");
    EXPECT_EQ(describe(plain), "@abcd /cmd");
    EXPECT_EQ(plain.hitTest(pointOf(plain, "@abcd")).part, RowHit::Part::text);
}

// The found word stands once in the prose and once in the address. Lit words come out bold, so the
// link splits into a plain and a bold run, and a tap on either has to open the whole address.
TEST_F(RichRowTest, FoundWordsAreLitAndALitPieceOfALinkStillOpensIt)
{
    actions->light = FindHighlight(foldWords(u"words"), false);
    const MessageElement &lit = text("tìm words ở https://x.y/words");
    EXPECT_EQ(describe(lit), "tìm |*words| ở |{https://x.y/}|*{words}");
    // The last occurrence is the one inside the link; one further on is its "o", well within the
    // lit piece.
    EXPECT_TRUE(tapAt(pointAt(lit, int(lit.text().lastIndexOf("words")) + 1)));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl("https://x.y/words"));
}

TEST_F(RichRowTest, FencesBecomeCodeBlocksUpToThirtyAndAnUnclosedOneTakesTheRest)
{
    // Blocks c0 to c30 are 31, one over the cap. The first 30 become panels, and c30 stays in the
    // text with its fence marks, which the expected ending shows.
    QString fences;
    for (int i = 0; i < 31; ++i)
        fences += QStringLiteral("```\nc%1\n```\n").arg(i);
    const MessageElement &thirty = text(fences);
    EXPECT_TRUE(thirty.look().contains(" code 30")) << thirty.look().toStdString();
    EXPECT_EQ(thirty.codeBlockRects().size(), 30);
    EXPECT_TRUE(thirty.text().endsWith("\nc29\n```\nc30\n```")) << thirty.text().right(30).toStdString();

    // The label loses the spaces after "py". The copied code keeps the two spaces that indent its
    // first line, but drops the spaces and the line feed at its end.
    const MessageElement &unclosed = text("x\n```py  \n  line1\nline2  \n");
    ASSERT_EQ(unclosed.textShape().code.size(), 1);
    EXPECT_EQ(unclosed.textShape().code[0].label, "py");
    EXPECT_EQ(unclosed.hitTest(unclosed.partRect(RowHit::Part::codeCopy).center()).target, "  line1\nline2");

    // The line feeds between two blocks draw nothing; an empty label reads "mã" on the label line.
    const MessageElement &two = text("```\nonly\n```\n\n\n```\nmore\n```");
    EXPECT_EQ(two.text(), "only\nmore");
    const QList<RowCodePanel> panels = two.textShape().code;
    ASSERT_EQ(panels.size(), 2);
    EXPECT_EQ(panels[0].label, QString());
    // The label line stands above the code, inside the panel, and holds ink.
    EXPECT_LT(panels[0].panel.top(), panels[0].view.top() - 20);
    const DozPalette &palette = DozPalette::dark();
    const QImage image = paintShown(palette);
    // A patch of 30 by 18 pixels, 13 right and 5 down from the panel's corner, where the label is
    // written. Its own first pixel stands for the bare panel, so a single pixel that differs
    // proves ink.
    const QRect label = QRect(two.codeBlockRects()[0].topLeft() + QPoint(13, 5), QSize(30, 18));
    bool inked = false;
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x)
            inked = inked || image.pixel(x, y) != image.pixel(label.left(), label.top());
    EXPECT_TRUE(inked);
}

TEST_F(RichRowTest, MarksPastTheBudgetStayPlainWithTheirMarks)
{
    // 1001 marked words are one more than the budget: 1000 bold marks come out and the last word
    // keeps its stars.
    QStringList words;
    for (int i = 0; i < 1001; ++i)
        words.append(QStringLiteral("**a**"));
    const MessageElement &element = text(words.join(u' '));
    const auto bold = std::count_if(element.richText().marks.cbegin(), element.richText().marks.cend(),
                                    [](const RichMark &m) { return m.kind == RichMark::Kind::bold; });
    EXPECT_EQ(bold, 1000);
    EXPECT_TRUE(element.text().endsWith(QStringLiteral("a a **a**"))) << element.text().right(20).toStdString();
}

TEST_F(RichRowTest, AnAddressWithAHiddenCharacterShowsItEncodedAndAsksBeforeOpeningTheRealOne)
{
    // U+200B is the zero width space. Its three UTF-8 bytes are E2, 80 and 8B, hence the
    // "%E2%80%8B" between "a" and "b" in the shown text.
    const QString address = QStringLiteral("https://x.y/a") + QChar(0x200B) + QStringLiteral("b");
    const MessageElement &element = text(QStringLiteral("see ") + address);
    EXPECT_EQ(describe(element), "see |{https://x.y/a%E2%80%8Bb}");
    EXPECT_TRUE(tapAt(pointOf(element, "x.y")));
    ConfirmDialog *d = dialog();
    ASSERT_NE(d, nullptr);
    const QString shownText = dialogText(d);
    EXPECT_TRUE(shownText.contains(doz::tr("Mở liên kết này?")));
    // The encoded address, a blank line, then the warning (the dialog writes line feeds as breaks).
    const qsizetype encoded = shownText.indexOf(QStringLiteral("https://x.y/a%E2%80%8Bb<br><br>"));
    const qsizetype warning = shownText.indexOf(doz::tr("Địa chỉ có ký tự ẩn, ký tự đảo chiều chữ hoặc chữ viết từ "
                                                        "phải sang trái (hiện dạng %…): nó có thể không như bạn đọc "
                                                        "thấy."));
    // indexOf gives -1 for a text that is not there. With encoded at 0 or more, a warning beyond
    // it is both present and below the address.
    EXPECT_GE(encoded, 0);
    EXPECT_GT(warning, encoded);
    // The tap was taken, yet the opener has received nothing: only the button pressed next lets
    // the link through.
    EXPECT_TRUE(opened.isEmpty());
    d->findChild<QPushButton *>("confirm-ok")->click();
    QCoreApplication::processEvents();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(address));
}

TEST_F(RichRowTest, EveryLinkOfADirectedParagraphAsksAndIsIsolated)
{
    // U+200F is the right-to-left mark. It stands outside the link, whose label and address are
    // equal and plain, so what makes this link ask is the paragraph around it.
    const MessageElement &element = text(QStringLiteral("a") + QChar(0x200F)
                                         + QStringLiteral(" [https://x.y](https://x.y) @abcd"));
    // U+2068 and U+2069 open and close a directional isolate, which keeps the characters around
    // from reordering the link or the token within the line.
    EXPECT_TRUE(element.text().contains(QChar(0x2068) + QStringLiteral("https://x.y") + QChar(0x2069)));
    EXPECT_TRUE(element.text().contains(QChar(0x2068) + QStringLiteral("@abcd") + QChar(0x2069)));
    EXPECT_TRUE(tapAt(pointOf(element, "x.y")));
    ASSERT_NE(dialog(), nullptr);
    // This warning speaks of the text around the link, unlike the one for hidden characters in the
    // address itself.
    EXPECT_TRUE(dialogText(dialog()).contains(
        doz::tr("Chữ quanh liên kết có ký tự đảo chiều chữ: liên kết có thể không như bạn đọc thấy.")));
    EXPECT_TRUE(opened.isEmpty());
    // Outside such a paragraph nothing is wrapped.
    EXPECT_EQ(text("xem https://x.y @abcd").text(), "xem https://x.y @abcd");
}

TEST_F(RichRowTest, InSelectionModeTheTextShowsNoMenuAndCannotBeSelected)
{
    const MessageElement &element = text("plain words here");
    // Set after the row was made, so the row has to ask for the mode when it is tapped or pressed.
    actions->selecting = true;
    paintIntoViewport();
    RowViewport &view = shownViewport();
    // The row takes the right tap although it shows nothing for it.
    EXPECT_TRUE(tapAt(pointOf(element, "words"), Qt::RightButton));
    EXPECT_EQ(popup(), nullptr);
    QTest::mousePress(&view, Qt::LeftButton, {}, pointOf(element, "plain"));
    QTest::mouseMove(&view, pointOf(element, "here"));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, pointOf(element, "here"));
    EXPECT_EQ(painterOf(kRowBot).textSelection(), nullptr);

    // Out of selection mode the same drag selects.
    actions->selecting = false;
    const MessageElement &again = text("plain words here");
    paintIntoViewport();
    QTest::mousePress(&view, Qt::LeftButton, {}, pointOf(again, "plain"));
    QTest::mouseMove(&view, pointOf(again, "here"));
    // Press and move on the viewport bring up a widget that holds the selection. The release goes
    // to that widget, so the point is shifted by its position.
    RowTextSelection *selection = painterOf(kRowBot).textSelection();
    ASSERT_NE(selection, nullptr);
    QTest::mouseRelease(selection, Qt::LeftButton, {}, pointOf(again, "here") - selection->pos());
    // Both points lie before the second character of their word, so the selection runs from the
    // "l" of "plain" up to the first "e" of "here".
    EXPECT_EQ(selection->selectedText(), "lain words h");
}

TEST_F(RichRowTest, TokenMenusOpenAndCopyTheTokenAsShown)
{
    const MessageElement &element = text("hi @abcd and /cmd@somebot");
    ASSERT_TRUE(tapAt(pointOf(element, "@abcd"), Qt::RightButton));
    QMenu *menu = popup();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu),
              (QStringList{"token-open=" + doz::tr("Mở cuộc trò chuyện"), "token-copy=" + doz::tr("Sao chép tên")}));
    choose(menu, "token-copy");
    // Copying keeps the "@", and for a command the slash and the bot's name as well.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "@abcd");
    ASSERT_NE(TopNotice::current(), nullptr);
    EXPECT_EQ(TopNotice::current()->message(), doz::trf("Đã sao chép {text}", {{"text", "@abcd"}}));

    ASSERT_TRUE(tapAt(pointOf(element, "/cmd"), Qt::RightButton));
    menu = popup();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu),
              (QStringList{"token-open=" + doz::tr("Gửi lệnh"), "token-copy=" + doz::tr("Sao chép lệnh")}));
    choose(menu, "token-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/cmd@somebot");
    EXPECT_EQ(TopNotice::current()->message(), doz::trf("Đã sao chép {text}", {{"text", "/cmd@somebot"}}));

    ASSERT_TRUE(tapAt(pointOf(element, "/cmd"), Qt::RightButton));
    choose(popup(), "token-open");
    // The handlers get bare names, "cmd" without its slash and "abcd" without its "@", whereas the
    // clipboard got the tokens as shown.
    EXPECT_EQ(actions->sent, QStringList{"sent:cmd"});
    EXPECT_TRUE(tapAt(pointOf(element, "@abcd")));
    EXPECT_EQ(actions->mentions, QStringList{"abcd"});
    // Neither token opened the message's own menu.
    EXPECT_EQ(shownViewport().findChild<QMenu *>(QStringLiteral("bubble-menu")), nullptr);
}

TEST_F(RichRowTest, ATapThatTurnsTheMessageIntoOtherBlocksIsSafe)
{
    // The mention's handler rebuilds the row into a code block while its tap runs.
    actions->mentioned = [this](const QString &) { text("```\nx\n```"); };
    const MessageElement &element = text("@abcd");
    // After this tap the element fetched above has been replaced by the handler's row, so the rest
    // of the case goes through elementOf().
    EXPECT_TRUE(tapAt(pointOf(element, "@abcd")));
    // Objects given to deleteLater() may outlast processEvents(); this deletes them now, so the
    // checks run with the old row's leftovers gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(actions->mentions, QStringList{"abcd"});
    const MessageElement *now = painterOf(kRowBot).elementOf(shown.key());
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(now->look().contains("text 1 lines code 1")) << now->look().toStdString();
}

// Puts a manual clock in place for a whole case, so the copied state ends only when a case
// advances the time. The clock is declared before the scope built on it: members go in reverse
// order, so the scope ends while its clock still exists. Both exist before SetUp runs.
class RichRowClockTest : public RichRowTest {
protected:
    ManualClock clock;
    ScopedClock scoped{clock};
};

TEST_F(RichRowClockTest, CopyShowsCopiedUntilTwoSecondsAfterTheFirstPress)
{
    const MessageElement &element = text("```sh\necho hi\n```");
    // Kept by value as the place of the mark before the press, to compare with the wider one after
    // it.
    const QRect plain = element.partRect(RowHit::Part::codeCopy);
    EXPECT_FALSE(element.codeCopied(0));
    EXPECT_TRUE(tap(RowHit::Part::codeCopy));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "echo hi");
    const MessageElement *shownNow = painterOf(kRowBot).elementOf(shown.key());
    EXPECT_TRUE(shownNow->codeCopied(0));
    // "Đã chép" is wider than "Chép": the mark grows to the left.
    EXPECT_LT(shownNow->partRect(RowHit::Part::codeCopy).left(), plain.left());
    // The second press comes at 1000 and does not start the two seconds again: at 1999 the mark
    // still reads copied, at 2000 it is plain.
    clock.advance(1000);
    EXPECT_TRUE(tap(RowHit::Part::codeCopy));
    clock.advance(999);
    EXPECT_TRUE(shownNow->codeCopied(0));
    clock.advance(1);
    EXPECT_FALSE(shownNow->codeCopied(0));
    // Time is now 3000, two seconds after the second press, and that press has left nothing
    // behind.
    clock.advance(1000);
    EXPECT_FALSE(shownNow->codeCopied(0));
    // A row made again while the mark reads "Đã chép" keeps it.
    EXPECT_TRUE(tap(RowHit::Part::codeCopy));
    EXPECT_TRUE(text("```sh\necho hi\n```").codeCopied(0));
}

TEST_F(RichRowTest, ALongCodeLineScrollsSidewaysInsideItsPanelByWheelAndByItsBar)
{
    // 28 characters and 120 more make a line of 148, far wider than a row of 500 can show, so
    // there is something to scroll.
    const QString longLine = QStringLiteral("int main() { return 0; } // ") + QString(120, u'x');
    const MessageElement &element = text(QStringLiteral("mã:\n```cpp\n") + longLine + QStringLiteral("\nshort\n```"));
    ASSERT_EQ(element.codeBlockRects().size(), 1);
    const QRect panel = element.codeBlockRects()[0];
    // The lines do not wrap: the block keeps its two lines and the bubble its width.
    EXPECT_TRUE(element.look().contains("text 3 lines code 1")) << element.look().toStdString();
    EXPECT_GT(element.codeScrollMax(0), 500);
    ASSERT_FALSE(element.codeBarRect(0).isEmpty());
    // Taken at scroll 0 and compared with a second picture after the drag.
    const QImage before = paintShown(DozPalette::dark());
    // The long line shows only inside its view: the panel's padding and the bubble beside it stay bare.
    const QRect lines = element.textShape().code[0].view.translated(element.partRect(RowHit::Part::text).topLeft());
    const auto bare = [&before](const QRect &box, QRgb colour) {
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (before.pixel(x, y) != colour)
                    return false;
        return true;
    };
    // right() is the last column inside a rectangle, so the strip starts after a gap of two
    // columns and is six wide. A line that ran past its view would leave ink there.
    EXPECT_TRUE(bare(QRect(lines.right() + 3, lines.top(), 6, lines.height()), DozPalette::dark().code));
    EXPECT_TRUE(bare(QRect(panel.right() + 3, lines.top(), 6, lines.height()), DozPalette::dark().theirBubble));

    paintIntoViewport();
    RowViewport &view = shownViewport();
    // Sends a wheel event with an angle and no pixel distance. Angles count in eighths of a
    // degree, 120 being the usual notch.
    const auto wheel = [&](QPoint at, QPoint angle, Qt::KeyboardModifiers modifiers) {
        QWheelEvent event(at, view.mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    };
    const QPoint inPanel = panel.center();
    const MessageElement *row = painterOf(kRowBot).elementOf(shown.key());
    // A horizontal wheel scrolls the lines; the vertical one only with Shift.
    wheel(inPanel, QPoint(-120, 0), Qt::NoModifier);
    // One notch of 120 moves the lines by 40 pixels, and a negative angle moves them towards their
    // end.
    EXPECT_EQ(row->codeScroll(0), 40);
    wheel(inPanel, QPoint(0, -120), Qt::NoModifier);
    EXPECT_EQ(row->codeScroll(0), 40);
    wheel(inPanel, QPoint(0, -120), Qt::ShiftModifier);
    EXPECT_EQ(row->codeScroll(0), 80);
    // Ten notches back are worth 400 pixels against a scroll of 80, so the scroll has to stop at
    // the start.
    wheel(inPanel, QPoint(1200, 0), Qt::NoModifier);
    EXPECT_EQ(row->codeScroll(0), 0); // never before the start
    // The bar's thumb follows a drag to the end, and no further.
    const QPoint bar = row->codeBarRect(0).center() - QPoint(row->codeBarRect(0).width() / 2 - 4, 0);
    // The press lands about 4 pixels from the bar's left end, where the thumb stands at scroll 0.
    // The move goes twice the panel's width, well past the end.
    QTest::mousePress(&view, Qt::LeftButton, {}, bar);
    QTest::mouseMove(&view, bar + QPoint(panel.width() * 2, 0));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, bar + QPoint(panel.width() * 2, 0));
    EXPECT_EQ(row->codeScroll(0), row->codeScrollMax(0));
    // A drag that starts on the bar belongs to the bar; it must not select text as a drag over
    // prose does.
    EXPECT_EQ(painterOf(kRowBot).textSelection(), nullptr);
    // The lines moved inside the panel; the prose above stayed.
    const QImage after = paintShown(DozPalette::dark());
    // The text part reaches over the code block too, so it is cut at the panel's top edge to leave
    // just the prose.
    const QRect prose = element.partRect(RowHit::Part::text).intersected(QRect(0, 0, 9999, panel.top()));
    EXPECT_EQ(after.copy(prose), before.copy(prose));
    EXPECT_NE(after.copy(panel), before.copy(panel));

    // A block whose lines fit takes no wheel: the list scrolls.
    const MessageElement &fits = text("```\nngắn\n```");
    // The viewport is painted again so that the wheel below meets the new, short block.
    paintIntoViewport();
    EXPECT_EQ(fits.codeScrollMax(0), 0);
    EXPECT_TRUE(fits.codeBarRect(0).isEmpty());
    wheel(fits.codeBlockRects()[0].center(), QPoint(-120, 0), Qt::NoModifier);
    EXPECT_EQ(painterOf(kRowBot).elementOf(shown.key())->codeScroll(0), 0);
}

} // namespace
} // namespace doz::test
