// Rich message text: marks, headings, code blocks, guarded links, tokens and the menus of each.
#include "appearance/doz_palette.h"
#include "controls/fixture.h"
#include "widgets/open_link.h"
#include "l10n/l10n.h"
#include "messages/ui/joined_bubble.h"
#include "messages/ui/rich_message.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>

namespace doz::test {
namespace {

// Checks how message text is turned into blocks and what its links and tokens do when clicked.
// make() builds a RichMessage from a string; describe() writes the formatted runs of a paragraph
// as a short string, so that marks can be compared at a glance. Clicks go to a point found by
// searching the shown text, and their effects land in the lists at the end of the fixture instead
// of a browser or a chat. Tests that change the token callbacks do so before make(), because the
// message is given them as it is built. The last test just saves pictures.
class RichMessageTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // Addresses go into a list, so no test starts a browser.
        setLinkOpener([this](const QUrl &url) { opened.append(url); });
        tokens.openMention = [this](const QString &name) { mentions.append(name); };
        // Records the command and its bot, with "-" when none is named, so /cmd@somebot is noted
        // as "cmd|somebot". The returned text is what gets sent, and returning no value would
        // leave the command as plain text.
        tokens.commandFor = [this](const QString &command, const std::optional<QString> &bot) {
            asked.append(command + u'|' + bot.value_or(QStringLiteral("-")));
            return std::optional<QString>(QStringLiteral("sent:") + command);
        };
        tokens.send = [this](const QString &text) { sent.append(text); };
    }
    void TearDown() override
    {
        // A menu or dialog left open by a failed check would otherwise reach into the next test.
        if (auto *popup = QApplication::activePopupWidget())
            popup->close();
        for (auto *dialog : window->findChildren<ConfirmDialog *>())
            dialog->dismiss();
        QCoreApplication::processEvents();
        // The opener refers to this fixture, so it must be removed before the fixture goes.
        setLinkOpener({});
        // Last, because the lines above still use the window.
        WindowTest::TearDown();
    }

    RichMessage *make(const QString &text, std::optional<bool> selecting = std::nullopt)
    {
        // A test has one message at a time: a second make() destroys the first, and paragraphs
        // taken from it are no longer valid.
        delete message;
        RichMessage::Inputs inputs{text,
                                   Qt::white,
                                   QColor(0x4d, 0xa3, 0xff),
                                   std::nullopt,
                                   [this](QWidget *, QPoint at) { menus.append(at); },
                                   tokens,
                                   std::nullopt,
                                   selecting};
        message = new RichMessage(std::move(inputs), window.get());
        message->setGeometry(0, 0, 406, 400);
        message->show();
        QCoreApplication::processEvents();
        return message;
    }

    RichParagraph *paragraph(int index = 0) const
    {
        int n = 0;
        for (QWidget *block : message->blocks()) {
            // Counts text paragraphs alone, so with a code block first, paragraph(0) is the block
            // after it. When there are too few the result is null.
            if (auto *p = qobject_cast<RichParagraph *>(block); p && n++ == index)
                return p;
        }
        return nullptr;
    }

    // A point inside the first occurrence of needle in the paragraph's text.
    QPoint pointOf(RichParagraph *p, const QString &needle) const
    {
        const int at = int(p->document()->toPlainText().indexOf(needle));
        EXPECT_GE(at, 0) << needle.toStdString();
        // Aims at the middle of the second character, or the first if there is just one, to stay
        // clear of the edge with the text before it: "x.y" is hit on its dot.
        return p->characterRect(at + std::min<int>(1, int(needle.size()) - 1)).center();
    }

    void click(RichParagraph *p, const QString &needle, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseClick(p, button, {}, pointOf(p, needle));
        // Dialogs and menus may open through posted events, so these are run before the caller
        // looks for them.
        QCoreApplication::processEvents();
    }

    ConfirmDialog *dialog() const
    {
        for (auto *d : window->findChildren<ConfirmDialog *>()) {
            // A dismissed dialog can remain a child of the window for a while, so answered ones
            // are passed over and null means that nothing is being asked.
            if (!d->hasAnswered())
                return d;
        }
        return nullptr;
    }

    static QString dialogText(ConfirmDialog *d)
    {
        // Title, text and any other label are joined, so a test can also compare the order in
        // which they stand.
        QStringList texts;
        for (auto *label : d->findChildren<QLabel *>())
            texts.append(label->text());
        return texts.join(u'\n');
    }

    // Null both when nothing is open and when the open popup is not a menu.
    static QMenu *popup() { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }

    static QStringList entries(QMenu *menu)
    {
        QStringList out;
        // Key and text together, so a test checks order, names and wording in one comparison.
        for (QAction *action : menu->actions())
            out.append(action->objectName() + u'=' + action->text());
        return out;
    }

    static void choose(QMenu *menu, const QString &key)
    {
        for (QAction *action : menu->actions()) {
            if (action->objectName() == key)
                action->trigger();
        }
        // Triggering an action from code does not close the menu, so it is closed here; a key that
        // is not found just closes it.
        menu->close();
        QCoreApplication::processEvents();
    }

    MessageTokens tokens;
    // A child of the test window, yet replaced by hand in make().
    RichMessage *message = nullptr;
    QList<QUrl> opened;
    QStringList mentions, asked, sent;
    QList<QPoint> menus;
};

// The runs of a paragraph: "{link}", "<token>", "`code`", bold with a leading "*", joined by "|".
QString describe(const QTextDocument *document)
{
    QStringList runs;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            QString text = fragment.text();
            // Links and tokens are both anchors; the underline tells them apart. This is asked
            // before the fixed-pitch check, so an anchor is never shown as code.
            if (format.isAnchor())
                text = format.fontUnderline() ? u'{' + text + u'}' : u'<' + text + u'>';
            else if (format.fontFixedPitch())
                text = u'`' + text + u'`';
            // Added last, so the star stands outside the other signs: a bold piece of a link is
            // "*{b}".
            if (format.fontWeight() >= 700)
                text.prepend(u'*');
            runs.append(text);
        }
    }
    return runs.join(u'|');
}

qreal pixelsOf(const QTextCharFormat &format)
{
    // Fonts are stored in points while the tests think in pixels: at 96 dots per inch, 13.5 points
    // are 18 pixels.
    return format.fontPointSize() * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 72.0;
}

TEST_F(RichMessageTest, MarksAndTokensAreReadAsWritten)
{
    const QString command33 = QStringLiteral("/") + QString(33, u'c');
    // A few rows show less obvious rules. Punctuation after an address stays outside the link. One
    // pair of parentheses inside a target is kept, but with two nested the label is given up and
    // the bare address is read up to the slash. Bold marks do not nest: in "**a **b** c**" the
    // second pair closes the first, so b is plain.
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
    for (const auto &c : cases) {
        make(c.text);
        ASSERT_NE(paragraph(), nullptr) << c.text.toStdString();
        EXPECT_EQ(describe(paragraph()->document()), c.runs) << c.text.toStdString();
    }
    // The command reaches the callback without its slash and with the bot apart from it.
    EXPECT_TRUE(asked.contains("cmd|somebot"));
    // The labelled link keeps its parenthesised part: the whole match is its span key.
    make("[a](https://x.y/(b))");
    // A span is looked up by a key that ends in the text as it was written, marks included, not by
    // the label shown.
    EXPECT_NE(message->tapFor("0 [a](https://x.y/(b))"), nullptr);
}

TEST_F(RichMessageTest, WithoutTokensMentionsAndCommandsArePlainAndANullCommandStaysPlain)
{
    // Just the command loses its span; the mention beside it stays a token, and the plain command
    // joins the space before it in one run.
    tokens.commandFor = [](const QString &, const std::optional<QString> &) { return std::optional<QString>(); };
    make("@abcd /cmd");
    EXPECT_EQ(describe(paragraph()->document()), "<@abcd>| /cmd");
    // Without token callbacks neither is recognised, so the whole text is a single run. The
    // message sits on the stack and leaves its parent window when the test ends.
    RichMessage plain({"@abcd /cmd", Qt::white, Qt::blue, {}, {}, std::nullopt, {}, {}}, window.get());
    auto *p = qobject_cast<RichParagraph *>(plain.blocks().value(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(describe(p->document()), "@abcd /cmd");
}

TEST_F(RichMessageTest, FoundWordsAreLitAndALitPieceOfALinkStillOpensIt)
{
    // Built by hand because make() passes no words to find. The searched word is folded first, as
    // the highlight expects.
    RichMessage::Inputs inputs{"tìm words ở https://x.y/words",           Qt::white, Qt::blue, std::nullopt, {}, tokens,
                               FindHighlight(foldWords(u"words"), false), {}};
    delete message;
    message = new RichMessage(std::move(inputs), window.get());
    message->setGeometry(0, 0, 406, 200);
    message->show();
    // The lit word splits the address into two runs, and both must remain anchors to the same
    // link.
    EXPECT_EQ(describe(paragraph()->document()), "tìm |*words| ở |{https://x.y/}|*{words}");
    // The word also stands in the plain text, so the last occurrence is the one inside the link.
    const int at = int(paragraph()->document()->toPlainText().lastIndexOf("words"));
    QTest::mouseClick(paragraph(), Qt::LeftButton, {}, paragraph()->characterRect(at + 1).center());
    QCoreApplication::processEvents();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl("https://x.y/words"));
}

TEST_F(RichMessageTest, HeadingsTakeTheirSizesAndDropTheirSigns)
{
    // Level one is 1.2 times this and level two 1.1 times, giving 18 and 16.5. From level three
    // on, the size is the body's and the weight alone marks a heading.
    const qreal body = 15.0;
    // One to six signs followed by a space make a heading, after at most three spaces of indent.
    // Seven signs, a missing space or a fourth space of indent leave the text as it was.
    const struct {
        QString text;
        std::optional<qreal> size; // none: no heading
    } cases[] = {
        {"# a", 18.0},
        {"## a", 16.5},
        {"### a", body},
        {"###### a", body},
        {"####### a", std::nullopt},
        {"#a", std::nullopt},
        {"   # a", 18.0},
        {"    # a", std::nullopt},
        {"x\n# a", 18.0},
    };
    for (const auto &c : cases) {
        make(c.text);
        const QTextDocument *doc = paragraph()->document();
        const QString shown = doc->toPlainText();
        // The last block is read because in "x\n# a" the heading comes after an ordinary line.
        const QTextBlock last = doc->lastBlock();
        const QTextCharFormat format = last.begin().fragment().charFormat();
        if (c.size) {
            EXPECT_EQ(last.text(), "a") << c.text.toStdString();
            EXPECT_EQ(format.fontWeight(), 700) << c.text.toStdString();
            EXPECT_NEAR(pixelsOf(format), *c.size, 0.01) << c.text.toStdString();
        } else {
            EXPECT_EQ(shown, c.text) << c.text.toStdString();
            EXPECT_NE(format.fontWeight(), 700) << c.text.toStdString();
        }
    }
}

TEST_F(RichMessageTest, FencesBecomeCodeBlocksUpToThirtyAndAnUnclosedOneTakesTheRest)
{
    QString text;
    // One fence more than the limit of thirty.
    for (int i = 0; i < 31; ++i)
        text += QStringLiteral("```\nc%1\n```\n").arg(i);
    make(text);
    const QList<QWidget *> blocks = message->blocks();
    ASSERT_EQ(blocks.size(), 31);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(blocks[i]->objectName(), "code-block") << i;
    // The fence past the limit is kept as text with its marks, in a paragraph after the thirty
    // code blocks.
    EXPECT_EQ(paragraph()->document()->toPlainText(), "```\nc30\n```");

    // The fence is never closed, so it runs to the end. Spaces around the language are dropped and
    // so is the white space at the very end, but the indent of the first line is part of the code.
    make("x\n```py  \n  line1\nline2  \n");
    ASSERT_EQ(message->blocks().size(), 2);
    auto *code = message->blocks()[1];
    EXPECT_EQ(code->findChild<QLabel *>("code-label")->text(), "py");
    EXPECT_EQ(code->findChild<QTextEdit *>("code-body")->toPlainText(), "  line1\nline2");

    make("```\nonly\n```\n\n\n```\nmore\n```");
    EXPECT_EQ(message->blocks().size(), 2); // the line feeds between draw nothing
    // A fence that names no language is labelled with the general word for code.
    EXPECT_EQ(message->blocks()[0]->findChild<QLabel *>("code-label")->text(), doz::tr("mã"));
}

TEST_F(RichMessageTest, MarksPastTheBudgetStayPlainWithTheirMarks)
{
    QStringList words;
    // One mark over the budget of a thousand.
    for (int i = 0; i < 1001; ++i)
        words.append(QStringLiteral("**a**"));
    make(words.join(u' '));
    const QString runs = describe(paragraph()->document());
    EXPECT_EQ(runs.split(u'|').count(QStringLiteral("*a")), 1000);
    // The last mark keeps its stars and forms one plain run with the space before it.
    EXPECT_TRUE(runs.endsWith(QStringLiteral("| **a**"))) << runs.right(40).toStdString();
}

TEST_F(RichMessageTest, AnAddressWithAHiddenCharacterShowsItEncodedAndAsksBeforeOpeningTheRealOne)
{
    // U+200B is a space of no width, so it cannot be seen in the address; its three UTF-8 bytes
    // show as %E2%80%8B.
    const QString address = QStringLiteral("https://x.y/a") + QChar(0x200B) + QStringLiteral("b");
    make(QStringLiteral("see ") + address);
    EXPECT_EQ(describe(paragraph()->document()), "see |{https://x.y/a%E2%80%8Bb}");
    click(paragraph(), "x.y");
    ConfirmDialog *d = dialog();
    ASSERT_NE(d, nullptr);
    const QString shown = dialogText(d);
    EXPECT_TRUE(shown.contains(doz::tr("Mở liên kết này?")));
    // The encoded address, a blank line, then the warning (the dialog writes line feeds as breaks).
    const qsizetype encoded = shown.indexOf(QStringLiteral("https://x.y/a%E2%80%8Bb<br><br>"));
    const qsizetype warning = shown.indexOf(doz::tr("Địa chỉ có ký tự ẩn, ký tự đảo chiều chữ hoặc chữ viết từ phải "
                                                    "sang trái (hiện dạng %…): nó có thể không như bạn đọc thấy."));
    EXPECT_GE(encoded, 0);
    // The address has to come before the warning about it.
    EXPECT_GT(warning, encoded);
    EXPECT_TRUE(opened.isEmpty());
    d->findChild<QPushButton *>("confirm-ok")->click();
    QCoreApplication::processEvents();
    ASSERT_EQ(opened.size(), 1);
    // What opens is the address as it was written, with the hidden character; the encoded form is
    // for reading.
    EXPECT_EQ(opened[0], QUrl(address));
}

TEST_F(RichMessageTest, ALabelThatIsItsAddressOpensDirectlyAndAnyOtherAsks)
{
    const struct {
        QString text;
        bool asks;
    } cases[] = {
        {"[https://x.y/](https://x.y)", false}, {"[x.y](https://x.y/)", false}, {"[http://x.y](https://x.y)", false},
        {"[site](https://x.y)", true},          {"[x.y//](https://x.y)", true},
    };
    for (const auto &c : cases) {
        opened.clear();
        make(c.text);
        const QString shown = paragraph()->document()->toPlainText();
        // Two characters from inside the label are enough to find it: "site" is clicked by way of
        // "it".
        click(paragraph(), shown.mid(1, 2));
        if (c.asks) {
            EXPECT_TRUE(opened.isEmpty()) << c.text.toStdString();
            ASSERT_NE(dialog(), nullptr) << c.text.toStdString();
            // Answered here, so the next case does not take this dialog for its own.
            dialog()->dismiss();
        } else {
            EXPECT_EQ(dialog(), nullptr) << c.text.toStdString();
            EXPECT_EQ(opened.size(), 1) << c.text.toStdString();
        }
    }
}

TEST_F(RichMessageTest, EveryLinkOfADirectedParagraphAsksAndIsIsolated)
{
    // U+200F is an invisible right-to-left mark. The label equals its address and would normally
    // open at once; the mark elsewhere in the paragraph is what makes it ask.
    make(QStringLiteral("a") + QChar(0x200F) + QStringLiteral(" [https://x.y](https://x.y) @abcd"));
    const QString shown = paragraph()->document()->toPlainText();
    // U+2068 and U+2069 wrap each link and token, so that direction marks around it cannot reorder
    // its letters.
    EXPECT_TRUE(shown.contains(QChar(0x2068) + QStringLiteral("https://x.y") + QChar(0x2069)));
    EXPECT_TRUE(shown.contains(QChar(0x2068) + QStringLiteral("@abcd") + QChar(0x2069)));
    click(paragraph(), "x.y");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_TRUE(dialogText(dialog()).contains(
        doz::tr("Chữ quanh liên kết có ký tự đảo chiều chữ: liên kết có thể không như bạn đọc thấy.")));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(RichMessageTest, ARightClickOnALinkOpensOnlyTheLinkMenuAndOnPlainTextTheMessageMenu)
{
    make("plain words https://x.y");
    click(paragraph(), "x.y", Qt::RightButton);
    QMenu *menu = popup();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu),
              (QStringList{"link-copy=" + doz::tr("Sao chép liên kết"), "link-open=" + doz::tr("Mở liên kết")}));
    // The link menu must not be followed by the message menu for the same click.
    EXPECT_TRUE(menus.isEmpty());
    choose(menu, "link-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://x.y");

    const QPoint at = pointOf(paragraph(), "words");
    QTest::mouseClick(paragraph(), Qt::RightButton, {}, at);
    QCoreApplication::processEvents();
    EXPECT_EQ(popup(), nullptr);
    ASSERT_EQ(menus.size(), 1);
    // The callback gets a global point, ready for placing a menu.
    EXPECT_EQ(menus[0], paragraph()->mapToGlobal(at));
}

TEST_F(RichMessageTest, InSelectionModeTheTextShowsNoMenuAndCannotBeSelected)
{
    make("plain words here", true);
    RichParagraph *p = paragraph();
    // With this attribute the mouse passes through to what lies beneath. QTest hands its events to
    // the paragraph itself, so the checks below also show that it ignores them.
    EXPECT_TRUE(p->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTest::mouseClick(p, Qt::RightButton, {}, pointOf(p, "words"));
    QTest::mousePress(p, Qt::LeftButton, {}, pointOf(p, "plain"));
    QTest::mouseMove(p, pointOf(p, "here"));
    QTest::mouseRelease(p, Qt::LeftButton, {}, pointOf(p, "here"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(menus.isEmpty());
    EXPECT_EQ(popup(), nullptr);
    EXPECT_FALSE(p->hasSelection());

    // Out of selection mode the same drag selects.
    message->setSelecting(false);
    QTest::mousePress(p, Qt::LeftButton, {}, pointOf(p, "plain"));
    QTest::mouseMove(p, pointOf(p, "here"));
    QTest::mouseRelease(p, Qt::LeftButton, {}, pointOf(p, "here"));
    // The drag goes from the middle of the second letter of "plain" to that of "here", because
    // pointOf aims at second letters.
    EXPECT_EQ(p->selectedText(), "lain words h");
}

TEST_F(RichMessageTest, TokenMenusOpenAndCopyTheTokenAsShown)
{
    make("hi @abcd and /cmd@somebot");
    click(paragraph(), "@abcd", Qt::RightButton);
    QMenu *menu = popup();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu),
              (QStringList{"token-open=" + doz::tr("Mở cuộc trò chuyện"), "token-copy=" + doz::tr("Sao chép tên")}));
    choose(menu, "token-copy");
    // Copying takes the token as shown, with its sign and, for the command below, its bot.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "@abcd");
    ASSERT_NE(TopNotice::current(), nullptr);
    EXPECT_EQ(TopNotice::current()->message(), doz::trf("Đã sao chép {text}", {{"text", "@abcd"}}));

    click(paragraph(), "/cmd", Qt::RightButton);
    menu = popup();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu),
              (QStringList{"token-open=" + doz::tr("Gửi lệnh"), "token-copy=" + doz::tr("Sao chép lệnh")}));
    choose(menu, "token-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/cmd@somebot");
    EXPECT_EQ(TopNotice::current()->message(), doz::trf("Đã sao chép {text}", {{"text", "/cmd@somebot"}}));

    click(paragraph(), "/cmd", Qt::RightButton);
    choose(popup(), "token-open");
    // Opening a command sends the text that commandFor returned, not the text of the token.
    EXPECT_EQ(sent, QStringList{"sent:cmd"});
    click(paragraph(), "@abcd");
    // A mention is opened by its name without the sign.
    EXPECT_EQ(mentions, QStringList{"abcd"});
    EXPECT_TRUE(menus.isEmpty());
}

TEST_F(RichMessageTest, APressInProgressKeepsItsSpanAcrossARebuild)
{
    make("@abcd");
    const QPoint at = pointOf(paragraph(), "@abcd");
    QTest::mousePress(paragraph(), Qt::LeftButton, {}, at);
    // Held across the rebuild, so that the same handler can be recognised afterwards.
    const SpanTapRef pressed = message->tapFor("0 @abcd");
    ASSERT_NE(pressed, nullptr);
    // Rebuilt while pressed (the message changed): the span keeps its handler and the paragraph its press.
    message->setInputs({"@abcd, edited", Qt::white, Qt::blue, {}, {}, tokens, std::nullopt, {}});
    EXPECT_EQ(message->tapFor("0 @abcd"), pressed);
    EXPECT_FALSE(pressed->disposed);
    // The release comes after the rebuild and must still complete the tap that began before it.
    QTest::mouseRelease(paragraph(), Qt::LeftButton, {}, at);
    EXPECT_EQ(mentions, QStringList{"abcd"});
}

TEST_F(RichMessageTest, ATapThatTurnsTheMessageIntoOtherBlocksIsSafe)
{
    // The handler replaces the blocks while the paragraph is still dealing with the click, so that
    // paragraph has to last until its own event is over.
    tokens.openMention = [this](const QString &) {
        message->setInputs({"```\nx\n```", Qt::white, Qt::blue, {}, {}, tokens, std::nullopt, {}});
    };
    make("@abcd");
    click(paragraph(), "@abcd");
    // Runs the deferred deletions, after which no old paragraph may be left under the message.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(message->blocks().size(), 1);
    EXPECT_EQ(message->blocks()[0]->objectName(), "code-block");
    EXPECT_EQ(message->findChildren<RichParagraph *>().size(), 0);
}

TEST_F(RichMessageTest, CopyShowsCopiedUntilTwoSecondsAfterTheFirstPress)
{
    make("```sh\necho hi\n```");
    auto *button = message->blocks()[0]->findChild<QToolButton *>("code-copy");
    EXPECT_EQ(button->text(), doz::tr("Chép"));
    button->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "echo hi");
    EXPECT_EQ(button->text(), doz::tr("Đã chép"));
    // The second press comes at 1000 ms and does not restart the two seconds: the label is still
    // "copied" at 1999 and goes back at 2000.
    clock.advance(1000);
    button->click();
    clock.advance(999);
    EXPECT_EQ(button->text(), doz::tr("Đã chép"));
    clock.advance(1);
    EXPECT_EQ(button->text(), doz::tr("Chép"));
    // At 3000 ms, two seconds after the second press, nothing more may change.
    clock.advance(1000);
    EXPECT_EQ(button->text(), doz::tr("Chép"));
}

TEST_F(RichMessageTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/rich");
    QDir().mkpath(folder);
    const QString sample = QStringLiteral("# Kế hoạch\n## Bước một\nChữ **đậm**, `mã` và "
                                          "[trang chủ](https://doz.chat) hoặc https://x.y/a. Hỏi @abcd hoặc /help.\n"
                                          "```cpp\nint main() { return 0; } // một dòng rất dài để thấy thanh cuộn\n```"
                                          "\nHết.");
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        const QString name = palette->isLight() ? QStringLiteral("light") : QStringLiteral("dark");
        QWidget page;
        page.resize(460, 640);
        QPalette back = page.palette();
        back.setColor(QPalette::Window, QColor::fromRgba(palette->chatBack));
        page.setPalette(back);
        page.setAutoFillBackground(true);
        // Declared after the page it belongs to, so it is destroyed first and the page does not
        // delete it a second time.
        RichMessage one({sample,
                         QColor::fromRgba(palette->text),
                         QColor::fromRgba(palette->tealText),
                         QColor::fromRgba(palette->mineToken),
                         {},
                         tokens,
                         std::nullopt,
                         {}},
                        &page);
        one.setGeometry(16, 16, 406, 360);
        page.show();
        QCoreApplication::processEvents();
        page.grab().save(folder + u'/' + name + QStringLiteral("-message.png"));

        // A message in three joined pieces.
        QImage pieces(460 * 2, 300 * 2, QImage::Format_ARGB32);
        // Drawn at double density: 920x600 physical pixels stand for 460x300 logical ones, which
        // the painter uses from here on.
        pieces.setDevicePixelRatio(2);
        pieces.fill(QColor::fromRgba(palette->chatBack));
        QPainter painter(&pieces);
        const QColor fill = QColor::fromRgba(palette->theirBubble);
        for (int i = 0; i < 3; ++i) {
            const qreal r = 16;
            // The first piece rounds one pair of corners and the last piece the other, so the
            // edges where pieces meet stay square.
            CornerRadii radii{i == 0 ? r : 0, i == 0 ? r : 0, i == 2 ? r : 0, i == 2 ? r : 0};
            // Each piece is 80 high and starts where the one before it ends, at 16, 96 and 176, so
            // a gap between pieces would show in the picture.
            const QRectF rect(16, 16 + i * 80, 300, 80);
            JoinedBubbleDecoration{fill, radii, i == 0, i == 2}.paint(painter, rect);
            RichMessage text({QStringLiteral("Phần %1 của một tin dài, **nối liền** với phần bên cạnh.").arg(i + 1),
                              QColor::fromRgba(palette->text),
                              QColor::fromRgba(palette->tealText),
                              {},
                              {},
                              {},
                              std::nullopt,
                              {}});
            // Gets the widget laid out as if shown, without a window appearing on the screen.
            text.setAttribute(Qt::WA_DontShowOnScreen);
            text.resize(276, 60);
            text.show();
            QCoreApplication::processEvents();
            // Draws the children without the widget's own background, which would cover the bubble
            // beneath. The text starts 12 inside the piece, and its width of 276 leaves 12 on the
            // other side.
            text.render(&painter, QPoint(28, 28 + i * 80), {}, QWidget::DrawChildren);
        }
        // The painter must let go of the image before it is saved.
        painter.end();
        pieces.save(folder + u'/' + name + QStringLiteral("-pieces.png"));
    }
    // The loop ends on the light palette, which would otherwise stay set for the tests that
    // follow.
    DozPalette::setCurrent(DozPalette::dark());
    SUCCEED();
}

} // namespace
} // namespace doz::test
