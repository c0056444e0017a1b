// The call screen and the call bar over a scripted controller whose state the test sets, with the
// quick replies sent to the stand-in through the real sending road, and time on the manual clock.

#include "send/send_fixture.h"

#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"
#include "base/debug_log.h"
#include "calls/call_controller.h"
#include "calls/call_status.h"
#include "calls/ui/call_bar.h"
#include "calls/ui/call_clock_text.h"
#include "calls/ui/call_screen.h"
#include "calls/ui/scripted_call.h"
#include "state/voice_state.h"
#include "support/print_qstring.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice/mic_help.h"
#include "voice/ui/audio_device_menu.h"
#include "widgets/compact_tap.h"
#include "widgets/controls/text_fields.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>

namespace doz::test {
namespace {

// Kept at file level because the print sink captures nothing; the constructor empties it, so each
// test reads only its own lines.
QStringList printed;

// Holds one ScriptedCall and builds the screen or the bar over it. Fields written before open are
// simply the state the screen starts from; on an open screen they take effect when go or notify
// tells it of a change. Quick replies leave through the signed-in account to the fixture's server,
// where replies reads them back.
class CallScreenTest : public SendTest {
protected:
    CallScreenTest()
    {
        call._peer = BotInfo::fromPerson(
            QJsonObject{{"id", kPerson}, {"name", "Lan"}, {"username", "lan"}, {"kind", "person"}});
        printed.clear();
        setDebugPrintSink([](const QString &line) { printed << line; });
    }
    ~CallScreenTest() override
    {
        // The screen and the bar point to call and call back into this fixture, so they go before
        // its members do, and while the sink still catches what they print.
        screen.reset();
        bar.reset();
        setDebugPrintSink(nullptr);
    }

    CallScreen &open()
    {
        // Opening again builds the new screen before the old one is destroyed, and widget pointers
        // found earlier are dead afterwards. The counters live in the fixture and go on across
        // screens.
        screen = std::make_unique<CallScreen>(
            &call, *state, [this] { ++minimized; }, [this] { ++closed; });
        screen->resize(420, 760);
        screen->show();
        return *screen;
    }
    // A ringing call from Lan on a signed-in account.
    void ringing()
    {
        signIn();
        call._phase = CallPhase::incoming;
        call._incoming = true;
        open();
    }
    CallBar &openBar()
    {
        bar = std::make_unique<CallBar>(&call, [this] { ++reopened; });
        bar->resize(520, CallBar::kHeight);
        bar->show();
        return *bar;
    }
    template<typename T = QAbstractButton>
    T *find(const QString &key, QWidget *in = nullptr) const
    {
        // Without in, the search starts at the open screen, and with no screen the result is null.
        // The type counts too: a label or a plain widget has to be asked for as such, since the
        // default finds buttons only.
        QWidget *root = in ? in : screen.get();
        return root ? root->findChild<T *>(key) : nullptr;
    }
    bool shown(const QString &key) const
    {
        QWidget *w = find<QWidget>(key);
        return w && w->isVisibleTo(screen.get());
    }
    void press(const QString &key)
    {
        // Fails for a missing or disabled button instead of clicking into nothing; the failure
        // leaves only press, not the test. The click may make the screen build its buttons anew,
        // so look a button up again afterwards.
        QAbstractButton *button = find(key);
        ASSERT_TRUE(button) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        spinOnce();
    }
    QString status() const { return find<CallClockText>("call-status")->text(); }
    QString statusAt(qint64 msLater) const
    {
        // Asks the text function itself for a moment msLater from now. No widget takes part and
        // the clock does not move, so one row can be read at two moments.
        return callStatusText(call, callElapsed(call, QDateTime::fromMSecsSinceEpoch(clock.nowMs() + msLater)));
    }
    QList<RecordedRequest> replies() const { return server.requests("POST", textPath(kPerson)); }
    static QString replyText(const RecordedRequest &r) { return r.json().toObject().value("text").toString(); }

    ScriptedCall call;
    std::unique_ptr<CallScreen> screen;
    std::unique_ptr<CallBar> bar;
    int minimized = 0;
    int closed = 0;
    int reopened = 0;
};

// ------------------------------------------------------------------------------------ status line

TEST_F(CallScreenTest, TheStatusLineSaysHowTheCallStandsAndWhyItEnded)
{
    const QDateTime now = clock.now();
    struct Row {
        CallPhase phase;
        bool incoming;
        std::optional<CallEndReason> reason;
        std::optional<QString> code;
        std::optional<QString> takenOn;
        std::optional<qint64> answeredSecondsAgo; // and ended now
        const char *text;
    };
    using R = CallEndReason;
    const auto E = CallPhase::ended;
    // The rows show which fact wins. A device that took the call beats the code and the reason,
    // and a code beats the reason: busy with offline gives the offline line, not "Máy bận". Where
    // the reason decides, the direction may matter: a timeout reads "Cuộc gọi nhỡ" for an incoming
    // call and "Không trả lời" for an outgoing one. Lengths are in seconds: 75 gives 1:15, and
    // 3725 is 1 h, 2 min and 5 s, so 1:02:05.
    const Row rows[] = {
        {E, true, R::hangup, "offline", QStringLiteral("MacBook của An"), 30, "Đã nhấc trên MacBook của An"},
        {E, true, R::busy, std::nullopt, QString(), std::nullopt, "Đã nhấc trên máy khác"},
        {E, false, R::busy, "offline", std::nullopt, std::nullopt, "Chưa có mạng nên chưa gọi được, thử lại nhé"},
        {E, false, R::decline, "privacy", std::nullopt, std::nullopt, "Lan chưa nhận cuộc gọi từ bạn"},
        {E, false, R::timeout, "max_duration", std::nullopt, 14'400, "Cuộc gọi đã quá 4 giờ nên tự kết thúc"},
        {E, true, R::timeout, std::nullopt, std::nullopt, std::nullopt, "Cuộc gọi nhỡ"},
        {E, false, R::timeout, std::nullopt, std::nullopt, std::nullopt, "Không trả lời"},
        {E, true, R::busy, std::nullopt, std::nullopt, std::nullopt, "Máy bận"},
        {E, false, R::busy, std::nullopt, std::nullopt, std::nullopt, "Máy bận"},
        {E, false, R::decline, std::nullopt, std::nullopt, std::nullopt, "Lan đã từ chối cuộc gọi"},
        {E, true, R::decline, std::nullopt, std::nullopt, std::nullopt, "Đã kết thúc"},
        {E, false, R::hangup, std::nullopt, std::nullopt, 75, "Đã kết thúc · 1:15"},
        {E, false, R::hangup, std::nullopt, std::nullopt, std::nullopt, "Đã kết thúc"},
        {E, false, R::failed, std::nullopt, std::nullopt, std::nullopt, "Chưa gọi được, thử lại nhé"},
        {CallPhase::reconnecting, false, std::nullopt, std::nullopt, std::nullopt, 40, "Đang nối lại…"},
        {CallPhase::active, true, std::nullopt, std::nullopt, std::nullopt, 3725, "1:02:05"},
    };
    for (const Row &row : rows) {
        call._phase = row.phase;
        call._incoming = row.incoming;
        call._endReason = row.reason;
        call._endCode = row.code;
        call._takenOn = row.takenOn;
        call._answeredAt = std::nullopt;
        // With both ends fixed, the length is endedAt minus answeredAt. Asked again a minute
        // later, the 75 s call still has to read 1:15, where one measured up to that moment would
        // read 2:15.
        call._endedAt = row.phase == E ? std::optional(now) : std::nullopt;
        if (row.answeredSecondsAgo)
            call._answeredAt = now.addSecs(-*row.answeredSecondsAgo);
        const QString expected = QString::fromUtf8(row.text);
        EXPECT_EQ(statusAt(0), expected);
        if (row.phase == E)
            EXPECT_EQ(statusAt(60'000), expected) << "an ended call keeps its line";
    }
}

// ------------------------------------------------------------------------------ idle and ended

TEST_F(CallScreenTest, AMicrophoneHelpShowsItsCardAndOneCloseButton)
{
    call._micHelp = MicHelp{.text = QStringLiteral("Mở Cài đặt để cho phép micro."),
                            .button = QStringLiteral("Mở Cài đặt")};
    open();
    EXPECT_EQ(status(), "Chưa bật được micro");
    ASSERT_TRUE(shown("call-mic-help"));
    EXPECT_TRUE(find<QWidget>("call-mic-help")->findChild<QLabel *>());
    EXPECT_TRUE(shown("call-mic-help-open"));
    ASSERT_TRUE(find("call-close"));
    EXPECT_EQ(find("call-close")->accessibleName(), "Đóng");
    EXPECT_FALSE(shown("call-minimize"));
    EXPECT_FALSE(shown("call-device-chip"));
    // Before any call has run, the button uses the screen's own callback and asks nothing of the
    // call. Once ended, the same button asks for dismiss and leaves the callback alone, so closed
    // stays at 1.
    press("call-close");
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(call.asked.isEmpty());

    call.go(CallPhase::ended);
    EXPECT_TRUE(shown("call-mic-help"));
    press("call-close");
    EXPECT_EQ(call.asked, QStringList{"dismiss"});
    EXPECT_EQ(closed, 1);
}

// ---------------------------------------------------------------------------- controls by phase

TEST_F(CallScreenTest, EachPhaseHasItsOwnControls)
{
    // Every key is tried in each phase, so a control that should not be there fails the test as
    // well as one that is missing. call-speaker is in none of the rows: with audio devices
    // supported, the device chip takes its place.
    const QStringList keys{"call-minimize", "call-reply", "call-decline", "call-accept",  "call-cancel",
                           "call-end",      "call-video", "call-mute",    "call-speaker", "call-close"};
    const std::pair<CallPhase, QStringList> rows[] = {
        {CallPhase::idle, {"call-close"}},
        {CallPhase::incoming, {"call-reply", "call-decline", "call-accept"}},
        {CallPhase::outgoing, {"call-minimize", "call-mute", "call-cancel"}},
        {CallPhase::ringingOut, {"call-minimize", "call-mute", "call-cancel"}},
        {CallPhase::connecting, {"call-minimize", "call-mute", "call-video", "call-end"}},
        {CallPhase::active, {"call-minimize", "call-mute", "call-video", "call-end"}},
        {CallPhase::reconnecting, {"call-minimize", "call-mute", "call-video", "call-end"}},
        {CallPhase::ended, {"call-close"}},
    };
    open();
    ASSERT_TRUE(state->voice().audioDevices().supported());
    for (const auto &[phase, expected] : rows) {
        // One screen goes through the phases in a row, so controls left over from the phase before
        // would be found too.
        call.go(phase);
        QStringList present;
        for (const QString &key : keys)
            if (shown(key))
                present << key;
        QStringList sorted = expected;
        sorted.sort();
        present.sort();
        EXPECT_EQ(present, sorted) << int(phase);
        const bool running = expected.contains("call-mute");
        EXPECT_EQ(shown("call-device-chip"), running) << "the device chip stands in for the speaker button";
        if (running)
            EXPECT_TRUE(DozPalette::of(find<AudioDeviceChip>("call-device-chip")).brightness == Brightness::dark);
        if (QAbstractButton *video = find("call-video")) {
            EXPECT_FALSE(video->isEnabled());
            EXPECT_EQ(video->focusPolicy(), Qt::NoFocus);
            EXPECT_EQ(video->accessibleName(), "Video, Có ở bản sau");
        }
    }
    call.go(CallPhase::ringingOut);
    EXPECT_EQ(find("call-cancel")->accessibleName(), "Huỷ");
    press("call-cancel");
    call.go(CallPhase::active);
    EXPECT_EQ(find("call-end")->accessibleName(), "Kết thúc");
    press("call-end");
    press("call-minimize");
    // Cancel and end ask the call for the same thing, while minimise goes to the callback and asks
    // nothing of the call.
    EXPECT_EQ(call.asked, (QStringList{"hangup", "hangup"}));
    EXPECT_EQ(minimized, 1);

    call.go(CallPhase::incoming);
    press("call-accept");
    // The scripted call stays at incoming after the answer, so decline can still be pressed.
    press("call-decline");
    EXPECT_EQ(call.asked.mid(2), (QStringList{"answer", "decline"}));
}

TEST_F(CallScreenTest, TheKeyboardReachesTheEnabledControlsAndRunsThem)
{
    call._phase = CallPhase::active;
    call._answeredAt = clock.now();
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    QAbstractButton *mute = find("call-mute");
    mute->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(mute->focusPolicy(), Qt::TabFocus);
    // Muting replaces the button, so the pointer mute must not be used after this key.
    QTest::keyClick(mute, Qt::Key_Return);
    EXPECT_TRUE(call.muted());
    // The button was built again for its new words and keeps the focus.
    QAbstractButton *again = find("call-mute");
    EXPECT_EQ(again->accessibleName(), "Bật mic");
    EXPECT_EQ(QApplication::focusWidget(), again);
    QTest::keyClick(again, Qt::Key_Space);
    EXPECT_FALSE(call.muted());
}

// ------------------------------------------------------------------------------ security and sheets

TEST_F(CallScreenTest, TheSecurityRowNeedsARunningCallAndSomethingToShow)
{
    struct Row {
        CallPhase phase;
        bool emoji;
        int quality;
        bool row;
    };
    // The row needs a phase from connecting to reconnecting and either the emoji or a quality
    // above 0. Connecting with neither has no row, with the emoji alone it has one even at quality
    // 0, and ended hides it though both are there.
    const Row rows[] = {
        {CallPhase::ringingOut, true, 3, false},  {CallPhase::connecting, false, 0, false},
        {CallPhase::connecting, true, 0, true},   {CallPhase::active, false, 2, true},
        {CallPhase::reconnecting, true, 1, true}, {CallPhase::ended, true, 3, false},
    };
    open();
    for (const Row &r : rows) {
        call._emoji = r.emoji ? std::optional(QStringList{"🐶", "🍎", "🚗", "🌙"}) : std::nullopt;
        call._quality = r.quality;
        call.go(r.phase);
        EXPECT_EQ(shown("call-quality"), r.row) << int(r.phase);
        EXPECT_EQ(shown("call-emoji"), r.row && r.emoji) << int(r.phase);
        // Bar i is lit when the quality is at least i: quality 2 lights bars 1 and 2 and leaves 3
        // dark.
        if (r.row)
            for (int i = 1; i <= 3; ++i)
                EXPECT_EQ(find<QWidget>(QStringLiteral("call-quality-bar-%1").arg(i))->property("lit").toBool(),
                          r.quality >= i);
    }
}

TEST_F(CallScreenTest, TheVerificationAndQualitySheets)
{
    call._emoji = QStringList{"🐶", "🍎", "🚗", "🌙"};
    call._quality = 1;
    call._phase = CallPhase::active;
    call._answeredAt = clock.now();
    open();
    press("call-emoji");
    EXPECT_EQ(screen->panel(), CallScreen::Panel::emoji);
    EXPECT_EQ(find<QLabel>("call-emoji-text")->text(), "Nếu Lan thấy đúng 4 hình này, cuộc gọi được mã hoá đầu-cuối.");
    call._emoji = std::nullopt;
    // Fields changed by hand do not announce themselves; notify makes the screen read them. The
    // sheet loses what it shows, so it has to close, and the scrim has to be gone and not just
    // hidden, since find also returns hidden widgets.
    call.notify();
    EXPECT_EQ(screen->panel(), CallScreen::Panel::none) << "the sheet goes with the emoji";
    EXPECT_FALSE(find<QWidget>("call-panel-scrim"));

    press("call-quality");
    EXPECT_EQ(find<QLabel>("call-quality-none")->text(), "Chưa đo được");
    // The times are rounded to whole milliseconds and the loss to one decimal: 87.6 gives 88, 12.4
    // gives 12 and 2.36 gives 2.4. A loss of 0 further down still prints as 0.0.
    call._lastStats = CallLastStats{.jitter = 12.4, .loss = 2.36, .relay = true, .rtt = 87.6};
    call.go(CallPhase::reconnecting);
    EXPECT_EQ(screen->panel(), CallScreen::Panel::quality) << "a phase change leaves the quality sheet open";
    EXPECT_EQ(find<QLabel>("call-quality-lines")->text(),
              "Độ trễ (RTT): 88 ms\nMất gói: 2.4%\nJitter: 12 ms\nQua máy chuyển tiếp: có");
    call._lastStats->relay = false;
    call._lastStats->loss = 0;
    call.notify();
    EXPECT_EQ(find<QLabel>("call-quality-lines")->text(),
              "Độ trễ (RTT): 88 ms\nMất gói: 0.0%\nJitter: 12 ms\nQua máy chuyển tiếp: không");
    press("call-panel-scrim");
    EXPECT_EQ(screen->panel(), CallScreen::Panel::none);
}

// --------------------------------------------------------------------------------- quick replies

TEST_F(CallScreenTest, AQuickReplyGoesToThePeerThenDeclines)
{
    ringing();
    press("call-reply");
    press("call-reply-0");
    // Decline comes after the reply, so once it is asked for, the request is already on the
    // server's record.
    ASSERT_TRUE(spinUntil([&] { return call.asked.contains("decline"); }));
    ASSERT_EQ(replies().size(), 1);
    EXPECT_EQ(replyText(replies()[0]), "Mình đang bận, gọi lại sau nhé");
    EXPECT_EQ(call.asked, QStringList{"decline"});
    EXPECT_FALSE(screen->sending());
}

TEST_F(CallScreenTest, AFailedReplyStillDeclines)
{
    server.on("POST", textPath(kPerson)).json(500, QJsonObject{{"error", "Lỗi máy chủ."}});
    ringing();
    press("call-reply");
    press("call-reply-1");
    ASSERT_TRUE(spinUntil([&] { return call.asked.contains("decline"); }));
    EXPECT_EQ(replies().size(), 1);
    // Debug lines may still be waiting to be written, so without the flush the log line might not
    // have reached printed yet.
    flushDebugPrint();
    EXPECT_TRUE(printed.filter("zazazid: call reply: ").size() == 1) << printed.join("\n").toStdString();
    EXPECT_TRUE(printed.filter("Nhắn tin cho mình").isEmpty()) << "the text is never printed";
}

TEST_F(CallScreenTest, AReplyInFlightSendsOnceAndDeclinesNothingOnceTheCallerGaveUp)
{
    // The request is taken in and left unanswered until release, which holds the screen in its
    // sending state while the test presses on.
    server.on("POST", textPath(kPerson)).stall();
    ringing();
    press("call-reply");
    press("call-reply-0");
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    EXPECT_TRUE(screen->sending());
    // A second answer while the first one is on its way is dropped.
    press("call-reply");
    press("call-reply-1");

    call._endReason = CallEndReason::cancel;
    // The call ends before the server answers. When the reply comes back, the screen has to go by
    // the call as it stands then and drop the decline it would otherwise ask for.
    call.go(CallPhase::ended);
    server.release();
    ASSERT_TRUE(spinUntil([&] { return !screen->sending(); }));
    // Gives a wrong late decline its chance to show up; without it the check for an empty list
    // could pass too early.
    settle();
    EXPECT_EQ(replies().size(), 1);
    EXPECT_TRUE(call.asked.isEmpty()) << "nothing is left to decline";
}

TEST_F(CallScreenTest, AnOwnReplyIsSentTrimmedAndOnlyWhenItHasText)
{
    ringing();
    press("call-reply");
    // Unlike the first two replies, this one sends nothing and opens a field for the user's own
    // words.
    press("call-reply-2");
    ASSERT_EQ(screen->panel(), CallScreen::Panel::compose);
    auto *field = screen->findChild<AppTextField *>();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->editor()->objectName(), "call-reply-text");
    EXPECT_EQ(QApplication::focusWidget(), field->editor()) << "the field takes the focus at once";
    QAbstractButton *send = find("call-reply-send");
    EXPECT_FALSE(send->isEnabled());
    field->setText(QStringLiteral("   "));
    EXPECT_FALSE(send->isEnabled()) << "a blank text sends nothing";
    // The typed words join the three blanks already in the field, which then holds "goi sau" and
    // five blanks. The request below must carry the seven characters alone.
    QTest::keyClicks(field->editor(), QStringLiteral("goi sau  "));
    ASSERT_TRUE(send->isEnabled());
    EXPECT_EQ(send->accessibleName(), "Gửi và từ chối");
    press("call-reply-send");
    ASSERT_TRUE(spinUntil([&] { return call.asked.contains("decline"); }));
    ASSERT_EQ(replies().size(), 1);
    EXPECT_EQ(replyText(replies()[0]), "goi sau");
}

TEST_F(CallScreenTest, TheReplySheetsCloseWhenTheCallStopsRinging)
{
    call._phase = CallPhase::incoming;
    call._incoming = true;
    open();
    press("call-reply");
    press("call-reply-2");
    ASSERT_EQ(screen->panel(), CallScreen::Panel::compose);
    call._endReason = CallEndReason::cancel;
    call.go(CallPhase::ended);
    EXPECT_EQ(screen->panel(), CallScreen::Panel::none);
    // The field itself has to be gone, with whatever was typed in it, and not only hidden.
    EXPECT_FALSE(screen->findChild<AppTextField *>());
}

// --------------------------------------------------------------------------------- rating and clock

TEST_F(CallScreenTest, TheStarsRateTheCallAndSkipRatesNothing)
{
    call._phase = CallPhase::ended;
    call._endReason = CallEndReason::hangup;
    for (int n = 1; n <= 5; ++n) {
        // An answer uses up the pending rating, so each round sets it again and opens a new
        // screen. The skip at the end is recorded as nullopt, which sets it apart from a number of
        // stars.
        call._ratingPending = true;
        open();
        ASSERT_TRUE(shown("call-rating"));
        EXPECT_EQ(find(QStringLiteral("call-rating-%1").arg(n))->accessibleName(), QStringLiteral("%1 sao").arg(n));
        press(QStringLiteral("call-rating-%1").arg(n));
        EXPECT_FALSE(shown("call-rating")) << "an answer closes the prompt";
    }
    call._ratingPending = true;
    open();
    press("call-rating-skip");
    EXPECT_EQ(call.ratings, (QList<std::optional<int>>{1, 2, 3, 4, 5, std::nullopt}));
}

TEST_F(CallScreenTest, TheClockMovesOnceASecondWhileActiveOnly)
{
    call._phase = CallPhase::connecting;
    open();
    auto *clockText = find<CallClockText>("call-status");
    EXPECT_EQ(status(), "Đang nối…");
    EXPECT_FALSE(clockText->running());

    // 5,400 ms count as 0:05, as the part of a second is dropped. At 999 ms more the call is 6,399
    // ms old, yet the text keeps 0:05 because its tick comes a full second after the start; the
    // next millisecond brings 0:06.
    call._answeredAt = clock.now().addMSecs(-5'400);
    call.go(CallPhase::active);
    EXPECT_EQ(status(), "0:05");
    clock.advance(999);
    EXPECT_EQ(status(), "0:05") << "the text moves with its own one-second tick";
    clock.advance(1);
    EXPECT_EQ(status(), "0:06");
    clock.advance(1000);
    EXPECT_EQ(status(), "0:07");

    call.go(CallPhase::reconnecting);
    EXPECT_FALSE(clockText->running());
    // The number of armed timers has to be the same after three seconds, so no tick is left
    // running behind a line that does not change.
    const int armed = clock.armedCount();
    clock.advance(3000);
    EXPECT_EQ(status(), "Đang nối lại…");
    EXPECT_EQ(clock.armedCount(), armed);
    // 1,000 + 1,000 + 3,000 ms have passed since the call stood at 5,400, so it ends at 10,400 ms
    // and reads 0:10. The five seconds after the end add nothing.
    call._endedAt = clock.now();
    call._endReason = CallEndReason::hangup;
    call.go(CallPhase::ended);
    clock.advance(5000);
    EXPECT_EQ(status(), "Đã kết thúc · 0:10");
}

// ------------------------------------------------------------------------------------------- bar

TEST_F(CallScreenTest, TheBarReadsTheCallMutesItAndEndsIt)
{
    call._phase = CallPhase::reconnecting;
    call._answeredAt = clock.now().addSecs(-30);
    CallBar &b = openBar();
    auto *words = find<CallClockText>("call-bar-words", &b);
    EXPECT_EQ(words->text(), "Lan · Đang nối lại…");
    clock.advance(3000);
    EXPECT_EQ(words->text(), "Lan · Đang nối lại…") << "a reconnecting call does not tick";
    QAbstractButton *openArea = find("call-bar-open", &b);
    EXPECT_EQ(openArea->accessibleName(), "Mở lại cuộc gọi: Lan · Đang nối lại…");
    EXPECT_TRUE(words->accessibleName().isEmpty()) << "the line is spoken once, as the open area";
    auto *region = b.findChild<CompactTapTargets *>();
    ASSERT_TRUE(region);
    EXPECT_FALSE(region->followersFirst());
    EXPECT_EQ(region->targets().size(), 2);

    QAbstractButton *mic = find("call-bar-mic", &b);
    EXPECT_EQ(mic->accessibleName(), "Tắt mic");
    // The bar keeps the same button and changes its name, so mic stays usable after the click; the
    // screen's own mute button is built anew instead.
    QTest::mouseClick(mic, Qt::LeftButton);
    EXPECT_TRUE(call.muted());
    EXPECT_EQ(mic->accessibleName(), "Bật mic");
    // Muting lives in the call and not in the bar, so a screen opened afterwards starts with the
    // right words.
    open();
    EXPECT_EQ(find("call-mute")->accessibleName(), "Bật mic") << "the reopened screen agrees";

    QTest::mouseClick(openArea, Qt::LeftButton);
    EXPECT_EQ(reopened, 1);
    QTest::mouseClick(find("call-bar-end", &b), Qt::LeftButton);
    EXPECT_EQ(call.asked, QStringList{"hangup"});

    call.go(CallPhase::active);
    // The 30 s at the start, 3 s while reconnecting and 1 s now make 0:34: the time goes on
    // counting while the line does not show it.
    clock.advance(1000);
    EXPECT_EQ(words->text(), "Lan · 0:34");
    EXPECT_EQ(openArea->accessibleName(), "Mở lại cuộc gọi: Lan · 0:34");
}

// ------------------------------------------------------------------------------------------ review

TEST_F(CallScreenTest, Review)
{
    // The pictures go under the build folder, one per view and theme, for a person to look at. The
    // test itself checks little more than that each file is written and that the screen keeps its
    // dark palette.
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/call_screen");
    QDir().mkpath(folder);
    call._emoji = QStringList{"🐶", "🍎", "🚗", "🌙"};
    call._quality = 2;
    call._lastStats = CallLastStats{.jitter = 9, .loss = 1.25, .relay = false, .rtt = 64};
    call._answeredAt = clock.now().addSecs(-75);
    for (const DozPalette *theme : {&DozPalette::light(), &DozPalette::dark()}) {
        // The palette and the app theme are process-wide, so both are set before the widgets are
        // built, and the dark pair is set once more after the loop for whatever runs next.
        DozPalette::setCurrent(*theme);
        applyAppTheme(buildAppTheme(*theme));
        const QString name = theme->isLight() ? "light" : "dark";
        auto save = [&](QWidget &w, const QString &what) {
            EXPECT_TRUE(w.grab().save(folder + "/" + what + "-" + name + ".png")) << what.toStdString();
        };
        const std::pair<CallPhase, const char *> phases[] = {
            {CallPhase::idle, "idle"},
            {CallPhase::outgoing, "outgoing"},
            {CallPhase::ringingOut, "ringing"},
            {CallPhase::incoming, "incoming"},
            {CallPhase::connecting, "connecting"},
            {CallPhase::active, "active"},
            {CallPhase::reconnecting, "reconnecting"},
            {CallPhase::ended, "ended"},
        };
        for (const auto &[phase, what] : phases) {
            // The help, the rating and the muted mark each belong to one phase here and are
            // cleared for the others, so no picture carries over what the one before showed. As
            // the clock stands still, the ended picture has a call of 75 s.
            call._incoming = phase == CallPhase::incoming;
            call._micHelp = phase == CallPhase::idle ? std::optional(micHelp(MicPlatform::other)) : std::nullopt;
            call._ratingPending = phase == CallPhase::ended;
            call._remoteMuted = phase == CallPhase::active;
            call._endedAt = clock.now();
            call._endReason = CallEndReason::hangup;
            call._phase = phase;
            open();
            EXPECT_EQ(DozPalette::of(find<QWidget>("call-name")).brightness, Brightness::dark)
                << "the screen is dark in either theme";
            save(*screen, what);
        }
        call.go(CallPhase::active);
        press("call-emoji");
        save(*screen, "sheet-emoji");
        press("call-panel-close");
        press("call-quality");
        save(*screen, "sheet-quality");
        press("call-panel-close");
        call._incoming = true;
        call.go(CallPhase::incoming);
        press("call-reply");
        save(*screen, "sheet-reply");
        press("call-reply-2");
        save(*screen, "sheet-compose");
        call._incoming = false;
        call.go(CallPhase::active);
        openBar();
        save(*bar, "bar");
    }
    DozPalette::setCurrent(DozPalette::dark());
    applyAppTheme(buildAppTheme(DozPalette::dark()));
}

} // namespace
} // namespace doz::test
