// The background keeper on the desktop's own port and notice, with a voice chat that records what
// the keeper asks of it; a port of the test's answers where the desktop's cannot say no.

#include "voice_chat/voice_chat_background.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/pending.h"
#include "engine/clock.h"
#include "l10n/l10n.h"
#include "support/test_helpers.h"

#include <QList>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace doz {
namespace voice_chat_background_test {

// The lines live in a static because the print sink captures nothing. They outlast each fixture,
// so the constructor clears them before a test begins.
QStringList &keeperPrinted()
{
    static QStringList lines;
    return lines;
}

// The chat as the keeper sees it: its flags, and every call the keeper made.
class RecordedChat final : public KeptVoiceChat {
public:
    bool muted() const override { return _muted; }
    bool ringing() const override { return _ringing; }
    bool finished() const override { return _finished; }
    QString botName() const override { return QStringLiteral("Trợ lý Mai"); }
    // Gives back whatever the test put into closing, so the test decides when the chat counts as
    // closed.
    Pending close() const override { return closing; }
    // The hooks are only stored. The tests call them in the chat's place, and an empty hook shows
    // that the keeper did not take this chat.
    void setBackgroundHooks(ReclaimHook reclaim, MicOpenedHook micOpened) override
    {
        reclaimHook = std::move(reclaim);
        micOpenedHook = std::move(micOpened);
    }
    void soundRefused() override { ++refusals; }
    void routesChanged(VoiceRoutes routes) override { routesTold << routes; }
    // Goes through setMuted so that a toggle asked for by the keeper also emits changed, as one
    // made by the user would.
    void toggleMute() override { setMuted(!_muted); }
    void end() override { ++ends; }
    void holdForTap() override { ++holds; }

    // Emits even when the value stays the same, so leaving out needless updates is up to the
    // keeper.
    void setMuted(bool muted)
    {
        _muted = muted;
        emit changed();
    }
    void setRinging(bool ringing)
    {
        _ringing = ringing;
        emit changed();
    }
    void finish()
    {
        _finished = true;
        emit changed();
    }

    ReclaimHook reclaimHook;
    MicOpenedHook micOpenedHook;
    Pending closing;
    int refusals = 0;
    QList<VoiceRoutes> routesTold;
    int ends = 0;
    int holds = 0;

private:
    bool _muted = false;
    bool _ringing = false;
    bool _finished = false;
};

class RecordedNotice final : public VoiceKeepAlive {
public:
    // A QCoro task runs as soon as it is called, and these three do not suspend. The record is
    // therefore complete when the call returns, and tests can read it without waiting.
    QCoro::Task<> show(VoiceKeepAliveTexts texts) override
    {
        shown << texts;
        co_return;
    }
    QCoro::Task<> update(VoiceKeepAliveTexts texts) override
    {
        updated << texts;
        co_return;
    }
    QCoro::Task<> hide() override
    {
        ++hides;
        co_return;
    }
    QList<VoiceKeepAliveTexts> shown;
    QList<VoiceKeepAliveTexts> updated;
    int hides = 0;
};

// A port that says what the test wants, as a system port would: begin answers or fails.
class AnsweringPort final : public SystemAudioPort {
public:
    QCoro::Task<bool> begin() override
    {
        // The exception is kept in the task and comes out where the keeper awaits it. It is
        // checked before the answer, so beginAnswer has no effect when beginFails is set.
        if (beginFails)
            throw std::runtime_error("audio session refused");
        co_return beginAnswer;
    }
    QCoro::Task<VoiceRoutes> routes() override { co_return VoiceRoutes(offered); }
    QCoro::Task<> reactivate() override { co_return; }
    QCoro::Task<> setRoute(VoiceRoute route) override
    {
        routed << route;
        co_return;
    }
    QCoro::Task<> end() override { co_return; }

    bool beginAnswer = true;
    bool beginFails = false;
    VoiceRoutes offered;
    QList<VoiceRoute> routed;
};

// The gate is passed by value, so the coroutine keeps its own share of it while suspended. With a
// reference, the gate could be gone before the wait ends.
QCoro::Task<> waitAt(std::shared_ptr<Gate> gate)
{
    auto waiter = gate->wait();
    co_await waiter;
}

class VoiceChatBackgroundTest : public ::testing::Test {
protected:
    // The members are set up in the order of their declaration: the manual clock is in force
    // first, and the old language is saved before the body changes it. The expected notice texts
    // are the Vietnamese ones.
    VoiceChatBackgroundTest() : scope(clock), previousLanguage(appLanguage())
    {
        setAppLanguage(QStringLiteral("vi"));
        keeperPrinted().clear();
        setDebugPrintSink([](const QString &line) { keeperPrinted() << line; });
    }
    ~VoiceChatBackgroundTest() override
    {
        // The sink and the language belong to the whole process, so both are put back for the
        // tests that follow.
        setDebugPrintSink(nullptr);
        setAppLanguage(previousLanguage);
    }
    QStringList printed()
    {
        // Printed lines may still be held back. Without the flush a check for an empty list could
        // pass too early.
        flushDebugPrint();
        return keeperPrinted();
    }
    std::unique_ptr<VoiceChatBackground> desktopKeeperWithNotice()
    {
        return std::make_unique<VoiceChatBackground>(std::make_shared<DesktopAudioPort>(), notice);
    }

    ManualClock clock;
    ScopedClock scope;
    QString previousLanguage;
    // The keeper gets a bare pointer to this chat. Keepers are locals of the tests and so go
    // before it.
    RecordedChat chat;
    std::shared_ptr<RecordedNotice> notice = std::make_shared<RecordedNotice>();
};

TEST_F(VoiceChatBackgroundTest, OnTheDesktopAttachTellsTheLoudspeakerOnceAndASecondAttachChangesNothing)
{
    const std::unique_ptr<VoiceChatBackground> keeper = VoiceChatBackground::platform();
    keeper->attach(&chat);
    test::spinOnce();
    EXPECT_EQ(chat.routesTold, (QList<VoiceRoutes>{VoiceRoutes{VoiceRoute::speaker, {}}}));
    EXPECT_EQ(chat.refusals, 0);
    ASSERT_TRUE(chat.reclaimHook);
    ASSERT_TRUE(chat.micOpenedHook);
    // Shows that the reclaim hook comes to an end on the desktop's port; a task that stayed
    // suspended would hold the test here.
    test::await(chat.reclaimHook());

    RecordedChat other;
    // One attach repeats the same chat and one brings another. Both are ignored while the first is
    // attached: no second telling of the routes, and no hooks for the other.
    keeper->attach(&chat);
    keeper->attach(&other);
    test::spinOnce();
    EXPECT_EQ(chat.routesTold.size(), 1);
    EXPECT_TRUE(other.routesTold.isEmpty());
    EXPECT_FALSE(other.reclaimHook);
    EXPECT_TRUE(printed().isEmpty());
    test::await(keeper->detach().wait());
}

TEST_F(VoiceChatBackgroundTest, TheNoticeComesWithTheFirstMicrophoneOpeningAndFollowsMuteAndRinging)
{
    const auto keeper = desktopKeeperWithNotice();
    keeper->attach(&chat);
    // Before the microphone has opened there is no notice, so changes of mute neither show nor
    // update one.
    chat.setMuted(true);
    chat.setMuted(false);
    EXPECT_TRUE(notice->shown.isEmpty());
    EXPECT_TRUE(notice->updated.isEmpty());

    chat.micOpenedHook();
    // A second opening must not show the notice again, hence the single entry expected in shown.
    chat.micOpenedHook();
    const VoiceKeepAliveTexts first{"Đang gọi thoại với Trợ lý Mai", "Gọi thoại", "Tắt mic", "Kết thúc", "Gọi thoại"};
    EXPECT_EQ(notice->shown, QList<VoiceKeepAliveTexts>{first});
    EXPECT_TRUE(keeper->noticeShown());

    chat.setMuted(true);
    ASSERT_EQ(notice->updated.size(), 1);
    EXPECT_EQ(notice->updated.constLast().title, "Đang gọi thoại với Trợ lý Mai");
    EXPECT_EQ(notice->updated.constLast().status, "Mic đang tắt");
    EXPECT_EQ(notice->updated.constLast().micAction, "Bật mic");
    // The chat is still muted here, so the status shows that ringing goes before a muted
    // microphone.
    chat.setRinging(true);
    EXPECT_EQ(notice->updated.constLast().status, "Đang gọi…");
    // A change that moves neither flag leaves the notice alone.
    emit chat.changed();
    EXPECT_EQ(notice->updated.size(), 2);
    test::await(keeper->detach().wait());
    EXPECT_EQ(notice->hides, 1);
    EXPECT_FALSE(keeper->noticeShown());
}

TEST_F(VoiceChatBackgroundTest, DetachTwiceRunsItsStepsOnceAndAFinishedChatDetachesItself)
{
    const auto keeper = desktopKeeperWithNotice();
    int releases = 0;
    keeper->setReleaseHook([&]() -> QCoro::Task<> {
        ++releases;
        co_return;
    });
    keeper->attach(&chat);
    chat.micOpenedHook();
    // Set before finish, because the detach that finish starts may ask for the chat's closing at
    // once.
    chat.closing = Pending::completed();

    chat.finish();
    // No detach has been called by the test yet, so this one hide comes from the chat's finishing.
    EXPECT_EQ(notice->hides, 1);
    const Pending first = keeper->detach();
    const Pending second = keeper->detach();
    EXPECT_FALSE(first.isNull());
    // Later calls get the same Pending as the detach already under way or done. Each caller can
    // wait on it, while the hide and the release stay at one.
    EXPECT_EQ(first, second);
    test::await(second.wait());
    EXPECT_EQ(notice->hides, 1);
    EXPECT_EQ(releases, 1);

    // Detached, the chat's changes and the microphone's hook reach nothing.
    chat.setMuted(true);
    chat.micOpenedHook();
    EXPECT_TRUE(notice->updated.isEmpty());
    EXPECT_EQ(notice->shown.size(), 1);
    EXPECT_TRUE(printed().isEmpty());
}

TEST_F(VoiceChatBackgroundTest, AReleaseThatNeverEndsHoldsDetachThreeSecondsAndIsToldOnce)
{
    const auto keeper = desktopKeeperWithNotice();
    auto gate = std::make_shared<Gate>();
    // The gate stays shut, so this release does not end by itself and only the time limit can
    // finish the detach.
    keeper->setReleaseHook([gate] { return waitAt(gate); });
    keeper->attach(&chat);

    const Pending detached = keeper->detach();
    // The two steps pin the limit exactly: still waiting at 2999 ms, done at 3000. The timeout is
    // printed as a failed release, and the detach completes all the same.
    clock.advance(2999);
    EXPECT_FALSE(detached.done());
    clock.advance(1);
    EXPECT_TRUE(detached.done());
    EXPECT_EQ(printed(), QStringList{"voice chat background: release failed (doz::WaitTimedOut)"});
    // Lets the suspended coroutine run to its end before the test leaves.
    gate->open();
}

TEST_F(VoiceChatBackgroundTest, OnlyAPortThatSaysNoToTheSessionRefusesTheSound)
{
    struct Case {
        bool answer;
        bool fails;
        int refusals;
        QStringList printed;
    };
    // An answer of no is told to the chat and prints nothing. An exception is printed and not told
    // as a refusal. In both cases the chat still hears the routes.
    for (const Case &c : {Case{false, false, 1, {}},
                          Case{true, true, 0, {"voice chat background: begin failed (std::runtime_error)"}}}) {
        // Both cases share one list of lines, so the first must not leave any for the second.
        keeperPrinted().clear();
        RecordedChat kept;
        auto port = std::make_shared<AnsweringPort>();
        port->beginAnswer = c.answer;
        port->beginFails = c.fails;
        port->offered = VoiceRoutes{VoiceRoute::headset, {VoiceRoute::speaker, VoiceRoute::headset}};
        VoiceChatBackground keeper(port, notice);
        keeper.attach(&kept);
        // No event loop turn is needed: the port's tasks finish inside the call, so attach has
        // done its work when it returns.
        EXPECT_EQ(kept.refusals, c.refusals);
        EXPECT_EQ(kept.routesTold, QList<VoiceRoutes>{port->offered});
        EXPECT_EQ(printed(), c.printed);
        test::await(keeper.detach().wait());
    }
}

TEST_F(VoiceChatBackgroundTest, ThePortsEventsReachTheChat)
{
    auto port = std::make_shared<AnsweringPort>();
    VoiceChatBackground keeper(port, notice);
    keeper.attach(&chat);
    emit port->noticeAction(VoiceKeepAliveAction::toggleMic);
    EXPECT_TRUE(chat.muted());
    emit port->noticeAction(VoiceKeepAliveAction::end);
    EXPECT_EQ(chat.ends, 1);
    emit port->pauseRequested();
    EXPECT_EQ(chat.holds, 1);
    // The new routes are set before the signal, which carries none itself; the keeper asks the
    // port for them.
    port->offered = VoiceRoutes{VoiceRoute::earpiece, {VoiceRoute::earpiece}};
    emit port->routeChanged();
    EXPECT_EQ(chat.routesTold.size(), 3);
    EXPECT_EQ(chat.routesTold.constLast(), port->offered);
    emit port->interrupted(true);
    EXPECT_EQ(keeper.interruptions(), 1);
    test::await(keeper.setRoute(VoiceRoute::earpiece));
    EXPECT_EQ(port->routed, QList<VoiceRoute>{VoiceRoute::earpiece});

    // After the detach the port lives on and still emits, but the counts stay at one, so the
    // keeper no longer passes its events to the chat.
    test::await(keeper.detach().wait());
    emit port->interrupted(true);
    emit port->pauseRequested();
    EXPECT_EQ(keeper.interruptions(), 1);
    EXPECT_EQ(chat.holds, 1);
}

} // namespace voice_chat_background_test
} // namespace doz
