// The voice bubble over the real player (a scripted engine) on the manual clock: its time row, the
// rate chip, which rows repaint, play and seek by drag, the refusal while recording, and the
// transcript rows with their fold, failure lines and retry.

#include "voice/ui/voice_bubble.h"

#include "api/api_exception.h"
#include "appearance/doz_palette.h"
#include "base/await_gate.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice/scripted_audio_engine.h"
#include "voice/voice_player.h"
#include "state/state.h"
#include "widgets/controls/dialogs.h"
#include "voice/voice_outbox.h"
#include "widgets/controls/text_fields.h"

#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace doz {
namespace voice_bubble_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;
using test::await;

// All test messages share this chat, so the message id alone tells them and their rows apart.
constexpr qint64 kChat = 5;
// The engine counts in microseconds while messages carry milliseconds: 7 * kSecond is the same
// length as a durationMs of 7'000.
constexpr Micros kSecond(1'000'000);

// Builds an incoming clip whose file id comes from the message id, so id 3 gets file "f3". With no
// duration the transcript argument is dropped too, because both live in the VoiceInfo. A test that
// writes through file->voice must therefore pass a duration or take the default.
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
    // A missing length leaves out the whole VoiceInfo, which is not the same as a length of zero:
    // the bubble shows "—" for the first and "0:00" for the second.
    if (durationMs) {
        VoiceInfo voice;
        voice.durationMs = *durationMs;
        voice.listened = true;
        voice.transcript = std::move(transcript);
        file.voice = voice;
    }
    m.file = file;
    return m;
}

// Status and text are set independently, so a test can build an "ok" transcript that holds nothing
// but spaces.
Transcript said(const QString &status, const QString &text = {})
{
    Transcript t;
    t.status = status;
    t.text = text;
    return t;
}

// Returns an empty string when no notice is up, so comparing with "" checks that nothing was
// shown.
QString toastText()
{
    return TopNotice::current() ? TopNotice::current()->message() : QString();
}

// Joins a real VoicePlayer to a ScriptedEngine and gives every bubble callbacks that write to the
// fixture's lists. Tests act on a bubble or the player, then read those lists, the script and the
// current notice. Fields such as recording, retryError and holdEdit are read when a callback runs,
// so a test can change them after the bubble exists.
class VoiceBubbleTest : public ::testing::Test {
public:
    VoiceBubbleTest() : scope(clock)
    {
        // The tests compare Vietnamese texts, down to the comma in "1,5×", so the language is
        // fixed before any bubble is built.
        setAppLanguage(QStringLiteral("vi"));
        // The current notice is reached statically rather than through the fixture, so one left by
        // an earlier test could be read here as this test's own.
        TopNotice::clear();
        VoicePlayerHooks hooks;
        hooks.store = &store;
        hooks.outputGuard = [this] { return output.begin(); };
        // Reads the field on each call, which lets a test start or end a recording while the
        // player lives.
        hooks.recording = [this] { return recording; };
        // Hands ownership to the player and keeps a plain pointer to the latest engine. Every
        // engine gets the same script, so opens and seeks are recorded in one place whichever
        // engine made them.
        hooks.makeEngine = [this]() -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<ScriptedEngine>(script);
            engine = made.get();
            return made;
        };
        // Takes the item by value so that it lives in the coroutine's own frame.
        hooks.sourceFor = [](Playable item) -> QCoro::Task<PlaySource> {
            co_return PlaySource{QStringLiteral("https://files.test/") + item.key(), {}, false};
        };
        player = std::make_unique<VoicePlayer>(std::move(hooks));
        // The player gets ready asynchronously; waiting here means no test starts playback before
        // that is done.
        await(player->ready().wait());
        // Bubbles are children of this widget, and a child is visible only while its parent is
        // shown.
        host.resize(400, 600);
        host.show();
    }
    ~VoiceBubbleTest() override
    {
        TopNotice::clear();
        // Bubbles hold a raw pointer to the player, so they go first. Left to the host they would
        // die only after this body, when the player is already gone. A bubble a test deleted
        // itself has left the host's children, so it is not deleted twice.
        qDeleteAll(host.findChildren<VoiceBubble *>(Qt::FindDirectChildrenOnly));
        // Lets go of opens a test may still be holding, before the wait for the player to dispose.
        script->release();
        await(player->dispose());
        player.reset();
        test::spinOnce();
    }
    // Makes a bubble owned by the host; a test may delete it earlier. Passing controls as false
    // stands for a chat where transcription is not offered.
    VoiceBubble *bubble(const ChatMessage &message, bool controls = true)
    {
        VoiceBubbleLinks links;
        links.player = player.get();
        links.transcriptControls = controls;
        // Notes the id before it may throw, so a failed request counts in asked as well.
        links.retryTranscript = [this](ChatMessage m) -> QCoro::Task<> {
            asked.append(m.id);
            if (retryError)
                throw ApiException(503, *retryError);
            // Nothing else in this body is a coroutine keyword; without this line the lambda would
            // be a plain function that returns no task.
            co_return;
        };
        links.editing = &editing;
        links.drafts = &drafts;
        // Notes the text before waiting at the gate, so a test can see that the save was sent
        // while it is still held open.
        links.editTranscript = [this](ChatMessage m, QString text) -> QCoro::Task<> {
            edits.append(text);
            // With no gate set a save runs straight through; with one it stays unfinished until
            // the test opens the gate.
            if (holdEdit)
                co_await holdEdit->wait();
            if (editError)
                throw ApiException(409, *editError);
            m.file->voice->transcript.text = text;
        };
        // Gives a null pointer for a message that was never staged, which is how ordinary clips
        // come to have no outbox entry.
        links.outboxFor = [this](const ChatMessage &m) -> std::shared_ptr<const OutboxEntry> {
            return outbox.value(m.id);
        };
        links.retryVoice = [this](const ChatMessage &m) { resent.append(m.id); };
        // Removes the entry as it returns it, so the bubble holds what an undo needs and a later
        // lookup finds nothing.
        links.discardVoice = [this](const ChatMessage &m) -> std::shared_ptr<const OutboxEntry> {
            return outbox.take(m.id);
        };
        // Only notes the entry; it does not go back into outbox.
        links.undoDiscardVoice = [this](std::shared_ptr<const OutboxEntry> entry) { undone.append(entry); };
        auto *made = new VoiceBubble(std::move(links), message, false, 300, &host);
        made->show();
        return made;
    }
    // Starts playback through the player instead of a tap and waits for it, so engine can be used
    // on the next line.
    void play(const ChatMessage &message) { await(player->play(Playable::of(message))); }
    // Sends the event straight to the bubble, so it is handled before this returns and does not
    // depend on the real pointer. A move carries no button of its own but reports the left one as
    // held, which is how Qt describes a drag.
    static void mouse(VoiceBubble *on, QEvent::Type type, QPoint at)
    {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), on->mapToGlobal(QPointF(at)), button, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(on, &event);
    }
    // Looks up the part's rectangle at the time of the tap, since parts come and go with the
    // state. The event goes to the bubble itself, which has to work out the part from the point.
    static void tap(VoiceBubble *on, const QString &prefix)
    {
        const QPoint at = on->partRect(prefix).center();
        mouse(on, QEvent::MouseButtonPress, at);
        mouse(on, QEvent::MouseButtonRelease, at);
    }
    // Object names end in the message id, so "voice-more-" on message 1 looks for "voice-more-1".
    // Returns null when the part is absent, which tests use to check that something is not shown.
    template<typename T>
    static T *part(VoiceBubble *on, const QString &prefix)
    {
        return on->findChild<T *>(prefix + QString::number(on->message().id));
    }

    // Declared before scope, which is built from it: members are initialised in order of
    // declaration and destroyed in reverse.
    ManualClock clock;
    ScopedClock scope;
    MemoryStore store;
    AppAudioOutput output;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    // Not owned, and null until the player makes its first engine.
    ScriptedEngine *engine = nullptr;
    std::unique_ptr<VoicePlayer> player;
    bool recording = false;
    std::optional<QString> retryError;
    QList<qint64> asked;
    // Holds the key of the one message being edited. All bubbles share it, so setting another key
    // moves the editor.
    ValueNotifier<std::optional<QString>> editing;
    // Unsaved editor texts by edit key, kept outside the bubbles so that they outlive them.
    QHash<QString, QString> drafts;
    QStringList edits;
    std::shared_ptr<Gate> holdEdit;
    std::optional<QString> editError;
    QHash<qint64, std::shared_ptr<const OutboxEntry>> outbox;
    QList<qint64> resent;
    QList<std::shared_ptr<const OutboxEntry>> undone;
    QWidget host;
};

// The row shows the time left, not the time played: 7 s less 2 s gives "0:05".
TEST_F(VoiceBubbleTest, TheTimeShowsTheLengthThenCountsDownToZero)
{
    const ChatMessage message = voiceMessage(1, 7'000);
    VoiceBubble *shown = bubble(message);
    VoiceBubble *noInfo = bubble(voiceMessage(2, std::nullopt));
    VoiceBubble *zero = bubble(voiceMessage(3, 0));
    EXPECT_EQ(shown->timeText(), "0:07");
    EXPECT_EQ(noInfo->timeText(), "—");
    EXPECT_EQ(zero->timeText(), "0:00");

    play(message);
    engine->knowDuration(7 * kSecond);
    engine->playTo(2 * kSecond);
    EXPECT_EQ(shown->timeText(), "0:05");
    // Two seconds past the end of a 7 s clip: the time left stops at zero instead of going
    // negative.
    engine->playTo(9 * kSecond);
    EXPECT_EQ(shown->timeText(), "0:00");
    EXPECT_EQ(noInfo->timeText(), "—");
}

// The chip belongs to the player's current message, so it appears with play and survives a pause.
TEST_F(VoiceBubbleTest, TheRateChipShowsOnTheCurrentMessageAndCycles)
{
    const ChatMessage first = voiceMessage(1);
    VoiceBubble *playing = bubble(first);
    VoiceBubble *other = bubble(voiceMessage(2));
    EXPECT_TRUE(playing->partRect(QStringLiteral("voice-rate-")).isEmpty());

    play(first);
    EXPECT_FALSE(playing->partRect(QStringLiteral("voice-rate-")).isEmpty());
    EXPECT_TRUE(other->partRect(QStringLiteral("voice-rate-")).isEmpty());
    // Begins with the text before any tap. Each turn waits for a text that differs from the last
    // one, so three taps give four entries and end where they began.
    QStringList seen = {playing->rateText()};
    for (int i = 0; i < 3; ++i) {
        tap(playing, QStringLiteral("voice-rate-"));
        ASSERT_TRUE(test::spinUntil([&] { return playing->rateText() != seen.last(); }, 30'000));
        seen.append(playing->rateText());
    }
    EXPECT_EQ(seen, QStringList({"1×", "1,5×", "2×", "1×"}));

    // Paused, it is still the current message and keeps its chip.
    await(player->pause());
    EXPECT_FALSE(playing->partRect(QStringLiteral("voice-rate-")).isEmpty());
}

TEST_F(VoiceBubbleTest, APositionChangeRepaintsOnlyTheCurrentMessagesRow)
{
    const ChatMessage first = voiceMessage(1);
    VoiceBubble *playing = bubble(first);
    VoiceBubble *other = bubble(voiceMessage(2));
    play(first);
    // The spies start after play, so repaints caused by starting are not counted.
    QSignalSpy playingRows(playing, &VoiceBubble::rowRepainted);
    QSignalSpy otherRows(other, &VoiceBubble::rowRepainted);
    engine->playTo(3 * kSecond);
    ASSERT_GE(playingRows.size(), 1);
    EXPECT_EQ(otherRows.size(), 0);
    // The play circle is not part of what a position change repaints.
    const QRect repainted = playingRows.last().at(0).toRect();
    EXPECT_FALSE(repainted.intersects(playing->partRect(QStringLiteral("voice-play-"))));
    EXPECT_TRUE(repainted.contains(playing->partRect(QStringLiteral("voice-time-"))));
}

// Covers a drag that begins while nothing is open: the moves arrive before the engine is ready,
// must share one open, and must each still lead to a seek.
TEST_F(VoiceBubbleTest, ADragOverAWaveformNotPlayingStartsItOnceThenSeeksEveryUpdate)
{
    const ChatMessage message = voiceMessage(1, 10'000);
    VoiceBubble *shown = bubble(message);
    const QRect wave = shown->partRect(QStringLiteral("voice-wave-"));
    // Keeps the first open pending so that the press and all three moves come in before it
    // finishes.
    script->holdOpens = true;
    mouse(shown, QEvent::MouseButtonPress, QPoint(wave.left() + 1, wave.center().y()));
    const double fractions[] = {0.25, 0.5, 0.75};
    for (double f : fractions)
        mouse(shown, QEvent::MouseMove, QPoint(wave.left() + qRound(wave.width() * f), wave.center().y()));
    ASSERT_TRUE(test::spinUntil([&] { return script->opens.size() == 1 && !script->held.empty(); }, 30'000));
    // Cleared before the release so that a later open would not be held again.
    script->holdOpens = false;
    script->release();
    ASSERT_TRUE(test::spinUntil([&] { return script->seeks.size() == 3; }, 30'000));
    // QRect's right edge is left + width - 1, so this point lies one pixel past the wave. The drag
    // still follows it and seeks to the full length. The release at the same point adds no fifth
    // seek.
    mouse(shown, QEvent::MouseMove, QPoint(wave.left() + wave.width(), wave.center().y()));
    mouse(shown, QEvent::MouseButtonRelease, QPoint(wave.left() + wave.width(), wave.center().y()));
    ASSERT_TRUE(test::spinUntil([&] { return script->seeks.size() == 4; }, 30'000));
    test::spinOnce();

    EXPECT_EQ(script->opens.size(), 1);
    ASSERT_EQ(script->seeks.size(), 4);
    const qint64 expectedMs[] = {2'500, 5'000, 7'500, 10'000};
    // Seeks are in microseconds, so 2'500'000 becomes 2'500 ms, a quarter of the 10 s clip. The
    // tolerance covers rounding to whole pixels: on a wave 200 pixels wide, half a pixel is 25 ms.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(double(script->seeks[i].count()) / 1000, double(expectedMs[i]), 60) << i;
}

// A recording bars only the start of playback, whether by the play button or the waveform; pausing
// what already plays stays possible.
TEST_F(VoiceBubbleTest, PlayWhileRecordingIsRefusedAndPauseStillPauses)
{
    const ChatMessage message = voiceMessage(1);
    VoiceBubble *shown = bubble(message);
    recording = true;
    tap(shown, QStringLiteral("voice-play-"));
    const QRect wave = shown->partRect(QStringLiteral("voice-wave-"));
    mouse(shown, QEvent::MouseButtonPress, wave.center());
    mouse(shown, QEvent::MouseButtonRelease, wave.center());
    test::spinOnce();
    EXPECT_EQ(toastText(), "Đang ghi âm");
    EXPECT_TRUE(script->opens.isEmpty());

    recording = false;
    // The same widget is read before and after play, so the bubble has to rename it in place for
    // the label to change.
    QWidget *node = part<QWidget>(shown, QStringLiteral("voice-play-"));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->accessibleName(), "Phát");
    play(message);
    ASSERT_TRUE(player->playing());
    EXPECT_EQ(node->accessibleName(), "Tạm dừng");
    EXPECT_EQ(node->geometry(), shown->partRect(QStringLiteral("voice-play-")));
    // Set only once playback runs, because a start during a recording would be refused.
    recording = true;
    tap(shown, QStringLiteral("voice-play-"));
    ASSERT_TRUE(test::spinUntil([&] { return !player->playing(); }, 30'000));
}

TEST_F(VoiceBubbleTest, FourLinesShowWholeAndFiveFoldUntilUnfolded)
{
    // Grow the text word by word until it folds: the one before is the longest whole text.
    QStringList words;
    VoiceBubble *shown = nullptr;
    // The fold depends on the font, so the limit is found by trial instead of by a fixed text. The
    // bound only stops the loop if nothing ever folds, and the assertion after it then fails.
    for (int n = 1; n < 400; ++n) {
        words.append(QStringLiteral("chữ%1").arg(n));
        delete shown;
        shown = bubble(voiceMessage(1, 7'000, said("ok", words.join(' '))));
        if (part<QLabel>(shown, QStringLiteral("voice-more-")))
            break;
    }
    // A folded transcript has the "voice-more-" label in place of "voice-text-", never both.
    ASSERT_TRUE(part<QLabel>(shown, QStringLiteral("voice-more-")));
    EXPECT_FALSE(part<QLabel>(shown, QStringLiteral("voice-text-")));

    words.removeLast();
    VoiceBubble *whole = bubble(voiceMessage(2, 7'000, said("ok", words.join(' '))));
    QLabel *text = part<QLabel>(whole, QStringLiteral("voice-text-"));
    ASSERT_TRUE(text);
    EXPECT_FALSE(part<QLabel>(whole, QStringLiteral("voice-more-")));
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Whole-number division drops any extra height smaller than a line, so the result is the count
    // of full lines at a width of 300.
    const int lines = text->heightForWidth(300) / QFontMetrics(text->font()).lineSpacing();
    EXPECT_EQ(lines, 4);

    QLabel *more = part<QLabel>(shown, QStringLiteral("voice-more-"));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), more->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(more, &release);
    ASSERT_TRUE(test::spinUntil([&] { return part<QLabel>(shown, QStringLiteral("voice-text-")) != nullptr; }, 30'000));
    // A rebuilt message keeps it unfolded.
    words.append(QStringLiteral("thêm"));
    // This text is two words past the longest one that showed whole, so it would fold again if the
    // bubble forgot that the user had unfolded it.
    shown->setMessage(voiceMessage(1, 7'000, said("ok", words.join(' ') + QStringLiteral(" nữa"))));
    EXPECT_TRUE(part<QLabel>(shown, QStringLiteral("voice-text-")));
    EXPECT_FALSE(part<QLabel>(shown, QStringLiteral("voice-more-")));
}

// Heard nothing and failed are different lines, and an "ok" transcript of only spaces counts as
// heard nothing. Without controls the line stays but the retry link goes.
TEST_F(VoiceBubbleTest, FailureLinesAndWhereRetryIsOffered)
{
    struct Case {
        const char *name;
        Transcript transcript;
        bool controls;
        QString line;
        bool retry;
    };
    const Case cases[] = {
        {"ok of spaces", said("ok", "   "), true, "Không nghe ra tiếng nói", true},
        {"empty", said("empty"), true, "Không nghe ra tiếng nói", true},
        {"failed in a bot chat", said("failed"), true, "Chưa chuyển được", true},
        {"failed in a person or group chat", said("failed"), false, "Chưa chuyển được", false},
    };
    qint64 id = 10;
    for (const Case &c : cases) {
        VoiceBubble *shown = bubble(voiceMessage(++id, 7'000, c.transcript), c.controls);
        QLabel *line = part<QLabel>(shown, QStringLiteral("voice-fail-"));
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(line->text(), c.line) << c.name;
        EXPECT_EQ(part<QLabel>(shown, QStringLiteral("voice-retry-")) != nullptr, c.retry) << c.name;
    }
    // No to-text chip where transcription is not offered.
    EXPECT_TRUE(
        bubble(voiceMessage(30, 7'000, said("off")), false)->partRect(QStringLiteral("voice-totext-")).isEmpty());
    // The same "off" transcript as above but with controls, so the chip is there and a tap asks
    // for this message exactly once.
    VoiceBubble *offered = bubble(voiceMessage(31, 7'000, said("off")), true);
    ASSERT_FALSE(offered->partRect(QStringLiteral("voice-totext-")).isEmpty());
    tap(offered, QStringLiteral("voice-totext-"));
    ASSERT_TRUE(test::spinUntil([&] { return !asked.isEmpty(); }, 30'000));
    EXPECT_EQ(asked, QList<qint64>({31}));
}

TEST_F(VoiceBubbleTest, ARetryErrorShowsAsAToastAndTheLinkComesBack)
{
    retryError = QStringLiteral("Máy chủ đang bận");
    VoiceBubble *shown = bubble(voiceMessage(1, 7'000, said("failed")));
    QLabel *retry = part<QLabel>(shown, QStringLiteral("voice-retry-"));
    ASSERT_TRUE(retry);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), retry->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(retry, &release);
    ASSERT_TRUE(test::spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Máy chủ đang bận");
    // One request for one click: the failure is reported and not tried again by itself.
    EXPECT_EQ(asked, QList<qint64>({1}));
    // Looked up afresh, because the bubble may have replaced its labels while the request ran and
    // the earlier pointer could be stale.
    QLabel *again = part<QLabel>(shown, QStringLiteral("voice-retry-"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isEnabled());
}

// Same clip as voiceMessage but sent by the user, with a finished transcript, as the editing tests
// need.
ChatMessage ownVoice(qint64 id, const QString &text)
{
    ChatMessage m = voiceMessage(id, 7'000, said("ok", text));
    m.fromBot = false;
    return m;
}

// A draft is tied to the message, not to the widget, and lasts until the editor moves to another
// message.
TEST_F(VoiceBubbleTest, TheDraftSurvivesTheBubbleAndAnotherEditorDropsIt)
{
    const ChatMessage first = ownVoice(1, QStringLiteral("xin chào"));
    // Set before the bubble is built, so it has to come up with its editor already open.
    editing.setValue(VoiceBubble::editKey(first));
    VoiceBubble *shown = bubble(first);
    ASSERT_TRUE(shown->editField());
    EXPECT_EQ(shown->editField()->text(), "xin chào");
    shown->editField()->setText(QStringLiteral("xin chào bạn"));
    // Scrolled away and back: a new bubble for the same message.
    delete shown;
    shown = bubble(first);
    ASSERT_TRUE(shown->editField());
    EXPECT_EQ(shown->editField()->text(), "xin chào bạn");

    const ChatMessage second = ownVoice(2, QStringLiteral("tạm biệt"));
    VoiceBubble *other = bubble(second);
    // Moving the key closes the first editor, drops its draft and opens the second, all before
    // setValue returns: the checks below run without spinning the event loop.
    editing.setValue(VoiceBubble::editKey(second));
    EXPECT_FALSE(shown->editField());
    EXPECT_FALSE(drafts.contains(VoiceBubble::editKey(first)));
    ASSERT_TRUE(other->editField());
    EXPECT_EQ(other->editField()->text(), "tạm biệt");
}

// The typed text is trimmed before it is compared and sent: "  xin chào " equals the stored text,
// so the editor closes with nothing sent, while " xin chào bạn " goes out without its outer
// spaces. Blank text is refused and the editor stays open.
TEST_F(VoiceBubbleTest, SavingSendsOnlyAChangedNonEmptyText)
{
    struct Case {
        const char *name;
        QString typed;
        QStringList sent;
        bool stays;
        QString toast;
    };
    const Case cases[] = {
        {"unchanged", QStringLiteral("  xin chào "), {}, false, {}},
        {"spaces", QStringLiteral("   "), {}, true, QStringLiteral("Chữ trống, chưa lưu.")},
        {"changed", QStringLiteral(" xin chào bạn "), {QStringLiteral("xin chào bạn")}, false, {}},
    };
    qint64 id = 20;
    for (const Case &c : cases) {
        // The notice and the sent texts carry over between cases, so both are emptied first.
        TopNotice::clear();
        edits.clear();
        const ChatMessage message = ownVoice(++id, QStringLiteral("xin chào"));
        VoiceBubble *shown = bubble(message);
        editing.setValue(VoiceBubble::editKey(message));
        ASSERT_TRUE(shown->editField()) << c.name;
        shown->editField()->setText(c.typed);
        shown->saveEdit();
        // A case whose editor stays passes at once; the others wait for the save to finish and
        // close the field.
        ASSERT_TRUE(test::spinUntil([&] { return c.stays || !shown->editField(); }, 30'000)) << c.name;
        EXPECT_EQ(edits, c.sent) << c.name;
        EXPECT_EQ(shown->editField() != nullptr, c.stays) << c.name;
        EXPECT_EQ(toastText(), c.toast) << c.name;
        EXPECT_EQ(editing.value().has_value(), c.stays) << c.name;
    }
}

// While a save is under way, an update with the very text being saved is taken as its echo and
// stays silent; any other text means a change made elsewhere.
TEST_F(VoiceBubbleTest, DuringASaveOnlyAnotherTextTellsOfAChangeElsewhere)
{
    const ChatMessage message = ownVoice(1, QStringLiteral("xin chào"));
    editing.setValue(VoiceBubble::editKey(message));
    VoiceBubble *shown = bubble(message);
    shown->editField()->setText(QStringLiteral("xin chào bạn"));
    // The gate must be in place before saveEdit, since the callback looks for it as soon as it
    // runs.
    holdEdit = std::make_shared<Gate>();
    shown->saveEdit();
    test::spinOnce();
    ASSERT_EQ(edits, QStringList({"xin chào bạn"}));

    shown->setMessage(ownVoice(1, QStringLiteral("xin chào bạn")));
    // Gives a queued notice the chance to appear before the check that there is none.
    test::spinOnce();
    EXPECT_EQ(toastText(), "");
    shown->setMessage(ownVoice(1, QStringLiteral("chào cả nhà")));
    shown->setMessage(ownVoice(1, QStringLiteral("chào cả nhà")));
    ASSERT_TRUE(test::spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Chữ đã đổi ở thiết bị khác");
    // The user's text stays in the field.
    EXPECT_EQ(shown->editField()->text(), "xin chào bạn");
    // Only now does the save finish, and the editor closes although the message changed in the
    // meantime.
    holdEdit->open();
    ASSERT_TRUE(test::spinUntil([&] { return !shown->editField(); }, 30'000));
}

TEST_F(VoiceBubbleTest, AnUnsentClipResendsOrIsDiscardedWithAnUndo)
{
    // Puts the entry into outbox before building the bubble, so the bubble finds its state from
    // the start.
    auto staged = [this](qint64 id, OutboxState state) {
        auto entry = std::make_shared<OutboxEntry>();
        entry->state = state;
        outbox.insert(id, entry);
        ChatMessage m = voiceMessage(id);
        m.fromBot = false;
        m.pending = true;
        return bubble(m);
    };
    // A pending clip that is still sending has no unsent row; it takes the failed state to bring
    // one.
    EXPECT_FALSE(part<QWidget>(staged(1, OutboxState::sending), QStringLiteral("voice-unsent-")));
    VoiceBubble *shown = staged(2, OutboxState::failed);
    ASSERT_TRUE(part<QWidget>(shown, QStringLiteral("voice-unsent-")));
    QStringList texts;
    for (QLabel *label : part<QWidget>(shown, QStringLiteral("voice-unsent-"))->findChildren<QLabel *>())
        texts.append(label->text());
    EXPECT_TRUE(texts.join(QString()).contains(QStringLiteral("Chưa gửi được"))) << texts.join('|').toStdString();

    part<QPushButton>(shown, QStringLiteral("voice-resend-"))->click();
    ASSERT_TRUE(test::spinUntil([&] { return !resent.isEmpty(); }, 30'000));
    EXPECT_EQ(resent, QList<qint64>({2}));

    // Fetched before the discard, which removes it from outbox. The last check compares pointers,
    // so the undo must hand back this very entry and not a copy.
    const std::shared_ptr<const OutboxEntry> entry = outbox.value(2);
    part<QPushButton>(shown, QStringLiteral("voice-discard-"))->click();
    ASSERT_TRUE(test::spinUntil([&] { return !toastText().isEmpty(); }, 30'000));
    EXPECT_EQ(toastText(), "Đã xoá tin thoại chưa gửi");
    auto *undo = TopNotice::current()->findChild<QPushButton *>("top-notice-action");
    ASSERT_TRUE(undo);
    undo->click();
    clock.advance(TopNotice::kMotionMs + 40); // the undo runs once the notice has left
    ASSERT_TRUE(test::spinUntil([&] { return !undone.isEmpty(); }, 30'000));
    EXPECT_EQ(undone, QList<std::shared_ptr<const OutboxEntry>>({entry}));
}

// An empty title falls back to the file name, and an empty performer takes up no room, so the bar
// moves up directly under the title.
TEST_F(VoiceBubbleTest, AnAudioFileShowsItsTitleOrNameAndItsPerformerAboveItsLine)
{
    struct Case {
        QString title;
        QString performer;
        QString shownTitle;
    };
    const Case cases[] = {{"Bản tin sáng", "Đài DOZ", "Bản tin sáng"}, {"", "", "ban-tin.mp3"}};
    for (const Case &c : cases) {
        ChatMessage m = voiceMessage(21);
        m.file->kind = QStringLiteral("audio");
        m.file->name = QStringLiteral("ban-tin.mp3");
        m.file->voice->title = c.title;
        m.file->voice->performer = c.performer;
        VoiceBubble *shown = bubble(m);
        SCOPED_TRACE(c.shownTitle.toStdString());
        const QRect title = shown->partRect(QStringLiteral("voice-title-"));
        const QRect performer = shown->partRect(QStringLiteral("voice-performer-"));
        const QRect bar = shown->partRect(QStringLiteral("voice-bar-"));
        ASSERT_FALSE(title.isEmpty());
        EXPECT_EQ(part<QWidget>(shown, QStringLiteral("voice-title-"))->accessibleName(), c.shownTitle);
        EXPECT_EQ(performer.isEmpty(), c.performer.isEmpty());
        // QRect::bottom() is the last row inside the rectangle: a title over rows 0 to 19 puts the
        // bar at row 20.
        EXPECT_EQ(bar.top(), (performer.isEmpty() ? title : performer).bottom() + 1) << "the line under the head";
        EXPECT_GT(shown->partRect(QStringLiteral("voice-time-")).top(), bar.bottom());
        EXPECT_TRUE(shown->partRect(QStringLiteral("voice-wave-")).isEmpty());
        delete shown;
    }
}

TEST_F(VoiceBubbleTest, TheFindsWordsAreLitInTheTranscript)
{
    // The text contains "<b>" on purpose: once the label turns to rich text for the highlight, it
    // has to be escaped to show as typed.
    VoiceBubble *shown = bubble(voiceMessage(22, 7'000, said("ok", "Chào bạn <b>, hẹn gặp chiều nay")));
    // Finds the label again on each call, so a label rebuilt by setHighlight is not read through
    // an old pointer.
    const auto text = [&] { return part<QLabel>(shown, QStringLiteral("voice-text-")); };
    ASSERT_TRUE(text());
    EXPECT_EQ(text()->textFormat(), Qt::PlainText);
    // "hen" has to find "hẹn", and the second argument marks this as the current hit, which adds
    // the underline.
    shown->setHighlight(FindHighlight({QStringLiteral("hen")}, true));
    ASSERT_TRUE(text());
    EXPECT_EQ(text()->textFormat(), Qt::RichText);
    EXPECT_TRUE(text()->text().contains(QStringLiteral(">hẹn</span>"))) << "accents aside";
    EXPECT_TRUE(text()->text().contains(QStringLiteral("&lt;b&gt;"))) << "the rest stays text";
    EXPECT_TRUE(text()->text().contains(QStringLiteral("underline"))) << "the current hit";
    // Words not in the text light nothing; no highlight brings the plain text back.
    shown->setHighlight(FindHighlight({QStringLiteral("mưa")}, false));
    EXPECT_EQ(text()->textFormat(), Qt::PlainText);
    shown->setHighlight(std::nullopt);
    EXPECT_EQ(text()->text(), QStringLiteral("Chào bạn <b>, hẹn gặp chiều nay"));
}

// Saves one picture per bubble state and theme for people to look at. The only check is that each
// file could be written.
TEST_F(VoiceBubbleTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/voice");
    QDir().mkpath(folder);
    QList<int> wave;
    // A fixed pattern from 0 to 31 (0, 7, 14, 21, 28, 3 and so on), so the waveform is the same on
    // every run.
    for (int i = 0; i < 60; ++i)
        wave.append((i * 7) % 32);
    auto shaped = [&](ChatMessage m, bool listened) {
        m.file->voice->waveform = wave;
        m.file->voice->listened = listened;
        return m;
    };
    const QString longText = QStringLiteral("Chào bạn, mình gửi lại lịch họp tuần sau nhé. Thứ hai chín giờ sáng ở "
                                            "phòng lớn, thứ tư họp trực tuyến, thứ sáu tổng kết. Nhớ mang theo báo "
                                            "cáo quý và số liệu bán hàng của tháng trước để cả nhóm cùng xem.");
    for (const bool dark : {false, true}) {
        // Set before the bubbles of this pass are built, so they take their colours from the right
        // theme.
        DozPalette::setCurrent(dark ? DozPalette::dark() : DozPalette::light());
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        const ChatMessage incoming = shaped(voiceMessage(1, 7'000), false);
        const ChatMessage playing = shaped(voiceMessage(2, 65'000, said("ok", QStringLiteral("Hẹn gặp lúc ba giờ."))),
                                           true);
        const ChatMessage folded = shaped(voiceMessage(3, 42'000, said("ok", longText)), true);
        const ChatMessage failed = shaped(voiceMessage(4, 3'000, said("failed")), true);
        ChatMessage own = shaped(ownVoice(5, QStringLiteral("Mình đến muộn mười phút.")), true);
        ChatMessage unsent = shaped(ownVoice(6, QString()), true);
        unsent.pending = true;
        // Replaces the empty "ok" transcript from ownVoice, which would otherwise count as one
        // where no speech was heard.
        unsent.file->voice->transcript = Transcript::off();
        auto entry = std::make_shared<OutboxEntry>();
        entry->state = OutboxState::failed;
        outbox.insert(6, entry);
        play(playing);
        engine->knowDuration(65 * kSecond);
        // Stops 20 s into a 65 s clip, so the playing picture has 45 s left to show.
        engine->playTo(20 * kSecond);
        editing.setValue(VoiceBubble::editKey(own));
        ChatMessage audio = voiceMessage(7, 184'000);
        audio.file->kind = QStringLiteral("audio");
        audio.file->voice->title = QStringLiteral("Bản tin sáng thứ hai");
        audio.file->voice->performer = QStringLiteral("Đài DOZ");
        // The names become part of the file names. "found" reuses the folded message and differs
        // only by the highlight set in the loop.
        const QList<QPair<QString, ChatMessage>> shots = {
            {"incoming", incoming}, {"playing", playing}, {"transcript", folded}, {"failed", failed},
            {"editor", own},        {"unsent", unsent},   {"audio", audio},       {"found", folded}};
        for (const auto &[name, message] : shots) {
            VoiceBubble *shown = bubble(message);
            if (name == QLatin1String("found"))
                shown->setHighlight(FindHighlight({QStringLiteral("phong"), QStringLiteral("bao cao")}, true));
            QWidget frame;
            frame.setAutoFillBackground(true);
            QPalette back = frame.palette();
            back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().theirBubble));
            frame.setPalette(back);
            // Moves the bubble into a frame with the chat's bubble colour so the picture has its
            // background. Changing the parent hides a widget, hence the show() after it.
            shown->setParent(&frame);
            shown->move(12, 10);
            shown->show();
            frame.resize(shown->width() + 24, shown->height() + 20);
            EXPECT_TRUE(frame.grab().save(folder + "/voice-bubble-" + name + suffix)) << name.toStdString();
            // Back to the host before the frame goes out of scope, as the frame would delete its
            // children with it.
            shown->setParent(&host);
        }
        // Closes the editor and stops playback so that the dark pass starts from the same state as
        // the light one.
        editing.setValue(std::nullopt);
        await(player->stop());
    }
    // The palette is set statically and would otherwise stay dark for whatever runs next in this
    // process.
    DozPalette::setCurrent(DozPalette::light());
}

} // namespace voice_bubble_test
} // namespace doz
