// The record bar over the real recording session (a scripted recorder) and the real player (a
// scripted engine) on the manual clock: the review row of a paused recording and of a held clip,
// play and seek on it, the clock, the two layouts, and the review pictures.

#include "voice/ui/record_bar.h"

#include "appearance/doz_palette.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice/clip_files.h"
#include "voice/scripted_audio_engine.h"
#include "voice/scripted_player_host.h"
#include "voice/scripted_recorder.h"
#include "voice/voice_player.h"
#include "voice/voice_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace doz {
namespace record_bar_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;
using scripted_audio::ScriptedPlayerHost;
using scripted_recorder::RecorderScript;
using scripted_recorder::ScriptedRecorder;
using test::await;

// Runs a RecordBar over a real VoiceSession and VoicePlayer, with a scripted microphone below the
// first and a scripted sound engine below the second. A recording gets its length from the manual
// clock, while stops, opens and deletions finish in the event loop, so the tests await them or
// spin until they show. Changes in the session reach the bar through the callback set in the
// fixture, and a play or seek on the review row ends as an entry in the engine script, where the
// tests read it. The free tests at the end check the clock text and the painters without a
// session. The last fixture test writes pictures to look at.
constexpr qint64 kChat = 5;

class RecordBarTest : public ::testing::Test {
public:
    // The clock and its scope are members declared ahead of the session and the player, so both
    // stand before the body makes anything that may ask for the time.
    RecordBarTest() : scope(clock)
    {
        // The factory keeps its own share of the recorder script. It has to be set before the
        // session can open a recorder, and the destructor clears it so that the next test does not
        // record into this script.
        setRecorderBackendFactory([s = recorder] { return std::make_unique<ScriptedRecorder>(s); });
        QDir(voiceClipDir()).removeRecursively();
        session = std::make_unique<VoiceSession>();
        // Without likeComposer an existing bar is only synced, at the layout it has. With it,
        // deleteLater lets a bar finish a handler it may be in when the session changes. The
        // QPointer is null once that bar is gone, and this is what lets the last branch make a new
        // bar as soon as a clip is held.
        session->setOnChanged([this] {
            // As the composer does: no bar while the chat has neither a recording nor a clip.
            if (likeComposer && bar && session->phase() == RecPhase::none && !session->holds(kChat))
                bar->deleteLater();
            else if (bar)
                bar->sync(bar->wide());
            else if (likeComposer && session->holds(kChat))
                show(700);
        });
        // Nothing else in the fixture gives engine a value: it is null at first and the host fills
        // it in, so a test may use it only after something was opened.
        player = std::make_unique<VoicePlayer>(std::make_unique<ScriptedPlayerHost>(script, engine, output),
                                               VoicePlayerSetup{&store});
        await(player->ready().wait());
    }
    // The bar goes first because it was built on the session and the player. The player is
    // disposed and awaited before it is freed, and the session follows. The palette is put back
    // because the picture test changes it for the whole process.
    ~RecordBarTest() override
    {
        delete bar;
        test::spinOnce();
        await(player->dispose());
        player.reset();
        session.reset();
        test::spinOnce();
        setRecorderBackendFactory({});
        QDir(voiceClipDir()).removeRecursively();
        DozPalette::setCurrent(DozPalette::light());
    }
    // Makes the bar wide from 600 px up and gives it the height it asks for. The pointer is simply
    // replaced, so an earlier bar must be deleted before the next call.
    RecordBar &show(int width)
    {
        bar = new RecordBar(*session, kChat, width >= 600, player.get());
        bar->resize(width, bar->sizeHint().height());
        bar->show();
        test::spinOnce();
        return *bar;
    }
    // Looks a part up by object name and gives null when the bar has none, so the same call also
    // checks that a part is absent. A bar must exist.
    template<typename T = QWidget>
    T *find(const char *key)
    {
        return bar->findChild<T *>(QString::fromLatin1(key));
    }
    // Levels go in after the start has completed, and only then does the clock move, which gives
    // the recording its length: 7'000 shows as 0:07. A failed assertion here leaves this helper
    // but not the calling test.
    void record(qint64 ms, const QList<double> &levels)
    {
        ASSERT_TRUE(await(session->start(kChat, true)));
        for (double level : levels)
            recorder->levels->levelMeasured(level);
        clock.advance(ms);
    }
    // The counter gives each clip its own file, so the path exists though its content is no audio.
    // The length is just the number passed in. The wave has 100 values from 0 to 31: 0, 7, 14, 21,
    // 28, then 35 % 32 = 3.
    RecordedClip heldClip(int ms)
    {
        const QString path = dir.filePath(QStringLiteral("held%1.m4a").arg(++clips));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("clip");
        QList<int> wave;
        for (int i = 0; i < 100; ++i)
            wave.append((i * 7) % 32);
        return RecordedClip{path, ms, wave, "audio/mp4", "m4a"};
    }

    ManualClock clock;
    ScopedClock scope;
    QTemporaryDir dir;
    int clips = 0;
    std::shared_ptr<RecorderScript> recorder = std::make_shared<RecorderScript>();
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Not owned: the player's side holds the engine, and this pointer only lets a test move it.
    ScriptedEngine *engine = nullptr;
    MemoryStore store;
    AppAudioOutput output;
    std::unique_ptr<VoiceSession> session;
    std::unique_ptr<VoicePlayer> player;
    // Clears itself when the bar is deleted, whether by a test or by the session callback.
    QPointer<RecordBar> bar;
    bool likeComposer = false;
};

TEST_F(RecordBarTest, APausedRecordingShowsItsLengthAndWaveAndPlayStopsItIntoTheHeldClipAndPlaysIt)
{
    record(7'000, {-50, -30, -10, -20});
    show(700);
    EXPECT_EQ(bar->property("mode").toString(), "on");
    EXPECT_EQ(find<RecordClock>("record-clock")->text(), "0:07");
    EXPECT_TRUE(find("record-pause"));

    await(session->pause());
    EXPECT_EQ(bar->property("mode").toString(), "paused");
    ASSERT_TRUE(find("record-review"));
    EXPECT_TRUE(find("record-resume"));
    EXPECT_FALSE(find("record-pause"));
    EXPECT_EQ(find<QLabel>("record-duration")->text(), "0:07");
    // Kept to compare after play: an equal pointer shows that the row was not rebuilt when the
    // recording became a clip.
    RecordReview *review = bar->review();

    // The click returns before the work is done. The session first has to stop and hold the clip,
    // and only then is there a file to open, so the test waits for the first open.
    find<QPushButton>("record-play")->click();
    ASSERT_TRUE(test::spinUntil([&] { return !script->opens.isEmpty(); }));
    EXPECT_EQ(session->phase(), RecPhase::none);
    const RecordedClip *held = session->heldClip(kChat);
    ASSERT_TRUE(held);
    EXPECT_EQ(script->opens.last().url, held->path);
    EXPECT_EQ(bar->review(), review); // the same row went on from the paused recording to the clip
    EXPECT_TRUE(review->ours());
    EXPECT_EQ(player->current()->kind, PlayableKind::preview);
    EXPECT_EQ(find<QPushButton>("record-play")->toolTip(), QStringLiteral("Tạm dừng nghe"));
    EXPECT_EQ(bar->property("mode").toString(), "held");
    // Once playing, the label shows position and length: 3'000'000 µs of a 7'000 ms clip gives
    // 0:03 / 0:07.
    engine->playTo(Micros(3'000'000));
    EXPECT_EQ(find<QLabel>("record-duration")->text(), "0:03 / 0:07");
}

TEST_F(RecordBarTest, PlayStillPlaysTheClipWhenTheBarIsMadeAnewWhileTheRecordingStops)
{
    likeComposer = true;
    record(5'000, {-20, -10});
    show(700);
    await(session->pause());
    // The recorder takes a while to close: the bar goes meanwhile.
    recorder->closeGate = std::make_shared<ChainGate>();
    find<QPushButton>("record-play")->click();
    // Qt runs a deleteLater only when control returns to a suitable event loop, which spinning
    // inside a test may not give. The deferred deletions are therefore sent by hand until the
    // pointer clears.
    ASSERT_TRUE(test::spinUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !bar;
    }));
    // The recorder can now finish closing. The session then holds the clip, its callback makes a
    // new bar, and the play asked for on the old bar must still reach the engine.
    recorder->closeGate->open();
    ASSERT_TRUE(test::spinUntil([&] { return !script->opens.isEmpty(); }));
    ASSERT_TRUE(session->heldClip(kChat));
    EXPECT_EQ(script->opens.last().url, session->heldClip(kChat)->path);
    ASSERT_TRUE(test::spinUntil([&] { return bar && bar->review(); }));
    // The new row did not start this preview, yet it has to recognise it as its own.
    EXPECT_TRUE(bar->review()->ours());
}

TEST_F(RecordBarTest, SeekingAClipNotPlayingOpensItFirstThenSeeks)
{
    session->putBack(kChat, heldClip(10'000));
    show(700);
    EXPECT_FALSE(bar->review()->ours());
    // A seek takes a share of the length: 0.25 of 10'000 ms is 2'500'000 µs.
    await(bar->review()->seek(0.25));
    ASSERT_EQ(script->opens.size(), 1);
    EXPECT_TRUE(bar->review()->ours());
    ASSERT_EQ(script->seeks.size(), 1);
    EXPECT_EQ(script->seeks[0], Micros(2'500'000));
    // Playing already: no second open.
    engine->knowDuration(Micros(12'000'000));
    // The engine now reports 12 s where the clip says 10 s, and the engine's figure counts: half
    // is 6 s, not 5 s.
    await(bar->review()->seek(0.5));
    EXPECT_EQ(script->opens.size(), 1);
    EXPECT_EQ(script->seeks.last(), Micros(6'000'000));
}

TEST_F(RecordBarTest, LeavingTheRowStopsItsPreview)
{
    session->putBack(kChat, heldClip(4'000));
    show(700);
    find<QPushButton>("record-play")->click();
    ASSERT_TRUE(test::spinUntil([&] { return player->current().has_value(); }));
    // Deleting the bar only sets the stop in motion. The preview is still current right after it
    // and ends on a later turn of the event loop, when the output must have no user left.
    delete bar;
    EXPECT_TRUE(player->current()); // not while the row goes
    ASSERT_TRUE(test::spinUntil([&] { return !player->current(); }));
    EXPECT_EQ(output.activeUsers(), 0);
}

TEST(RecordClockText, MinutesAndTwoDigitSeconds)
{
    struct Case {
        qint64 ms;
        const char *text;
    };
    // Part seconds are cut off, not rounded, so 59'999 ms stays at 0:59. Minutes run past the hour
    // without a third field: 75 minutes is 75:00.
    const Case cases[] = {{0, "0:00"},      {7'000, "0:07"},    {59'999, "0:59"},
                          {61'000, "1:01"}, {900'000, "15:00"}, {75 * 60'000, "75:00"}};
    for (const Case &c : cases)
        EXPECT_EQ(clockText(std::chrono::milliseconds(c.ms)), QString::fromLatin1(c.text)) << c.ms;
}

TEST(RecordClockText, TheClockTurnsToDangerAtFourteenAndAHalfMinutes)
{
    RecordClock clock;
    // The limit itself counts as danger: 14.5 × 60 × 1000 = 870'000 ms, and one millisecond less
    // is still calm.
    clock.setElapsed(std::chrono::milliseconds(869'999));
    EXPECT_FALSE(clock.danger());
    EXPECT_EQ(clock.text(), "14:29");
    clock.setElapsed(std::chrono::milliseconds(870'000));
    EXPECT_TRUE(clock.danger());
    EXPECT_EQ(clock.text(), "14:30");
}

TEST(RecordBarPainters, LevelsAndBlinkAreWithinTheirRanges)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // From -50 to 0 dBFS the value rises evenly from 0 to 1, so -25 gives 0.5. Anything outside is
    // held at the nearer end, and a level that is not a number counts as silence.
    const std::pair<double, double> levels[] = {{nan, 0.0}, {-inf, 0.0}, {-60, 0.0}, {-50, 0.0},
                                                {-25, 0.5}, {0, 1.0},    {6, 1.0}};
    for (const auto &[dbfs, value] : levels)
        EXPECT_DOUBLE_EQ(LiveWavePainter::levelValue(dbfs), value) << dbfs;
    // One phase fades from 1 to 0.25 and back. A quarter of the way lies midway between them: (1 +
    // 0.25) / 2 = 0.625.
    const std::pair<double, double> blink[] = {{0.0, 1.0}, {0.25, 0.625}, {0.5, 0.25}, {0.75, 0.625}, {1.0, 1.0}};
    for (const auto &[phase, opacity] : blink)
        EXPECT_NEAR(BlinkDot::opacityAt(phase), opacity, 1e-9) << phase;

    // Only the newest levels that fit are drawn, 5 px apart: a 50 px wave shows 10 of 14.
    QImage image(50, 20, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The four oldest levels are silent and the ten newest are full. If an old one were drawn in
    // place of a new one, its column would stay short and the count would drop below ten.
    QList<double> many(4, -50.0);
    many += QList<double>(10, 0.0);
    LiveWavePainter::paint(painter, QRectF(0, 0, 50, 20), many, Qt::red);
    painter.end();
    int tall = 0;
    // Looks near the top of each 5 px column, where only a full bar reaches. The image began
    // transparent, so any alpha there was painted.
    for (int x = 0; x < 50; x += 5)
        tall += qAlpha(image.pixel(x + 1, 1)) > 0 ? 1 : 0;
    EXPECT_EQ(tall, 10);
}

TEST_F(RecordBarTest, BelowSixHundredPixelsTheButtonsSitUnderTheContent)
{
    for (const int width : {599, 600}) {
        session->putBack(kChat, heldClip(7'000));
        show(width);
        const QWidget *content = find("record-review");
        const QWidget *cancel = find("record-cancel");
        const QWidget *send = find("record-send");
        ASSERT_TRUE(content && cancel && send);
        // The parts may have different parents, so their corners are all brought into the bar's
        // coordinates before they are compared.
        const QPoint contentAt = content->mapTo(bar, QPoint(0, 0));
        const QPoint cancelAt = cancel->mapTo(bar, QPoint(0, 0));
        const QPoint sendAt = send->mapTo(bar, QPoint(0, 0));
        if (width < 600) {
            EXPECT_GE(cancelAt.y(), contentAt.y() + content->height()) << width;
            EXPECT_GE(sendAt.y(), contentAt.y() + content->height()) << width;
            EXPECT_EQ(content->height(), 42);
        } else {
            EXPECT_LT(cancelAt.y(), contentAt.y() + content->height()) << width;
            EXPECT_GT(cancelAt.x(), contentAt.x()) << width;
            EXPECT_GT(sendAt.x(), cancelAt.x()) << width;
        }
        EXPECT_EQ(bar->property("wide").toBool(), width >= 600);
        // Clears the bar before the next width, since show() would otherwise leave the old one
        // alive.
        delete bar;
        test::spinOnce();
    }
}

// Writes twelve pictures: two palettes, two widths, and one recording taken through recording,
// paused and held. Only the saving is checked, not the pixels.
TEST_F(RecordBarTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/voice");
    QDir().mkpath(folder);
    for (const bool dark : {false, true}) {
        DozPalette::setCurrent(dark ? DozPalette::dark() : DozPalette::light());
        for (const int width : {599, 600}) {
            const QString suffix = QStringLiteral("-%1-%2.png").arg(width).arg(dark ? "dark" : "light");
            record(12'000, {-40, -30, -12, -8, -20, -35, -15, -5, -25, -45, -18, -9, -30, -14});
            show(width);
            // On the composer's colour, as it shows there.
            QPalette back = bar->palette();
            back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().panel));
            bar->setPalette(back);
            bar->setAutoFillBackground(true);
            EXPECT_TRUE(bar->grab().save(folder + "/record-bar-recording" + suffix));
            await(session->pause());
            EXPECT_TRUE(bar->grab().save(folder + "/record-bar-paused" + suffix));
            await(session->stopToReview());
            EXPECT_TRUE(bar->grab().save(folder + "/record-bar-held" + suffix));
            delete bar;
            test::spinOnce();
            // Takes the clip out of the session and removes its file, so the next round starts
            // with nothing held.
            if (std::optional<RecordedClip> clip = session->takeHeld(kChat))
                await(deleteVoiceClip(clip->path));
        }
    }
}

} // namespace record_bar_test
} // namespace doz
