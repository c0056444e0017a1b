// The app's one recording over a scripted recorder on the manual clock: the chat it belongs to,
// clips held for review, the bin with its undo, the shortest and longest recordings, and a reset
// in the middle of things.

#include "voice/voice_session.h"

#include "base/debug_log.h"
#include "engine/clock.h"
#include "support/test_helpers.h"
#include "voice/clip_files.h"
#include "voice/scripted_recorder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace doz {
namespace voice_session_test {

using scripted_recorder::RecorderScript;
using scripted_recorder::ScriptedRecorder;
using test::await;
using test::spinUntil;

// Two chat ids that only need to differ: most tests record in one and use the other to show that
// chats are kept apart.
constexpr qint64 kA = 5;
constexpr qint64 kB = 3000;

// The print sink installed by catchPrinted() captures nothing, so the lines it collects live in
// this function's static list instead of in the fixture. The list outlasts a single test, which is
// why catchPrinted() clears it first.
QStringList &sessionPrinted()
{
    static QStringList lines;
    return lines;
}

class VoiceSessionTest : public ::testing::Test {
public:
    // Members are initialised in declaration order, so clock exists when scope is built from it,
    // and script is already made when the body hands it to the factory.
    VoiceSessionTest() : scope(clock)
    {
        // The lambda copies the shared pointer, so each recorder it makes reads the same script
        // object the test holds. A test can therefore change gates or failures between two starts.
        setRecorderBackendFactory([s = script] { return std::make_unique<ScriptedRecorder>(s); });
        // Clips left by an earlier run would break the tests that count files or wait for the
        // directory to be empty.
        QDir(voiceClipDir()).removeRecursively();
        session = std::make_unique<VoiceSession>();
        session->setOnChanged([this] { ++changes; });
    }
    ~VoiceSessionTest() override
    {
        // The session ends while the factory and the clip directory are still in place, and the
        // event loop gets a turn before either goes, so work left pending by the session does not
        // run into the next test.
        setDebugPrintSink(nullptr);
        session.reset();
        test::spinOnce();
        setRecorderBackendFactory({});
        QDir(voiceClipDir()).removeRecursively();
    }
    QStringList clipFiles() { return QDir(voiceClipDir()).entryList(QDir::Files); }
    // A clip of ms recorded in chat.
    std::optional<RecordedClip> record(qint64 chat, qint64 ms)
    {
        // Passing true starts the recording locked; false starts it in the holding phase, as if a
        // finger were still down.
        EXPECT_TRUE(await(session->start(chat, true)));
        clock.advance(ms);
        const std::optional<std::pair<qint64, RecordedClip>> done = await(session->finish());
        // finish() gives the chat together with the clip, or nothing when there is no clip to
        // send. Callers that dereference the result directly must ask for at least 500 ms.
        if (done)
            EXPECT_EQ(done->first, chat);
        return done ? std::optional<RecordedClip>(done->second) : std::nullopt;
    }
    // The lines printed from here on.
    void catchPrinted()
    {
        sessionPrinted().clear();
        setDebugPrintSink([](const QString &line) { sessionPrinted() << line; });
    }
    QStringList printed()
    {
        flushDebugPrint();
        return sessionPrinted();
    }
    static bool exists(const RecordedClip &clip) { return QFile::exists(clip.path); }

    // The order matters in both directions: scope needs clock when it is built, and session,
    // declared after clock, scope and script, would be destroyed before them.
    ManualClock clock;
    ScopedClock scope;
    std::shared_ptr<RecorderScript> script = std::make_shared<RecorderScript>();
    std::unique_ptr<VoiceSession> session;
    int changes = 0;
};

TEST_F(VoiceSessionTest, TheSameChatKeepsItsRecordingAndAnotherChatHoldsIt)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    clock.advance(1200);
    const int before = changes;
    // A second start in the recording chat succeeds without opening another recorder. Its false
    // argument is ignored: the phase stays locked and no change is told.
    EXPECT_TRUE(await(session->start(kA, false)));
    EXPECT_EQ(script->starts.size(), 1);
    EXPECT_EQ(session->phase(), RecPhase::locked);
    EXPECT_EQ(changes, before);

    // Starting in another chat first stops the running recording and keeps it as a held clip of
    // the old chat, so the 1200 ms recorded so far are not lost.
    ASSERT_TRUE(await(session->start(kB, true)));
    EXPECT_EQ(session->chat(), kB);
    EXPECT_EQ(script->starts.size(), 2);
    ASSERT_TRUE(session->holds(kA));
    // takeHeld() hands the clip over and empties the chat's slot, but leaves the file on disk;
    // from here the caller answers for it.
    const std::optional<RecordedClip> held = session->takeHeld(kA);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->durationMs, 1200);
    EXPECT_TRUE(exists(*held));
    EXPECT_FALSE(session->holds(kA));
}

TEST_F(VoiceSessionTest, UnderHalfASecondNothingIsSentAndTheFileGoes)
{
    const std::optional<RecordedClip> tooShort = record(kA, 400);
    EXPECT_FALSE(tooShort);
    EXPECT_FALSE(session->fault());
    // The file may be deleted after finish() has returned, so its going is waited for and not
    // checked at once.
    EXPECT_TRUE(spinUntil([&] { return clipFiles().isEmpty(); }));
    // Exactly 500 ms already counts as long enough; the limit is inclusive.
    const std::optional<RecordedClip> enough = record(kA, 500);
    ASSERT_TRUE(enough);
    EXPECT_EQ(enough->durationMs, 500);
    EXPECT_TRUE(exists(*enough));
    EXPECT_EQ(session->phase(), RecPhase::none);
    EXPECT_FALSE(session->chat());
}

TEST_F(VoiceSessionTest, FifteenMinutesStopsTheRecordingForReview)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    // The limit is 900,000 ms, so this stops at 899,900 with the recording still running, and the
    // next 100 ms reach the limit exactly.
    clock.advance(VoiceSession::kMaxClipMs - 100);
    EXPECT_EQ(session->chat(), kA);
    clock.advance(100);
    ASSERT_TRUE(spinUntil([&] { return session->holds(kA); }));
    EXPECT_EQ(session->phase(), RecPhase::none);
    EXPECT_EQ(session->takeHeld(kA)->duration(), std::chrono::minutes(15));
    // Stopping must also cancel the session's timers; one left armed would show up in this count.
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VoiceSessionTest, ABinnedClipComesBackWithinFiveSecondsThenGoes)
{
    const RecordedClip first = *record(kA, 2000);
    session->bin(kA, first);
    clock.advance(4000);
    EXPECT_FALSE(session->undoBin(kB)) << "only its own chat takes it back";
    // undoBin() only reports success and puts the clip back as held; takeHeld() is what returns
    // it.
    ASSERT_TRUE(session->undoBin(kA));
    EXPECT_EQ(session->takeHeld(kA), first);

    session->bin(kA, first);
    // The clip was binned afresh, so it has a full five seconds again, and at exactly 5000 ms the
    // undo is already too late.
    clock.advance(5000);
    EXPECT_FALSE(session->undoBin(kA));
    EXPECT_TRUE(spinUntil([&] { return !exists(first); }));

    // A second bin in the chat lets the first go at once; another chat's bin is its own.
    const RecordedClip second = *record(kA, 2000);
    // All three clips are recorded before the first is binned. Each recording advances the clock
    // by 2000 ms, so mixing recordings with bins would use up the undo time.
    const RecordedClip third = *record(kB, 2000);
    const RecordedClip fourth = *record(kA, 2000);
    session->bin(kA, second);
    session->bin(kB, third);
    session->bin(kA, fourth);
    EXPECT_TRUE(spinUntil([&] { return !exists(second); }));
    EXPECT_TRUE(exists(third));
    EXPECT_TRUE(exists(fourth));
    ASSERT_TRUE(session->undoBin(kA));
    EXPECT_EQ(session->takeHeld(kA), fourth);

    // Putting back the clip already held keeps its file.
    ASSERT_TRUE(session->undoBin(kB));
    // After the undo, third is already the held clip of kB. Putting it back replaces it with
    // itself, so the cleanup of a replaced clip must not delete the file they share. The spin
    // gives a wrong deletion time to show.
    session->putBack(kB, third);
    test::spinOnce();
    EXPECT_TRUE(exists(third));
    EXPECT_TRUE(session->holds(kB));
}

TEST_F(VoiceSessionTest, AResetDuringTheStartLeavesNoRecordingAndNoFile)
{
    // The gate keeps the recorder's start from finishing until the test opens it, which leaves
    // room for a reset in between.
    script->startGate = std::make_shared<ChainGate>();
    // Begins as true so that the false expected at the end can only come from start() itself.
    bool started = true;
    bool done = false;
    // The pointers are passed as arguments because a coroutine copies its parameters into its own
    // frame, while captures would stay in the lambda object.
    auto starting = [](VoiceSession *s, bool *out, bool *finished) -> QCoro::Task<> {
        *out = co_await s->start(kA, true);
        *finished = true;
    };
    // A QCoro task runs at once up to its first suspension, so the start is already waiting at the
    // gate when this returns. The task is kept in a variable until it has finished.
    auto task = starting(session.get(), &started, &done);
    ASSERT_FALSE(done);
    bool resetDone = false;
    auto resetting = [](VoiceSession *s, bool *finished) -> QCoro::Task<> {
        co_await s->reset();
        *finished = true;
    };
    auto reset = resetting(session.get(), &resetDone);
    // The chat is given up as soon as the reset begins, before the recorder's start has come back.
    EXPECT_FALSE(session->chat());
    // The recorder now opens for a recording nobody wants any more. The start must report false
    // without raising a fault, and its file must go.
    script->startGate->open();
    ASSERT_TRUE(spinUntil([&] { return done && resetDone; }));
    EXPECT_FALSE(session->fault());
    EXPECT_FALSE(started);
    EXPECT_FALSE(session->chat());
    EXPECT_EQ(session->phase(), RecPhase::none);
    EXPECT_TRUE(spinUntil([&] { return clipFiles().isEmpty(); }));
}

TEST_F(VoiceSessionTest, AResetDeletesHeldClipsAndAPauseThatFailsHoldsTheClip)
{
    const RecordedClip kept = *record(kA, 2000);
    // record() took the clip out of the session, so it is put back to give the reset a held clip
    // to delete.
    session->putBack(kA, kept);
    await(session->reset());
    EXPECT_FALSE(session->holds(kA));
    EXPECT_FALSE(exists(kept));

    // A pause that fails ends the recording, yet the 1000 ms already recorded are kept as a held
    // clip.
    script->pauseThrows = true;
    ASSERT_TRUE(await(session->start(kB, true)));
    clock.advance(1000);
    await(session->pause());
    EXPECT_EQ(session->phase(), RecPhase::none);
    EXPECT_TRUE(session->holds(kB));
}

TEST_F(VoiceSessionTest, ARecorderThatNeverClosesHoldsTheResetSixSecondsAtMost)
{
    struct Case {
        const char *name;
        bool startHangs;
        qint64 heldMs; // how long the reset waits
        const char *line;
    };
    // Each case waits for its own limit and prints its own line: a running recorder is given the
    // close step, while a start that hangs as well is given the overall close limit.
    const QList<Case> cases{
        {"close hangs", false, VoiceSession::kCloseStepMs, "voice: recorder close failed ("},
        {"start and close hang", true, VoiceSession::kCloseLimitMs, "voice: recording start close failed ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        catchPrinted();
        script->startGate = c.startHangs ? std::make_shared<ChainGate>() : nullptr;
        // When the start hangs it cannot be awaited here, so the task stays in this variable while
        // the reset runs against it.
        auto starting = session->start(kA, true);
        if (!c.startHangs)
            ASSERT_TRUE(await(std::move(starting)));
        script->closeGate = std::make_shared<ChainGate>();
        bool done = false;
        auto resetting = [](VoiceSession *s, bool *finished) -> QCoro::Task<> {
            co_await s->reset();
            *finished = true;
        };
        auto task = resetting(session.get(), &done);
        // Lets the reset reach its timed wait before the clock moves; a timer armed after the
        // advance would count from the later time.
        test::spinOnce();
        // Stops 100 ms short of the limit to show that the reset is still waiting; the next 100 ms
        // make it give up.
        clock.advance(c.heldMs - 100);
        test::spinOnce();
        EXPECT_FALSE(done);
        clock.advance(100);
        ASSERT_TRUE(spinUntil([&] { return done; }));
        EXPECT_FALSE(session->chat());
        const QStringList lines = printed();
        EXPECT_EQ(lines.filter(QStringLiteral("voice: native close failed (")).size(), 1)
            << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(lines.filter(QLatin1String(c.line)).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        // Opening the gates lets the abandoned start and close finish late. Even then the
        // recording's file must be cleaned up, though the reset returned long before.
        if (c.startHangs)
            script->startGate->open();
        script->closeGate->open();
        EXPECT_TRUE(spinUntil([&] { return clipFiles().isEmpty(); }));
        script->closeGate.reset();
    }
}

TEST_F(VoiceSessionTest, NothingIsToldAfterTheSessionEnds)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    session.reset();
    // Counted after the session is gone, so changes told while it was ending do not matter, only
    // later ones.
    const int before = changes;
    // A length timer that had outlived the session would fire within this advance.
    clock.advance(VoiceSession::kMaxClipMs);
    test::spinOnce();
    EXPECT_EQ(changes, before);
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VoiceSessionTest, EachStartFailureIsItsFaultInThatChatUntilANewStart)
{
    struct Case {
        const char *name;
        // Empty means the recorder itself throws nothing; in the refused case the missing
        // permission alone makes the start fail.
        std::function<void()> fails;
        bool permission;
        MicFault fault;
    };
    // The two ProcessException cases differ only in their message, so it is the message that
    // decides between missingTools and noDevice.
    const QList<Case> cases{
        {"refused", {}, false, MicFault::denied},
        {"no source", [] { throw RecorderError("gst-resource-error-quark", "no such source"); }, true,
         MicFault::noDevice},
        {"tools", [] { throw RecorderError("ProcessException", "ffmpeg: not found"); }, true, MicFault::missingTools},
        {"other process", [] { throw RecorderError("ProcessException", "exit 1"); }, true, MicFault::noDevice},
    };
    catchPrinted();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script->permission = c.permission;
        script->startFails = c.fails;
        // The fault is not cleared between cases, so each failed start has to replace the one
        // before it.
        EXPECT_FALSE(await(session->start(kA, true)));
        EXPECT_EQ(session->fault(), c.fault);
        EXPECT_EQ(session->faultChat(), kA);
        EXPECT_FALSE(session->chat());
        EXPECT_EQ(session->phase(), RecPhase::none);
    }
    const QStringList lines = printed();
    // The closing parenthesis right after the error type shows that the line names the type but
    // leaves out the message.
    EXPECT_EQ(lines.filter(QStringLiteral("voice: the microphone would not open (gst-resource-error-quark)")).size(), 1)
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("voice: the microphone would not open (ProcessException)")).size(), 2);
    script->permission = true;
    script->startFails = {};
    ASSERT_TRUE(await(session->start(kA, true)));
    EXPECT_FALSE(session->fault());
}

TEST_F(VoiceSessionTest, ALostMicrophoneHoldsTheClipWithItsFaultAndNothingRecordedIsEmpty)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    clock.advance(1500);
    // The recorder reports a stop the session never asked for, which is taken as a lost
    // microphone. What was recorded until then is held.
    script->states->stateChanged(RecorderState::stopped);
    ASSERT_TRUE(spinUntil([&] { return session->fault().has_value(); }));
    EXPECT_EQ(session->fault(), MicFault::lost);
    EXPECT_TRUE(session->holds(kA));

    // With nothing written the recording is empty, and 700 ms is past the half second, so being
    // too short cannot explain the missing clip.
    script->written.clear();
    ASSERT_TRUE(await(session->start(kB, true)));
    clock.advance(700);
    EXPECT_FALSE(await(session->finish()));
    EXPECT_EQ(session->fault(), MicFault::empty);
    EXPECT_EQ(session->faultChat(), kB);
    session->clearFault();
    EXPECT_FALSE(session->fault());
}

TEST_F(VoiceSessionTest, AHeldRecordingLocksOrIsDroppedWhenLetGoEarly)
{
    ASSERT_TRUE(await(session->start(kA, false)));
    EXPECT_EQ(session->phase(), RecPhase::holding);
    clock.advance(300);
    // True means the recording was dropped: 300 ms is under the half second, so the clip goes
    // without a fault.
    EXPECT_TRUE(await(session->releasedEarly()));
    EXPECT_FALSE(session->chat());
    EXPECT_FALSE(session->holds(kA));
    EXPECT_FALSE(session->fault());
    EXPECT_TRUE(spinUntil([&] { return clipFiles().isEmpty(); }));

    ASSERT_TRUE(await(session->start(kA, false)));
    clock.advance(600);
    // False leaves the recording running in the holding phase, so the caller still has to lock or
    // finish it.
    EXPECT_FALSE(await(session->releasedEarly())) << "long enough to send";
    EXPECT_EQ(session->phase(), RecPhase::holding);
    session->lock();
    EXPECT_EQ(session->phase(), RecPhase::locked);
    await(session->pause());
    EXPECT_EQ(session->phase(), RecPhase::paused);
    session->lock();
    EXPECT_EQ(session->phase(), RecPhase::paused) << "only a held recording locks";
    await(session->resume());
    EXPECT_EQ(session->phase(), RecPhase::locked);
}

TEST_F(VoiceSessionTest, NothingRecordedPastHalfASecondIsTheEmptyFault)
{
    struct Case {
        const char *name;
        qint64 ms;
        bool review; // stopped for review, else for sending
        bool empty;
    };
    // Length is judged before content: at 400 ms an empty recording is dropped quietly as too
    // short, and only at 600 ms does it become a fault, whichever way it was stopped.
    const QList<Case> cases{
        {"review at 600 ms", 600, true, true},
        {"send at 600 ms", 600, false, true},
        {"review at 400 ms", 400, true, false},
        {"send at 400 ms", 400, false, false},
    };
    script->written.clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session->clearFault();
        ASSERT_TRUE(await(session->start(kB, true)));
        clock.advance(c.ms);
        if (c.review)
            await(session->stopToReview());
        else
            EXPECT_FALSE(await(session->finish()));
        EXPECT_EQ(session->fault().has_value(), c.empty);
        if (c.empty)
            EXPECT_EQ(session->faultChat(), kB);
        EXPECT_FALSE(session->holds(kB));
    }
}

TEST_F(VoiceSessionTest, ALostChosenInputIsReportedOnceAndItsClipHeld)
{
    QStringList lost;
    int watching = 0;
    // Stands in for the input registry: it offers one chosen device, notes each loss told to it,
    // and counts how many watches are open.
    struct UsbMic final : MicInputs {
        QStringList &lost;
        int &watching;
        UsbMic(QStringList &lost, int &watching) : lost(lost), watching(watching) {}
        std::optional<InputDevice> inputForOpen() const override
        {
            return InputDevice{QStringLiteral("usbmic"), QStringLiteral("USB")};
        }
        void inputLost(const QString &id) override { lost << id; }
        std::function<void()> watch() override
        {
            ++watching;
            // The returned function ends the watch and uses this object, so it must be called
            // while devices still exists.
            return [this] { --watching; };
        }
    } devices(lost, watching);
    // Replaces the fixture's session, which knows no inputs. The new one keeps a pointer to a
    // local of this test, and no change callback is set on it.
    session = std::make_unique<VoiceSession>(&devices);
    ASSERT_TRUE(await(session->start(kA, true)));
    EXPECT_EQ(watching, 1) << "devices are followed while recording";
    clock.advance(1500);
    script->states->stateChanged(RecorderState::stopped);
    // The stop is reported twice on purpose; the device must still be noted as lost only once.
    script->states->stateChanged(RecorderState::stopped);
    ASSERT_TRUE(spinUntil([&] { return session->fault() == MicFault::lost; }));
    EXPECT_EQ(lost, QStringList{QStringLiteral("usbmic")});
    EXPECT_TRUE(session->holds(kA));
    EXPECT_EQ(watching, 0);
    session.reset(); // before the registry goes
}

TEST_F(VoiceSessionTest, AResetWhileAStopRunsDeletesTheClipWhenItComes)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    clock.advance(2000);
    // Holds the recorder's close, so the stop hangs halfway with the clip's file already on disk.
    script->closeGate = std::make_shared<ChainGate>();
    bool stopped = false;
    auto stopping = [](VoiceSession *s, bool *finished) -> QCoro::Task<> {
        co_await s->stopToReview();
        *finished = true;
    };
    auto stop = stopping(session.get(), &stopped);
    ASSERT_FALSE(stopped);
    ASSERT_EQ(clipFiles().size(), 1);
    bool resetDone = false;
    auto resetting = [](VoiceSession *s, bool *finished) -> QCoro::Task<> {
        co_await s->reset();
        *finished = true;
    };
    auto reset = resetting(session.get(), &resetDone);
    test::spinOnce();
    EXPECT_FALSE(resetDone) << "the reset waits for the running stop";
    script->closeGate->open();
    ASSERT_TRUE(spinUntil([&] { return stopped && resetDone; }));
    EXPECT_FALSE(session->holds(kA));
    // Checked without waiting: the reset ends only after the stop has delivered its clip and that
    // clip's file has been deleted.
    EXPECT_TRUE(clipFiles().isEmpty());
}

TEST_F(VoiceSessionTest, SettleStopsTheChatsRecordingAndLeavesTheClipHeld)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    clock.advance(1000);
    EXPECT_FALSE(await(session->settle(kB)));
    EXPECT_EQ(session->chat(), kA) << "another chat's settle leaves the recording alone";
    // Unlike takeHeld(), settle() returns the clip and also leaves it held, so the caller and the
    // session both refer to the same file.
    const std::optional<RecordedClip> clip = await(session->settle(kA));
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->durationMs, 1000);
    EXPECT_TRUE(session->holds(kA));
}

} // namespace voice_session_test
} // namespace doz
