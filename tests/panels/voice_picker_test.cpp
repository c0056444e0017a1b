// The voice picker against the stand-in's voices, its samples on the real sample player (libmpv on
// the null output, in real time), on the manual clock.

#include "fixture.h"

#include "api/api.h"
#include "appearance/theme_controller.h"
#include "avatars/avatar_view.h"
#include "base/detach.h"
#include "l10n/l10n.h"
#include "screens/settings/voice_picker.h"
#include "state/prefs_state.h"
#include "state/voice_state.h"
#include "support/stand_in_voices.h"
#include "voice/audio_devices.h"
#include "voice/audio_engine.h"
#include "voice/null_audio.h"
#include "voice/sample_player.h"
#include "voice/tone_clip.h"
#include "voice/ui/media_kit_audio.h"
#include "voice/ui/media_kit_sample_player.h"
#include "voice/voice_player.h"
#include "widgets/page_kit.h"
#include "widgets/panel.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace voice_picker_test {

using namespace doz;
using doz::test::StandInVoices;

// Opens the voice picker with clicks and key presses as a user would, then checks the row marks,
// the player's progress, the number of speaker holds, the notices and the requests that reached
// the server. Two kinds of time run side by side: sound plays in real time, so tests spin until it
// starts or ends, while limits and animations move when a test advances the clock. The fixture's
// state, server and account are shared by the helpers. Server answers must be set up before the
// opening or tap that asks for them.
class VoicePickerTest : public doz::test::PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        setAppLanguage(QStringLiteral("vi"));
        // Both audio factories are set through free functions and so outlive a test. They are
        // cleared in TearDown, or the next test would inherit them.
        setSamplePlayerFactory([] { return std::make_unique<MediaKitSamplePlayer>(); });
        accountId = accounts.add(QStringLiteral("an"), QStringLiteral("pw"));
        // The same token is later expected in the Authorization header of a sample request, which
        // shows that samples are fetched as the signed-in user.
        api->token = accounts.issueToken(accountId);
        state->setUser(doz::test::account(accountId));
    }
    void TearDown() override
    {
        PanelTest::TearDown();
        setSamplePlayerFactory({});
        setAudioEngineFactory({});
    }

    // The picker over the first page, once the voices arrived (or failed).
    VoicePickerScreen *open(QWidget *context = nullptr)
    {
        // The context decides where the picker opens: the base page by default, or a widget inside
        // a panel, as the dialog test passes.
        openVoicePicker(context ? context : base, *state);
        VoicePickerScreen *screen = find<VoicePickerScreen>(QStringLiteral("voice-picker"));
        // EXPECT and not ASSERT, because an ASSERT cannot return from a function with a result.
        // The screen may therefore come back null, and a caller that goes on to use it relies on
        // it having been found.
        EXPECT_TRUE(screen);
        // This ends at once if a list or a failure is already known from an earlier load. A test
        // that needs the answer to this very opening must wait for it itself, as the retry test
        // does.
        EXPECT_TRUE(
            doz::test::spinUntil([&] { return state->preferences().voices() || state->preferences().voicesFailed(); }));
        doz::test::spinOnce();
        return screen;
    }
    void tapSample(const QString &voiceId)
    {
        // The open picker's button: the rows come with the list's next frame, which a busy machine may
        // deliver late, and a closed picker may still wait for its deletion.
        QAbstractButton *button = nullptr;
        // A failed ASSERT leaves only this helper, so the test that called it runs on without a
        // click having been made.
        ASSERT_TRUE(doz::test::spinUntil([&] {
            // The search covers the whole window, so a closing picker can offer a button of the
            // same name. The visibility check drops that one.
            for (QAbstractButton *each :
                 window->findChildren<QAbstractButton *>(QStringLiteral("voice-sample-") + voiceId))
                if (each->isVisible())
                    button = each;
            return button != nullptr;
        })) << voiceId.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The count of current holds on the speaker: 1 while a sample is wanted, even before it
    // sounds, and 0 once it has ended, failed or been stopped.
    int speakerUsers() const { return state->voice().audioOutput().activeUsers(); }
    // An empty string stands for no notice, so the tests can compare it directly to show that
    // nothing was reported.
    QString notice() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }

    // Timed output makes a clip take its real length, which the progress checks depend on. The
    // manual clock does not move it.
    doz::test::PlayerOutput output{doz::test::Output::timed};
    StandInVoices voices{server};
    qint64 accountId = 0;
};

TEST_F(VoicePickerTest, ALaterTapWinsATapOnThePlayingVoiceStopsItAndClosingEndsTheSound)
{
    VoicePickerScreen *screen = open();
    ASSERT_TRUE(screen);

    // B is tapped before A's sample has started: only B plays, only B is marked.
    tapSample(QStringLiteral("ngoc_anh"));
    // The mark follows the tap at once, without waiting for the sample to load or sound.
    EXPECT_TRUE(screen->row(QStringLiteral("ngoc_anh"))->samplePlaying());
    tapSample(QStringLiteral("gia_huy"));
    EXPECT_FALSE(screen->row(QStringLiteral("ngoc_anh"))->samplePlaying());
    // Progress above zero is the sign that sound has really begun. The limit is in real
    // milliseconds and is wide, to allow for a slow machine.
    ASSERT_TRUE(doz::test::spinUntil([&] { return screen->player()->progress() > 0.0; }, 30'000));
    ASSERT_FALSE(voices.samples().isEmpty());
    // Only the last request is checked. The first voice's request may or may not have left before
    // the second tap, so a fixed count would make the test depend on timing.
    EXPECT_EQ(voices.sampled().last(), "gia_huy");
    EXPECT_EQ(voices.samples().last().header("authorization"), "Bearer " + api->token.toUtf8());
    EXPECT_EQ(screen->playing(), QStringLiteral("gia_huy"));
    EXPECT_FALSE(screen->row(QStringLiteral("ngoc_anh"))->samplePlaying());
    EXPECT_TRUE(screen->row(QStringLiteral("gia_huy"))->samplePlaying());
    EXPECT_EQ(screen->row(QStringLiteral("gia_huy"))->subtitle(), "Nam miền Nam · đang nghe thử…");
    // Two taps, yet one hold: the replaced sample must not leave its own behind.
    EXPECT_EQ(speakerUsers(), 1);

    // B again: stopped, the mark and the hold go.
    tapSample(QStringLiteral("gia_huy"));
    ASSERT_TRUE(doz::test::spinUntil([&] { return !screen->playing(); }));
    EXPECT_FALSE(screen->row(QStringLiteral("gia_huy"))->samplePlaying());
    // Stopping also takes the progress back to zero, so the ring does not stay partly filled.
    EXPECT_EQ(screen->player()->progress(), 0.0);
    EXPECT_EQ(speakerUsers(), 0);
    // A stop by the user is not a failure and must raise no notice.
    EXPECT_EQ(notice(), QString());

    // Closing while it plays: the sound stops, the player goes, the speaker is free.
    tapSample(QStringLiteral("gia_huy"));
    ASSERT_TRUE(doz::test::spinUntil([&] { return screen->player()->progress() > 0.0; }, 30'000));
    // Taken before closing, while the screen can still be asked for its player. QPointer turns
    // null when the object is destroyed, so the wait below sees the real deletion and not just
    // silence.
    const QPointer<SamplePlayer> player(screen->player());
    EXPECT_EQ(speakerUsers(), 1);
    escape();
    settle();
    EXPECT_FALSE(find(QStringLiteral("voice-picker")));
    ASSERT_TRUE(doz::test::spinUntil([&] { return !player; }, 10'000));
    EXPECT_EQ(speakerUsers(), 0);
    EXPECT_EQ(notice(), QString());
}

TEST_F(VoicePickerTest, APlayingVoiceMessageIsPausedBeforeASample)
{
    // Set before the message is played, so that the voice player gets a real engine for it.
    setAudioEngineFactory([](AudioDevices *devices) { return std::make_unique<MediaKitAudio>(devices); });
    VoicePlayer &voicePlayer = state->voice().voicePlayer();
    // Detached and not awaited, because the test has to go on while the message is still playing.
    detach(voicePlayer.playPreview(std::make_shared<PlaySource>(PlaySource{doz::test::toneClip(8), {}, false})),
           "voice message");
    ASSERT_TRUE(doz::test::spinUntil([&] { return voicePlayer.playing(); }, 30'000));
    VoicePickerScreen *screen = open();
    tapSample(QStringLiteral("thu_trang"));
    // The sample's tap alone has to stop the message; nothing else in the test touches the voice
    // player before this point.
    ASSERT_TRUE(doz::test::spinUntil([&] { return !voicePlayer.playing(); }, 10'000));
    EXPECT_EQ(screen->playing(), QStringLiteral("thu_trang"));
    // Awaited, so the player has finished stopping before TearDown clears the engine factory.
    doz::test::await(voicePlayer.stop());
}

TEST_F(VoicePickerTest, AStalledSampleGivesUpAfterFifteenSecondsAndFreesTheSpeaker)
{
    // The stall is in place before the tap, so the sample's request is received but gets no
    // answer.
    voices.stall(QStringLiteral("my_linh"));
    VoicePickerScreen *screen = open();
    tapSample(QStringLiteral("my_linh"));
    // Waiting for the request first makes sure the sample is truly under way before the clock is
    // moved.
    ASSERT_TRUE(doz::test::spinUntil([&] { return voices.samples().size() == 1; }, 10'000));
    // The speaker is held from the tap on, not from the first sound, so a sample that never starts
    // has a hold to give back.
    EXPECT_TRUE(screen->holding());
    EXPECT_EQ(speakerUsers(), 1);
    // Both sides of the limit are tested: one millisecond before it the sample is still wanted,
    // and the next millisecond ends it.
    clock.advance(MediaKitSamplePlayer::kStartLimitMs - 1);
    doz::test::spinOnce();
    EXPECT_EQ(screen->playing(), QStringLiteral("my_linh"));
    clock.advance(1);
    ASSERT_TRUE(doz::test::spinUntil([&] { return !screen->playing(); }, 10'000));
    EXPECT_EQ(notice(), "Chưa nghe thử được, thử lại sau");
    EXPECT_FALSE(screen->row(QStringLiteral("my_linh"))->samplePlaying());
    EXPECT_FALSE(screen->holding());
    EXPECT_EQ(speakerUsers(), 0);
    // Lets the held answer go, so the server is not left with an open request at the end of the
    // test.
    server.release();
}

TEST_F(VoicePickerTest, TheOneSecondSamplePlaysToItsEndOnLibmpvAndTheMarkClears)
{
    VoicePickerScreen *screen = open();
    tapSample(QStringLiteral("duc_anh"));
    VoiceRow *row = screen->row(QStringLiteral("duc_anh"));
    // The ring as the row shows it at each step of the player.
    double filled = 0;
    bool markedWhileFilling = true;
    // Each step reads the row and not the signal's value, so it is the drawn ring that is tested.
    // The highest fill is kept, because the ring is back at zero by the time the wait ends.
    QObject::connect(screen->player(), &SamplePlayer::progressChanged, row, [&](double progress) {
        // Steps at zero are left out: the reset at the end reports zero too, and the mark may
        // rightly be gone by then.
        if (progress > 0) {
            filled = std::max(filled, row->progress());
            markedWhileFilling = markedWhileFilling && row->samplePlaying();
        }
    });
    ASSERT_TRUE(doz::test::spinUntil([&] { return !screen->playing(); }, 30'000));
    // Half and not the full ring, since progress comes in steps and the last one before the end
    // can fall short of 1.
    EXPECT_GT(filled, 0.5);
    EXPECT_TRUE(markedWhileFilling);
    EXPECT_FALSE(row->samplePlaying());
    EXPECT_EQ(row->progress(), 0.0);
    EXPECT_EQ(speakerUsers(), 0);
    EXPECT_EQ(notice(), QString());
}

TEST_F(VoicePickerTest, HeadingsShowOnlyForGroupsThatHaveVoices)
{
    // The third case lists the man first but expects the women's heading first, so the order of
    // groups is fixed and does not follow the list. In the first case a region given for one of
    // two men adds no heading.
    const struct {
        QJsonArray list;
        QStringList headings;
    } cases[] = {
        {{StandInVoices::voice("a", "An", "male"), StandInVoices::voice("b", "Bình", "male", "bac")}, {"Giọng nam"}},
        {{StandInVoices::voice("c", "Chi", "female")}, {"Giọng nữ"}},
        {{StandInVoices::voice("d", "Dũng", "male"), StandInVoices::voice("e", "Em", "female")},
         {"Giọng nữ", "Giọng nam"}},
    };
    for (const auto &c : cases) {
        voices.list = c.list;
        // The load is awaited before the screen is built, because the headings are read straight
        // after construction, with no spin in between.
        doz::test::await(state->preferences().loadVoices());
        auto screen = std::make_unique<VoicePickerScreen>(*state);
        EXPECT_EQ(screen->headings(), c.headings);
    }
}

TEST_F(VoicePickerTest, AnUnknownSavedVoiceShowsTheDefaultAndAPickFollowsTheServersAnswer)
{
    // An id that is in no list of voices. The state keeps it as it came, and only the picker falls
    // back to marking the default voice.
    accounts.setSettings(accountId, QJsonObject{{"tts_voice", "khong_co"}});
    doz::test::await(state->preferences().loadPrefs());
    ASSERT_EQ(state->preferences().settings().ttsVoice, "khong_co");
    open();
    EXPECT_TRUE(find(QStringLiteral("voice-picked-ngoc_anh")));
    // The handler still saves the settings, but its answer is held back until the release. That
    // opens a gap between request and answer in which the mark can be checked.
    server.replace("PUT", QStringLiteral("/api/v1/prefs/settings"))
        .handle(accounts.savingSettings(), doz::test::Fault::StallBeforeHeaders);
    click(QStringLiteral("voice-row-gia_huy"));
    ASSERT_TRUE(server.waitForRequests("PUT", QStringLiteral("/api/v1/prefs/settings"), 1));
    // The body carries the changed setting alone, so a pick cannot overwrite other settings.
    EXPECT_EQ(server.requests("PUT", QStringLiteral("/api/v1/prefs/settings")).first().json().toObject(),
              (QJsonObject{{"tts_voice", "gia_huy"}}));
    // The click alone moves nothing: the mark waits for the answer.
    doz::test::spinOnce();
    EXPECT_TRUE(find(QStringLiteral("voice-picked-ngoc_anh")));
    server.release();
    ASSERT_TRUE(doz::test::spinUntil([&] { return find(QStringLiteral("voice-picked-gia_huy")) != nullptr; }));
    EXPECT_FALSE(find(QStringLiteral("voice-picked-ngoc_anh")));
}

// The hue runs over the UTF-16 units as hue * 31 + unit, kept below 2^30. For "gia_huy" the plain
// sum reaches 94511455372; taking away 88 * 2^30 leaves 22174860. Going by code points or bytes
// would change the hue of ids outside ASCII. Different hues can share a colour, as "a" and
// "ngoc_anh" do.
TEST(VoiceHueTest, AVoiceKeepsItsColourByItsUtf16Units)
{
    const struct {
        QString id;
        qint64 hue;
        quint32 colour;
    } cases[] = {
        {"", 0, 0xFF0F766E},
        {"a", 97, 0xFF6D28D9},
        {"gia_huy", 22174860, 0xFFBE123C},
        {"ngoc_anh", 778882025, 0xFF6D28D9},
        {QStringLiteral("một giọng rất dài của máy đọc"), 1040800131, 0xFFB45309}, // past 2^30
        {QStringLiteral("🙂"), 55357 * 31 + 56898, 0xFF047857},                  // two code units
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stableHue(c.id), c.hue) << c.id.toStdString();
        EXPECT_EQ(avatarColor(stableHue(c.id)), c.colour) << c.id.toStdString();
    }
}

TEST_F(VoicePickerTest, AFailedLoadOffersRetryAndOpeningAgainLoadsAtOnce)
{
    voices.answer = StandInVoices::Answer::failure;
    open();
    EXPECT_TRUE(shown(QStringLiteral("voices-error")));
    EXPECT_FALSE(shown(QStringLiteral("voices-list")));
    voices.answer = StandInVoices::Answer::list;
    click(QStringLiteral("voices-retry"));
    ASSERT_TRUE(doz::test::spinUntil([&] { return shown(QStringLiteral("voices-list")); }));
    EXPECT_FALSE(shown(QStringLiteral("voices-error")));
    // Waited for separately, because the rows are made a frame after the list itself appears.
    EXPECT_TRUE(doz::test::spinUntil([&] { return shown(QStringLiteral("voice-row-thanh_phong")); }));
    escape();
    settle();

    // A failure keeps the list, and the next opening loads again; a list of none is the eight built-in voices.
    voices.answer = StandInVoices::Answer::failure;
    doz::test::await(state->preferences().loadVoices());
    ASSERT_TRUE(state->preferences().voicesFailed());
    // Requests are counted from here, since the earlier openings and the retry have already asked
    // for the list.
    const int before = int(server.requests("GET", QStringLiteral("/api/v1/voices")).size());
    voices.answer = StandInVoices::Answer::none;
    open(); // the failure is still known here: the new answer may come later
    const auto asked = [&] { return int(server.requests("GET", QStringLiteral("/api/v1/voices")).size()); };
    ASSERT_TRUE(doz::test::spinUntil([&] { return asked() >= before + 1; }));
    ASSERT_TRUE(doz::test::spinUntil([&] { return shown(QStringLiteral("voices-note")); }));
    // The wait above accepts one request or more; this exact check, made once the answer is on
    // screen, catches an opening that loads twice.
    EXPECT_EQ(asked(), before + 1);
    EXPECT_TRUE(doz::test::spinUntil([&] { return shown(QStringLiteral("voice-row-ngoc_anh")); }));
}

TEST_F(VoicePickerTest, FromTheDialogWidthItFloatsOverTheUndimmedPanelAndClosesItToo)
{
    // Detached, since the panel stays open while the test works with it.
    detach(showPanel(base, [](bool) { return doz::test::plainScreen(QStringLiteral("Cài đặt")); }), "panel");
    settle();
    DialogRoute *panel = openDialog();
    ASSERT_TRUE(panel);
    // A point outside the panel, taken with the panel's own dimming in place. A second layer of
    // dimming would darken it further.
    const QColor outside = window->grab().toImage().pixelColor(5, 5);
    QWidget *caller = panel->findChild<QWidget *>(QStringLiteral("screen-title"));
    open(caller);
    DialogRoute *picker = DialogRoute::of(find(QStringLiteral("voice-picker")));
    ASSERT_TRUE(picker && picker != panel);
    EXPECT_EQ(find(QStringLiteral("voice-picker-dialog"))->size(), QSize(560, 760));
    EXPECT_EQ(window->grab().toImage().pixelColor(5, 5), outside); // not dimmed twice
    EXPECT_FALSE(find(QStringLiteral("voices-back")));
    auto *close = find<HeaderButton>(QStringLiteral("voices-close"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->toolTip(), "Đóng");
    // One click has to close both routes: the picker and the panel it was opened from.
    QTest::mouseClick(close, Qt::LeftButton);
    settle();
    EXPECT_FALSE(panel->isOpen());
    EXPECT_FALSE(openDialog());

    // One pixel narrower: a page of its own.
    resizeWindow(639, 900);
    // The limit is thus 640 pixels of window width. Below it the picker is pushed on the
    // navigator, giving depth 2, and has a back button in place of the close button.
    open();
    EXPECT_FALSE(openDialog());
    EXPECT_EQ(navigator->depth(), 2);
    EXPECT_TRUE(shown(QStringLiteral("voices-back")));
    EXPECT_FALSE(find(QStringLiteral("voices-close")));
    QTest::mouseClick(find(QStringLiteral("voices-back")), Qt::LeftButton);
    settle();
    EXPECT_EQ(navigator->depth(), 1);
}

// Pictures for a person to look at: a sample playing and a failed load, in both palettes.
TEST_F(VoicePickerTest, ReviewPictures)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/pickers");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The window's own back, as the app's window paints it under its pages.
    const auto windowBack = [this] {
        QPalette back = window->palette();
        // Reads the current palette, so this has to run after each palette switch.
        back.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().ink));
        window->setPalette(back);
        window->setAutoFillBackground(true);
    };
    resizeWindow(900, 900);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        // Widgets built under the previous palette must take up the new one before they are
        // grabbed.
        rebuildAllElements();
        windowBack();
        const QString look = palette == &DozPalette::dark() ? "dark" : "light";
        voices.answer = StandInVoices::Answer::list;
        doz::test::await(state->preferences().loadVoices());
        VoicePickerScreen *screen = open();
        // A stalled sample stays marked as playing for as long as the clock stands still, so the
        // picture does not depend on timing.
        voices.stall(QStringLiteral("thu_trang"));
        tapSample(QStringLiteral("thu_trang"));
        ASSERT_TRUE(doz::test::spinUntil([&] { return voices.samples().size() >= 1; }, 10'000));
        clock.advance(300); // the chosen row's tint
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(QStringLiteral("%1/voice-sample-playing-%2.png").arg(folder, look)));
        ASSERT_TRUE(screen);
        // With the 300 already passed this goes beyond the start limit, so the sample fails and
        // the next picture shows the failure.
        clock.advance(MediaKitSamplePlayer::kStartLimitMs);
        ASSERT_TRUE(doz::test::spinUntil([&] { return !screen->playing(); }, 10'000));
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(QStringLiteral("%1/voice-sample-failed-%2.png").arg(folder, look)));
        escape();
        settle();
        server.release();
        server.clearRequests();
        // Replaces the stalled route, so that the next palette's round starts afresh.
        server.replace("GET", QStringLiteral("/api/v1/voices/thu_trang/sample"));
        // A failed load keeps a list that is already there. The list has to be erased first, or
        // the last picture would show voices and not the error.
        doz::test::await(state->preferences()._eraseVoiceSettings());
        voices.answer = StandInVoices::Answer::failure;
        doz::test::await(state->preferences().loadVoices());
        open();
        QCoreApplication::processEvents();
        EXPECT_TRUE(window->grab().save(QStringLiteral("%1/voice-list-failed-%2.png").arg(folder, look)));
        escape();
        settle();
    }
}

} // namespace voice_picker_test
