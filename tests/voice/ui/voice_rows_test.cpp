// Voice messages in the painted rows of a chat: each gets the voice bubble as its own view, laid
// over its box where the row paints; a view that grows has its row measured again, a message built
// again reaches the view it has, and a row the list drops takes its view with it.

#include "conversation/ui/row_fixture.h"

#include "base/detach.h"
#include "conversation/ui/bubble_menu.h"
#include "conversation/ui/bubble_parts.h"
#include "state/voice_state.h"
#include "ui/frame_clock.h"
#include "voice/voice_player.h"
#include "widgets/controls/text_fields.h"
#include "voice/ui/voice_bubble.h"
#include "voice/ui/voice_parts.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>

namespace doz::test {
namespace {

constexpr qint64 kVoiceId = 40;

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

class EventCounter : public QObject {
public:
    EventCounter(QEvent::Type type, int *count) : _type(type), _count(count) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == _type)
            ++*_count;
        return false;
    }

private:
    QEvent::Type _type;
    int *_count;
};

class VoiceRowsTest : public RowTest {
protected:
    void SetUp() override
    {
        RowTest::SetUp();
        installVoiceBubbleParts();
    }
    void TearDown() override
    {
        bubbleParts().voice = nullptr;
        bubbleParts().voiceChanged = nullptr;
        RowTest::TearDown();
    }
    VoiceBubble *view() const
    {
        return viewport ? viewport->findChild<VoiceBubble *>(QStringLiteral("voice-%1-%2").arg(kRowBot).arg(kVoiceId))
                        : nullptr;
    }
    // The viewport paints the row last shown at its top left, as the list does.
    void paintRow()
    {
        ElementRowPainter &painter = painterOf(kRowBot);
        shownViewport().paintRows = [this, &painter](QPainter &p) {
            const int height = painter.heightOf(shown, shownWidth);
            painter.paint(p, QRect(0, 0, shownWidth, height), shown, RowPaint{});
        };
        viewport->repaint();
    }
    const MessageElement &element() { return *painterOf(kRowBot).elementOf(shown.key()); }
};

TEST_F(VoiceRowsTest, TheMessagesViewStandsOverItsBoxWhereTheRowPaints)
{
    show({voiceMessage()});
    ASSERT_TRUE(element().hostsVoices());
    VoiceBubble *bubble = view();
    ASSERT_TRUE(bubble);
    EXPECT_FALSE(bubble->isVisible()) << "measured, not yet painted";
    paintRow();
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_EQ(bubble->geometry(), element().partRect(RowHit::Part::voice));
    EXPECT_TRUE(element().bubbleRect().contains(bubble->geometry()));
}

TEST_F(VoiceRowsTest, AViewThatGrowsHasItsRowLaidOutAgain)
{
    const QString longText =
        QStringLiteral("một câu nói khá dài để gập lại sau bốn dòng chữ của bong bóng ").repeated(6);
    show({voiceMessage(said(QStringLiteral("ok"), longText))});
    paintRow();
    VoiceBubble *bubble = view();
    ASSERT_TRUE(bubble);
    const int folded = painterOf(kRowBot).heightOf(shown, shownWidth);
    auto *more = bubble->findChild<QLabel *>(QStringLiteral("voice-more-%1").arg(kVoiceId));
    ASSERT_TRUE(more);
    // The link's press stays its own: on the list's viewport it would start a hold (the menu).
    int viewportPresses = 0;
    EventCounter counter(QEvent::MouseButtonPress, &viewportPresses);
    viewport->installEventFilter(&counter);
    QTest::mouseClick(more, Qt::LeftButton, {}, QPoint(2, 2));
    QCoreApplication::processEvents(); // the queued unfold
    EXPECT_EQ(viewportPresses, 0);
    ASSERT_TRUE(bubble->expanded());
    const int unfolded = painterOf(kRowBot).heightOf(shown, shownWidth);
    EXPECT_GT(unfolded, folded);
    EXPECT_EQ(element().partRect(RowHit::Part::voice).height(), bubble->height());
    // The row's measure changes with it, so the list measures it again.
    EXPECT_NE(painterOf(kRowBot).measureStamp(shown).indexOf(QStringLiteral(":%1").arg(bubble->height())), -1);
}

TEST_F(VoiceRowsTest, ATapOnTheRowBesideTheViewsPartsPlaysNothing)
{
    show({voiceMessage()});
    paintRow();
    QSignalSpy asked(&state->voice().voicePlayer(), &VoicePlayer::requestedChanged);
    // The row's own hit test still names the voice box; its view answers the parts it paints.
    EXPECT_TRUE(tap(RowHit::Part::voice));
    QCoreApplication::processEvents();
    EXPECT_EQ(asked.count(), 0);
}

TEST_F(VoiceRowsTest, TheFindsWordsOfTheRowReachItsView)
{
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    ASSERT_TRUE(view());
    EXPECT_FALSE(view()->highlight());
    actions->light = FindHighlight({QStringLiteral("chao")}, false);
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    ASSERT_TRUE(view()->highlight());
    EXPECT_EQ(view()->highlight()->words(), QStringList{QStringLiteral("chao")});
}

TEST_F(VoiceRowsTest, ARightClickOnTheSelectableTranscriptReachesTheRowForItsMenu)
{
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    paintRow();
    auto *text = view()->findChild<QLabel *>(QStringLiteral("voice-text-%1").arg(kVoiceId));
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    int presses = 0;
    int releases = 0;
    EventCounter pressed(QEvent::MouseButtonPress, &presses);
    EventCounter released(QEvent::MouseButtonRelease, &releases);
    viewport->installEventFilter(&pressed);
    viewport->installEventFilter(&released);
    QTest::mouseClick(text, Qt::RightButton, {}, QPoint(4, 4));
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
}

TEST_F(VoiceRowsTest, AMessageBuiltAgainReachesTheViewItHas)
{
    show({voiceMessage(said(QStringLiteral("pending")))});
    QPointer<VoiceBubble> bubble = view();
    ASSERT_TRUE(bubble);
    EXPECT_TRUE(bubble->findChild<QLabel *>(QStringLiteral("voice-pending-%1").arg(kVoiceId)));
    show({voiceMessage(said(QStringLiteral("ok"), QStringLiteral("xin chào")))});
    ASSERT_EQ(view(), bubble.data()) << "the same view";
    auto *text = bubble->findChild<QLabel *>(QStringLiteral("voice-text-%1").arg(kVoiceId));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("xin chào"));
}

TEST_F(VoiceRowsTest, AnOwnTranscriptIsCorrectedFromTheMenuInBotChatsOnly)
{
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
    detach(painterOf(kRowBot).choose(shown.key(), QStringLiteral("edit-words")), "menu choice");
    QCoreApplication::processEvents();
    EXPECT_EQ(state->voice().transcriptEditing.value(), QStringLiteral("%1:%2").arg(kRowBot).arg(kVoiceId));
    ASSERT_TRUE(view());
    ASSERT_TRUE(view()->editField());
    EXPECT_EQ(view()->editField()->text(), QStringLiteral("xin chào"));
}

TEST_F(VoiceRowsTest, ADroppedRowTakesItsViewAfterTheFrameUnlessBuiltAgainInIt)
{
    show({voiceMessage()});
    paintRow();
    QPointer<VoiceBubble> bubble = view();
    ASSERT_TRUE(bubble);
    // Dropped and built again within the frame (a rebuild of the list): the view stays.
    painterOf(kRowBot).released(shown.key());
    EXPECT_FALSE(bubble->isVisible());
    painterOf(kRowBot).heightOf(shown, shownWidth);
    paintRow();
    FrameClock::pumpFrame();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(bubble);
    EXPECT_TRUE(bubble->isVisible());
    // Dropped for good: the list paints it no more.
    viewport->paintRows = nullptr;
    painterOf(kRowBot).released(shown.key());
    FrameClock::pumpFrame();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(bubble);
}

class ReadAloudRowsTest : public VoiceRowsTest {
protected:
    void SetUp() override
    {
        VoiceRowsTest::SetUp();
        Account user = account(kRowSelf);
        user.features.tts = true;
        state->setUser(user);
        installReadAloudParts();
    }
    void TearDown() override
    {
        BubbleParts &parts = bubbleParts();
        parts.speakTarget = nullptr;
        parts.speakerSlot = nullptr;
        parts.speakHover = nullptr;
        parts.speakerButton = nullptr;
        parts.nowPlayingBar = nullptr;
        parts.speak = nullptr;
        parts.refusedWhileRecording = nullptr;
        VoiceRowsTest::TearDown();
    }
    ChatMessage botText(qint64 id, bool voiceReply)
    {
        ChatMessage m = fixtureMessage(kRowBot, id, true, QStringLiteral("Anh muốn em nhắc việc nào trước?"));
        m.voiceReply = voiceReply;
        return m;
    }
    QWidget *footer(qint64 id) const
    {
        return viewport ? viewport->findChild<QWidget *>(QStringLiteral("speaker-%1-%2").arg(kRowBot).arg(id))
                        : nullptr;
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
    EXPECT_EQ(slot.bottom() >= meta.top(), true) << "on one line";
    EXPECT_TRUE(element().bubbleRect().contains(slot));
    QWidget *button = footer(50);
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isVisible());
    EXPECT_TRUE(QRect(button->mapTo(viewport.get(), QPoint()), button->size()).intersects(slot));
}

TEST_F(ReadAloudRowsTest, AnotherMessagesFooterMakesRoomOnlyWhileItsReadingIsActive)
{
    const ChatMessage message = botText(51, false);
    show({message});
    paintRow();
    EXPECT_TRUE(element().footerViewRect().isEmpty()) << "idle: no room";
    const int idle = painterOf(kRowBot).heightOf(shown, shownWidth);
    // A failed reading is active: the slot shows its button and the row makes room for it.
    state->voice()._s()._failedReadings.add(Playable::speech(message).key());
    state->voice().speechMarks.setValue(state->voice().speechMarks.value() + 1);
    QCoreApplication::processEvents();
    paintRow();
    const QRect slot = element().footerViewRect();
    ASSERT_FALSE(slot.isEmpty());
    EXPECT_GE(painterOf(kRowBot).heightOf(shown, shownWidth), idle);
    EXPECT_NE(painterOf(kRowBot).measureStamp(shown).indexOf(QStringLiteral("|vf51:%1").arg(slot.width())), -1);
    EXPECT_TRUE(footer(51) && footer(51)->isVisible());
}

TEST_F(VoiceRowsTest, WithoutTheVoicePartTheRowPaintsItsVoiceItself)
{
    bubbleParts().voice = nullptr;
    show({voiceMessage()});
    EXPECT_FALSE(element().hostsVoices());
    EXPECT_FALSE(element().partRect(RowHit::Part::voice).isEmpty());
    EXPECT_FALSE(view());
}

} // namespace
} // namespace doz::test
