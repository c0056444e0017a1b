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

constexpr qint64 kA = 5;
constexpr qint64 kB = 3000;

QStringList &sessionPrinted()
{
    static QStringList lines;
    return lines;
}

class VoiceSessionTest : public ::testing::Test {
public:
    VoiceSessionTest() : scope(clock)
    {
        setRecorderBackendFactory([s = script] { return std::make_unique<ScriptedRecorder>(s); });
        QDir(voiceClipDir()).removeRecursively();
        session = std::make_unique<VoiceSession>();
        session->setOnChanged([this] { ++changes; });
    }
    ~VoiceSessionTest() override
    {
        session.reset();
        test::spinOnce();
        setRecorderBackendFactory({});
        QDir(voiceClipDir()).removeRecursively();
    }
    QStringList clipFiles() { return QDir(voiceClipDir()).entryList(QDir::Files); }
    // A clip of ms recorded in chat.
    std::optional<RecordedClip> record(qint64 chat, qint64 ms)
    {
        EXPECT_TRUE(await(session->start(chat, true)));
        clock.advance(ms);
        return await(session->stopForSend());
    }
    static bool exists(const RecordedClip &clip) { return QFile::exists(clip.path); }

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
    EXPECT_TRUE(await(session->start(kA, false)));
    EXPECT_EQ(script->starts.size(), 1);
    EXPECT_EQ(session->phase(), RecPhase::locked);
    EXPECT_EQ(changes, before);

    ASSERT_TRUE(await(session->start(kB, true)));
    EXPECT_EQ(session->chat(), kB);
    EXPECT_EQ(script->starts.size(), 2);
    ASSERT_TRUE(session->holds(kA));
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
    EXPECT_TRUE(spinUntil([&] { return clipFiles().isEmpty(); }));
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
    clock.advance(VoiceSession::kMaxClipMs - 100);
    EXPECT_EQ(session->chat(), kA);
    clock.advance(100);
    ASSERT_TRUE(spinUntil([&] { return session->holds(kA); }));
    EXPECT_EQ(session->phase(), RecPhase::none);
    EXPECT_EQ(session->takeHeld(kA)->duration(), std::chrono::minutes(15));
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VoiceSessionTest, ABinnedClipComesBackWithinFiveSecondsThenGoes)
{
    const RecordedClip first = *record(kA, 2000);
    session->bin(kA, first);
    clock.advance(4000);
    EXPECT_FALSE(session->undoBin(kB)) << "only its own chat takes it back";
    ASSERT_TRUE(session->undoBin(kA));
    EXPECT_EQ(session->takeHeld(kA), first);

    session->bin(kA, first);
    clock.advance(5000);
    EXPECT_FALSE(session->undoBin(kA));
    EXPECT_TRUE(spinUntil([&] { return !exists(first); }));

    // A second bin lets the first go at once.
    const RecordedClip second = *record(kA, 2000);
    const RecordedClip third = *record(kB, 2000);
    session->bin(kA, second);
    session->bin(kB, third);
    EXPECT_TRUE(spinUntil([&] { return !exists(second); }));
    EXPECT_TRUE(exists(third));

    // Putting back the clip already held keeps its file.
    ASSERT_TRUE(session->undoBin(kB));
    session->putBack(kB, third);
    test::spinOnce();
    EXPECT_TRUE(exists(third));
    EXPECT_TRUE(session->holds(kB));
}

TEST_F(VoiceSessionTest, AResetDuringTheStartLeavesNoRecordingAndNoFile)
{
    script->startGate = std::make_shared<ChainGate>();
    bool started = true;
    bool done = false;
    auto starting = [](VoiceSession *s, bool *out, bool *finished) -> QCoro::Task<> {
        *out = co_await s->start(kA, true);
        *finished = true;
    };
    auto task = starting(session.get(), &started, &done);
    ASSERT_FALSE(done);
    await(session->reset());
    script->startGate->open();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(started);
    EXPECT_FALSE(session->chat());
    EXPECT_EQ(session->phase(), RecPhase::none);
    EXPECT_TRUE(spinUntil([&] { return clipFiles().isEmpty(); }));
}

TEST_F(VoiceSessionTest, AResetDeletesHeldClipsAndAPauseThatFailsHoldsTheClip)
{
    const RecordedClip kept = *record(kA, 2000);
    session->putBack(kA, kept);
    await(session->reset());
    EXPECT_FALSE(session->holds(kA));
    EXPECT_FALSE(exists(kept));

    script->pauseThrows = true;
    ASSERT_TRUE(await(session->start(kB, true)));
    clock.advance(1000);
    await(session->pause());
    EXPECT_EQ(session->phase(), RecPhase::none);
    EXPECT_TRUE(session->holds(kB));
}

TEST_F(VoiceSessionTest, ARecorderThatNeverClosesHoldsTheResetSixSecondsAtMost)
{
    sessionPrinted().clear();
    setDebugPrintSink([](const QString &line) { sessionPrinted() << line; });
    ASSERT_TRUE(await(session->start(kA, true)));
    script->closeGate = std::make_shared<ChainGate>();
    bool done = false;
    auto resetting = [](VoiceSession *s, bool *finished) -> QCoro::Task<> {
        co_await s->reset();
        *finished = true;
    };
    auto task = resetting(session.get(), &done);
    test::spinOnce();
    clock.advance(VoiceSession::kCloseLimitMs - 100);
    test::spinOnce();
    EXPECT_FALSE(done);
    clock.advance(100);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(session->chat());
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    const QStringList printed = sessionPrinted();
    EXPECT_EQ(printed.filter(QStringLiteral("voice: native close failed (")).size(), 1)
        << printed.join(QLatin1Char('\n')).toStdString();
    script->closeGate->open();
    EXPECT_TRUE(spinUntil([&] { return clipFiles().isEmpty(); }));
}

TEST_F(VoiceSessionTest, NothingIsToldAfterTheSessionEnds)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    session.reset();
    const int before = changes;
    clock.advance(VoiceSession::kMaxClipMs);
    test::spinOnce();
    EXPECT_EQ(changes, before);
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(VoiceSessionTest, EachStartFailureIsItsFaultInThatChatUntilANewStart)
{
    struct Case {
        const char *name;
        std::function<void()> fails;
        bool permission;
        MicFault fault;
    };
    const QList<Case> cases{
        {"refused", {}, false, MicFault::denied},
        {"no source", [] { throw RecorderError("gst-resource-error-quark", "no such source"); }, true,
         MicFault::noDevice},
        {"tools", [] { throw RecorderError("ProcessException", "ffmpeg: not found"); }, true, MicFault::missingTools},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script->permission = c.permission;
        script->startFails = c.fails;
        EXPECT_FALSE(await(session->start(kA, true)));
        EXPECT_EQ(session->fault(), c.fault);
        EXPECT_EQ(session->faultChat(), kA);
        EXPECT_FALSE(session->chat());
        EXPECT_EQ(session->phase(), RecPhase::none);
    }
    flushDebugPrint();
    script->permission = true;
    script->startFails = {};
    ASSERT_TRUE(await(session->start(kA, true)));
    EXPECT_FALSE(session->fault());
}

TEST_F(VoiceSessionTest, ALostMicrophoneHoldsTheClipWithItsFaultAndNothingRecordedIsEmpty)
{
    ASSERT_TRUE(await(session->start(kA, true)));
    clock.advance(1500);
    script->states(RecorderState::stopped);
    ASSERT_TRUE(spinUntil([&] { return session->fault().has_value(); }));
    EXPECT_EQ(session->fault(), MicFault::lost);
    EXPECT_TRUE(session->holds(kA));

    script->written.clear();
    ASSERT_TRUE(await(session->start(kB, true)));
    clock.advance(700);
    EXPECT_FALSE(await(session->stopForSend()));
    EXPECT_EQ(session->fault(), MicFault::empty);
    EXPECT_EQ(session->faultChat(), kB);
    session->clearFault();
    EXPECT_FALSE(session->fault());
}

} // namespace voice_session_test
} // namespace doz
