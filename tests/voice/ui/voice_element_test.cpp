// The painted voice element over the real player (a scripted engine) on the manual clock: its time
// row, the rate chip, what repaints, play and seek by drag, the refusal while recording, the
// transcript with its fold, failure lines and retry, its editor over the row, the unsent row, and
// what it says it shows.

#include "voice/ui/voice_element.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/await_gate.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice/null_audio.h"
#include "voice/tone_clip.h"
#include "voice/ui/media_kit_audio.h"
#include "voice/scripted_audio_engine.h"
#include "voice/scripted_player_host.h"
#include "voice/voice_player.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "voice/voice_outbox.h"
#include "widgets/controls/text_fields.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace doz {
namespace voice_element_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;
using scripted_audio::ScriptedPlayerHost;
using test::await;

constexpr qint64 kChat = 5;
constexpr Micros kSecond(1'000'000);

// Without a length the file carries no voice info at all, and the transcript passed in is dropped
// with it; a length of 0 still makes voice info. The file id comes from the message id, so a
// second call with the same id stands for the same voice, rebuilt.
ChatMessage voiceMessage(qint64 id, std::optional<qint64> durationMs = 7'000, Transcript transcript = {})
{
    ChatMessage m;
    m.id = id;
    m.botId = kChat;
    m.fromBot = true;
    ChatFile file;
    file.botId = kChat;
    file.id = QStringLiteral("f%1").arg(id);
    file.kind = QStringLiteral("voice");
    if (durationMs) {
        VoiceInfo voice;
        voice.durationMs = *durationMs;
        // Heard by default, which keeps the unheard mark out of the tests that are not about it.
        voice.listened = true;
        voice.transcript = std::move(transcript);
        file.voice = voice;
    }
    m.file = file;
    return m;
}

// The status is passed as plain text, so a test can pair any status with any words, such as "ok"
// with nothing but spaces.
Transcript said(const QString &status, const QString &text = {})
{
    Transcript t;
    t.status = status;
    t.text = text;
    return t;
}

// Gives an empty string when no notice is up, so a test can wait for a notice by waiting for text.
QString toastText()
{
    return TopNotice::current() ? TopNotice::current()->message() : QString();
}

// The row painter the elements live in: a shown viewport for notices and the editor, and the
// changes the elements told of.
class RecordingHost : public RowElementHost {
public:
    // The element is stored by address alone and used for comparison; do not read through it, as
    // the element may have been dropped since.
    void elementChanged(const RowElement &element, const QRect &dirty, bool reshaped) override
    {
        changes.append({&element, dirty, reshaped});
    }
    QWidget *viewport() const override { return const_cast<QWidget *>(&view); }
    struct Change {
        const RowElement *element;
        QRect dirty;
        bool reshaped;
    };
    QList<Change> changes;
    QWidget view;
};

// Joins the elements, one real player and the scripted engine. Tests set the fields to steer what
// the player host and the actions do, then read other fields to see what was asked of them.
// Elements hold plain pointers to the player, host, editing value and drafts, so these must
// outlive them.
class VoiceElementTest : public ::testing::Test {
public:
    class Host final : public ScriptedPlayerHost {
    public:
        // The host works on the fixture's own fields, not on copies: the recording flag goes in by
        // address, so a test can flip it long after the player was built.
        explicit Host(VoiceElementTest &test)
            : ScriptedPlayerHost(test.script, test.engine, test.output, &test.recording)
        {
        }
        // Makes an address out of the item's key, so different voices get different sources and no
        // file has to be fetched.
        QCoro::Task<PlaySource> sourceFor(Playable item) override
        {
            co_return PlaySource{QStringLiteral("https://files.test/") + item.key(), {}, false};
        }
    };

    // The voice as the element sees it: every request is noted; failures and holds as the test sets them.
    struct Actions final : VoiceActions {
        explicit Actions(VoiceElementTest *test) : test(test) {}
        QCoro::Task<> retryTranscript(ChatMessage m) override
        {
            VoiceElementTest *const t = test;
            t->asked.append(m.id);
            // Thrown after the id is noted, so a failed request counts as asked too.
            if (t->retryError)
                throw ApiException(503, *t->retryError);
            co_return;
        }
        QCoro::Task<> editTranscript(ChatMessage m, QString text) override
        {
            // Taken into a local before the wait below: this object is owned through an element's
            // links and may be gone when the coroutine resumes, while the fixture is still there.
            VoiceElementTest *const t = test;
            // Noted before the wait, so a test can tell that a save is under way while the gate
            // holds it.
            t->edits.append(text);
            if (t->holdEdit)
                co_await t->holdEdit->wait();
            if (t->editError)
                throw ApiException(409, *t->editError);
            m.file->voice->transcript.text = text;
        }
        // A message with no entry gets a null pointer, which is how an ordinary sent message
        // appears here.
        std::shared_ptr<const OutboxEntry> outboxFor(const ChatMessage &m) override { return test->outbox.value(m.id); }
        void retryVoice(const ChatMessage &m) override { test->resent.append(m.id); }
        std::shared_ptr<const OutboxEntry> discardVoice(const ChatMessage &m) override
        {
            // Removes the entry and returns it in one step. The outbox then no longer holds it, so
            // the returned pointer is what an undo has to work with.
            return test->outbox.take(m.id);
        }
        void undoDiscardVoice(std::shared_ptr<const OutboxEntry> entry) override { test->undone.append(entry); }
        VoiceElementTest *test;
    };

    // The language is fixed because the tests compare Vietnamese texts and the decimal comma. The
    // notice on screen is shared state outside the fixture, so one left by an earlier test is
    // cleared before anything can read it.
    VoiceElementTest() : scope(clock)
    {
        setAppLanguage(QStringLiteral("vi"));
        TopNotice::clear();
        player = std::make_unique<VoicePlayer>(std::make_unique<Host>(*this), VoicePlayerSetup{&store});
        await(player->ready().wait());
        host.view.resize(400, 600);
        host.view.show();
    }
    // The order matters. Elements go first because they point at the player; release() then frees
    // opens still held by the script, which disposing could otherwise wait on. The last spin runs
    // leftover events while the fields they may touch still exist.
    ~VoiceElementTest() override
    {
        TopNotice::clear();
        elements.clear();
        script->release();
        await(player->dispose());
        player.reset();
        test::spinOnce();
    }
    // Builds an element over the shared player, editing value and drafts. The fixture owns it, so
    // the pointer returned is good until drop() or the end of the test.
    VoiceElement *element(const ChatMessage &message, bool controls = true)
    {
        VoiceLinks links;
        links.player = player.get();
        links.actions = std::make_shared<Actions>(this);
        links.transcriptControls = controls;
        links.editing = &editing;
        links.drafts = &drafts;
        elements.push_back(std::make_unique<VoiceElement>(std::move(links), message, false, &host));
        VoiceElement *made = elements.back().get();
        // Layout comes before placing, because the size that it works out for a width of 300 is
        // the rectangle the element is then placed in.
        made->layout(300);
        // Painted at the viewport's top left, as a row would place it.
        made->placed(QRect(QPoint(0, 0), made->size()), false);
        return made;
    }
    // Destroys the element, as scrolling its row away would. Pointers to other elements stay good,
    // since the vector moves their owners and not the elements themselves.
    void drop(VoiceElement *gone)
    {
        std::erase_if(elements, [gone](const auto &e) { return e.get() == gone; });
    }
    // Starts the voice through the player rather than by a tap, so tests that only need a current
    // message do not depend on hit testing.
    void play(const ChatMessage &message) { await(player->play(Playable::of(message))); }
    // Finds the part by its name prefix and taps its centre. A part that is not shown has an empty
    // rectangle, and the prefix in the failure text says which one was missing.
    static void tap(VoiceElement *on, const QString &prefix)
    {
        const QRect part = on->partRect(prefix);
        EXPECT_FALSE(part.isEmpty()) << prefix.toStdString();
        EXPECT_TRUE(on->tap(part.center(), Qt::LeftButton)) << prefix.toStdString();
    }

    // The order of the fields counts: scope is set up from clock, and elements stands last so that
    // it is destroyed before the host, editing value and drafts it points to.
    ManualClock clock;
    ScopedClock scope;
    MemoryStore store;
    AppAudioOutput output;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Null until the host has made an engine for the player; tests use it after a play.
    ScriptedEngine *engine = nullptr;
    std::unique_ptr<VoicePlayer> player;
    bool recording = false;
    // While set, every retry request is noted and then fails with status 503 and this text.
    std::optional<QString> retryError;
    QList<qint64> asked;
    // Holds the key of the one message being edited, or nothing. All elements share it, so setting
    // it opens one editor and closes another.
    ValueNotifier<std::optional<QString>> editing;
    // Typed texts by edit key, kept outside the elements so that they last longer than the editor
    // they were typed in.
    QHash<QString, QString> drafts;
    QStringList edits;
    // Null lets a save run straight through; with a gate here the save waits until the test opens
    // it.
    std::shared_ptr<Gate> holdEdit;
    std::optional<QString> editError;
    QHash<qint64, std::shared_ptr<const OutboxEntry>> outbox;
    QList<qint64> resent;
    QList<std::shared_ptr<const OutboxEntry>> undone;
    RecordingHost host;
    std::vector<std::unique_ptr<VoiceElement>> elements;
};

TEST_F(VoiceElementTest, TheTimeShowsTheLengthThenCountsDownToZero)
{
    const ChatMessage message = voiceMessage(1, 7'000);
    VoiceElement *shown = element(message);
    // No voice info is different from a length of zero: the first shows a dash because the length
    // is unknown, the second a real 0:00.
    VoiceElement *noInfo = element(voiceMessage(2, std::nullopt));
    VoiceElement *zero = element(voiceMessage(3, 0));
    EXPECT_EQ(shown->timeText(), "0:07");
    EXPECT_EQ(noInfo->timeText(), "—");
    EXPECT_EQ(zero->timeText(), "0:00");

    play(message);
    engine->knowDuration(7 * kSecond);
    // The row shows what is left, so 2 seconds into 7 gives 0:05.
    engine->playTo(2 * kSecond);
    EXPECT_EQ(shown->timeText(), "0:05");
    // A position beyond the end would leave 7 - 9 = -2 seconds; the row stops at 0:00 and shows no
    // negative time.
    engine->playTo(9 * kSecond);
    EXPECT_EQ(shown->timeText(), "0:00");
    EXPECT_EQ(noInfo->timeText(), "—");
}

TEST_F(VoiceElementTest, TheRateChipShowsOnTheCurrentMessageAndCycles)
{
    const ChatMessage first = voiceMessage(1);
    VoiceElement *playing = element(first);
    VoiceElement *other = element(voiceMessage(2));
    EXPECT_TRUE(playing->partRect(QStringLiteral("voice-rate-")).isEmpty());

    play(first);
    EXPECT_FALSE(playing->partRect(QStringLiteral("voice-rate-")).isEmpty());
    EXPECT_TRUE(other->partRect(QStringLiteral("voice-rate-")).isEmpty());
    // Starts with the rate before any tap, so three taps give four texts and the last shows the
    // cycle closing at 1× again.
    QStringList seen = {playing->rateText()};
    for (int i = 0; i < 3; ++i) {
        tap(playing, QStringLiteral("voice-rate-"));
        // The new rate arrives after the tap returns. Without this wait the next tap could act on
        // the old rate, and the list would repeat or skip a step.
        ASSERT_TRUE(test::spinUntil([&] { return playing->rateText() != seen.last(); }, 30'000));
        seen.append(playing->rateText());
    }
    EXPECT_EQ(seen, QStringList({"1×", "1,5×", "2×", "1×"}));

    // Paused, it is still the current message and keeps its chip.
    await(player->pause());
    EXPECT_FALSE(playing->partRect(QStringLiteral("voice-rate-")).isEmpty());
}

TEST_F(VoiceElementTest, APositionChangeRepaintsOnlyTheCurrentMessagesRow)
{
    const ChatMessage first = voiceMessage(1);
    VoiceElement *playing = element(first);
    VoiceElement *other = element(voiceMessage(2));
    play(first);
    // Starting the voice causes changes of its own; they are cleared so that the position is the
    // one thing that changes afterwards.
    host.changes.clear();
    engine->playTo(3 * kSecond);
    QList<RecordingHost::Change> ofPlaying;
    for (const RecordingHost::Change &change : std::as_const(host.changes)) {
        EXPECT_NE(change.element, other);
        if (change.element == playing)
            ofPlaying.append(change);
    }
    // Checked before last() is called below, which needs a list that is not empty.
    ASSERT_GE(ofPlaying.size(), 1);
    // The play circle is not part of what a position change repaints, and nothing changes size.
    const QRect repainted = ofPlaying.last().dirty;
    EXPECT_FALSE(ofPlaying.last().reshaped);
    EXPECT_FALSE(repainted.intersects(playing->partRect(QStringLiteral("voice-play-"))));
    EXPECT_TRUE(repainted.contains(playing->partRect(QStringLiteral("voice-time-"))));
}

TEST_F(VoiceElementTest, ADragOverAWaveformNotPlayingStartsItOnceThenSeeksEveryUpdate)
{
    const ChatMessage message = voiceMessage(1, 10'000);
    VoiceElement *shown = element(message);
    const QRect wave = shown->partRect(QStringLiteral("voice-wave-"));
    // Keeps the first open unfinished while the drag goes on. That is the moment when each update
    // could wrongly start the voice again.
    script->holdOpens = true;
    ASSERT_TRUE(shown->press(QPoint(wave.left() + 1, wave.center().y()))) << "the element takes the drag";
    const double fractions[] = {0.25, 0.5, 0.75};
    // On a voice of 10 seconds these places are 2,500, 5,000 and 7,500 ms.
    for (double f : fractions)
        shown->drag(QPoint(wave.left() + qRound(wave.width() * f), wave.center().y()));
    // Three updates have come by now and there is still one open, waiting at the script.
    ASSERT_TRUE(test::spinUntil([&] { return script->opens.size() == 1 && !script->held.empty(); }, 30'000));
    script->holdOpens = false;
    script->release();
    // The places dragged to during the open were kept, and all three are sent as seeks once the
    // file is open.
    ASSERT_TRUE(test::spinUntil([&] { return script->seeks.size() == 3; }, 30'000));
    shown->drag(QPoint(wave.left() + wave.width(), wave.center().y()));
    // Let go where the last update was: the count stays at four, so the release adds no seek of
    // its own.
    shown->release(QPoint(wave.left() + wave.width(), wave.center().y()));
    ASSERT_TRUE(test::spinUntil([&] { return script->seeks.size() == 4; }, 30'000));
    // Gives a surplus open or seek the chance to show up before the exact counts are checked.
    test::spinOnce();

    EXPECT_EQ(script->opens.size(), 1);
    ASSERT_EQ(script->seeks.size(), 4);
    const qint64 expectedMs[] = {2'500, 5'000, 7'500, 10'000};
    // Seeks are in microseconds, hence the division. Places are rounded to whole pixels, and even
    // across the full width of 300 one pixel is about 33 ms of a 10 second voice, so an exact
    // match cannot be asked for.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(double(script->seeks[i].count()) / 1000, double(expectedMs[i]), 60) << i;
    // A press beside the waveform is no drag: the row keeps it (its hold opens the menu).
    EXPECT_FALSE(shown->press(shown->partRect(QStringLiteral("voice-time-")).center()));
}

// The element over libmpv on its null output in real time: libmpv refuses a seek until the file is
// open, so a tap on a message that is not playing must still start it where the tap was.
class VoiceElementOnMpvTest : public ::testing::Test {
protected:
    class Host final : public VoicePlayerHost {
    public:
        // Any item gets the same generated tone, whose argument of 8 goes with the 8,000 ms that
        // the test's message claims.
        QCoro::Task<PlaySource> sourceFor(Playable) override { co_return PlaySource{test::toneClip(8), {}, false}; }
        std::unique_ptr<AudioEngine> makeEngine() override { return std::make_unique<MediaKitAudio>(); }
    };

    VoiceElementOnMpvTest()
    {
        setAppLanguage(QStringLiteral("vi"));
        await(player.ready().wait());
        host.view.resize(400, 600);
        host.view.show();
    }
    // The element holds a plain pointer to the player, so it has to go before the player is
    // disposed.
    ~VoiceElementOnMpvTest() override
    {
        shown.reset();
        await(player.dispose());
    }

    // Declared before the player, so that it is in effect by the time the player makes an engine
    // and is undone after the player is gone.
    test::NullAudioPlayers nullAudio;
    MemoryStore store;
    VoicePlayer player{std::make_unique<Host>(), VoicePlayerSetup{&store}};
    ValueNotifier<std::optional<QString>> editing;
    QHash<QString, QString> drafts;
    RecordingHost host;
    std::unique_ptr<VoiceElement> shown;
};

TEST_F(VoiceElementOnMpvTest, ATapOnTheWaveformOfAMessageNotPlayingStartsItThere)
{
    const ChatMessage message = voiceMessage(1, 8'000);
    VoiceLinks links;
    links.player = &player;
    links.editing = &editing;
    links.drafts = &drafts;
    shown = std::make_unique<VoiceElement>(std::move(links), message, false, &host);
    shown->layout(300);
    shown->placed(QRect(QPoint(0, 0), shown->size()), false);
    const QRect wave = shown->partRect(QStringLiteral("voice-wave-"));
    // Three quarters of 8 seconds is 6 seconds, the place that the limits below are set around.
    ASSERT_TRUE(shown->tap(QPoint(wave.left() + qRound(wave.width() * 0.75), wave.center().y()), Qt::LeftButton));

    // Every place libmpv tells from then on: it plays on from the tapped place, never from 0:00.
    QList<Micros> told;
    QObject::connect(&player, &VoicePlayer::positionChanged, &host.view, [&] { told.append(player.position()); });
    // Waiting for 6.1 seconds, a little past the tapped place, shows that the voice plays on from
    // there and is not merely standing at it.
    ASSERT_TRUE(test::spinUntil([&] { return player.playing() && player.position() > Micros(6'100'000); }, 20'000));
    ASSERT_FALSE(told.isEmpty());
    // The smallest place told is what counts: a single report near 0:00 would fail this, even if a
    // seek put it right later. The 0.1 second below 6 allows for pixel rounding and for where the
    // seek lands.
    EXPECT_GE(*std::min_element(told.begin(), told.end()), Micros(5'900'000));
    EXPECT_LT(player.position(), Micros(7'500'000));
    EXPECT_TRUE(Playable::of(message).same(&*player.current()));
}

TEST_F(VoiceElementTest, PlayWhileRecordingIsRefusedAndPauseStillPauses)
{
    const ChatMessage message = voiceMessage(1);
    VoiceElement *shown = element(message);
    // The host reads this flag through its address, so the refusal applies from the next attempt
    // on.
    recording = true;
    tap(shown, QStringLiteral("voice-play-"));
    const QRect wave = shown->partRect(QStringLiteral("voice-wave-"));
    // The waveform is the second way to start a voice, so a press and release on it has to be
    // refused as well as the play button.
    ASSERT_TRUE(shown->press(wave.center()));
    shown->release(wave.center());
    test::spinOnce();
    EXPECT_EQ(toastText(), "Đang ghi âm");
    EXPECT_EQ(TopNotice::current()->kind(), ToastKind::refusal);
    // The refusal comes before any file is opened, so the recording is not disturbed by a voice
    // that starts and is stopped again.
    EXPECT_TRUE(script->opens.isEmpty());

    recording = false;
    EXPECT_EQ(shown->nameOf(QStringLiteral("voice-play-")), "Phát");
    EXPECT_EQ(shown->tip(shown->partRect(QStringLiteral("voice-play-")).center()), "Phát");
    play(message);
    ASSERT_TRUE(player->playing());
    EXPECT_EQ(shown->nameOf(QStringLiteral("voice-play-")), "Tạm dừng");
    EXPECT_TRUE(shown->look().contains(QStringLiteral(" pause"))) << shown->look().toStdString();
    // Recording stands in the way of starting sound, not of ending it: the same button now pauses,
    // and that has to go through.
    recording = true;
    tap(shown, QStringLiteral("voice-play-"));
    ASSERT_TRUE(test::spinUntil([&] { return !player->playing(); }, 30'000));
}

TEST_F(VoiceElementTest, FourLinesShowWholeAndFiveFoldUntilUnfolded)
{
    // Grow the text word by word until it folds: the one before is the longest whole text.
    QStringList words;
    // The number of words that fit depends on the font, so the limit is found by trial instead of
    // being written down.
    VoiceElement *shown = nullptr;
    // The bound of 400 only keeps the loop from running on; if nothing folds by then, the
    // assertion after it fails.
    for (int n = 1; n < 400; ++n) {
        words.append(QStringLiteral("chữ%1").arg(n));
        // The element of the previous round stands for the same message and has to go before its
        // successor is made.
        if (shown)
            drop(shown);
        shown = element(voiceMessage(1, 7'000, said("ok", words.join(' '))));
        if (!shown->partRect(QStringLiteral("voice-more-")).isEmpty())
            break;
    }
    ASSERT_FALSE(shown->partRect(QStringLiteral("voice-more-")).isEmpty());
    EXPECT_EQ(shown->wordsLines(), VoiceElement::kFoldLines);
    EXPECT_TRUE(shown->wordsText().endsWith(QStringLiteral("…")));
    EXPECT_TRUE(shown->look().contains(QStringLiteral("transcript folded"))) << shown->look().toStdString();

    // One word fewer gives the longest text that still fits. It takes exactly 4 lines, which
    // places the fold at the step from four lines to five.
    words.removeLast();
    VoiceElement *whole = element(voiceMessage(2, 7'000, said("ok", words.join(' '))));
    EXPECT_TRUE(whole->partRect(QStringLiteral("voice-more-")).isEmpty());
    EXPECT_EQ(whole->wordsLines(), 4);
    EXPECT_EQ(whole->wordsText(), words.join(' '));

    host.changes.clear();
    tap(shown, QStringLiteral("voice-more-"));
    ASSERT_TRUE(shown->expanded());
    EXPECT_GT(shown->wordsLines(), VoiceElement::kFoldLines);
    // The word removed above is put back for the comparison: with 30 words left, the missing one
    // is "chữ31". The unfolded element has to show the text to its very end.
    EXPECT_EQ(shown->wordsText(), words.join(' ') + QStringLiteral(" chữ%1").arg(words.size() + 1));
    ASSERT_FALSE(host.changes.isEmpty());
    // Reshaped tells the row that the element's height changed. A plain repaint would leave the
    // added lines without space.
    EXPECT_TRUE(host.changes.last().reshaped) << "its row makes room";
    EXPECT_TRUE(shown->partRect(QStringLiteral("voice-more-")).isEmpty());
    // A rebuilt message keeps it unfolded.
    words.append(QStringLiteral("thêm"));
    shown->setMessage(voiceMessage(1, 7'000, said("ok", words.join(' ') + QStringLiteral(" nữa"))));
    EXPECT_TRUE(shown->partRect(QStringLiteral("voice-more-")).isEmpty());
    EXPECT_GT(shown->wordsLines(), 4);
}

TEST_F(VoiceElementTest, FailureLinesAndWhereRetryIsOffered)
{
    struct Case {
        const char *name;
        Transcript transcript;
        bool controls;
        QString line;
        bool retry;
    };
    // A status of "ok" with blank words is treated like "empty", so the user gets a line instead
    // of a blank space. The last two rows differ in the controls flag alone: the failure is shown
    // in both, the retry in one.
    const Case cases[] = {
        {"ok of spaces", said("ok", "   "), true, "Không nghe ra tiếng nói", true},
        {"empty", said("empty"), true, "Không nghe ra tiếng nói", true},
        {"failed in a bot chat", said("failed"), true, "Chưa chuyển được", true},
        {"failed in a person or group chat", said("failed"), false, "Chưa chuyển được", false},
    };
    qint64 id = 10;
    // Every case gets its own id, 11 to 14, so that no two elements here stand for the same voice.
    for (const Case &c : cases) {
        VoiceElement *shown = element(voiceMessage(++id, 7'000, c.transcript), c.controls);
        EXPECT_FALSE(shown->partRect(QStringLiteral("voice-fail-")).isEmpty()) << c.name;
        EXPECT_EQ(shown->wordsText(), c.line) << c.name;
        EXPECT_EQ(!shown->partRect(QStringLiteral("voice-retry-")).isEmpty(), c.retry) << c.name;
    }
    // No to-text chip where transcription is not offered.
    EXPECT_TRUE(
        element(voiceMessage(30, 7'000, said("off")), false)->partRect(QStringLiteral("voice-totext-")).isEmpty());
    VoiceElement *offered = element(voiceMessage(31, 7'000, said("off")), true);
    ASSERT_FALSE(offered->partRect(QStringLiteral("voice-totext-")).isEmpty());
    tap(offered, QStringLiteral("voice-totext-"));
    ASSERT_TRUE(test::spinUntil([&] { return !asked.isEmpty(); }, 30'000));
    EXPECT_EQ(asked, QList<qint64>({31}));
}

TEST_F(VoiceElementTest, ARetryErrorShowsAsAToastAndTheLinkComesBack)
{
    retryError = QStringLiteral("Máy chủ đang bận");
    VoiceElement *shown = element(voiceMessage(1, 7'000, said("failed")));
    tap(shown, QStringLiteral("voice-retry-"));
    ASSERT_TRUE(test::spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Máy chủ đang bận");
    EXPECT_EQ(asked, QList<qint64>({1}));
    // The failed request must not leave the link away, or the user would have no way to try again.
    EXPECT_FALSE(shown->partRect(QStringLiteral("voice-retry-")).isEmpty());
    // Free again: a second tap asks again.
    tap(shown, QStringLiteral("voice-retry-"));
    // The error is still set, so this request fails too; what counts is that it was sent, which an
    // element still busy with the first would not have done.
    ASSERT_TRUE(test::spinUntil([&] { return asked.size() == 2; }, 30'000));
}

// The same voice as sent by the user, with a finished transcript; the tests of the editor start
// from it.
ChatMessage ownVoice(qint64 id, const QString &text)
{
    ChatMessage m = voiceMessage(id, 7'000, said("ok", text));
    m.fromBot = false;
    return m;
}

TEST_F(VoiceElementTest, TheDraftSurvivesTheElementAndAnotherEditorDropsIt)
{
    const ChatMessage first = ownVoice(1, QStringLiteral("xin chào"));
    // Set before the element exists, so the editor has to open from the state the element finds
    // when it is made. The second half of the test covers the other way, a change while the
    // element is there.
    editing.setValue(VoiceElement::editKey(first));
    VoiceElement *shown = element(first);
    ASSERT_TRUE(shown->editField());
    EXPECT_EQ(shown->editField()->text(), "xin chào");
    // The editor lies over the row where the transcript was.
    QWidget *editor = host.view.findChild<QWidget *>(QStringLiteral("voice-editor-1"));
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->geometry(), shown->partRect(QStringLiteral("voice-edit-")));
    EXPECT_TRUE(shown->look().contains(QStringLiteral(" editing")));
    shown->editField()->setText(QStringLiteral("xin chào bạn"));
    // Scrolled away and back: a new element for the same message.
    drop(shown);
    shown = element(first);
    ASSERT_TRUE(shown->editField());
    EXPECT_EQ(shown->editField()->text(), "xin chào bạn");

    const ChatMessage second = ownVoice(2, QStringLiteral("tạm biệt"));
    VoiceElement *other = element(second);
    // One value moves the editing from the first message to the second: the first loses its field
    // and its draft, and the second opens with its own transcript.
    editing.setValue(VoiceElement::editKey(second));
    EXPECT_FALSE(shown->editField());
    EXPECT_FALSE(drafts.contains(VoiceElement::editKey(first)));
    ASSERT_TRUE(other->editField());
    EXPECT_EQ(other->editField()->text(), "tạm biệt");
}

TEST_F(VoiceElementTest, SavingSendsOnlyAChangedNonEmptyText)
{
    struct Case {
        const char *name;
        QString typed;
        QStringList sent;
        bool stays;
        QString toast;
    };
    // The typed text is trimmed before it is compared and sent. "  xin chào " becomes the saved
    // text, so the editor closes and sends nothing; blank text is refused and the editor stays;
    // the changed text goes out without its outer spaces.
    const Case cases[] = {
        {"unchanged", QStringLiteral("  xin chào "), {}, false, {}},
        {"spaces", QStringLiteral("   "), {}, true, QStringLiteral("Chữ trống, chưa lưu.")},
        {"changed", QStringLiteral(" xin chào bạn "), {QStringLiteral("xin chào bạn")}, false, {}},
    };
    qint64 id = 20;
    for (const Case &c : cases) {
        // Notices and edits outlast a case, so leftovers would be taken for the result of the next
        // one.
        TopNotice::clear();
        edits.clear();
        const ChatMessage message = ownVoice(++id, QStringLiteral("xin chào"));
        VoiceElement *shown = element(message);
        editing.setValue(VoiceElement::editKey(message));
        ASSERT_TRUE(shown->editField()) << c.name;
        shown->editField()->setText(c.typed);
        shown->saveEdit();
        // A refused save has no later event to wait for, so the condition is true at once for that
        // case; the others wait until the field has gone.
        ASSERT_TRUE(test::spinUntil([&] { return c.stays || !shown->editField(); }, 30'000)) << c.name;
        EXPECT_EQ(edits, c.sent) << c.name;
        EXPECT_EQ(shown->editField() != nullptr, c.stays) << c.name;
        EXPECT_EQ(toastText(), c.toast) << c.name;
        // The shared value has to follow the field. If it stayed set after a save, an element made
        // later for this message would open its editor again.
        EXPECT_EQ(editing.value().has_value(), c.stays) << c.name;
    }
}

// Saving through the editor's own button: a refused or failed save leaves the focus in the field,
// so the user types on.
TEST_F(VoiceElementTest, ARefusedOrFailedSaveKeepsTheFocusInTheField)
{
    host.view.activateWindow();
    // Keyboard focus is given only within an active window, and the window system activates it
    // some time after the request.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host.view));
    struct Case {
        const char *name;
        QString typed;
        std::optional<QString> error;
        QString toast;
    };
    const Case cases[] = {
        {"blank", QStringLiteral("   "), std::nullopt, QStringLiteral("Chữ trống, chưa lưu.")},
        {"server", QStringLiteral("xin chào bạn"), QStringLiteral("Tin đã đổi"), QStringLiteral("Tin đã đổi")},
    };
    qint64 id = 40;
    for (const Case &c : cases) {
        TopNotice::clear();
        editError = c.error;
        const ChatMessage message = ownVoice(++id, QStringLiteral("xin chào"));
        editing.setValue(VoiceElement::editKey(message));
        VoiceElement *shown = element(message); // placed with its editor shown
        ASSERT_TRUE(shown->editField()) << c.name;
        QWidget *typing = shown->editField()->editor();
        typing->setFocus();
        shown->editField()->setText(c.typed);
        // Looked up under the editor of this very message, because an editor of the earlier case
        // could have a button of the same name.
        auto *save = host.view.findChild<QWidget *>(QStringLiteral("voice-editor-") + QString::number(id))
                         ->findChild<QPushButton *>(QStringLiteral("voice-edit-save"));
        ASSERT_TRUE(save && save->isVisible()) << c.name;
        // A real mouse click, since calling saveEdit() would not bring in the button, which can
        // take the focus away from the field.
        QTest::mouseClick(save, Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return !toastText().isEmpty(); }, 30'000)) << c.name;
        // One more turn after the notice, so that a late change of focus happens before it is
        // checked.
        test::spinOnce();
        EXPECT_EQ(toastText(), c.toast) << c.name;
        EXPECT_EQ(TopNotice::current()->kind(), ToastKind::refusal) << c.name;
        ASSERT_TRUE(shown->editField()) << c.name;
        EXPECT_EQ(QApplication::focusWidget(), typing) << c.name;
        // Ends the editing, which the refused save left open, before the next case begins.
        editing.setValue(std::nullopt);
    }
    editError.reset();
}

TEST_F(VoiceElementTest, DuringASaveOnlyAnotherTextTellsOfAChangeElsewhere)
{
    const ChatMessage message = ownVoice(1, QStringLiteral("xin chào"));
    editing.setValue(VoiceElement::editKey(message));
    VoiceElement *shown = element(message);
    shown->editField()->setText(QStringLiteral("xin chào bạn"));
    // Holds the save between being sent and being answered, which is when news of the same message
    // can arrive.
    holdEdit = std::make_shared<Gate>();
    shown->saveEdit();
    test::spinOnce();
    ASSERT_EQ(edits, QStringList({"xin chào bạn"}));

    // The text now being saved comes back in the message itself. That is the user's own change, so
    // no notice is shown.
    shown->setMessage(ownVoice(1, QStringLiteral("xin chào bạn")));
    test::spinOnce();
    EXPECT_EQ(toastText(), "");
    // This text is neither the old one nor the one being saved, so it must come from somewhere
    // else and the user is told.
    shown->setMessage(ownVoice(1, QStringLiteral("chào cả nhà")));
    shown->setMessage(ownVoice(1, QStringLiteral("chào cả nhà")));
    ASSERT_TRUE(test::spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Chữ đã đổi ở thiết bị khác");
    // The user's text stays in the field.
    EXPECT_EQ(shown->editField()->text(), "xin chào bạn");
    // Lets the held save finish, after which the editor closes as with any other save.
    holdEdit->open();
    ASSERT_TRUE(test::spinUntil([&] { return !shown->editField(); }, 30'000));
}

TEST_F(VoiceElementTest, AnUnsentClipResendsOrIsDiscardedWithAnUndo)
{
    // The entry goes into the outbox before the element is made, so the element can find it from
    // the start. The message is marked as the user's own and pending, as an unsent one is.
    auto staged = [this](qint64 id, OutboxState state) {
        auto entry = std::make_shared<OutboxEntry>();
        entry->state = state;
        outbox.insert(id, entry);
        ChatMessage m = voiceMessage(id);
        m.fromBot = false;
        m.pending = true;
        return element(m);
    };
    // A clip still on its way offers nothing to resend or discard; the unsent row belongs to the
    // failed state.
    EXPECT_TRUE(staged(1, OutboxState::sending)->partRect(QStringLiteral("voice-unsent-")).isEmpty());
    VoiceElement *shown = staged(2, OutboxState::failed);
    ASSERT_FALSE(shown->partRect(QStringLiteral("voice-unsent-")).isEmpty());
    EXPECT_TRUE(shown->look().contains(QStringLiteral("unsent Chưa gửi được"))) << shown->look().toStdString();

    tap(shown, QStringLiteral("voice-resend-"));
    ASSERT_TRUE(test::spinUntil([&] { return !resent.isEmpty(); }, 30'000));
    EXPECT_EQ(resent, QList<qint64>({2}));

    // Kept here because discarding takes the entry out of the outbox, and the end of the test
    // needs it for comparison.
    const std::shared_ptr<const OutboxEntry> entry = outbox.value(2);
    tap(shown, QStringLiteral("voice-discard-"));
    ASSERT_TRUE(test::spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Đã xoá tin thoại chưa gửi");
    auto *undo = TopNotice::current()->findChild<QPushButton *>("top-notice-action");
    ASSERT_TRUE(undo);
    undo->click();
    // The notice leaves on the manual clock, so without this step the undo would not run however
    // long the test waited.
    clock.advance(TopNotice::kMotionMs + 40); // the undo runs once the notice has left
    ASSERT_TRUE(test::spinUntil([&] { return !undone.isEmpty(); }, 30'000));
    // Shared pointers compare by address, so this asks for the very entry that was discarded and
    // not one that looks like it.
    EXPECT_EQ(undone, QList<std::shared_ptr<const OutboxEntry>>({entry}));
}

TEST_F(VoiceElementTest, AnAudioFileShowsItsTitleOrNameAndItsPerformerAboveItsLine)
{
    struct Case {
        QString title;
        QString performer;
        QString shownTitle;
        QString look;
    };
    // An empty title falls back to the file name, and an empty performer leaves out its line and
    // the dot in front of it.
    const Case cases[] = {{"Bản tin sáng", "Đài DOZ", "Bản tin sáng", "audio Bản tin sáng · Đài DOZ 0:07 play"},
                          {"", "", "ban-tin.mp3", "audio ban-tin.mp3 0:07 play"}};
    for (const Case &c : cases) {
        ChatMessage m = voiceMessage(21);
        m.file->kind = QStringLiteral("audio");
        m.file->name = QStringLiteral("ban-tin.mp3");
        m.file->voice->title = c.title;
        m.file->voice->performer = c.performer;
        VoiceElement *shown = element(m);
        SCOPED_TRACE(c.shownTitle.toStdString());
        const QRect title = shown->partRect(QStringLiteral("voice-title-"));
        const QRect performer = shown->partRect(QStringLiteral("voice-performer-"));
        const QRect bar = shown->partRect(QStringLiteral("voice-bar-"));
        ASSERT_FALSE(title.isEmpty());
        EXPECT_EQ(shown->nameOf(QStringLiteral("voice-title-")), c.shownTitle);
        EXPECT_EQ(performer.isEmpty(), c.performer.isEmpty());
        // bottom() of a QRect is its last row of pixels, so one more is the row right below. The
        // bar touches the performer line, or the title when there is no performer.
        EXPECT_EQ(bar.top(), (performer.isEmpty() ? title : performer).bottom() + 1) << "the line under the head";
        EXPECT_GT(shown->partRect(QStringLiteral("voice-time-")).top(), bar.bottom());
        // Audio files have a plain bar in place of the waveform, and the two are separate parts
        // with names of their own.
        EXPECT_TRUE(shown->partRect(QStringLiteral("voice-wave-")).isEmpty());
        EXPECT_EQ(shown->look(), c.look);
        // Both cases use message 21, so the first element goes before the second is made.
        drop(shown);
    }
}

// What the element says it shows, as the rows' table tests read it.
TEST_F(VoiceElementTest, ItsLookNamesWhatItShows)
{
    ChatMessage unheard = voiceMessage(61);
    unheard.file->voice->listened = false;
    ChatMessage edited = voiceMessage(64, 7'000, said("ok", "Hẹn gặp lúc ba giờ."));
    edited.file->voice->transcript.edited = true;
    struct Case {
        const char *name;
        ChatMessage message;
        bool controls;
        QString look;
    };
    // The texts are compared whole, so a mark that appears where it should not fails as surely as
    // a missing one. The order is kind, time, button, then the marks or the transcript.
    const Case cases[] = {
        {"heard", voiceMessage(60), false, "voice 0:07 play"},
        {"unheard", unheard, false, "voice 0:07 play unheard"},
        {"offered to text", voiceMessage(62, 7'000, said("off")), true, "voice 0:07 play totext"},
        {"asked", voiceMessage(63, 7'000, said("pending")), true, "voice 0:07 play transcript asked"},
        {"edited", edited, true, "voice 0:07 play transcript 1 lines edited"},
        {"failed", voiceMessage(65, 7'000, said("failed")), true, "voice 0:07 play transcript Chưa chuyển được retry"},
        {"no length", voiceMessage(66, std::nullopt), false, "voice — play"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(element(c.message, c.controls)->look(), c.look) << c.name;
    const ChatMessage playing = voiceMessage(67);
    VoiceElement *current = element(playing, false);
    play(playing);
    // The current message adds its rate. The time is still the full 0:07, since the engine has not
    // yet told of any progress.
    EXPECT_EQ(current->look(), "voice 0:07 pause rate 1×");
}

TEST_F(VoiceElementTest, TheFindsWordsAreLitInTheTranscript)
{
    const QString said_ = QStringLiteral("Chào bạn <b>, hẹn gặp chiều nay");
    VoiceElement *shown = element(voiceMessage(22, 7'000, said("ok", said_)));
    // Paints the element on white and counts pixels close to the palette's teal within the
    // transcript's rectangle, so teal used in other parts, such as the button, does not count.
    const auto paintedTeal = [&] {
        QImage image(shown->size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        shown->paint(painter, QPoint(0, 0), DozPalette::light());
        painter.end();
        const QRect text = shown->partRect(QStringLiteral("voice-text-"));
        const QColor teal = QColor::fromRgba(DozPalette::light().teal);
        int count = 0;
        for (int y = text.top(); y <= text.bottom(); ++y)
            for (int x = text.left(); x <= text.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Adds up the differences of the three channels. Being off by 10 in each gives 30
                // and counts; 20, 10 and 10 give 40 and do not. That leaves room for the softened
                // edges of painted shapes.
                count += std::abs(c.red() - teal.red()) + std::abs(c.green() - teal.green())
                             + std::abs(c.blue() - teal.blue())
                         < 40;
            }
        return count;
    };
    // The starting point has to be zero, otherwise a count above zero later would say nothing
    // about the highlight.
    EXPECT_EQ(paintedTeal(), 0);
    // Typed without its accent, "hen" has to find "hẹn" in the transcript.
    shown->setHighlight(FindHighlight({QStringLiteral("hen")}, true));
    EXPECT_GT(paintedTeal(), 0) << "accents aside, the word is lit";
    // The text holds "<b>" on purpose: lighting words must not make the transcript be read as
    // markup, which would swallow those characters.
    EXPECT_EQ(shown->wordsText(), said_) << "the rest stays text";
    // Words not in the text light nothing; no highlight brings the plain text back.
    shown->setHighlight(FindHighlight({QStringLiteral("mưa")}, false));
    EXPECT_EQ(paintedTeal(), 0);
    shown->setHighlight(std::nullopt);
    EXPECT_EQ(paintedTeal(), 0);
}

// Writes pictures for a person to look at. The one thing checked is that every file could be
// saved, so a change in looks does not fail here.
TEST_F(VoiceElementTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/voice");
    // Makes the parent folders too and succeeds if they exist; saving an image does not create
    // folders.
    QDir().mkpath(folder);
    QList<int> wave;
    // Gives bars of 0, 7, 14, 21, 28, 3 and so on, uneven and within 0 to 31, and the same in
    // every run.
    for (int i = 0; i < 60; ++i)
        wave.append((i * 7) % 32);
    // Takes the message by value, so the caller's stays as it was. It needs a message with voice
    // info, since it writes into it directly.
    auto shaped = [&](ChatMessage m, bool listened) {
        m.file->voice->waveform = wave;
        m.file->voice->listened = listened;
        return m;
    };
    const QString longText = QStringLiteral("Chào bạn, mình gửi lại lịch họp tuần sau nhé. Thứ hai chín giờ sáng ở "
                                            "phòng lớn, thứ tư họp trực tuyến, thứ sáu tổng kết. Nhớ mang theo báo "
                                            "cáo quý và số liệu bán hàng của tháng trước để cả nhóm cùng xem.");
    for (const bool dark : {false, true}) {
        // The current palette is global, so it is set before any element of this round is made.
        DozPalette::setCurrent(dark ? DozPalette::dark() : DozPalette::light());
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        const ChatMessage incoming = shaped(voiceMessage(1, 7'000), false);
        const ChatMessage playing = shaped(voiceMessage(2, 65'000, said("ok", QStringLiteral("Hẹn gặp lúc ba giờ."))),
                                           true);
        const ChatMessage folded = shaped(voiceMessage(3, 42'000, said("ok", longText)), true);
        const ChatMessage failed = shaped(voiceMessage(4, 3'000, said("failed")), true);
        ChatMessage unsent = shaped(ownVoice(6, QString()), true);
        unsent.pending = true;
        unsent.file->voice->transcript = Transcript::off();
        auto entry = std::make_shared<OutboxEntry>();
        entry->state = OutboxState::failed;
        // Has to be in place before the element for message 6 is made in the loop below.
        outbox.insert(6, entry);
        play(playing);
        engine->knowDuration(65 * kSecond);
        // Puts the playing voice at 20 of 65 seconds, so its picture shows a partly played
        // waveform with 45 seconds left.
        engine->playTo(20 * kSecond);
        ChatMessage audio = voiceMessage(7, 184'000);
        audio.file->kind = QStringLiteral("audio");
        audio.file->voice->title = QStringLiteral("Bản tin sáng thứ hai");
        audio.file->voice->performer = QStringLiteral("Đài DOZ");
        const QList<QPair<QString, ChatMessage>> shots = {
            {"incoming", incoming}, {"playing", playing}, {"transcript", folded}, {"failed", failed},
            {"unsent", unsent},     {"audio", audio},     {"found", folded}};
        for (const auto &[name, message] : shots) {
            VoiceElement *shown = element(message);
            // The same long message as "transcript", now with words lit. Both are typed without
            // accents, for "phòng" and "báo cáo" in the text.
            if (name == QLatin1String("found"))
                shown->setHighlight(FindHighlight({QStringLiteral("phong"), QStringLiteral("bao cao")}, true));
            const DozPalette &palette = DozPalette::current();
            // Adds 12 pixels at each side and 10 above and below; the painting starts at (12, 10)
            // to match, which leaves an even rim of bubble colour.
            QImage image(shown->size() + QSize(24, 20), QImage::Format_ARGB32);
            image.fill(QColor::fromRgba(palette.theirBubble));
            QPainter painter(&image);
            shown->paint(painter, QPoint(12, 10), palette);
            painter.end();
            EXPECT_TRUE(image.save(folder + "/voice-element-" + name + suffix)) << name.toStdString();
        }
        // Ends the playback so that the dark round starts its voice afresh, in the same state as
        // the light one.
        await(player->stop());
    }
    // Put back because the palette outlives this test, and later ones would otherwise paint in
    // dark colours.
    DozPalette::setCurrent(DozPalette::light());
}

} // namespace voice_element_test
} // namespace doz
