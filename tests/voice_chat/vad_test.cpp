#include "voice_chat/vad.h"

#include "engine/clock.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace doz;

namespace {

class VadTest : public ::testing::Test {
protected:
    // count frames at level; votes, when given, are the frames' votes in turn. Returns the printed
    // signals they gave.
    QStringList frames(int count, double level, std::vector<bool> votes = {})
    {
        QStringList seen;
        for (int k = 0; k < count; ++k) {
            const bool vote = votes.empty() || votes[k % votes.size()];
            for (const VadSignal &s : vad.add(level, vote)) {
                seen << toString(s);
                got.push_back(s);
            }
        }
        return seen;
    }
    // Two seconds of a quiet room at -80 dBFS: the floor stays at -70.
    void quietRoom() { EXPECT_TRUE(frames(40, -80).isEmpty()); }
    // The assistant's reply plays from now.
    void replyPlays()
    {
        vad.setSpeaking(true);
        vad.playbackStarted();
    }

    ManualClock clock;
    ScopedClock scope{clock};
    Vad vad;
    std::vector<VadSignal> got; // every signal so far
};

TEST_F(VadTest, TheFloorIsTheMedianOfQuietFramesButNeverBelowMinus70)
{
    EXPECT_EQ(vad.noiseFloor(), -70);
    quietRoom();
    EXPECT_EQ(vad.noiseFloor(), -70);
    // A louder room, never loud enough to start an utterance.
    frames(40, -60);
    frames(20, -50);
    EXPECT_EQ(vad.noiseFloor(), -55); // 20 at -60 and 20 at -50
    frames(1, -50);
    EXPECT_EQ(vad.noiseFloor(), -50);
    vad.reset();
    EXPECT_EQ(vad.noiseFloor(), -70);
}

TEST_F(VadTest, OnLoudnessAloneAStartTakesTwelveDecibelsFor250Ms)
{
    quietRoom();
    EXPECT_TRUE(frames(10, -61).isEmpty()); // floor + 9
    EXPECT_TRUE(frames(1, -80).isEmpty());
    EXPECT_TRUE(frames(4, -50).isEmpty());
    // The fifth loud frame, begun at 2550, ends at t_first + 250; the onset is the first loud frame.
    EXPECT_EQ(frames(1, -50), QStringList{"VadSpeechStart(at 2800, onset 2550)"});
    EXPECT_TRUE(vad.capturing());
}

TEST_F(VadTest, WithAModelEightDecibelsDoButThreeOfTheLastFiveVotesMustBeTrue)
{
    vad.setModelPresent(true);
    quietRoom();
    EXPECT_EQ(frames(5, -61), QStringList{"VadSpeechStart(at 2250, onset 2000)"});

    vad.reset();
    quietRoom();
    // Votes T F T F F T T: the fifth and sixth frames hold two true votes among the last five.
    const QStringList seen = frames(7, -61, {true, false, true, false, false, true, true});
    EXPECT_EQ(seen, QStringList{"VadSpeechStart(at 2350, onset 2100)"});
}

TEST_F(VadTest, SilenceEndsTheUtteranceAtItsLengthAfterTheLastSpeech)
{
    quietRoom();
    ASSERT_EQ(frames(5, -50).size(), 1); // starts at 2250, the capture from 2000
    frames(6, -50);                      // speech until 2550
    frames(1, -90);
    frames(2, -50); // a loud pair is a click, not speech
    QStringList seen;
    int at = 2700;
    while (seen.isEmpty() && at < 10'000) {
        seen = frames(1, -90);
        at += 50;
    }
    EXPECT_EQ(at, 2550 + 1200);
    EXPECT_EQ(seen, QStringList{"VadSpeechEnd(at 3750, onset 2550)"});
    EXPECT_EQ(std::get<VadSpeechEnd>(got.back()).speechMs, 550);
    EXPECT_FALSE(vad.capturing());
}

TEST_F(VadTest, AnUtteranceOfFewerThanFiveVoicedFramesIsNoise)
{
    struct Case {
        int voicedAfterStart; // loud frames with true votes after a start that counted three
        QString end;
    };
    for (const Case &c : {Case{1, "VadNoise(at 3450, onset 2000)"}, Case{2, "VadSpeechEnd(at 3450, onset 2250)"}}) {
        vad.reset();
        vad.setModelPresent(true);
        quietRoom();
        ASSERT_EQ(frames(5, -50, {true, true, true, false, false}).size(), 1);
        frames(c.voicedAfterStart, -50);
        QStringList seen;
        for (int k = 0; k < 40 && seen.isEmpty(); ++k)
            seen = frames(1, -90);
        EXPECT_EQ(seen, QStringList{c.end});
    }
    EXPECT_EQ(std::get<VadSpeechEnd>(got.back()).speechMs, 250);
}

TEST_F(VadTest, TwoMinutesOfSpeechAreCut)
{
    quietRoom();
    ASSERT_EQ(frames(5, -50).size(), 1); // capture from 2000
    EXPECT_EQ(frames(2394, -50), QStringList());
    EXPECT_EQ(frames(1, -50), QStringList{"VadSpeechEnd(at 122000, onset 122000, 2 min)"});
    const auto &end = std::get<VadSpeechEnd>(got.back());
    EXPECT_EQ(end.speechMs, 120'000);
    EXPECT_TRUE(end.forced);
    EXPECT_FALSE(vad.capturing());
}

TEST_F(VadTest, HoldToTalkStartsAndEndsOnlyByHandOrTheCut)
{
    vad.setHoldToTalk(true);
    quietRoom();
    EXPECT_TRUE(frames(20, -30).isEmpty());
    EXPECT_FALSE(vad.holdEnd());
    const auto start = vad.holdStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(toString(*start), "VadSpeechStart(at 3000, onset 3000)");
    EXPECT_FALSE(vad.holdStart());
    EXPECT_TRUE(frames(100, -100).isEmpty()); // five seconds of silence do not end it
    const auto end = vad.holdEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(toString(*end), "VadSpeechEnd(at 8000, onset 8000)");
    EXPECT_EQ(std::get<VadSpeechEnd>(*end).speechMs, std::nullopt);

    ASSERT_TRUE(vad.holdStart());
    EXPECT_TRUE(frames(2399, -100).isEmpty());
    EXPECT_EQ(frames(1, -100), QStringList{"VadSpeechEnd(at 128000, onset 128000, 2 min)"});
}

TEST_F(VadTest, WithBargeInOffNothingStartsWhileTheAssistantSpeaks)
{
    vad.setBargeIn(false);
    quietRoom();
    replyPlays();
    EXPECT_TRUE(frames(100, -20).isEmpty());
    EXPECT_FALSE(vad.holdStart());
    EXPECT_EQ(vad.noiseFloor(), -70); // the assistant's voice did not enter the floor
}

TEST_F(VadTest, BargeInWaitsForThePlaybackToSettleThenNeeds18DecibelsAnd4Of6Votes)
{
    struct Case {
        double level;
        int count;
        std::vector<bool> votes;
        QString start;
    };
    // 1200 ms of echo at -40 lift the floor to -40; from 3200 the user speaks.
    const std::vector<Case> cases{
        {-20, 6, {true}, "VadBargeIn(at 3500, onset 3200)"},
        {-20, 6, {false, false, true, true, true, true}, "VadBargeIn(at 3500, onset 3200)"},
        {-20, 7, {false, false, false, true, true, true, true}, "VadBargeIn(at 3550, onset 3250)"},
        {-23, 10, {true}, ""},
    };
    for (const Case &c : cases) {
        vad.setSpeaking(false);
        vad.reset();
        quietRoom();
        replyPlays();
        EXPECT_TRUE(frames(24, -40).isEmpty()); // loud over the quiet room, but the playback just began
        const QStringList seen = frames(c.count, c.level, c.votes);
        EXPECT_EQ(seen, c.start.isEmpty() ? QStringList() : QStringList{c.start}) << c.level;
    }
}

TEST_F(VadTest, ReplyPiecesCloseTogetherKeepThePlaybackMark)
{
    struct Case {
        int frameGapMs;
        qint64 wallGapMs;
        bool keepsMark;
    };
    for (const Case &c : {Case{600, 600, true}, Case{1500, 1500, false}, Case{600, 1500, false}}) {
        vad.setSpeaking(false);
        vad.reset();
        quietRoom();
        replyPlays();    // mark at 2000
        frames(30, -80); // 1500 ms of the first piece
        vad.playbackStopped();
        frames(c.frameGapMs / 50, -80);
        clock.advance(c.wallGapMs);
        vad.playbackStarted();
        // With the old mark the user may barge in at once; a new one holds off for 1200 ms.
        const QStringList seen = frames(6, -20);
        EXPECT_EQ(seen.size(), c.keepsMark ? 1 : 0) << c.frameGapMs << " " << c.wallGapMs;
    }
}

TEST(VadClampTest, SilenceLengthsStayIn600To2500)
{
    for (auto [in, out] : {std::pair{100, 600}, {9000, 2500}, {1500, 1500}, {600, 600}, {2500, 2500}})
        EXPECT_EQ(Vad::clampSilence(in), out) << in;
    Vad vad;
    vad.setSilenceMs(100);
    EXPECT_EQ(vad.silenceMs(), 600);
}

} // namespace
