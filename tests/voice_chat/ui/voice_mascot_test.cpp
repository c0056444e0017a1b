// The voice chat's mascot: poses by state, the four-beat blend between poses, the level steps,
// the mood read once per reply, still frames while inactive or with reduced motion, the blinks,
// the loop's exit beat and the switch to the fallback after a drawing failure. A scripted voice
// chat on the manual clock; the paced clock is stepped by hand.

#include "appearance/paced.h"
#include "appearance/ticker_mode.h"
#include "support/state_harness.h"
#include "voice_chat/scripted_driver.h"
#include "voice_chat/ui/mascot/mascot_controller.h"
#include "voice_chat/ui/mascot/mascot_frame.h"
#include "voice_chat/ui/mascot/mascot_painter.h"
#include "voice_chat/ui/mascot/voice_mascot.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace doz::test::voice_mascot_cases {
namespace {

using scripted_voice_chat::Made;
using scripted_voice_chat::ScriptedDriver;

// Counts the paints of one widget.
struct Paints : QObject {
    // The filter is installed on one widget and not on its children. Qt drops it by itself when
    // this object is destroyed, so a test can keep it as a plain local.
    explicit Paints(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // Passing the event on lets the widget still paint. Returning true would swallow the
        // paint, and the frame a test reads afterwards would be an old one.
        return false;
    }
    int count = 0;
};

class VoiceMascotTest : public ::testing::Test {
protected:
    VoiceMascotTest()
    {
        // Paced time and the failure flag are shared by the whole process. Without these resets a
        // mascot in a later test would mount straight into its fallback after the drawing failure
        // test.
        resetPacedClockForTests();
        resetMascotFailureForTests();
        VoiceChatDriverArgs args;
        args.chatId = 11;
        args.onEnd = [] {};
        driver = std::make_unique<ScriptedDriver>(std::move(args), made, Pending::completed(), false);
        // The source gets a bare pointer, so the driver has to outlive it. The declaration order
        // below sees to that: members go in reverse order, the source before the driver.
        source = std::make_shared<DriverMascotSource>(driver.get());
    }
    ~VoiceMascotTest() override
    {
        // The mascots and the controller go first, while the source, the app state and the manual
        // clock they were built on still exist. Work they leave posted then runs before the shared
        // state is reset, so none of it reaches the next test.
        mascots.clear();
        controller.reset();
        QApplication::processEvents();
        resetMascotFailureForTests();
        resetPacedClockForTests();
    }

    // Builds a controller without a widget, replacing an earlier one. It takes over the driver's
    // present state and level, so tests set those first. Its style is c, while mounted mascots
    // have style b and a controller of their own.
    MascotController &control()
    {
        controller = std::make_unique<MascotController>(
            source, [] { return MascotStyle::c; }, state.get());
        return *controller;
    }
    // Shows a mascot in a window of its own and returns a pointer that stays owned by the fixture.
    // Waiting for the exposure and settling afterwards means that a first frame has been painted
    // when the test goes on. The clock does not move here.
    VoiceMascot *mount(QWidget *fallback = nullptr)
    {
        auto view = std::make_unique<VoiceMascot>(VoiceMascot::Args{.source = source,
                                                                    .appState = state.get(),
                                                                    .styleOf = [] { return MascotStyle::b; },
                                                                    .size = 176,
                                                                    .fallback = fallback,
                                                                    .label = QStringLiteral("Linh vật DOZ Chat")});
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        mascots.push_back(std::move(view));
        settle();
        return mascots.back().get();
    }
    void settle()
    {
        // One round is not enough: a frame can post events and an event can ask for another frame.
        // Three rounds let such a chain run out without moving the clock.
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            FrameClock::pumpFrame();
        }
    }
    // Moves the clock in one jump and only then runs events and frames. Several beats inside one
    // jump therefore share their painting; tests that check each beat step by 50 ms.
    void advance(qint64 ms)
    {
        clock.advance(ms);
        settle();
    }
    void speak(qint64 id, const QString &text)
    {
        // The id and the text are set before the state, because the state change is what tells the
        // controller to look. In the other order it would read the mood from the previous reply.
        driver->readingIdOf = id;
        driver->reading = text;
        driver->setState(VoiceChatState::speaking);
    }
    // Moves the shared paced time, with no loop live, to a moment of a period.
    void pacedTimeTo(qint64 periodMs, qint64 atMs)
    {
        // The sums below are in whole milliseconds. A remainder in microseconds would be lost in
        // the division and the target missed.
        ASSERT_EQ(PacedLoop::pacedTimeUs() % 1000, 0);
        PacedLoop helper(1'000'000);
        // C++ keeps the sign of the left operand in %, so the period is added and the remainder
        // taken again. With a period of 5000 and a target of 1850, a paced time of 2000 gives
        // -150, then 4850, the way forward to the next period's 1850.
        qint64 left = ((atMs - PacedLoop::pacedTimeUs() / 1000) % periodMs + periodMs) % periodMs;
        while (left > 0) {
            const qint64 chunk = std::min<qint64>(left, 40);
            // Paced time moves on only while some loop has a listener, hence the empty one for
            // each chunk. 1850 ms are walked as 46 chunks of 40 and one of 10, and no loop is live
            // afterwards.
            const auto id = helper.addListener([] {});
            clock.advance(chunk); // under a beat: the stopped beat's time is kept
            helper.removeListener(id);
            left -= chunk;
        }
        ASSERT_EQ(PacedLoop::pacedTimeUs() / 1000 % periodMs, atMs);
    }

    // The clock and its scope come first, so that whatever is built after them already runs on
    // manual time and is gone before the clock is.
    ManualClock clock;
    ScopedClock scope{clock};
    StateParts parts;
    // Only a reference into the parts, which therefore have to be declared before it.
    std::unique_ptr<AppState> &state = parts.state;
    std::shared_ptr<Made> made = std::make_shared<Made>();
    std::unique_ptr<ScriptedDriver> driver;
    std::shared_ptr<DriverMascotSource> source;
    std::unique_ptr<MascotController> controller;
    std::vector<std::unique_ptr<VoiceMascot>> mascots;
};

TEST_F(VoiceMascotTest, PosesByStateAndMute)
{
    struct Case {
        VoiceChatState state;
        MascotPose open;
        MascotPose muted;
    };
    // Muting matters only in the three states that wait for or take in the user's voice. There the
    // pose falls from listen to idle; in the other rows both columns are equal.
    const QList<Case> cases{
        {VoiceChatState::idle, MascotPose::listen, MascotPose::idle},
        {VoiceChatState::listening, MascotPose::listen, MascotPose::idle},
        {VoiceChatState::capturing, MascotPose::listen, MascotPose::idle},
        {VoiceChatState::sending, MascotPose::think, MascotPose::think},
        {VoiceChatState::waitingBot, MascotPose::think, MascotPose::think},
        {VoiceChatState::speaking, MascotPose::speak, MascotPose::speak},
        {VoiceChatState::paused, MascotPose::idle, MascotPose::idle},
        {VoiceChatState::offline, MascotPose::idle, MascotPose::idle},
        {VoiceChatState::ended, MascotPose::idle, MascotPose::idle},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(poseFor(c.state, false), c.open) << int(c.state);
        EXPECT_EQ(poseFor(c.state, true), c.muted) << int(c.state);
    }
}

TEST_F(VoiceMascotTest, MutingWhileListeningBlendsToRestInFourBeatsAndLetsTheLevelGo)
{
    driver->setState(VoiceChatState::listening);
    driver->setLevel(-30);
    MascotController &c = control();
    ASSERT_EQ(c.levelStep(), 8);
    // The blend starts from the frame shown just before the change, so it is taken here, with the
    // level still at step 8.
    const MascotFrame from = c.frameFor(0, 0);
    QSignalSpy told(&c, &ValueSignal::changed);

    driver->toggleMute();
    EXPECT_EQ(c.pose(), MascotPose::idle);
    EXPECT_EQ(c.levelStep(), 0);
    const MascotFrame rest = mascotFrame(MascotPose::idle, MascotMood::neutral, 0, 0, 0);
    // Four beats of 50 ms show the blend at 0, 0.25, 0.5 and 0.75. The first still equals the old
    // frame, and the rest pose itself comes 200 ms after the mute.
    for (int beat = 0; beat < 4; ++beat) {
        EXPECT_TRUE(c.transitioning());
        EXPECT_EQ(c.frameFor(0, 0), MascotFrame::lerp(from, rest, beat * 0.25)) << beat;
        clock.advance(50);
    }
    EXPECT_FALSE(c.transitioning());
    EXPECT_EQ(c.frameFor(0, 0), rest);
    QApplication::processEvents();
    EXPECT_FALSE(MascotController::_transitionLoop().isLive());

    // The blend's beats have already sent signals, so the count is compared with this moment and
    // not with zero.
    const int before = int(told.size());
    driver->setLevel(-20); // no longer followed
    EXPECT_EQ(told.size(), before);
    EXPECT_EQ(c.levelStep(), 0);
}

TEST_F(VoiceMascotTest, LevelStepsAndWhichLoopMovesTheListeningMascot)
{
    // The pairs fit (dbfs + 60) / 40 * 11, rounded and held between 0 and 11. -40 gives 5.5 and so
    // 6, -58.2 gives 0.495 and so 0, -58.1 gives 0.52 and so 1.
    for (const auto &[dbfs, step] : QList<std::pair<double, int>>{{-100, 0},
                                                                  {-60, 0},
                                                                  {-40, 6},
                                                                  {-20, 11},
                                                                  {0, 11},
                                                                  {-41.9, 5},
                                                                  {-58.2, 0},
                                                                  {-58.1, 1}})
        EXPECT_EQ(MascotController::levelStepOf(dbfs), step) << dbfs;

    driver->setState(VoiceChatState::listening);
    driver->setLevel(-60);
    VoiceMascot *m = mount();
    EXPECT_EQ(m->controller()->levelStep(), 0);
    // At step 0 the mascot has no level to show and blinks on the shared loop. From step 1 on it
    // would be moved by the level changes themselves; the checks below at step 6 find no loop at
    // all, and the eyes stay open.
    EXPECT_EQ(m->loop(), &VoiceMascot::blinkLoop());

    driver->setLevel(-40);
    advance(50);
    EXPECT_EQ(m->controller()->levelStep(), 6);
    EXPECT_EQ(m->loop(), nullptr);
    ASSERT_TRUE(m->paintedFrame());
    // The width grows in proportion to the step, up to 4.5 percent at step 11. Step 6 gives about
    // 1.0245.
    EXPECT_DOUBLE_EQ(m->paintedFrame()->scaleX, 1 + 0.045 * 6 / 11);
    EXPECT_EQ(m->paintedFrame()->eyeOpen, 1);

    driver->setLevel(-20);
    advance(50);
    EXPECT_EQ(m->controller()->levelStep(), 11);
    EXPECT_DOUBLE_EQ(m->paintedFrame()->scaleX, 1.045);
}

TEST_F(VoiceMascotTest, TheMoodIsReadOncePerReplyAndANewFaceShowsAtOnce)
{
    speak(1, QStringLiteral("Đã xong!"));
    MascotController &c = control();
    EXPECT_EQ(c.mood(), MascotMood::happy);
    // The count of readings tells a mood kept from one read again, which the mood alone cannot
    // show when both give the same face.
    EXPECT_EQ(c.moodReadings(), 1);
    driver->setState(VoiceChatState::speaking); // a change of something else
    EXPECT_EQ(c.moodReadings(), 1);

    speak(2, QStringLiteral("Đã xong!")); // the same words, another reply
    EXPECT_EQ(c.moodReadings(), 2);
    driver->setState(VoiceChatState::listening);
    EXPECT_EQ(c.mood(), MascotMood::neutral);
    driver->setState(VoiceChatState::speaking); // the same reply once more: the stored mood
    EXPECT_EQ(c.mood(), MascotMood::happy);
    EXPECT_EQ(c.moodReadings(), 2);

    // No frame was asked for until here, and the pose changes above left no blend running although
    // the clock stood still. With a frame drawn, a blend has something to start from, so the
    // checks after the next reply really show that a new mood alone starts none.
    c.frameFor(0, 0.3);
    ASSERT_FALSE(c.transitioning());
    speak(3, QStringLiteral("Xin lỗi, tôi không làm được"));
    EXPECT_EQ(c.moodReadings(), 3);
    EXPECT_EQ(c.mood(), MascotMood::sorry);
    EXPECT_FALSE(c.transitioning());
    EXPECT_EQ(c.frameFor(0, 0), mascotFrame(MascotPose::speak, MascotMood::sorry, 0, 0, 0));
}

TEST_F(VoiceMascotTest, BlendsOutOfSpeakingAreNeutralAndTowardsRestHaveOpenEyes)
{
    speak(1, QStringLiteral("Chúc mừng anh"));
    MascotController &c = control();
    // The happy frame is drawn first, since the blend out of speaking starts from it.
    ASSERT_EQ(c.frameFor(0, 0.2).mood, MascotMood::happy);
    driver->setState(VoiceChatState::listening);
    ASSERT_TRUE(c.transitioning());
    EXPECT_EQ(c.frameFor(0, 0).mood, MascotMood::neutral); // the blend at 0 is the happy frame

    driver->setState(VoiceChatState::waitingBot);
    // 200 ms are the four beats of the blend. The thinking frame has to stand complete before the
    // next change, or the values compared below would be mixed ones.
    clock.advance(200);
    ASSERT_FALSE(c.transitioning());
    ASSERT_EQ(c.frameFor(0, 0).eyeOpen, 0.82);
    driver->setState(VoiceChatState::paused);
    ASSERT_TRUE(c.transitioning());
    EXPECT_EQ(c.step(), 0);
    // Blending by numbers alone would keep the thinking eyes at 0.82 on the first step. Towards
    // rest they open at once, while the look to the side still starts from its old value.
    EXPECT_EQ(c.frameFor(0, 0).eyeOpen, 1);
    EXPECT_DOUBLE_EQ(c.frameFor(0, 0).lookX, 0.45); // otherwise still the thinking frame
}

TEST_F(VoiceMascotTest, InactiveOrReducedMotionSwitchesAtOnceAndEndsARunningBlend)
{
    driver->setState(VoiceChatState::listening);
    MascotController &c = control();
    // A frame is drawn so that the change below would blend if the controller were active. Without
    // it the missing blend would prove nothing.
    c.frameFor(0, 0);
    c.setActive(false);
    driver->setState(VoiceChatState::waitingBot);
    EXPECT_FALSE(c.transitioning());
    EXPECT_EQ(c.frameFor(0, 0), mascotFrame(MascotPose::think, MascotMood::neutral, 0, 0, 0));
    c.setActive(true);

    for (bool reduce : {false, true}) {
        // Each pass needs a real change of pose. The chat stands at waitingBot before the first,
        // which goes to listening, and the second goes back to waitingBot.
        driver->setState(reduce ? VoiceChatState::waitingBot : VoiceChatState::listening);
        ASSERT_TRUE(c.transitioning());
        clock.advance(50);
        // The spy starts after the blend's first beat, so the one signal it counts is the jump
        // from the middle of the blend to step 4, its end.
        QSignalSpy told(&c, &ValueSignal::changed);
        if (reduce)
            c.setReduceMotion(true);
        else
            c.setActive(false);
        EXPECT_FALSE(c.transitioning());
        EXPECT_EQ(c.step(), 4);
        EXPECT_EQ(told.size(), 1);
        // Both switches are put back, whichever was used, so the next pass can blend again.
        c.setActive(true);
        c.setReduceMotion(false);
    }
}

TEST_F(VoiceMascotTest, AttachedToAnotherChatItFollowsThatOneAndReadsTheStyleAgain)
{
    driver->setState(VoiceChatState::waitingBot);
    MascotController &c = control();
    VoiceChatDriverArgs args;
    args.chatId = 12;
    args.onEnd = [] {};
    ScriptedDriver other(std::move(args), std::make_shared<Made>(), Pending::completed(), false);
    other.setState(VoiceChatState::speaking);

    MascotStyle style = MascotStyle::b;
    // With no app state given, the controller goes on listening to the preferences of the one it
    // has. That is why the signal emitted below on the first state still makes it ask the new
    // style callback.
    c.attach(
        std::make_shared<DriverMascotSource>(&other), [&] { return style; }, nullptr);
    EXPECT_EQ(c.pose(), MascotPose::speak);
    EXPECT_EQ(c.style(), MascotStyle::c); // the new callback is asked when the reading voice next changes
    emit state->preferences().readingVoiceChanged();
    EXPECT_EQ(c.style(), MascotStyle::b);
    driver->setState(VoiceChatState::listening); // the old chat is no longer followed
    EXPECT_EQ(c.pose(), MascotPose::speak);
    other.setState(VoiceChatState::paused);
    EXPECT_EQ(c.pose(), MascotPose::idle);

    StateParts second;
    style = MascotStyle::c;
    c.attach(
        nullptr, [&] { return style; }, second.state.get());
    EXPECT_EQ(c.style(), MascotStyle::c); // a new app state: the style is read at once
    // The callback's answer differs from the style held, so a signal from the first app state
    // would show if it were still heard. Only the second state's signal brings the new style.
    style = MascotStyle::b;
    emit state->preferences().readingVoiceChanged();
    EXPECT_EQ(c.style(), MascotStyle::c);
    emit second.state->preferences().readingVoiceChanged();
    EXPECT_EQ(c.style(), MascotStyle::b);
}

TEST_F(VoiceMascotTest, NothingMovesUnderAnOffSwitchOrWithAnimationsDisabled)
{
    driver->setState(VoiceChatState::speaking);
    // The holder owns the mascot and is a local, so both are gone before the fixture's source and
    // app state. This mascot is not in the fixture's list.
    QWidget holder;
    auto *ticks = new TickerMode(&holder);
    auto *m = new VoiceMascot({.source = source,
                               .appState = state.get(),
                               .styleOf = [] { return MascotStyle::c; },
                               .size = 160,
                               .fallback = nullptr,
                               .label = QString()},
                              &holder);
    holder.show();
    settle();
    EXPECT_EQ(m->loop(), &VoiceMascot::speakLoop());
    ticks->setEnabled(false);
    settle();
    EXPECT_FALSE(m->controller()->active());
    EXPECT_EQ(m->loop(), nullptr);
    // The mascot was the loop's only listener here. If it kept listening while switched off, the
    // shared loop would go on beating for a picture that stands still.
    EXPECT_FALSE(VoiceMascot::speakLoop().isLive());
    ticks->setEnabled(true);
    settle();
    EXPECT_EQ(m->loop(), &VoiceMascot::speakLoop());

    setAnimationsDisabled(true);
    // The widget is hidden and shown after the setting changes, and its controller is asked for
    // the new value only then.
    holder.hide();
    holder.show();
    settle();
    EXPECT_TRUE(m->controller()->reduceMotion());
    EXPECT_EQ(m->loop(), nullptr);
    ASSERT_TRUE(m->paintedFrame());
    EXPECT_EQ(*m->paintedFrame(), mascotFrame(MascotPose::speak, MascotMood::neutral, 0, 0, 0));
}

TEST_F(VoiceMascotTest, TwoShortBlinksEveryElevenSeconds)
{
    // The two blinks run from 4.35 to 4.5 s and from 10.85 to 11 s. The lid reaches 0.1 at 30
    // percent of a blink, so at 15 percent it is halfway, at 0.55.
    const QList<std::pair<double, double>> points{{0, 1},
                                                  {4.35 / 11, 1}, // the windows are open at their ends
                                                  {4.425 / 11, 0.1},
                                                  {(4.35 + 0.3 * 0.15) / 11, 0.1},
                                                  {(4.35 + 0.15 * 0.15) / 11, 0.55},
                                                  {10.925 / 11, 0.1},
                                                  {0.5, 1},
                                                  {1, 1}};
    for (const auto &[phase, open] : points)
        EXPECT_NEAR(blinkEyeOpen(phase), open, 1e-9) << phase;

    QList<std::pair<int, int>> closed; // start and length in ms
    for (int ms = 0; ms < 11000; ++ms) {
        if (blinkEyeOpen(ms / 11000.0) == 1)
            continue;
        // A run goes on while its start plus its length equals the present millisecond. 4351 opens
        // the first with length 0, made 1 below; at 4352 the sum fits and the run grows.
        if (closed.isEmpty() || closed.back().first + closed.back().second != ms)
            closed.append({ms, 0});
        ++closed.back().second;
    }
    ASSERT_EQ(closed.size(), 2);
    // 4350 and 4500 still count as open, so the closed samples are 4351 to 4499, which makes 149.
    EXPECT_EQ(closed[0], std::make_pair(4351, 149));
    EXPECT_EQ(closed[1], std::make_pair(10851, 149));
}

TEST_F(VoiceMascotTest, TheBlinkLoopsStalePhaseShowsOpenEyesUntilItsNextBeat)
{
    // The blink loop last beat in the middle of a blink, then went quiet.
    PacedLoop &blink = VoiceMascot::blinkLoop();
    const auto id = blink.addListener([] {});
    // 400 beats of 50 ms are 20 seconds, more than one period of 11, so a blink is met wherever
    // the loop stood. The bound only keeps a broken loop from hanging the test.
    for (int i = 0; i < 400 && blinkEyeOpen(blink.value()) > 0.5; ++i)
        clock.advance(50);
    blink.removeListener(id);
    const double stale = blink.value();
    ASSERT_LT(blinkEyeOpen(stale), 0.5);

    driver->setState(VoiceChatState::paused);
    VoiceMascot *m = mount();
    ASSERT_EQ(m->loop(), &blink);
    ASSERT_TRUE(m->paintedFrame());
    EXPECT_EQ(m->paintedFrame()->eyeOpen, 1);
    // The next beat can be up to a whole beat away, so the clock is stepped until the phase moves.
    // From then on the painted eyes follow the loop.
    for (int i = 0; i < 10 && blink.value() == stale; ++i)
        advance(50);
    ASSERT_NE(blink.value(), stale);
    EXPECT_EQ(m->paintedFrame()->eyeOpen, blinkEyeOpen(blink.value()));
}

TEST_F(VoiceMascotTest, ASpeakingLoopsLastMovingBeatIsFollowedByTheRestFrameThenSleep)
{
    // The mouth moves during the first 0.4 of a 5000 ms period. Starting at 1850 ms, the beats
    // fall at 1900, 1950 and 2000 ms, which are the phases 0.38, 0.39 and 0.4 checked below.
    pacedTimeTo(5000, 1850);
    // The shared loop last beat in an earlier case: one beat here makes its phase this moment's,
    // or the mount would paint that stale phase and hold the exit beat a beat too early.
    const auto fresh = VoiceMascot::speakLoop().addListener([] {});
    clock.advance(50);
    VoiceMascot::speakLoop().removeListener(fresh);
    ASSERT_DOUBLE_EQ(VoiceMascot::speakLoop().value(), 0.38);
    speak(1, QStringLiteral("Trời nắng."));
    VoiceMascot *m = mount();
    ASSERT_EQ(m->loop(), &VoiceMascot::speakLoop());
    Paints paints(m->findChild<QWidget *>(QStringLiteral("voice-chat-mascot")));

    advance(50);
    ASSERT_DOUBLE_EQ(VoiceMascot::speakLoop().value(), 0.39);
    // One more beat of 50 ms, or 0.01 of the period, reaches 0.4, where the movement ends. The
    // mascot holds on to the loop for that beat; letting go now would leave it on the last moving
    // frame.
    EXPECT_EQ(m->heldExitBeat(), &VoiceMascot::speakLoop());
    EXPECT_EQ(*m->paintedFrame(), mascotFrame(MascotPose::speak, MascotMood::neutral, 0, 0, 0.39 / 0.4));

    advance(50);
    EXPECT_DOUBLE_EQ(VoiceMascot::speakLoop().value(), 0.4);
    EXPECT_EQ(*m->paintedFrame(), mascotFrame(MascotPose::speak, MascotMood::neutral, 0, 0, 0));
    EXPECT_EQ(m->heldExitBeat(), nullptr);

    // Asleep until the loop moves again at the start of the next period.
    const int painted = paints.count;
    // Paints alone would not show a timer that keeps waking without drawing, so the clock's fired
    // timers are counted too.
    const quint64 fired = clock.fired();
    // From 2000 ms this leads to 4900, still in the quiet part of the period. The 150 ms after it
    // pass 5000, where the phase starts again from 0 and painting resumes.
    advance(2900);
    EXPECT_EQ(paints.count, painted);
    EXPECT_LE(clock.fired() - fired, 1u); // at most the beat planned before the exit beat ended
    advance(150);
    EXPECT_LT(VoiceMascot::speakLoop().value(), 0.4);
    EXPECT_GT(paints.count, painted);
}

TEST_F(VoiceMascotTest, AfterADrawingFailureEveryMascotShowsItsFallbackFromTheNextFrameOn)
{
    driver->setState(VoiceChatState::listening);
    auto *ringA = new QWidget;
    auto *ringB = new QWidget;
    VoiceMascot *a = mount(ringA);
    VoiceMascot *b = mount(ringB);
    EXPECT_FALSE(ringA->isVisible());
    ASSERT_TRUE(a->findChild<QWidget *>(QStringLiteral("voice-chat-mascot-boundary")));
    EXPECT_EQ(a->findChild<QWidget *>(QStringLiteral("voice-chat-mascot-boundary"))->accessibleName(),
              QStringLiteral("Linh vật DOZ Chat"));

    // Any mascot painter failing counts: here one whose cache is gone.
    MascotPaintCache gone;
    // Painting from a disposed cache is the failure. It happens on an image of the test's own, so
    // neither mounted mascot has failed itself when the shared flag goes up.
    gone.dispose();
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&image);
        MascotPainter(MascotStyle::c, false, MascotFrame{}, &gone, 1).paint(p, QSizeF(64, 64));
    }
    ASSERT_TRUE(MascotPainter::mascotFailed().value());
    EXPECT_TRUE(a->controller()); // switching waits for the frame's end
    FrameClock::pumpFrame();
    settle();
    // Both mascots have to let go of their controller, loop and drawing widget. A listener left on
    // the blink loop would keep it live behind the fallback.
    for (VoiceMascot *m : {a, b}) {
        EXPECT_TRUE(m->failed());
        EXPECT_EQ(m->controller(), nullptr);
        EXPECT_EQ(m->loop(), nullptr);
        EXPECT_EQ(m->findChild<QWidget *>(QStringLiteral("voice-chat-mascot")), nullptr);
    }
    EXPECT_TRUE(ringA->isVisible());
    EXPECT_TRUE(ringB->isVisible());
    EXPECT_FALSE(VoiceMascot::blinkLoop().isLive());

    auto *ringC = new QWidget;
    // Mounted after the failure, this one starts with its fallback and does not try to draw first.
    VoiceMascot *c = mount(ringC);
    EXPECT_TRUE(c->failed());
    EXPECT_EQ(c->controller(), nullptr);
    EXPECT_TRUE(ringC->isVisible());
}

} // namespace
} // namespace doz::test::voice_mascot_cases
