// The video engines' rules: the player engine over a scripted player, the audio guard over a scripted
// engine with a counting claim, and the renewing engine with scripted passes on a manual clock.
#include "api/api_exception.h"
#include "base/await_gate.h"
#include "base/debug_log.h"
#include "engine/clock.h"
#include "media/ui/video_engine.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <list>
#include <memory>
#include <stdexcept>

namespace doz::test::video_engine {
namespace {

using namespace std::chrono_literals;

// The list is a function-local static, so it outlives each fixture and carries lines from one test
// into the next unless PrintCapture empties it. capturePrint reaches the same list through this
// reference.
QStringList &printed()
{
    static QStringList lines;
    return lines;
}

// The sink is given as the address of a plain function, which can hold no state of its own, so the
// lines go into the static list.
void capturePrint(const QString &line)
{
    printed().append(line);
}

// Captures the debug print for one test.
struct PrintCapture {
    PrintCapture()
    {
        // Emptied before the sink is set, so the list starts with this test's own lines and a
        // comparison of the whole list holds.
        printed().clear();
        setDebugPrintSink(&capturePrint);
    }
    ~PrintCapture() { setDebugPrintSink(nullptr); }
};

// Whole milliseconds by integer division: 2'000'000 µs gives "2000", and a rest below 1000 µs is
// dropped, so 8'000'001 µs gives "8000".
QString ms(Micros t)
{
    return QString::number(t.count() / 1000);
}

// A player whose events the test sends; it records what it was told.
class ScriptedPlayer final : public VideoPlayerLayer {
public:
    QStringList calls;
    // The body never suspends: a QCoro task starts running when it is called, so the call is
    // recorded and finished before the caller gets the task back. The headers are left unnamed and
    // are not recorded.
    QCoro::Task<> open(QString address, HeaderList, Micros start, bool play) override
    {
        calls << QStringLiteral("open %1 %2 %3").arg(address, ms(start), play ? "play" : "paused");
        co_return;
    }
    QCoro::Task<> play() override
    {
        calls << QStringLiteral("play");
        co_return;
    }
    QCoro::Task<> pause() override
    {
        calls << QStringLiteral("pause");
        co_return;
    }
    QCoro::Task<> seek(Micros position) override
    {
        calls << QStringLiteral("seek ") + ms(position);
        co_return;
    }
    QCoro::Task<> setVolume(double volume) override
    {
        calls << QStringLiteral("volume %1").arg(volume);
        co_return;
    }
    // Makes a new widget without a parent on each call, so the caller has to own it.
    QWidget *view() override { return new QWidget; }
};

// Each test starts with an engine already opened over a ScriptedPlayer. The test emits the
// player's signals by hand, moves time with the manual clock, and reads the outcome from the
// engine's status, the player's recorded calls and the captured print.
class PlayerEngineTest : public ::testing::Test {
protected:
    // The order of the members matters: scoped refers to clock, so clock comes first and is
    // destroyed last, and the engine comes last, so it goes while the clock and the print sink are
    // still in place.
    ManualClock clock;
    ScopedClock scoped{clock};
    PrintCapture capture;
    ScriptedPlayer *player = nullptr;
    std::unique_ptr<MpvVideoEngine> engine;

    void SetUp() override
    {
        auto p = std::make_unique<ScriptedPlayer>();
        // The raw pointer is taken before the move hands ownership to the engine. It is valid only
        // while the engine keeps the player, which dispose ends.
        player = p.get();
        engine = std::make_unique<MpvVideoEngine>(std::move(p));
        await(engine->open(QStringLiteral("http://x/v"), {}));
    }
    void TearDown() override
    {
        // This also runs after a test that has already disposed the engine, so a second dispose
        // must be harmless.
        await(engine->dispose());
        // No timer may stay armed after dispose: a wait begun by an error has to be taken down
        // with the engine.
        EXPECT_EQ(clock.armedCount(), 0);
    }
    const VideoStatus &status() { return engine->status().value(); }
};

TEST_F(PlayerEngineTest, FailedToOpenFailsAtOnce)
{
    // The player is set playing first, so the test shows that this error clears the flag. Playing
    // does not protect against it, as it does against other errors in the next test.
    emit player->playingChanged(true);
    emit player->errorMessage(QStringLiteral("Failed to open: loading failed"));
    EXPECT_EQ(status().error, "Failed to open: loading failed");
    EXPECT_FALSE(status().playing);
    EXPECT_FALSE(status().buffering);
    EXPECT_EQ(printed(), QStringList{"video: Failed to open: loading failed"});
}

TEST_F(PlayerEngineTest, AnotherErrorFailsOnlyWhenNothingPlaysAndNoWidthWasSeen)
{
    struct Case {
        const char *name;
        std::function<void(ScriptedPlayer &)> meanwhile;
        bool fails;
    };
    // The first two flags are judged differently. Playing counts only if it holds when the wait
    // ends, so a player that played and stopped again still fails, while a width reported once is
    // enough to keep the error away.
    const Case cases[] = {
        {"nothing happens", [](ScriptedPlayer &) {}, true},
        {"it plays", [](ScriptedPlayer &p) { emit p.playingChanged(true); }, false},
        {"a picture showed", [](ScriptedPlayer &p) { emit p.widthChanged(320); }, false},
        {"played and stopped again",
         [](ScriptedPlayer &p) {
             emit p.playingChanged(true);
             emit p.playingChanged(false);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Opening again must clear what the case before left behind. Without it the width of 320
        // from the third case would keep the fourth from failing, and the error of the first would
        // make the second fail its check at 1499 ms.
        await(engine->open(QStringLiteral("http://x/v"), {}));
        emit player->errorMessage(QStringLiteral("Playback failed: audio decoder"));
        // The wait is 1500 ms: at 1499 there must be no error yet, then the case's events come,
        // and the last millisecond brings the verdict.
        clock.advance(1499);
        EXPECT_TRUE(status().error.isEmpty());
        c.meanwhile(*player);
        clock.advance(1);
        EXPECT_EQ(status().error.isEmpty(), !c.fails);
        if (c.fails) {
            EXPECT_FALSE(status().buffering);
        }
    }
}

TEST_F(PlayerEngineTest, StreamLossCountsFromOneSecondAfterTheOpenAndOnlyOnce)
{
    // No time has passed since the open in SetUp. The two entries that follow, at 0 and 999 ms,
    // have the prefix, level and text of a lost stream, so only their time keeps them from
    // counting.
    emit player->playingChanged(true);
    emit player->logEntry("ffmpeg", "error", "http: HTTP error 503");
    clock.advance(999);
    emit player->logEntry("ffmpeg", "error", "tcp: Connection reset by peer");
    EXPECT_TRUE(status().error.isEmpty());
    EXPECT_TRUE(status().playing);

    // Now exactly 1000 ms after the open; the limit itself already counts, as LostStreamPatterns
    // relies on too.
    clock.advance(1);
    // Lines that do not mean a lost stream change nothing at any time.
    emit player->logEntry("ffmpeg", "warn", "http: will reconnect");
    // Each of the three lines misses on a different point: the first has only the level "warn",
    // this one has neither a network prefix nor a network text, and the next has a network text
    // under the prefix "cplayer".
    emit player->logEntry("vd", "error", "Error while decoding frame");
    emit player->logEntry("cplayer", "error", "http: not from the network layer");
    EXPECT_TRUE(status().error.isEmpty());

    emit player->logEntry("ffmpeg", "error", "tls: The TLS connection was non-properly terminated.");
    EXPECT_EQ(status().error, "tls: The TLS connection was non-properly terminated.");
    EXPECT_FALSE(status().playing);
    EXPECT_FALSE(status().buffering);
    // This line would count as a loss by itself. The first error has to stand, and the print below
    // must hold one line only.
    emit player->logEntry("stream", "error", "Stream ends early: partial file");
    EXPECT_EQ(status().error, "tls: The TLS connection was non-properly terminated.");
    // The print names the log prefix in brackets, while the status error holds the bare text.
    EXPECT_EQ(printed(),
              QStringList{"video: stream lost: [ffmpeg] tls: The TLS connection was non-properly terminated."});
}

TEST_F(PlayerEngineTest, LostStreamPatterns)
{
    const std::pair<const char *, const char *> lost[] = {{"ffmpeg", "Seek failed"},
                                                          {"ffmpeg", "https: error"},
                                                          {"demux", "Read failed: partial file"}};
    for (const auto &[prefix, text] : lost) {
        SCOPED_TRACE(text);
        // The second from which losses count starts again with each open, so every pattern needs
        // its own open and its own 1000 ms.
        await(engine->open(QStringLiteral("http://x/v"), {}));
        clock.advance(1000);
        emit player->logEntry(prefix, "error", text);
        EXPECT_EQ(status().error, text);
    }
}

TEST_F(PlayerEngineTest, PlayAfterTheEndStartsFromTheBeginning)
{
    // A position of 8 s alone does not mean the end: the play that follows must go out without a
    // seek. Only the completed flag adds "seek 0" in front of it.
    emit player->positionChanged(8s);
    player->calls.clear();
    await(engine->play());
    EXPECT_EQ(player->calls, QStringList{"play"});
    emit player->completedChanged(true);
    player->calls.clear();
    await(engine->play());
    EXPECT_EQ(player->calls, (QStringList{"seek 0", "play"}));
}

TEST_F(PlayerEngineTest, EventsFillTheStatusAndADisposedEngineStaysQuiet)
{
    await(engine->open(QStringLiteral("http://x/v"), {}, 2s, false));
    EXPECT_EQ(player->calls.last(), "open http://x/v 2000 paused");
    // The start position is in the status before the player has sent any position.
    EXPECT_EQ(status().position, 2s);
    // One microsecond over 8 s, to show that the duration is kept exactly and not rounded to
    // milliseconds.
    emit player->durationChanged(8'000'001us);
    emit player->bufferedChanged(5s);
    emit player->widthChanged(320);
    emit player->heightChanged(180);
    emit player->bufferingChanged(false);
    emit player->volumeChanged(0);
    // The whole status is compared, so every field not named here must still have its initial
    // value; playing is among them, since the open asked for paused.
    EXPECT_EQ(status(), VideoStatus::initial.copyWith({.buffering = false,
                                                       .position = 2s,
                                                       .duration = 8'000'001us,
                                                       .buffered = 5s,
                                                       .width = 320,
                                                       .height = 180,
                                                       .muted = true}));
    // Values that carry no number need a fixed meaning: a NaN volume counts as not muted, and a
    // missing width becomes 0.
    emit player->volumeChanged(std::nan(""));
    emit player->widthChanged(std::nullopt);
    EXPECT_FALSE(status().muted);
    EXPECT_EQ(status().width, 0);
    await(engine->setMuted(true));
    EXPECT_EQ(player->calls.last(), "volume 0");

    // Starts the 1500 ms wait of an ordinary error. The 2000 ms below go past its end, so a wait
    // that outlived dispose would show up as a change.
    emit player->errorMessage(QStringLiteral("Playback failed: late"));
    int changes = 0;
    // Connected before dispose, so a change published by dispose itself would be counted too.
    QObject::connect(&engine->status(), &VideoStatusValue::changed, [&] { ++changes; });
    await(engine->dispose()); // frees the player; the error's wait ends in silence
    // The player is gone by now, and the pointer would otherwise dangle.
    player = nullptr;
    clock.advance(2000);
    EXPECT_EQ(changes, 0);
}

// --- Audio guard -----------------------------------------------------------------------------------

// An engine that does what the test scripts: it records calls and fails opens and plays on demand,
// publishing the open's status first as the player engine does.
class ScriptedEngine final : public VideoEngine {
public:
    QStringList calls;
    bool failOpen = false;
    bool failPlay = false;
    VideoStatusValue *value = new VideoStatusValue(this);

    // Changes only the fields named and keeps the others: {.completed = true} leaves playing and
    // position as they were.
    void report(const VideoStatusChange &change) { value->set(value->value().copyWith(change)); }

    QCoro::Task<> open(QString address, HeaderList headers, Micros start, bool play) override
    {
        // Only the value of the first header is recorded, or "-" when there are none. The renewing
        // tests read from it which ticket an open used.
        const QByteArray auth = headers.isEmpty() ? QByteArray("-") : headers.first().second;
        calls << QStringLiteral("open %1 %2 %3 %4")
                     .arg(address, QString::fromUtf8(auth), ms(start), play ? "play" : "paused");
        // Playing and muted are not touched here; a test that needs them changed reports them
        // itself.
        report({.buffering = true, .completed = false, .position = start, .width = 0, .height = 0, .error = QString()});
        // By now the call is recorded and the status is out. The exception is kept in the task and
        // reaches the caller when the task is awaited, not at the call.
        if (failOpen)
            throw std::runtime_error("Failed to open: loading failed");
        co_return;
    }
    QCoro::Task<> play() override
    {
        calls << QStringLiteral("play");
        // The attempt is recorded even when it fails.
        if (failPlay)
            throw std::runtime_error("no player");
        co_return;
    }
    QCoro::Task<> pause() override
    {
        calls << QStringLiteral("pause");
        co_return;
    }
    QCoro::Task<> seek(Micros position) override
    {
        calls << QStringLiteral("seek ") + ms(position);
        co_return;
    }
    QCoro::Task<> setMuted(bool muted) override
    {
        calls << (muted ? QStringLiteral("mute") : QStringLiteral("unmute"));
        co_return;
    }
    QWidget *view() override { return new QWidget; }
    VideoStatusValue &status() override { return *value; }
    QCoro::Task<> dispose() override
    {
        calls << QStringLiteral("dispose");
        value->dispose();
        co_return;
    }
};

// Counts audio users as the app's audio output does; a release called twice is counted apart.
struct AudioCount {
    int claims = 0;
    int releases = 0;
    int repeated = 0;
    // The functions handed out refer to this object, so it must outlive the guard; the tests
    // declare it first.
    GuardedVideoEngine::Claim claim()
    {
        return [this] {
            ++claims;
            // The flag is made anew for each claim and shared by all copies of its release
            // function. Two claims can thus be told apart, while a copied release still counts as
            // the same one.
            auto done = std::make_shared<bool>(false);
            return [this, done] {
                // A second call goes into repeated and leaves releases alone, so a double release
                // cannot pass for the release of another claim.
                if (*done) {
                    ++repeated;
                    return;
                }
                *done = true;
                ++releases;
            };
        };
    }
};

TEST(GuardedVideoEngine, EachEndOfSoundReleasesTheClaimExactlyOnce)
{
    struct Case {
        const char *name;
        std::function<void(GuardedVideoEngine &, ScriptedEngine &)> start;
        std::function<void(GuardedVideoEngine &, ScriptedEngine &)> end;
    };
    const auto openPlaying = [](GuardedVideoEngine &g, ScriptedEngine &) {
        await(g.open(QStringLiteral("http://x/v"), {}));
    };
    const auto play = [](GuardedVideoEngine &g, ScriptedEngine &) { await(g.play()); };
    // In the first four cases start takes the claim and end gives it back. In the two failing
    // cases start only arms the failure, so the claim is both taken and released within the call
    // that throws.
    const Case cases[] = {
        {"pause", openPlaying, [](GuardedVideoEngine &g, ScriptedEngine &) { await(g.pause()); }},
        {"completion", play, [](GuardedVideoEngine &, ScriptedEngine &e) { e.report({.completed = true}); }},
        {"open without play", play,
         [](GuardedVideoEngine &g, ScriptedEngine &) { await(g.open(QStringLiteral("http://x/w"), {}, 0s, false)); }},
        {"dispose", openPlaying, [](GuardedVideoEngine &g, ScriptedEngine &) { await(g.dispose()); }},
        {"failed open", [](GuardedVideoEngine &, ScriptedEngine &e) { e.failOpen = true; },
         [](GuardedVideoEngine &g, ScriptedEngine &) {
             EXPECT_THROW(await(g.open(QStringLiteral("http://x/v"), {})), std::runtime_error);
         }},
        {"failed play", [](GuardedVideoEngine &, ScriptedEngine &e) { e.failPlay = true; },
         [](GuardedVideoEngine &g, ScriptedEngine &) { EXPECT_THROW(await(g.play()), std::runtime_error); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AudioCount audio;
        auto inner = std::make_unique<ScriptedEngine>();
        // The reference stays good after the move, because only the pointer changes hands and the
        // engine itself stays where it is.
        ScriptedEngine &scripted = *inner;
        GuardedVideoEngine guard(std::move(inner), audio.claim());
        c.start(guard, scripted);
        c.end(guard, scripted);
        EXPECT_EQ(audio.claims, 1);
        EXPECT_EQ(audio.releases, 1);
        // Nothing after the end claims or releases again.
        scripted.report({.completed = false});
        // Completed goes to false first, so that this is a real change to true even in the
        // completion case, where it was true already. For the dispose case the next line is a
        // second dispose.
        scripted.report({.completed = true});
        await(guard.dispose());
        EXPECT_EQ(audio.claims, 1);
        EXPECT_EQ(audio.releases, 1);
        EXPECT_EQ(audio.repeated, 0);
    }
}

TEST(VideoEngineFactory, TheFactoryCanBeReplacedAndRestored)
{
    ScriptedEngine *made = nullptr;
    // The factory hands ownership to its caller and notes the raw pointer in a local variable, so
    // it must be replaced before this test ends.
    VideoEngine::setFactory([&made]() -> std::unique_ptr<VideoEngine> {
        auto engine = std::make_unique<ScriptedEngine>();
        made = engine.get();
        return engine;
    });
    auto scripted = VideoEngine::create();
    EXPECT_EQ(scripted.get(), made);
    // An empty function brings back the built-in choice. Without this line later tests would get
    // scripted engines from a factory that refers to a dead local.
    VideoEngine::setFactory({});
    auto real = VideoEngine::create();
    EXPECT_NE(dynamic_cast<MpvVideoEngine *>(real.get()), nullptr);
    EXPECT_EQ(real->status().value(), VideoStatus::initial);
    await(real->dispose());
}

TEST(GuardedVideoEngine, TwoPlaysMakeOneClaimAndThePauseReleasesIt)
{
    AudioCount audio;
    auto inner = std::make_unique<ScriptedEngine>();
    ScriptedEngine &scripted = *inner;
    GuardedVideoEngine guard(std::move(inner), audio.claim());
    // The guard passes on the inner engine's own status object and not a copy, so one report
    // reaches everybody who listens.
    EXPECT_EQ(&guard.status(), &scripted.status());
    await(guard.open(QStringLiteral("http://x/v"), {{"Authorization", "Bearer t"}}, 3s, false));
    // A paused open makes no sound, so it takes no claim.
    EXPECT_EQ(audio.claims, 0);
    await(guard.play());
    await(guard.play());
    EXPECT_EQ(audio.claims, 1);
    EXPECT_EQ(audio.releases, 0);
    await(guard.pause());
    EXPECT_EQ(audio.releases, 1);
    await(guard.seek(2s));
    await(guard.setMuted(true));
    // Both plays reach the inner engine; only the claim is held to one. Address, headers and start
    // go through unchanged.
    EXPECT_EQ(scripted.calls,
              (QStringList{"open http://x/v Bearer t 3000 paused", "play", "play", "pause", "seek 2000", "mute"}));
    await(guard.dispose());
    EXPECT_EQ(audio.releases, 1);
    EXPECT_EQ(audio.repeated, 0);
}

// --- Renewing engine -------------------------------------------------------------------------------

class RenewingTest : public ::testing::Test {
protected:
    // As in PlayerEngineTest, the clock is declared before everything that refers to it. It also
    // gives the time for the passes' expiry, so a ticket ages only when a test advances it.
    ManualClock clock;
    ScopedClock scoped{clock};
    PrintCapture capture;
    ScriptedEngine *inner = nullptr;
    std::unique_ptr<RenewingEngine> engine;
    // The passes asked for: their renew flags; while hold is set each waits at a gate of its own.
    QList<bool> renews;
    bool hold = false;
    // A list, because each waiting pass keeps a reference to its gate, and adding another gate
    // must not move the ones before it.
    std::list<Gate> gates;
    std::optional<QString> passFailure;
    qint64 validForMs = 600'000;
    // Raised only for a pass that succeeds, so "Bearer t2" names the second ticket given out,
    // whatever failed in between.
    int ticketNumber = 0;

    // The fixture comes in as a parameter, which is copied into the coroutine's frame. The lambda
    // in SetUp only calls this function, so nothing depends on that lambda's captures after the
    // pass has suspended.
    static QCoro::Task<Api::PlayerPass> pass(RenewingTest *t, bool renew)
    {
        // Noted before the wait, so a test can count the passes asked for while they are still
        // held.
        t->renews.append(renew);
        if (t->hold) {
            Gate &gate = t->gates.emplace_back();
            co_await gate.wait();
        }
        if (t->passFailure)
            throw ApiException(503, *t->passFailure);
        const QByteArray ticket = "Bearer t" + QByteArray::number(++t->ticketNumber);
        // The expiry is a point in time, taken after the wait: a pass given at 1'000 ms with
        // 20'000 ms of validity ends at 21'000.
        co_return Api::PlayerPass{{{"Authorization", ticket}}, t->clock.nowMs() + t->validForMs};
    }

    void SetUp() override
    {
        auto scripted = std::make_unique<ScriptedEngine>();
        inner = scripted.get();
        engine = std::make_unique<RenewingEngine>(
            std::move(scripted), [this](bool renew) { return pass(this, renew); }, [this] { return clock.nowMs(); });
    }
    void TearDown() override
    {
        // Waiting passes are let go first, so that none stays suspended at a gate when the
        // fixture's members are destroyed.
        release();
        await(engine->dispose());
        spinOnce();
    }
    void release()
    {
        // Cleared before the gates open, so a pass asked for by whatever resumes here is not held
        // in turn.
        hold = false;
        for (Gate &g : gates)
            g.open();
    }
    const VideoStatus &shown() { return engine->status().value(); }
    // The inner player settles at a position: loaded, not buffering, 8 s long, 6 s buffered.
    void settle(Micros position, bool playing = true)
    {
        inner->report({.playing = playing,
                       .buffering = false,
                       .position = position,
                       .duration = 8s,
                       .buffered = 6s,
                       .width = 320,
                       .height = 180});
    }
    // The position is not part of the report, so it stays where the last settle put it.
    void lose() { inner->report({.playing = false, .buffering = false, .error = QStringLiteral("http: reset")}); }
    void openPlaying()
    {
        // None of these arguments may get through. The inner engine is opened with the pass's
        // ticket, from 0 and playing, as the first test checks.
        await(engine->open(QStringLiteral("http://node/v"), {{"Authorization", "ignored"}}, 5s, false));
        settle(0s);
    }
};

TEST_F(RenewingTest, OpensWithAPassAtTheStartPlaying)
{
    openPlaying();
    EXPECT_EQ(renews, QList<bool>{false});
    EXPECT_EQ(inner->calls, QStringList{"open http://node/v Bearer t1 0 play"});
    EXPECT_EQ(shown().width, 320);
}

TEST_F(RenewingTest, ThreeLostStreamsIn300SecondsReopenWhereTheyWereTheFourthShows)
{
    openPlaying();
    for (int i = 1; i <= 3; ++i) {
        // The steps are 1 s each, small enough to be shown as ordinary forward movement.
        settle(Micros(i * 1s));
        // The three losses fall at 60, 120 and 180 s. The fourth comes with no further advance,
        // 120 s after the first, and finds the allowance used up.
        clock.advance(60'000);
        lose();
        EXPECT_EQ(inner->calls.last(),
                  QStringLiteral("open http://node/v Bearer t%1 %2 play").arg(i + 1).arg(i * 1000));
        EXPECT_TRUE(shown().error.isEmpty());
        EXPECT_EQ(shown().position, Micros(i * 1s));
        EXPECT_TRUE(shown().buffering);
    }
    // The first open asks for a pass without renewal, and each loss asks for a new one.
    EXPECT_EQ(renews, (QList<bool>{false, true, true, true}));
    settle(3s);
    lose();
    EXPECT_EQ(inner->calls.size(), 4);
    EXPECT_EQ(shown().error, "http: reset");

    // Opened again by the user: once the first failure is more than 300 s old, a new one reopens again.
    await(engine->open(QStringLiteral("http://node/v"), {}));
    settle(0s);
    // The time is now 361 s, which is 301 s after the first loss. With that one out of the window,
    // a reopen is allowed again.
    clock.advance(181'000);
    lose();
    EXPECT_EQ(inner->calls.size(), 6);
    EXPECT_EQ(inner->calls.last(), "open http://node/v Bearer t6 0 play");
    EXPECT_TRUE(shown().error.isEmpty());
}

TEST_F(RenewingTest, AFailureRepeatingWhileAReopenSettlesStartsNoSecondOne)
{
    openPlaying();
    settle(2s);
    hold = true;
    lose();
    inner->report({.position = 2'500'000us}); // the same failure again, with another field changed
    lose();
    EXPECT_EQ(renews, (QList<bool>{false, true}));
    release();
    spinOnce();
    // The target is the position at the first loss: 2000, not the 2500 reported while the pass was
    // still held.
    EXPECT_EQ(inner->calls.last(), "open http://node/v Bearer t2 2000 play");
    EXPECT_EQ(inner->calls.size(), 2);
}

TEST_F(RenewingTest, PlayPauseAndMutePressedWhileItSettlesSurviveTheReopen)
{
    openPlaying();
    settle(2s);
    // Reached in two steps, because a jump from 0 to 4 s would be over the forward limit and would
    // not be shown.
    settle(4s);
    hold = true;
    lose();
    await(engine->pause());
    await(engine->setMuted(true));
    EXPECT_FALSE(shown().playing);
    EXPECT_TRUE(shown().muted);
    EXPECT_EQ(shown().position, 4s);
    release();
    spinOnce();
    // Pause and mute go to the inner engine at once, and they also shape the reopen: it starts
    // paused, and mute is sent once more after it.
    EXPECT_EQ(inner->calls.mid(1), (QStringList{"pause", "mute", "open http://node/v Bearer t2 4000 paused", "mute"}));

    // Still settling: the player is at another place or buffering; the status holds the target.
    settle(0s, false);
    EXPECT_EQ(shown().position, 4s);
    EXPECT_TRUE(shown().buffering);
    // ScriptedEngine only records setMuted, so the test reports the muted state itself.
    inner->report({.muted = true});
    // Close enough to the 4 s target and no longer buffering, so the reopen counts as settled and
    // the player's own values show again.
    settle(4'200'000us, false);
    EXPECT_EQ(shown().position, 4'200'000us);
    EXPECT_FALSE(shown().buffering);
    EXPECT_FALSE(shown().playing);
    EXPECT_TRUE(shown().muted);

    // And the other way round: play pressed while the next reopen settles.
    await(engine->pause());
    hold = true;
    lose();
    await(engine->play());
    EXPECT_TRUE(shown().playing);
    release();
    spinOnce();
    // Only the last two calls are compared, since pause and play were recorded before the gate
    // opened.
    EXPECT_EQ(inner->calls.mid(inner->calls.size() - 2),
              (QStringList{"open http://node/v Bearer t3 4200 play", "mute"}));
}

TEST_F(RenewingTest, AFailingPassShowsAnErrorAndNoTicketInTheLog)
{
    openPlaying();
    settle(2s);
    // Set after the open, so the first pass was given and only the renewal fails.
    passFailure = QStringLiteral("Không kết nối được máy chủ.");
    lose();
    EXPECT_EQ(shown().error, "Không kết nối được máy chủ.");
    EXPECT_FALSE(shown().playing);
    EXPECT_FALSE(shown().buffering);
    EXPECT_EQ(printed(), QStringList{"video: no new ticket: Không kết nối được máy chủ."});
    EXPECT_EQ(inner->calls.size(), 1);
}

TEST_F(RenewingTest, SeekOnAnExpiringTicketReopensOutsideTheBufferAndSeeksInside)
{
    validForMs = 20'000; // under 30 s left from the start
    openPlaying();
    settle(2s);
    await(engine->seek(5s)); // inside [0, 6 s]
    EXPECT_EQ(inner->calls.last(), "seek 5000");
    settle(5s);
    await(engine->seek(7s)); // beyond what is buffered
    EXPECT_EQ(inner->calls.last(), "open http://node/v Bearer t2 7000 play");
    // A reopen caused by a seek asks without the renew flag, unlike one caused by a loss.
    EXPECT_EQ(renews, (QList<bool>{false, false}));
    EXPECT_EQ(shown().position, 7s);
    settle(7s);
    EXPECT_FALSE(shown().buffering);
    // The reopened stream holds from 7 s on: 5 s is no longer cached.
    await(engine->seek(5s));
    // The reported buffer end is still 6 s, so 5 s looks covered by that value alone; the engine
    // must also remember that this stream began at 7 s.
    EXPECT_EQ(inner->calls.last(), "open http://node/v Bearer t3 5000 play");
}

TEST_F(RenewingTest, SeekOnALongLivedTicketSeeksEvenOutsideTheBuffer)
{
    openPlaying();
    settle(2s);
    // The ticket has 600 s left, so a seek beyond the 6 s buffered can stay on the open stream.
    await(engine->seek(7s));
    EXPECT_EQ(inner->calls.last(), "seek 7000");
    EXPECT_EQ(inner->calls.size(), 2);
    inner->report({.position = 7s}); // the seek explains the jump
    EXPECT_EQ(shown().position, 7s);
}

TEST_F(RenewingTest, UnexplainedForwardJumpsAreNotShownBackwardOnesAre)
{
    openPlaying();
    settle(2s);
    settle(5'100'000us); // 3.1 s ahead
    EXPECT_EQ(shown().position, 2s);
    // Measured from the 2 s still shown, not from the 5.1 s that was held back.
    settle(4'900'000us); // 2.9 s ahead
    EXPECT_EQ(shown().position, 4'900'000us);
    settle(1s);
    EXPECT_EQ(shown().position, 1s);
}

TEST_F(RenewingTest, DisposeStopsAReopenInFlight)
{
    openPlaying();
    settle(2s);
    hold = true;
    lose();
    int changes = 0;
    QObject::connect(&engine->status(), &VideoStatusValue::changed, [&] { ++changes; });
    await(engine->dispose());
    // The pass arrives only after dispose. The resumed reopen must then stop without another open,
    // so "dispose" stays the last call.
    release();
    spinOnce();
    EXPECT_EQ(inner->calls.last(), "dispose");
    EXPECT_EQ(changes, 0);
}

} // namespace
} // namespace doz::test::video_engine
