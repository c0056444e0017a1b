// Voice messages in the painted rows of a chat: each gets the painted voice element in its box and
// no widget of its own; an element that grows has its row measured again, a message built again
// reaches the element it has, a row the list drops takes its element with it, and only an editor or
// a selection over the transcript lies over the row as a widget.

#include "conversation/ui/row_fixture.h"

#include "base/detach.h"
#include "messages/ui/bubble_menu.h"
#include "state/voice_state.h"
#include "widgets/frame_clock.h"
#include "voice/voice_player.h"
#include "widgets/controls/text_fields.h"
#include "voice/ui/speaker_footer.h"
#include "voice/ui/voice_element.h"
#include "voice/ui/voice_parts.h"

#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>

namespace doz::test {
namespace {

// The one message id behind voiceMessage(), voice() and the editor's widget name, which comes out
// as "voice-editor-40".
constexpr qint64 kVoiceId = 40;

// Builds a voice message of 7'000 ms, which the painted look reports as "0:07". With no argument
// the transcript is a default one. Tests that need words or a state pass said(...).
ChatMessage voiceMessage(const Transcript &transcript = {})
{
    ChatMessage m = fixtureMessage(kRowBot, kVoiceId, true);
    ChatFile file = fixtureFile(kRowBot, QStringLiteral("v40"), QStringLiteral("voice"), QStringLiteral("audio/ogg"));
    VoiceInfo voice;
    voice.durationMs = 7'000;
    voice.listened = true;
    voice.transcript = transcript;
    file.voice = voice;
    m.file = file;
    return m;
}

Transcript said(const QString &status, const QString &text = {})
{
    Transcript t;
    t.status = status;
    t.text = text;
    return t;
}

// Tests follow one path: show() lays a message out, paintRow() paints it into the viewport, then
// voice() and element() give the rects and the look to check. Taps go straight to the painter,
// while mouse() goes through the viewport as real events.
class VoiceRowsTest : public RowTest {
protected:
    void SetUp() override
    {
        RowTest::SetUp();
        // The voice parts go into the conversation the base fixture has set up, before any test
        // shows a message. The last test clears conversation.rows again to see a row without them.
        addVoiceRowParts(conversation);
    }
    // Looks the painter up with find, so asking for the element creates nothing. The result is
    // null when the bot's chat has no painter yet, when the slot holds no element for this id, or
    // when the element is of another type, so tests can assert on it either way.
    VoiceElement *voice() const
    {
        const auto found = painters.find(kRowBot);
        return found == painters.end()
                   ? nullptr
                   : dynamic_cast<VoiceElement *>(found->second->rowElementOf(RowPart::Slot::voice, kVoiceId));
    }
    // The viewport paints the row last shown at its top left, as the list does.
    void paintRow()
    {
        ElementRowPainter &painter = painterOf(kRowBot);
        // The hook stays installed after this call and reads shown and shownWidth at the time it
        // runs, so a later repaint draws the row last shown, at its height of that moment. The
        // painter is fixed to the bot's chat.
        shownViewport().paintRows = [this, &painter](QPainter &p) {
            const int height = painter.heightOf(shown, shownWidth);
            painter.paint(p, QRect(0, 0, shownWidth, height), shown, RowPaint{});
        };
        // repaint() paints at once, unlike update(), so the rects set by painting can be read on
        // the next line of a test.
        viewport->repaint();
    }
    // Dereferences what the painter holds for the row last shown, so a message must have been
    // shown in the bot's chat first. It asks anew each time, as the element may change between
    // calls.
    const MessageElement &element() { return *painterOf(kRowBot).elementOf(shown.key()); }
    // A point of the voice element's part in the row's coordinates.
    QPoint inRow(const QString &prefix)
    {
        // The element gives its parts relative to its own corner, so the corner of the voice box
        // in the row is added. With the box at (10, 5) and a part centred on (20, 15), the point
        // is (30, 20). paintRow() puts the row at the viewport's origin, so the same point serves
        // for mouse events.
        return element().partRect(RowHit::Part::voice).topLeft() + voice()->partRect(prefix).center();
    }
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton)
    {
        // Qt reports the buttons still down after the event, so a release carries none, while a
        // press and a drag carry the button.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, QPointF(at), viewport->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport.get(), &event);
    }
    // Searches children at every depth, so an empty list means that nothing but paint stands in
    // the row.
    QList<QWidget *> widgetsOverRows() const { return viewport->findChildren<QWidget *>(); }
};

TEST_F(VoiceRowsTest, TheMessagesElementPaintsInItsBoxWithNoWidgetOverIt)
{
    show({voiceMessage()});
    ASSERT_TRUE(voice());
    paintRow();
    EXPECT_EQ(element().partRect(RowHit::Part::voice).size(), voice()->size());
    EXPECT_TRUE(element().bubbleRect().contains(element().partRect(RowHit::Part::voice)));
    EXPECT_TRUE(element().look().contains(QStringLiteral("voice 0:07 play"))) << element().look().toStdString();
    EXPECT_TRUE(widgetsOverRows().isEmpty());
}

TEST_F(VoiceRowsTest, AnElementThatGrowsHasItsRowLaidOutAgain)
{
    // Six repeats make the text long enough to be folded. The check on "voice-more-" below proves
    // that it was, so the tap has something to open.
    const QString longText =
        QStringLiteral("một câu nói khá dài để gập lại sau bốn dòng chữ của bong bóng ").repeated(6);
    show({voiceMessage(said(QStringLiteral("ok"), longText))});
    paintRow();
    ASSERT_TRUE(voice());
    // The folded height and the stamp must be taken before the tap, since both are compared with
    // their values after it.
    const int folded = painterOf(kRowBot).heightOf(shown, shownWidth);
    const QString before = painterOf(kRowBot).measureStamp(shown);
    ASSERT_FALSE(voice()->partRect(QStringLiteral("voice-more-")).isEmpty());
    EXPECT_TRUE(painterOf(kRowBot).tap(shown, inRow(QStringLiteral("voice-more-")), Qt::LeftButton));
    ASSERT_TRUE(voice()->expanded());
    const int unfolded = painterOf(kRowBot).heightOf(shown, shownWidth);
    EXPECT_GT(unfolded, folded);
    EXPECT_EQ(element().partRect(RowHit::Part::voice).height(), voice()->size().height());
    // The row's measure changes with it, so the list measures it again.
    EXPECT_NE(painterOf(kRowBot).measureStamp(shown), before);
}

TEST_F(VoiceRowsTest, ATapOnTheRowBesideTheElementsPartsPlaysNothing)
{
    show({voiceMessage()});
    paintRow();
    QSignalSpy asked(&state->voice().voicePlayer(), &VoicePlayer::requestedChanged);
    // The row's own hit test still names the voice box; its element answers the parts it paints.
    const QRect box = element().partRect(RowHit::Part::voice);
    // The tap is taken, as it lands in the voice box one pixel in from its corner, yet no part of
    // the element lies there. Events are run before counting so that a request made late would
    // still be seen.
    EXPECT_TRUE(painterOf(kRowBot).tap(shown, box.bottomRight() - QPoint(1, 1), Qt::LeftButton));
    QCoreApplication::processEvents();
    EXPECT_EQ(asked.count(), 0);
    // Its play circle plays.
    EXPECT_TRUE(painterOf(kRowBot).tap(shown, inRow(QStringLiteral("voice-play-")), Qt::LeftButton));
    // This second half also proves the spy works: without it, the count of zero above could come
    // from a signal that never arrives at all.
    ASSERT_TRUE(test::spinUntil([&] { return asked.count() > 0; }, 30'000));
}

TEST_F(VoiceRowsTest, TheFindsWordsOfTheRowReachItsElement)
{
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    ASSERT_TRUE(voice());
    EXPECT_FALSE(voice()->highlight());
    // The find's word is written without its accent and must reach the element as it was typed.
    // The message is shown again so that the row is built with the new highlight.
    actions->light = FindHighlight({QStringLiteral("chao")}, false);
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    ASSERT_TRUE(voice()->highlight());
    EXPECT_EQ(voice()->highlight()->words(), QStringList{QStringLiteral("chao")});
}

TEST_F(VoiceRowsTest, ARightClickOnTheTranscriptOpensTheRowsMenuAndALeftPressLaysItsSelectableTextOverIt)
{
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    paintRow();
    ASSERT_FALSE(voice()->partRect(QStringLiteral("voice-text-")).isEmpty());
    EXPECT_TRUE(painterOf(kRowBot).tap(shown, inRow(QStringLiteral("voice-text-")), Qt::RightButton));
    QMenu *menu = viewport->findChild<QMenu *>(QStringLiteral("bubble-menu"));
    ASSERT_TRUE(menu);
    menu->close();
    // Closing may leave the menu waiting for deleteLater, which processEvents() does not carry out
    // here. Sending the deferred deletes clears it away before the mouse is used on the same row.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // While the text is selected, a real label lies over it and takes the drag.
    EXPECT_FALSE(voice()->selection());
    const QPoint at = inRow(QStringLiteral("voice-text-"));
    // Half the width less one pixel left of the centre is just inside the text's left edge: for a
    // width of 60 the press lands 29 pixels left of the centre. The drag then ends 30 pixels right
    // of it, so it passes over words and leaves some selected.
    mouse(QEvent::MouseButtonPress, at - QPoint(voice()->partRect(QStringLiteral("voice-text-")).width() / 2 - 1, 0));
    mouse(QEvent::MouseMove, at + QPoint(30, 0));
    mouse(QEvent::MouseButtonRelease, at + QPoint(30, 0));
    QLabel *selection = voice()->selection();
    ASSERT_TRUE(selection);
    EXPECT_TRUE(selection->isVisible());
    EXPECT_TRUE(selection->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(selection->text(), QStringLiteral("xin chào"));
    const QRect text =
        voice()->partRect(QStringLiteral("voice-text-")).translated(element().partRect(RowHit::Part::voice).topLeft());
    EXPECT_EQ(selection->geometry(), text);
    EXPECT_TRUE(selection->hasSelectedText());
}

TEST_F(VoiceRowsTest, AMessageBuiltAgainReachesTheElementItHas)
{
    show({voiceMessage(said(QStringLiteral("pending")))});
    VoiceElement *made = voice();
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->look().contains(QStringLiteral("transcript asked"))) << made->look().toStdString();
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    // Comparing pointers shows that the new transcript was handed to the existing element. A fresh
    // element with the right words would pass the other checks but fail this one.
    ASSERT_EQ(voice(), made) << "the same element";
    EXPECT_EQ(made->wordsText(), QStringLiteral("xin chào"));
    EXPECT_TRUE(element().look().contains(QStringLiteral("transcript 1 lines"))) << element().look().toStdString();
}

TEST_F(VoiceRowsTest, AnOwnTranscriptIsCorrectedFromTheMenuInBotChatsOnly)
{
    // The chat id is set on both the message and its file so that they agree, and the menu is read
    // from that chat's painter. Each call replaces the row shown, so the case that must succeed
    // comes last and leaves the bot chat's own message in place for the editing below.
    const auto offered = [&](qint64 chat, bool incoming) {
        ChatMessage m = voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")));
        m.botId = chat;
        m.file->botId = chat;
        m.fromBot = incoming;
        show({m});
        QStringList values;
        for (const BubbleMenuEntry &entry : painterOf(chat).menuOf(shown.key()))
            values << entry.value;
        return values.contains(QStringLiteral("edit-words"));
    };
    EXPECT_FALSE(offered(kRowBot, true)) << "another's";
    EXPECT_FALSE(offered(kRowPerson, false));
    EXPECT_FALSE(offered(kRowGroup, false));
    ASSERT_TRUE(offered(kRowBot, false));
    paintRow();
    // The choice is started and not waited for, so events are run before the state is read. The
    // key being edited has the form "chat:message".
    detach(painterOf(kRowBot).choose(shown.key(), QStringLiteral("edit-words")), "menu choice");
    QCoreApplication::processEvents();
    EXPECT_EQ(state->voice().transcriptEditing.value(), QStringLiteral("%1:%2").arg(kRowBot).arg(kVoiceId));
    ASSERT_TRUE(voice());
    ASSERT_TRUE(voice()->editField());
    EXPECT_EQ(voice()->editField()->text(), QStringLiteral("xin chào"));
    // The editor lies over the row where the transcript was, and the row made room for it.
    paintRow();
    QWidget *editor = viewport->findChild<QWidget *>(QStringLiteral("voice-editor-%1").arg(kVoiceId));
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(element().partRect(RowHit::Part::voice).contains(editor->geometry()));
    // The editor's widget goes by a deferred delete, so those are sent before the viewport is
    // checked for leftovers.
    voice()->cancelEdit();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(widgetsOverRows().isEmpty());
}

TEST_F(VoiceRowsTest, ADroppedRowTakesItsElementAfterTheFrameUnlessBuiltAgainInIt)
{
    show({voiceMessage()});
    paintRow();
    VoiceElement *made = voice();
    ASSERT_TRUE(made);
    // Dropped and built again within the frame (a rebuild of the list): the element stays.
    painterOf(kRowBot).released(shown.key());
    // Measuring and painting ask for the row again before the frame is pumped, which cancels the
    // release. Pumping first would drop the element and the pointer check would fail.
    painterOf(kRowBot).heightOf(shown, shownWidth);
    paintRow();
    FrameClock::pumpFrame();
    EXPECT_EQ(voice(), made);
    // Dropped for good: the list paints it no more.
    viewport->paintRows = nullptr;
    painterOf(kRowBot).released(shown.key());
    FrameClock::pumpFrame();
    EXPECT_FALSE(voice());
}

// Adds reading aloud on top of the voice parts. The user is given the tts feature before the
// read-aloud parts are added, and botText() supplies plain text messages whose voiceReply flag
// decides whether an idle footer takes room.
class ReadAloudRowsTest : public VoiceRowsTest {
protected:
    void SetUp() override
    {
        VoiceRowsTest::SetUp();
        Account user = account(kRowSelf);
        user.features.tts = true;
        state->setUser(user);
        addReadAloudRowParts(conversation);
    }
    ChatMessage botText(qint64 id, bool voiceReply)
    {
        ChatMessage m = fixtureMessage(kRowBot, id, true, QStringLiteral("Anh muốn em nhắc việc nào trước?"));
        m.voiceReply = voiceReply;
        return m;
    }
    SpeakerFooter *footer(qint64 id)
    {
        return dynamic_cast<SpeakerFooter *>(painterOf(kRowBot).rowElementOf(RowPart::Slot::footer, id));
    }
};

TEST_F(ReadAloudRowsTest, AVoiceRepliesButtonStandsAtTheStartOfItsFooterBeforeTheTime)
{
    show({botText(50, true)});
    paintRow();
    const QRect slot = element().footerViewRect();
    ASSERT_FALSE(slot.isEmpty());
    const QRect meta = element().partRect(RowHit::Part::meta);
    EXPECT_LT(slot.right(), meta.left()) << "the time after it";
    // The speaker reaches down at least to the top of the time, so the two share a line and do not
    // stack.
    EXPECT_EQ(slot.bottom() >= meta.top(), true) << "on one line";
    EXPECT_TRUE(element().bubbleRect().contains(slot));
    ASSERT_TRUE(footer(50));
    EXPECT_TRUE(element().look().contains(QStringLiteral("footer speaker idle"))) << element().look().toStdString();
    EXPECT_EQ(element().hitTest(slot.center()).part, RowHit::Part::footer);
    EXPECT_TRUE(widgetsOverRows().isEmpty()) << "the still face is painted";
}

TEST_F(ReadAloudRowsTest, AnotherMessagesFooterMakesRoomOnlyWhileItsReadingIsActive)
{
    const ChatMessage message = botText(51, false);
    show({message});
    paintRow();
    EXPECT_TRUE(element().footerViewRect().isEmpty()) << "idle: no room";
    const int idle = painterOf(kRowBot).heightOf(shown, shownWidth);
    const QString before = painterOf(kRowBot).measureStamp(shown);
    // A failed reading is active: the footer shows its speaker and the row makes room for it.
    state->voice()._s()._failedReadings.add(Playable::speech(message).key());
    state->voice().speechMarks.setValue(state->voice().speechMarks.value() + 1);
    QCoreApplication::processEvents();
    paintRow();
    const QRect slot = element().footerViewRect();
    ASSERT_FALSE(slot.isEmpty());
    // The height may stay equal, since the speaker can fit on the time's line. The stamp still has
    // to change, or the list would keep its old measure.
    EXPECT_GE(painterOf(kRowBot).heightOf(shown, shownWidth), idle);
    EXPECT_NE(painterOf(kRowBot).measureStamp(shown), before);
    ASSERT_TRUE(footer(51));
    EXPECT_EQ(footer(51)->look(), QStringLiteral("speaker failed"));
}

TEST_F(VoiceRowsTest, WithoutTheVoicePartTheRowPaintsItsVoiceItself)
{
    // The parts must be cleared before the first show(), while no row has been built with them.
    // The voice box is still laid out, but no element stands behind it.
    conversation.rows.clear();
    show({voiceMessage()});
    EXPECT_TRUE(element().rowElements().voices.isEmpty());
    EXPECT_FALSE(element().partRect(RowHit::Part::voice).isEmpty());
    EXPECT_FALSE(voice());
}

} // namespace
} // namespace doz::test
