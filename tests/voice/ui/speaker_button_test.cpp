// The read-aloud button over the real state and the app's player (a scripted engine, the stand-in
// starting readings): its look through a reading, the ring over the segments and how often it
// moves, other messages' readings, taps while recording and while waiting, a failed reading, the
// stillness under a motion marker, the footer's speaker, the hover button and the menu's entry.

#include "voice/ui/speaker_button.h"

#include "appearance/doz_palette.h"
#include "messages/ui/bubble_menu.h"
#include "parts/ui/conversation_parts.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/row_part.h"
#include "voice/ui/now_playing_bar.h"
#include "voice/ui/read_aloud_views.h"
#include "voice/ui/speaker_footer.h"
#include "voice/ui/voice_parts.h"

#include <QDir>
#include <QEnterEvent>
#include <QTest>

#include <algorithm>

namespace doz::test {
namespace speaker_button_test {

// Drives the read-aloud button, its footer form, its hover button and its menu entry through real
// readings. A test signs in, takes a loaded message, starts a reading by a tap or by read(), and
// then moves the scripted engine by segment, length and position. The views follow the player, and
// settle() lets its changes reach them before a check. The ring and the moving bars also depend on
// the manual clock, so these move only as far as a test advances it. Messages can be loaded only
// after signInReading() has opened the chat. Engine positions count in microseconds, hence the
// constant here.
constexpr Micros kSecond(1'000'000);

class SpeakerButtonTest : public ReadAloudViewTest {
protected:
    // The button belongs to its parent. The fixture deletes the children of host at the end, so
    // another parent passed here should itself stand under host, or be destroyed by the test.
    SpeakerButton *button(const ChatMessage &message, QWidget *parent = nullptr)
    {
        auto *made = new SpeakerButton(*state, message, 28, Qt::AlignLeft | Qt::AlignVCenter, {},
                                       parent ? parent : &host);
        made->show();
        return made;
    }
    // Gives null when the button has no layer of that name and type, so callers assert the result
    // before using it.
    template<typename T = QWidget>
    static T *layer(SpeakerButton *on, const QString &key)
    {
        return on->findChild<T *>(key);
    }
    // Names the layers now showing on the face. A widget counts as visible only when its parents
    // are shown too, which is why host and the button are shown first. Sorting makes the result
    // independent of the order in which the layers were made.
    static QStringList layers(SpeakerButton *on)
    {
        QStringList keys;
        for (QWidget *child : on->face()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (child->isVisible())
                keys << child->objectName();
        keys.sort();
        return keys;
    }
    // The engine plays segment `index` of the open reading, `at` into it of `length`.
    void playSegment(int index, Micros at, Micros length)
    {
        // With four segments, segment 1 at 5 s of 10 s puts the reading at (1 + 0.5) / 4 = 0.375.
        engine->moveTo(index);
        engine->knowDuration(length);
        engine->playTo(at);
        settle();
    }
};

TEST_F(SpeakerButtonTest, SpinnerWhileLoadingThenBarsAndRingThenPausedSaysListenOn)
{
    signInReading();
    const ChatMessage message = loaded(12);
    SpeakerButton *shown = button(message);
    EXPECT_EQ(shown->objectName(), "speaker-5-12");
    EXPECT_EQ(shown->look(), SpeakerLook::idle);
    EXPECT_EQ(layers(shown), QStringList{"speaker-idle"});
    EXPECT_EQ(shown->accessibleName(), "Đọc to");

    // Must be set before the tap: the held open keeps the player loading, so the waiting look
    // lasts long enough to be checked.
    script->holdOpens = true;
    QTest::mouseClick(shown, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shown->look() == SpeakerLook::waiting; }, 5000));
    EXPECT_EQ(layers(shown), (QStringList{"speaker-spinner", "speaker-waiting"}));
    EXPECT_EQ(shown->toolTip(), "Đang chuẩn bị đọc…");
    // A second tap while the reading is prepared changes nothing.
    const int asked = speechRoute().hits();
    QTest::mouseClick(shown, Qt::LeftButton);
    settle();
    // The count of requests is the proof: a second tap that asked again would raise it.
    EXPECT_EQ(speechRoute().hits(), asked);

    // Cleared before the release, so that only the open already waiting is let go and later ones
    // are not held again.
    script->holdOpens = false;
    script->release();
    // The reading look needs sound, not just an open engine: sounding() moves the position on and
    // waits until the player no longer loads.
    sounding();
    ASSERT_EQ(shown->look(), SpeakerLook::reading);
    EXPECT_EQ(layers(shown), (QStringList{"speaker-reading", "speaker-ring"}));
    EXPECT_EQ(shown->accessibleName(), "Tạm dừng");

    QTest::mouseClick(shown, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shown->look() == SpeakerLook::paused; }, 5000));
    EXPECT_EQ(layers(shown), (QStringList{"speaker-paused", "speaker-ring"}));
    EXPECT_EQ(shown->accessibleName(), "Nghe tiếp");
    // A tap on a paused reading goes on with it, so the look returns to reading without the
    // waiting steps from the start of the test.
    QTest::mouseClick(shown, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shown->look() == SpeakerLook::reading; }, 5000));
}

TEST_F(SpeakerButtonTest, TheRingShowsTheSegmentsDoneAndMovesAtMostOnceASecond)
{
    signInReading();
    const ChatMessage message = loaded(12);
    SpeakerButton *shown = button(message);
    read(message);
    auto *ring = layer<SegmentRing>(shown, QStringLiteral("speaker-ring"));
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->attached());

    // A segment change shows at once: the third of four, half played, is 62.5 %.
    engine->knowDuration(10 * kSecond);
    engine->playTo(Micros(0));
    engine->moveTo(2);
    settle();
    // Two of four segments are done and the third stands at its start: (2 + 0) / 4. This shows
    // without any step of the clock.
    EXPECT_DOUBLE_EQ(ring->done(), 0.5);
    engine->playTo(5 * kSecond);
    settle();
    EXPECT_DOUBLE_EQ(ring->done(), 0.5); // the position waits for the second
    // One millisecond short of a full second the new position must still be held back.
    clock.advance(999);
    settle();
    EXPECT_DOUBLE_EQ(ring->done(), 0.5);
    clock.advance(1);
    settle();
    clock.advance(60); // the paced clock's beat, if one was near
    settle();
    // The third segment is at 5 s of 10 s, so (2 + 0.5) / 4 = 0.625.
    EXPECT_DOUBLE_EQ(ring->done(), 0.625);

    // Position steps within the next second move it once, a second after the first of them.
    engine->playTo(6 * kSecond);
    clock.advance(400);
    engine->playTo(7 * kSecond);
    clock.advance(400);
    settle();
    // 800 ms have passed since the step to 6 s, so neither that step nor the one to 7 s may show
    // yet.
    EXPECT_DOUBLE_EQ(ring->done(), 0.625);
    clock.advance(260);
    settle();
    // 1'060 ms after the first step the ring takes the latest position, 7 s of 10 s, which gives
    // 0.675. The 0.65 that belongs to 6 s is never drawn.
    EXPECT_DOUBLE_EQ(ring->done(), (2 + 0.7) / 4);
}

TEST_F(SpeakerButtonTest, AnotherMessagesReadingLeavesTheButtonIdle)
{
    signInReading();
    SpeakerButton *mine = button(loaded(12));
    read(loaded(13));
    // Makes sure a reading is really playing, so the idle look below comes from the message being
    // another one and not from silence.
    ASSERT_TRUE(player().playing());
    EXPECT_EQ(mine->look(), SpeakerLook::idle);
    EXPECT_EQ(layers(mine), QStringList{"speaker-idle"});
    EXPECT_FALSE(speechActive(*state, loaded(12)));
    EXPECT_TRUE(speechActive(*state, loaded(13)));
}

TEST_F(SpeakerButtonTest, ATapWhileRecordingSaysSoAndStartsNothing)
{
    signInReading();
    SpeakerButton *shown = button(loaded(12));
    recordSomething();
    QTest::mouseClick(shown, Qt::LeftButton);
    settle();
    EXPECT_EQ(toastText(), "Đang ghi âm");
    EXPECT_EQ(speechRoute().hits(), 0);
    EXPECT_FALSE(player().requested());
    EXPECT_EQ(shown->look(), SpeakerLook::idle);
}

TEST_F(SpeakerButtonTest, AFailedReadingIsRoseAndATapReadsAgain)
{
    signInReading();
    const ChatMessage message = loaded(12);
    SpeakerButton *shown = button(message);
    // Replaces the answer set up by the fixture, so the next request for a reading fails.
    speechRoute().json(503, QJsonObject{{"error", "busy"}});
    QTest::mouseClick(shown, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shown->look() == SpeakerLook::failed; }, 5000));
    EXPECT_EQ(layers(shown), QStringList{"speaker-failed"});
    EXPECT_EQ(shown->accessibleName(), "Thử lại");
    QImage face(shown->face()->size(), QImage::Format_ARGB32_Premultiplied);
    face.fill(Qt::transparent);
    // Draws only the face and its children, without the window background, on a transparent image.
    // The alpha read below is then that of the round background itself.
    shown->face()->render(&face, QPoint(), QRegion(), QWidget::DrawChildren);
    const QColor centre = face.pixelColor(2, 12); // the round background, left of the icon
    const QColor rose = QColor::fromRgba(DozPalette::of(shown).rose);
    EXPECT_NEAR(centre.alpha(), 38, 2);
    // The tolerance is wide because the image stores colours multiplied by alpha. At alpha 38 one
    // stored step is worth about 255 / 38, or nearly 7, in the colour read back.
    EXPECT_NEAR(centre.red(), rose.red(), 8);
    EXPECT_NEAR(centre.green(), rose.green(), 8);
    EXPECT_NEAR(centre.blue(), rose.blue(), 8);

    speechRoute().handle([this](const RecordedRequest &) {
        return Reply::json(200, QJsonObject{{"sid", "s2"}, {"segments", segments}, {"voice", voice}, {"stream", true}});
    });
    // The failed look takes a tap as a new request, which the handler just set answers with a
    // reading that can play.
    QTest::mouseClick(shown, Qt::LeftButton);
    sounding();
    EXPECT_EQ(shown->look(), SpeakerLook::reading);
}

TEST_F(SpeakerButtonTest, UnderAMarkerNamingThePlayerTheBarsAndTheRingStandStill)
{
    signInReading();
    const ChatMessage message = loaded(12);
    auto *screens = new QWidget(&host);
    screens->show();
    auto *marker = new PlaybackMotion(screens, nullptr);
    // The button has to stand below the widget the marker was made for, otherwise the marker would
    // not reach it.
    SpeakerButton *shown = button(message, screens);
    read(message);
    auto *waves = layer<Waves>(shown, QStringLiteral("speaker-reading"));
    auto *ring = layer<SegmentRing>(shown, QStringLiteral("speaker-ring"));
    ASSERT_TRUE(waves && ring);
    EXPECT_TRUE(waves->moving());
    clock.advance(300);
    // Two samples 300 ms apart show that the bars move by themselves, so the equal samples further
    // down mean something.
    const QList<double> before = waves->barHeights();
    clock.advance(300);
    EXPECT_NE(waves->barHeights(), before);

    // Naming the very player these views follow stops them: the bars no longer move and the ring
    // lets go of the player.
    marker->setPlayer(&player());
    EXPECT_FALSE(waves->moving());
    EXPECT_FALSE(ring->attached());
    const QList<double> still = waves->barHeights();
    // The reading goes on to the middle of the second segment and the clock passes a full second,
    // enough to move a ring that was still attached.
    engine->knowDuration(10 * kSecond);
    engine->moveTo(1);
    engine->playTo(5 * kSecond);
    clock.advance(1500);
    settle();
    EXPECT_EQ(waves->barHeights(), still);
    EXPECT_DOUBLE_EQ(ring->done(), 0.0);

    // Another player named by the marker leaves these running; they catch up at once.
    marker->setPlayer(nullptr);
    EXPECT_TRUE(waves->moving());
    // The ring takes up the position reached meanwhile, (1 + 0.5) / 4, without any further step of
    // the clock.
    EXPECT_DOUBLE_EQ(ring->done(), 1.5 / 4);
}

// The footer's speaker as the rows lay it out: a voice reply's always, another's while its reading
// is active; its still faces painted, the moving one a button over the row while it moves.
class FooterHost : public RowElementHost {
public:
    // Adds one only for a change of size, so plain repaints leave the count alone.
    void elementChanged(const RowElement &, const QRect &, bool reshaped) override { reshapes += reshaped; }
    QWidget *viewport() const override { return view; }
    // Not owned; set it before a footer is given this host, since the moving face is a button
    // placed over this widget.
    QWidget *view = nullptr;
    int reshapes = 0;
};

TEST_F(SpeakerButtonTest, TheFooterSpeakerTakesRoomOnlyWhileItsReadingIsActiveUnlessAVoiceReply)
{
    signInReading();
    FooterHost footerHost;
    footerHost.view = &host;
    SpeakerFooter slot(*state, loaded(12), false, &footerHost);
    SpeakerFooter reply(*state, loaded(13), true, &footerHost);
    // An empty size means the row keeps no room for the speaker. The voice reply, made with true,
    // gets its full size even while idle.
    EXPECT_TRUE(slot.layout(200).isEmpty());
    EXPECT_EQ(slot.look(), "speaker none");
    EXPECT_EQ(reply.layout(200), QSize(SpeakerButton::kWidth, SpeakerFooter::kHeight));
    EXPECT_EQ(reply.look(), "speaker idle");
    // Gives each speaker its place as the rows do after layout, so that a later reading has
    // somewhere to put its button.
    slot.placed(QRect(0, 0, SpeakerButton::kWidth, SpeakerFooter::kHeight), false);
    reply.placed(QRect(0, 40, SpeakerButton::kWidth, SpeakerFooter::kHeight), false);
    EXPECT_FALSE(reply.button()) << "an idle face is painted";
    EXPECT_EQ(reply.tip(QPoint(10, 14)), "Đọc to");

    read(loaded(12));
    EXPECT_FALSE(slot.layout(200).isEmpty());
    EXPECT_GE(footerHost.reshapes, 1) << "its row makes room";
    EXPECT_EQ(slot.look(), "speaker reading");
    ASSERT_TRUE(slot.button()) << "the moving face";
    EXPECT_TRUE(slot.button()->isVisible());
    // Starting the other message ends the first one's active state, so its room and its button
    // both go. The voice reply would have its room in any case.
    read(loaded(13));
    EXPECT_TRUE(slot.layout(200).isEmpty());
    EXPECT_FALSE(slot.button());
    EXPECT_FALSE(reply.layout(200).isEmpty());
}

TEST_F(SpeakerButtonTest, TheHoverPartOffersTheFramedButtonButNotForAVoiceReply)
{
    signInReading();
    ConversationParts parts;
    addReadAloudRowParts(parts);
    ASSERT_EQ(parts.rows.size(), 1);
    const RowPart &readAloud = *parts.rows.first();
    MessageRow row;
    row.messages = {loaded(12)};
    ASSERT_TRUE(readAloud.hoverTarget(*state, row));
    EXPECT_EQ(readAloud.hoverTarget(*state, row)->id, 12);
    QWidget *button = readAloud.hoverButton(*state, loaded(12), QStringLiteral("hover-speaker-5-12"), &host);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->objectName(), "hover-speaker-5-12");
    EXPECT_EQ(button->height(), 32);
    // Only this copy is marked as a voice reply; the loaded message stays as it is.
    ChatMessage voiceReply = loaded(13);
    voiceReply.voiceReply = true;
    row.messages = {voiceReply};
    EXPECT_FALSE(readAloud.hoverTarget(*state, row)) << "its button stands in its footer";
}

TEST_F(SpeakerButtonTest, TheBubbleReadsItsNewestReadableMessageAndItsMenuOffersIt)
{
    signInReading();
    ChatMessage own = loaded(12);
    own.id = 99;
    own.fromBot = false;
    // The user's own message is the last in the list but cannot be read aloud, so the choice falls
    // back to 13, the later of the bot's two. With only the own message there is no target.
    EXPECT_EQ(speakTarget(*state, {loaded(12), loaded(13), own})->id, 13);
    EXPECT_FALSE(speakTarget(*state, {own}));

    ConversationParts parts;
    addReadAloudRowParts(parts);
    MenuSubject subject;
    subject.state = state.get();
    // Builds the menu as a bubble would: the part's entries go into the subject, and menuEntries()
    // merges them into the list. The subject is shared between calls, so its messages and its part
    // entries are both replaced each time.
    const auto offersSpeak = [&](const QList<ChatMessage> &messages) {
        subject.messages = messages;
        subject.fromParts = parts.rows.first()->menuEntries(*state, messages);
        const QList<BubbleMenuEntry> entries = menuEntries(subject, QStringLiteral("chữ"));
        return std::any_of(entries.cbegin(), entries.cend(),
                           [](const BubbleMenuEntry &e) { return e.value == u"speak" && e.text == u"Đọc to"; });
    };
    EXPECT_TRUE(offersSpeak({loaded(12)}));
    EXPECT_FALSE(offersSpeak({own}));
    // The part runs its own entry and leaves the others to the row.
    EXPECT_TRUE(parts.rows.first()->choose(&host, *state, {loaded(12)}, QStringLiteral("speak")));
    EXPECT_FALSE(parts.rows.first()->choose(&host, *state, {loaded(12)}, QStringLiteral("copy")));
}

TEST_F(SpeakerButtonTest, ReviewPictures)
{
    signInReading();
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/voice");
    QDir().mkpath(folder);
    // The ring shows the second of four segments half read.
    read(loaded(12));
    playSegment(1, 5 * kSecond, 10 * kSecond);
    for (const bool dark : {false, true}) {
        DozPalette::setCurrent(dark ? DozPalette::dark() : DozPalette::light());
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        const QList<SpeakerLook> looks = {SpeakerLook::idle, SpeakerLook::waiting, SpeakerLook::reading,
                                          SpeakerLook::paused, SpeakerLook::failed};
        // A fresh strip for each palette: it owns its faces and takes them along at the end of the
        // round, so none is drawn with the colours of the round before.
        QWidget strip;
        strip.setAutoFillBackground(true);
        QPalette back = strip.palette();
        back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().theirBubble));
        strip.setPalette(back);
        strip.resize(48 * looks.size() + 8, 40);
        int x = 8;
        for (SpeakerLook look : looks) {
            // The look is passed in, so all five can stand side by side though the one player is
            // reading. The player still supplies the progress for the ring.
            auto *face = new SpeakerFace(look, &player(), false, &strip);
            face->move(x, 8);
            x += 48;
        }
        strip.show();
        EXPECT_TRUE(strip.grab().save(folder + "/speaker-looks" + suffix));
    }
    // The palette is shared by the whole process, so it is put back for the tests that follow.
    DozPalette::setCurrent(DozPalette::light());
}

} // namespace speaker_button_test
} // namespace doz::test
