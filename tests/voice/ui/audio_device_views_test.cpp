// The microphone and speaker block of the settings, the device chip and the device notices, over
// the real state with a scripted device list, recorder and engine; and the block on the private
// sound server that scripts/test starts (microphone "testmic", speakers "spk1" and "spk2").

#include "voice/ui/audio_device_menu.h"
#include "voice/ui/audio_device_notices.h"
#include "voice/ui/audio_devices_section.h"

#include "appearance/doz_palette.h"
#include "appearance/paced.h"
#include "base/detach.h"
#include "desktop/desktop_presence.h"
#include "engine/clock.h"
#include "home/ui/home_screen.h"
#include "home/ui/home_seams.h"
#include "models/chat_summary.h"
#include "net/lifecycle_events.h"
#include "parts/ui/home_parts.h"
#include "state/chats_state.h"
#include "state/prefs_state.h"
#include "state/state_fixture.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "support/test_helpers.h"
#include "voice/audio_devices.h"
#include "voice/clip_files.h"
#include "voice/null_audio.h"
#include "voice/scripted_audio_engine.h"
#include "voice/scripted_recorder.h"
#include "voice/sound_rig.h"
#include "voice/ui/media_kit_audio.h"
#include "voice/ui/session_composer_voice.h"
#include "voice/ui/voice_backends.h"
#include "voice/voice_session.h"
#include "voice_chat/scripted_driver.h"
#include "widgets/controls/dialogs.h"
#include "widgets/frame_clock.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace doz::test {
namespace {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;
using scripted_recorder::RecorderScript;
using scripted_recorder::ScriptedRecorder;

// These fields feed exact expectations: the id builds menu keys such as "set-audio-in-mic-a", the
// label appears word for word in chips and notices, and the usb kind gives the "USB" badge.
const InputDevice kMicA{QStringLiteral("mic-a"), QStringLiteral("Mic A"), InputKind::usb};
// Nineteen characters in two words, "Logitech" (8), a space and "Microphone" (10), which is the
// length the chip test needs to see its label cut down to the second word.
const InputDevice kLongMic{QStringLiteral("mic-l"), QStringLiteral("Logitech Microphone"), InputKind::usb};
const OutputEntry kSpeaker{QStringLiteral("pulse/spk"), QStringLiteral("Speaker One")};

// The device lists the test sets; speaker lists go to whoever subscribed.
struct Lists {
    QList<InputDevice> inputs;
    // Empty until something subscribes through ListsBackend and emptied again when that
    // subscription is dropped. A list published in between is lost, not kept for the next
    // subscriber, so a test shows the section before it publishes.
    std::shared_ptr<OutputListener> outputs;
    void publish(const QList<OutputEntry> &list)
    {
        if (outputs)
            outputs->listed(list);
    }
};

// Answers the state's device questions from a shared Lists, so a test can change the answers after
// the state has taken ownership of its backend.
class ListsBackend final : public AudioDeviceBackend {
public:
    explicit ListsBackend(std::shared_ptr<Lists> lists) : _lists(std::move(lists)) {}
    QCoro::Task<QList<InputDevice>> listInputs() override
    {
        // Reads the list as it stands at the call. Changing `inputs` later tells nobody, so a test
        // follows each change with refreshInputs().
        QList<InputDevice> listed = _lists->inputs;
        co_return listed;
    }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener> listener) override
    {
        _lists->outputs = std::move(listener);
        struct Ends final : OutputSubscription {
            // Holds the lists themselves and not the backend, so the subscription can still clear
            // the listener if the backend was destroyed before it.
            std::shared_ptr<Lists> lists;
            ~Ends() override { lists->outputs = {}; }
        };
        auto ends = std::make_unique<Ends>();
        ends->lists = _lists;
        return ends;
    }

private:
    std::shared_ptr<Lists> _lists;
};

// The factories are in place before the state is made.
struct Backends {
    Backends()
    {
        // The lambdas capture copies of the shared pointers, so whatever a factory makes shares
        // one script with the test. The members below have default initialisers and therefore
        // already exist when this body runs.
        setAudioDeviceBackendFactory([lists = lists] { return std::make_unique<ListsBackend>(lists); });
        // Every backend is a fresh recorder instance: released ones refuse, new ones do not.
        setRecorderBackendFactory([recorder = recorder] {
            // The flag lives in the shared script, not in the recorder. After one recorder's
            // dispose() it stays true, and without this reset startStream() on the next recorder
            // would throw RecorderDisposed.
            recorder->disposed = false;
            return std::make_unique<ScriptedRecorder>(recorder);
        });
        setAudioEngineFactory([engine = engine](AudioDevices *) -> std::unique_ptr<AudioEngine> {
            // Every engine reports into the same EngineScript, so its counts of opens, plays and
            // stops add up over all engines made in the test.
            return std::make_unique<ScriptedEngine>(engine);
        });
    }
    // Runs after the members of the fixture deriving from this, so the state is gone by the time
    // the factories it was built with are cleared. Clearing them also drops their hold on this
    // test's scripts.
    ~Backends()
    {
        setAudioDeviceBackendFactory({});
        setRecorderBackendFactory({});
        setAudioEngineFactory({});
    }
    std::shared_ptr<Lists> lists = std::make_shared<Lists>();
    std::shared_ptr<RecorderScript> recorder = std::make_shared<RecorderScript>();
    std::shared_ptr<EngineScript> engine = std::make_shared<EngineScript>();
};

// A tall block, so that the settings scroll.
class Filler final : public SettingsSection {
public:
    QWidget *section(AppState &, QWidget *parent) const override
    {
        auto *tall = new QWidget(parent);
        // Twice the 700 px of the home window in the settings test. One filler above pushes the
        // audio block out of the first view, and one below leaves enough scroll range to bring the
        // block right up to the top edge.
        tall->setFixedHeight(1400);
        return tall;
    }
};

class AudioPart final : public SettingsSection {
public:
    QWidget *section(AppState &state, QWidget *parent) const override { return new AudioDevicesSection(state, parent); }
};

// One block of PCM16 at a steady level (dBFS).
QByteArray pcmAt(double dbfs, int bytes)
{
    // The buffer starts uninitialised and the loop writes whole samples, so `bytes` must be even
    // or the last byte is left unset.
    QByteArray pcm(bytes, Qt::Uninitialized);
    // Taking one off keeps full scale inside 16 bits: 0 dBFS gives 32768 - 1 = 32767, where 32768
    // would overflow. At -30 dBFS it gives 32768 * 0.0316 - 1, rounded to 1035.
    const qint16 value = qint16(std::lround(32768.0 * std::pow(10.0, dbfs / 20.0) - 1));
    for (int i = 0; i + 1 < bytes; i += 2) {
        // The sign flips from sample to sample while the size stays the same, so the block has the
        // same level whether it is measured by its peak or by its root mean square.
        const qint16 sample = (i / 2) % 2 ? value : qint16(-value);
        // Low byte first, as little-endian PCM16 is laid out, whatever the byte order of the
        // machine.
        pcm[i] = char(sample & 0xff);
        pcm[i + 1] = char((sample >> 8) & 0xff);
    }
    return pcm;
}

// Builds the real AppState over scripted backends. Backends is the first base, so its factories
// are installed before `parts` makes the state and cleared after the state is destroyed. A test
// sets the scripts, calls showSection(), settles queued work, then drives the widgets by mouse, by
// `_level` or by feeding the recorder, and moves time with `clock`.
class AudioDeviceViewsTest : protected Backends, public ::testing::Test {
protected:
    AudioDeviceViewsTest()
    {
        // Set before the first settle, so whatever the state asks for in those turns finds both
        // microphones.
        lists->inputs = {kMicA, kLongMic};
        settleAll();
    }
    ~AudioDeviceViewsTest() override
    {
        // The widgets refer to the state, so they go while it still exists, and the settle after
        // them lets the work their closing queued run to its end.
        window.reset();
        settleAll();
        // The presence object is shared by the whole process. Focus and restore undo a blur or
        // minimise left by a test that stopped between leaving and coming back.
        DesktopPresence::shared().onWindowFocus();
        DesktopPresence::shared().onWindowRestore();
        TopNotice::clear();
        QDir(voiceClipDir()).removeRecursively();
    }
    static void settleAll()
    {
        // One queued step may queue another or wait for a frame, so several rounds of both are
        // run. It is a fixed number and waits for no condition; where a condition matters, tests
        // use await() or spinUntil().
        for (int i = 0; i < 6; ++i) {
            spinOnce();
            FrameClock::pumpFrame();
        }
    }
    AudioDevices &devices() { return state->voice().audioDevices(); }

    // The block in a scroll area 600 px tall, below `above` px of other rows.
    AudioDevicesSection &showSection(int above = 0)
    {
        // A second call destroys the earlier window and everything in it, so a section reference
        // kept from the first call must not be used again.
        window = std::make_unique<QWidget>();
        window->resize(520, 600);
        auto *outer = new QVBoxLayout(window.get());
        scroll = new QScrollArea(window.get());
        scroll->setWidgetResizable(true);
        outer->addWidget(scroll);
        auto *body = new QWidget;
        auto *column = new QVBoxLayout(body);
        auto *spacer = new QWidget(body);
        spacer->setFixedHeight(above);
        column->addWidget(spacer);
        section = new AudioDevicesSection(*state, body);
        column->addWidget(section);
        auto *below = new QWidget(body);
        // Twice the window's height, so with the scroll bar at its maximum the viewport lies
        // wholly within this filler and the section is out of view.
        below->setFixedHeight(1200);
        column->addWidget(below);
        scroll->setWidget(body);
        window->show();
        // The section works out from what is on screen whether it is live, so it is returned after
        // the window is exposed and the steps that follow have run.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        settleAll();
        return *section;
    }
    // Settles the own meter's queued steps.
    void settleMeter()
    {
        // The first settle lets a change of visibility or of device queue its meter step, the
        // await then sees that step through, and the last settle brings the widgets up to date
        // with the result. Needs showSection() first, as `section` is null before it.
        settleAll();
        await(section->meterSettled());
        settleAll();
    }
    QLabel *label(const QString &text) const
    {
        // Compares the whole text and gives the first match, or null when no label in the section
        // has it.
        for (QLabel *l : section->findChildren<QLabel *>())
            if (l->text() == text)
                return l;
        return nullptr;
    }
    bool shown(const QString &text) const
    {
        QLabel *l = label(text);
        // Visibility is taken relative to the section, so a hidden row counts as not shown while
        // the state of the window around it does not matter.
        return l && l->isVisibleTo(section);
    }
    // Keys are object names made of a menu prefix and the device id, such as
    // "set-audio-out-pulse/spk". Gives null when the menu has no such entry.
    DeviceMenuEntry *entry(QMenu *menu, const QString &key) const { return menu->findChild<DeviceMenuEntry *>(key); }
    int litCells() const
    {
        int lit = 0;
        // Counts from each cell's accessible name, which checks the widgets themselves
        // independently of meterValue().
        for (int i = 0; i < AudioDevicesSection::kCells; ++i)
            lit += section->findChild<QWidget *>(QStringLiteral("set-audio-meter-cell-%1").arg(i))->accessibleName()
                   == "audio-meter-lit";
        return lit;
    }

    // Order matters from here on: members are built downwards and destroyed upwards, so the clock
    // and its scope surround the whole life of the state, and `state` can refer into `parts`.
    ManualClock clock;
    ScopedClock scope{clock};
    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    std::unique_ptr<QWidget> window;
    // Both pointers are owned by `window` through Qt parents. They are null before showSection()
    // and no longer valid once the window is reset.
    QScrollArea *scroll = nullptr;
    AudioDevicesSection *section = nullptr;
};

TEST_F(AudioDeviceViewsTest, LevelsLightCellsAndThePeakHoldsASecondUnlessLouderComes)
{
    AudioDevicesSection &s = showSection();
    ASSERT_TRUE(s.live());
    struct Case {
        double dbfs;
        int lit;
    };
    // The 28 cells cover -60 to 0 dBFS: -30 gives 30 / 60 * 28 = 14, and -58 gives 0.93, shown as
    // one cell. Levels under the floor, such as -75, light none. Putting -58 after 0 also shows
    // the peak falling from 28 to 1 once its hold is over.
    for (const Case c : {Case{-60, 0}, Case{-75, 0}, Case{-30, 14}, Case{0, 28}, Case{-58, 1}}) {
        SCOPED_TRACE(c.dbfs);
        clock.advance(AudioDevicesSection::kPeakHoldMs); // the held peak lets go
        s._level(c.dbfs);
        EXPECT_EQ(s.meterValue(), std::pair(c.lit, c.lit));
    }
    clock.advance(AudioDevicesSection::kPeakHoldMs);
    s._level(-30);
    // The value text, the accessible description and the cells are three outputs of one level and
    // have to agree.
    EXPECT_EQ(s.meterValueText(), "14 / 28");
    EXPECT_EQ(s.findChild<QWidget *>("set-audio-meter")->accessibleDescription(), "14 / 28");
    EXPECT_EQ(litCells(), 14);
    // A quieter level moves the bar at once, 15 / 60 * 28 = 7, while the peak keeps the 14 set
    // just before.
    s._level(-45);
    EXPECT_EQ(s.meterValue(), std::pair(7, 14)) << "the peak stays";
    // One millisecond short of the hold, so the peak is still 14. The level of -15 then gives 45 /
    // 60 * 28 = 21 and replaces it without waiting, and a full 1000 ms after that the next quiet
    // level pulls the peak down to 7.
    clock.advance(999);
    s._level(-45);
    EXPECT_EQ(s.meterValue(), std::pair(7, 14));
    s._level(-15);
    EXPECT_EQ(s.meterValue(), std::pair(21, 21)) << "a louder level takes the peak at once";
    clock.advance(1000);
    s._level(-45);
    EXPECT_EQ(s.meterValue(), std::pair(7, 7)) << "a second after, the peak follows";
}

TEST_F(AudioDeviceViewsTest, TheOwnMeterMeasuresSixtyMillisecondChunksOfItsStream)
{
    AudioDevicesSection &s = showSection();
    settleMeter();
    ASSERT_TRUE(s.meterRunning());
    EXPECT_TRUE(s.watching());
    // The script notes a start before it can fail, so one entry means one attempt to open a stream
    // and no repeats.
    ASSERT_EQ(recorder->starts.size(), 1);
    EXPECT_EQ(recorder->starts[0], std::nullopt) << "the system default";
    // Less than a chunk measures nothing; the rest of a chunk completes it.
    recorder->feed(pcmAt(-30, AudioDevicesSection::kChunkBytes - 2));
    EXPECT_EQ(s.meterValue(), std::pair(0, 0));
    // These two bytes are a single sample of -1035, the same size as the rest, so the completed
    // chunk still measures -30 dBFS and lights 14 cells.
    recorder->feed(pcmAt(-30, 2));
    EXPECT_EQ(s.meterValue().first, 14);
}

TEST_F(AudioDeviceViewsTest, LeavingTheViewOrTheWindowStopsEverythingAndComingBackRestartsIt)
{
    struct Case {
        const char *name;
        std::function<void()> leave;
        std::function<void()> back;
    };
    // All the cases run in turn on the same section, so each `back` must restore it fully or the
    // checks at the start of the next case fail.
    const Case cases[] = {
        {"scrolled out", [this] { scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum()); },
         [this] { scroll->verticalScrollBar()->setValue(0); }},
        {"another window", [] { DesktopPresence::shared().onWindowBlur(); },
         [] { DesktopPresence::shared().onWindowFocus(); }},
        {"minimised", [] { DesktopPresence::shared().onWindowMinimize(); },
         [] { DesktopPresence::shared().onWindowRestore(); }},
        {"app hidden", [] { LifecycleEvents::shared().set(LifecycleState::hidden); },
         [] { LifecycleEvents::shared().set(LifecycleState::resumed); }},
    };
    AudioDevicesSection &s = showSection();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        settleMeter();
        ASSERT_TRUE(s.live());
        ASSERT_TRUE(s.meterRunning());
        const int starts = int(recorder->starts.size());
        // Gives the meter something lit and starts the test sound, so that the checks after
        // leaving prove both were cleared and not merely never begun.
        s._level(-30);
        QTest::mouseClick(s.findChild<QAbstractButton *>("set-audio-test"), Qt::LeftButton);
        ASSERT_TRUE(s.testing());
        settleAll();

        c.leave();
        settleMeter();
        EXPECT_FALSE(s.live());
        EXPECT_FALSE(s.watching());
        // The section is the one watcher of the device lists here, so none may remain once it is
        // not live.
        EXPECT_EQ(devices().watchers(), 0);
        EXPECT_FALSE(s.meterRunning());
        EXPECT_FALSE(recorder->stream) << "the own stream closed";
        EXPECT_EQ(s.meterValue(), std::pair(0, 0));
        EXPECT_FALSE(s.testing());
        EXPECT_GE(engine->stops, 1);
        // Full level would light all 28 cells if the section still listened.
        s._level(0);
        EXPECT_EQ(s.meterValue(), std::pair(0, 0)) << "nothing lights while not live";

        c.back();
        settleMeter();
        EXPECT_TRUE(s.live());
        EXPECT_TRUE(s.watching());
        EXPECT_TRUE(s.meterRunning());
        // Exactly one more start: coming back opens a single new stream, even if several signals
        // report the return.
        EXPECT_EQ(int(recorder->starts.size()), starts + 1);
        // The check above asks for at least one stop, so the count starts from zero for each case;
        // otherwise a stop from an earlier case would satisfy it.
        engine->stops = 0;
    }
}

TEST_F(AudioDeviceViewsTest, WhileTheComposerRecordsTheMeterFollowsTheRecordingAndOpensNothing)
{
    SessionComposerVoice port(*state);
    // Counts the composer's own updates, to show that the section following the recording does not
    // take them away from the record bar.
    QSignalSpy portChanges(&port, &ComposerVoice::changed);
    AudioDevicesSection &s = showSection();
    settleMeter();
    ASSERT_TRUE(s.meterRunning());

    ASSERT_TRUE(await(port.start(7, true)));
    settleMeter();
    EXPECT_FALSE(s.meterRunning()) << "the section's own stream gave way";
    // A recording goes through start(), which writes a file and never sets `stream`. An empty
    // `stream` therefore means the section's own capture has ended and was not opened again.
    EXPECT_FALSE(recorder->stream);
    ASSERT_TRUE(recorder->levels);
    // The level arrives through the recorder's level listener, not as PCM, and the clock then
    // moves one session tick before the meter is read.
    recorder->levels->levelMeasured(-30);
    const qsizetype before = portChanges.size();
    clock.advance(VoiceSession::kTickMs);
    EXPECT_EQ(s.meterValue().first, 14);
    EXPECT_GT(portChanges.size(), before) << "the record bar still ticks";
    recorder->levels->levelMeasured(0);
    clock.advance(VoiceSession::kTickMs);
    EXPECT_EQ(s.meterValue().first, 28);
    EXPECT_FALSE(recorder->stream);

    await(port.pause());
    settleMeter();
    EXPECT_EQ(state->voice().session().phase(), RecPhase::paused);
    EXPECT_EQ(s.meterValue(), std::pair(0, 0));
    // The last level measured was 0 dBFS, so a tick that still passed it on would light 28 cells
    // again.
    clock.advance(VoiceSession::kTickMs);
    EXPECT_EQ(s.meterValue(), std::pair(0, 0)) << "nothing feeds it while paused";
    EXPECT_FALSE(recorder->stream);
    // The recording is only paused at this point, so the session is ended by hand while the port
    // and the clock still exist.
    state->voice().session().dispose();
}

TEST_F(AudioDeviceViewsTest, WhileAVoiceChatRunsTheMeterFollowsItsLevel)
{
    constexpr qint64 kBot = 11;
    Account me = account(1);
    me.features.voiceChat = true;
    // The account needs the voice chat feature and the chat list needs the bot before
    // startVoiceChat() is called.
    state->setUser(me);
    ChatSummary bot;
    bot.chat.id = kBot;
    bot.chat.username = QStringLiteral("alpha");
    bot.chat.storedName = QStringLiteral("Alpha");
    state->chatsState().setChats({bot});
    scripted_voice_chat::ScriptedDriver *driver = nullptr;
    // The state owns the driver and the test keeps a plain pointer to it, which is used only while
    // the chat runs. The lambda refers to a local variable, so it must not be called after this
    // test returns.
    state->voiceChats().factories.driver = [&driver](VoiceChatDriverArgs args) -> std::unique_ptr<VoiceChatDriver> {
        auto made = std::make_unique<scripted_voice_chat::ScriptedDriver>(
            std::move(args), std::make_shared<scripted_voice_chat::Made>(), Pending::completed(), false);
        driver = made.get();
        return made;
    };
    AudioDevicesSection &s = showSection();
    settleMeter();
    ASSERT_TRUE(s.meterRunning());

    detach(state->voiceChats().startVoiceChat(kBot), "start");
    ASSERT_TRUE(spinUntil([&] { return state->voiceChats().voiceChat() != nullptr; }));
    settleMeter();
    EXPECT_FALSE(s.meterRunning());
    driver->level().setValue(-30);
    EXPECT_EQ(s.meterValue().first, 14);
    // With no stream running, feed() does nothing and returns false. Had the own stream stayed
    // open, this full-level chunk would have moved the meter from 14 to 28.
    recorder->feed(pcmAt(0, AudioDevicesSection::kChunkBytes));
    EXPECT_EQ(s.meterValue().first, 14);
    state->voiceChats().endVoiceChat();
    settleMeter();
    EXPECT_TRUE(s.meterRunning()) << "the own meter comes back";
}

TEST_F(AudioDeviceViewsTest, AFailedOwnMeterSaysSoUntilAMicrophoneIsPicked)
{
    // The empty string stands for the system default, as listed() maps a missing device to it.
    // Only the default fails, so picking "mic-a" later succeeds without a change to the script.
    recorder->failingDevices = {QString()};
    AudioDevicesSection &s = showSection();
    settleMeter();
    EXPECT_TRUE(s.meterFailed());
    EXPECT_TRUE(shown("Không mở được micro"));
    EXPECT_EQ(s.meterValue(), std::pair(0, 0));
    // Failed attempts are counted too, because the device is noted before the error is thrown, so
    // an unchanged count really means nothing was tried again.
    const int starts = int(recorder->starts.size());
    settleMeter();
    EXPECT_EQ(int(recorder->starts.size()), starts) << "no retry on its own";

    QTest::mouseClick(s.findChild<QAbstractButton *>("set-audio-in"), Qt::LeftButton);
    DeviceMenuEntry *mic = entry(s.inputMenu(), "set-audio-in-mic-a");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->look().badge, "USB");
    QTest::mouseClick(mic, Qt::LeftButton);
    // Checked before settling: the message goes with the pick itself and does not wait for the new
    // stream to open.
    EXPECT_FALSE(shown("Không mở được micro"));
    settleMeter();
    EXPECT_FALSE(s.meterFailed());
    EXPECT_TRUE(s.meterRunning());
    EXPECT_EQ(recorder->starts.last(), "mic-a");

    // A stream that ends on its own fails the same way.
    recorder->endStream();
    settleMeter();
    EXPECT_TRUE(s.meterFailed());
    EXPECT_FALSE(s.meterRunning());
}

TEST_F(AudioDeviceViewsTest, ASavedSpeakerThatIsNotListedIsNamedDimmedAndChecked)
{
    // The choice is saved before the section exists, and its name is missing from the list
    // published below, so the label has to come from the saved entry.
    await(devices().chooseOutput(OutputEntry{QStringLiteral("pulse/gone"), QStringLiteral("Loa cũ")}));
    AudioDevicesSection &s = showSection();
    // Published after showSection(), since the list reaches no one until the section's watching
    // has led to a subscription.
    lists->publish({OutputEntry{QStringLiteral("auto"), QStringLiteral("Auto")}, kSpeaker});
    settleAll();
    auto *face = s.findChild<QAbstractButton *>("set-audio-out");
    EXPECT_EQ(face->text(), "Loa cũ — không thấy, đang dùng mặc định");
    QTest::mouseClick(face, Qt::LeftButton);
    DeviceMenuEntry *gone = entry(s.outputMenu(), "set-audio-out-pulse/gone");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->look().checked);
    EXPECT_TRUE(gone->look().dimmed);
    EXPECT_EQ(gone->look().label, "Loa cũ — không thấy, đang dùng mặc định");
    // The default is what plays, yet it stays unchecked: the check follows the saved choice, and
    // the dimmed label explains the difference.
    EXPECT_FALSE(entry(s.outputMenu(), "set-audio-out-default")->look().checked);
    EXPECT_FALSE(entry(s.outputMenu(), "set-audio-out-pulse/spk")->look().checked);
    EXPECT_EQ(entry(s.outputMenu(), "set-audio-out-default")->look().label, "Mặc định của hệ thống");
    EXPECT_EQ(entry(s.outputMenu(), "set-audio-out-default")->look().help, "Theo cài đặt âm thanh của hệ thống");
    s.outputMenu()->close();
}

TEST_F(AudioDeviceViewsTest, TheTestSoundPlaysOnceAndTheSecondPressStopsItOrAFailureSaysSo)
{
    AudioDevicesSection &s = showSection();
    auto *test = s.findChild<QAbstractButton *>("set-audio-test");
    QTest::mouseClick(test, Qt::LeftButton);
    // The text changes within the click, before any events are processed. The second press also
    // comes before that and must already count as a stop.
    EXPECT_EQ(test->text(), "Dừng");
    QTest::mouseClick(test, Qt::LeftButton);
    settleAll();
    EXPECT_FALSE(s.testing());
    EXPECT_EQ(test->text(), "Phát thử");
    EXPECT_EQ(engine->opens.size(), 1);
    EXPECT_EQ(engine->plays, 1) << "played once";
    EXPECT_EQ(engine->stops, 1) << "the second press stopped it";

    // A press whose open is still under way never plays once stopped.
    engine->holdOpens = true;
    // With opens held, the first press waits in its open and the second cancels it. The stop count
    // reaches 2 at once, and the open released afterwards must not lead to a play, so plays stays
    // at 1.
    QTest::mouseClick(test, Qt::LeftButton);
    QTest::mouseClick(test, Qt::LeftButton);
    EXPECT_EQ(engine->stops, 2) << "the stop does not wait for the open";
    engine->release();
    settleAll();
    EXPECT_EQ(engine->plays, 1);
    engine->holdOpens = false;

    QTest::mouseClick(test, Qt::LeftButton);
    settleAll();
    ASSERT_EQ(engine->plays, 2);
    EXPECT_EQ(engine->opens.last().url, "asset:///voice/sent.ogg");
    // Three presses have started the test by now, the held one included, and all of them shared
    // one engine.
    EXPECT_EQ(engine->made, 1) << "one player for every test";
    window->hide();
    settleAll();
    EXPECT_FALSE(s.testing()) << "leaving stops it";

    // The window is still hidden here. It has to be shown again before the next press, as the
    // section runs its test sound only while live.
    engine->openError = QStringLiteral("Failed to open asset");
    window->show();
    settleAll();
    QTest::mouseClick(test, Qt::LeftButton);
    settleAll();
    EXPECT_FALSE(s.testing());
    EXPECT_TRUE(s.testFailed());
    EXPECT_TRUE(shown("Không phát được âm thanh"));
    EXPECT_EQ(test->text(), "Phát thử");
}

TEST_F(AudioDeviceViewsTest, TheEchoHintOffersToTurnBargeInOff)
{
    AudioDevicesSection &s = showSection();
    auto *off = s.findChild<QAbstractButton *>("set-audio-hint-off");
    EXPECT_TRUE(s.findChild<QWidget *>("set-audio-hint")->isVisibleTo(&s));
    ASSERT_TRUE(off->isVisibleTo(&s));
    QTest::mouseClick(off, Qt::LeftButton);
    EXPECT_FALSE(state->preferences().voiceBargeIn());
    // The preference changes within the click, while the hint's button is checked after the queued
    // update has run.
    settleAll();
    EXPECT_FALSE(off->isVisibleTo(&s));
    EXPECT_FALSE(s.findChild<QWidget *>("set-audio-allow-mic")->isVisibleTo(&s)) << "this platform asks nobody";
}

TEST_F(AudioDeviceViewsTest, MissingPermissionShowsTheAllowButtonAndAGrantOpensTheMeter)
{
    // Set before the section is shown, so its first permission question is already refused.
    recorder->permission = false;
    AudioDevicesSection &s = showSection();
    settleMeter();
    auto *allow = s.findChild<QAbstractButton *>("set-audio-allow-mic");
    ASSERT_TRUE(allow->isVisibleTo(&s));
    EXPECT_FALSE(s.findChild<QWidget *>("set-audio-meter")->isVisibleTo(&s));
    QTest::mouseClick(allow, Qt::LeftButton);
    settleMeter();
    EXPECT_TRUE(allow->isVisibleTo(&s)) << "a refusal changes nothing";
    // The script is read at each question, so the second press on the same button gets the new
    // answer and the meter opens without a further step.
    recorder->permission = true;
    QTest::mouseClick(allow, Qt::LeftButton);
    settleMeter();
    EXPECT_FALSE(allow->isVisibleTo(&s));
    EXPECT_TRUE(s.meterRunning());
}

// ------------------------------------------------------------------------------------------- chip

TEST_F(AudioDeviceViewsTest, TheChipNamesTheMicrophoneInUseAndFallsBackToTheDefault)
{
    await(devices().refreshInputs());
    await(devices().chooseInput(kLongMic));
    QWidget host;
    AudioDeviceChip chip(*state, DozPalette::dark(), {}, &host);
    host.show();
    EXPECT_EQ(chip.label(), "Microphone") << "a two-word 19-character label shows its second word";
    EXPECT_TRUE(chip.accentBorder());
    // The fixed parts add up to 59 px beside the label's own limit, so a long device name cannot
    // widen the chip beyond that.
    EXPECT_LE(chip.sizeHint().width(), 10 + 16 + 6 + AudioDeviceChip::kLabelWidth + 1 + 4 + 14 + 8);

    // The chosen microphone leaves the list. The chip learns of it from the refresh and then shows
    // the default in place of the missing name.
    lists->inputs = {kMicA};
    await(devices().refreshInputs());
    EXPECT_EQ(chip.label(), "Mặc định");
    EXPECT_FALSE(chip.accentBorder());
    QTest::mouseClick(&chip, Qt::LeftButton);
    // Opening the menu is what starts the watching, and the last check shows that closing the menu
    // does not end it.
    EXPECT_TRUE(chip.watching());
    QMenu *menu = chip.menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->objectName(), "voice-chat-device-menu");
    EXPECT_TRUE(entry(menu, "voice-chat-device-in-default")->look().checked);
    EXPECT_FALSE(entry(menu, "voice-chat-device-in-mic-a")->look().checked);
    EXPECT_EQ(entry(menu, "voice-chat-device-in-default")->width(), AudioDeviceChip::kMenuWidth);
    ASSERT_TRUE(entry(menu, "voice-chat-device-settings"));

    QTest::mouseClick(entry(menu, "voice-chat-device-in-mic-a"), Qt::LeftButton);
    settleAll();
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(chip.label(), "Mic A");
    EXPECT_TRUE(chip.watching()) << "watching goes on after the menu closed";
}

TEST_F(AudioDeviceViewsTest, TheChipsSettingsEntryEndsWithTheAudioBlockAtTheTop)
{
    // The settings builder is given the addresses of these sections, so they are declared outside
    // the loop and outlive each home screen.
    const Filler filler;
    const AudioPart audio;
    for (const int width : {500, 1100}) {
        SCOPED_TRACE(width);
        HomeScreen home(*state, HomeParts::none());
        home.resize(width, 700);
        auto *chip = new AudioDeviceChip(*state, DozPalette::light(),
                                         settingsBuilder(*state, {&filler, &audio, &filler}), &home);
        home.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
        settleAll();
        detach(chip->openSettings(), "settings");
        settleAll();
        QWidget *screen = nullptr;
        // Searched by name among all widgets of the application, so the test does not depend on
        // where either window width places the settings screen.
        for (QWidget *w : QApplication::allWidgets())
            if (w->objectName() == "settings-screen" && w->isVisible())
                screen = w;
        ASSERT_TRUE(screen);
        auto *block = screen->findChild<QWidget *>("set-audio-section");
        auto *area = screen->findChild<QScrollArea *>("settings-scroll");
        ASSERT_TRUE(block && area);
        EXPECT_GT(area->verticalScrollBar()->value(), 0);
        // A top edge at exactly 0 in the viewport means the block was scrolled to the top, not
        // merely into view; unscrolled it would lie at least 1400 px down.
        EXPECT_EQ(block->mapTo(area->viewport(), QPoint(0, 0)).y(), 0);
        // Closed before the next width, so that the search by name cannot find this screen again.
        EXPECT_TRUE(closeOwnRoute(screen));
        settleAll();
    }
}

// Saves pictures of the section, the chip and its menu in both palettes for a person to look at.
// What it checks is that the images are written and the menu opens, not how they look.
TEST_F(AudioDeviceViewsTest, Review)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/audio_devices");
    QDir().mkpath(folder);
    await(devices().refreshInputs());
    // This id is in neither microphone list, so the pictures show the state in which the chosen
    // device is missing.
    await(devices().chooseInput(InputDevice{QStringLiteral("gone"), QStringLiteral("Jabra Evolve"), InputKind::usb}));
    for (const bool light : {false, true}) {
        // Set before any widget of this round is built, so that they are made with the right
        // colours.
        DozPalette::setCurrent(light ? DozPalette::light() : DozPalette::dark());
        AudioDevicesSection &s = showSection();
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, QColor::fromRgba(DozPalette::current().panel));
        window->setPalette(palette);
        window->setAutoFillBackground(true);
        settleMeter();
        // The clock does not move between the two levels, so the picture has a bar and a separate
        // held peak: -32 comes to about 13 of 28 cells, and -20 leaves the peak near 19.
        s._level(-20);
        s._level(-32);
        EXPECT_TRUE(window->grab().save(folder + QStringLiteral("/section-%1.png").arg(light ? "light" : "dark")));
        QWidget bar;
        bar.setPalette(palette);
        bar.setAutoFillBackground(true);
        auto *row = new QVBoxLayout(&bar);
        auto *chip = new AudioDeviceChip(*state, light ? DozPalette::light() : DozPalette::dark(), {}, &bar);
        row->addWidget(chip, 0, Qt::AlignRight);
        bar.resize(360, 60);
        bar.show();
        settleAll();
        EXPECT_TRUE(bar.grab().save(folder + QStringLiteral("/chip-%1.png").arg(light ? "light" : "dark")));
        QTest::mouseClick(chip, Qt::LeftButton);
        settleAll();
        ASSERT_TRUE(chip->menu());
        EXPECT_TRUE(
            chip->menu()->grab().save(folder + QStringLiteral("/chip-menu-%1.png").arg(light ? "light" : "dark")));
        chip->menu()->close();
    }
    // The current palette is static and outlives this test, so it is put back to dark for the ones
    // that follow.
    DozPalette::setCurrent(DozPalette::dark());
}

// ---------------------------------------------------------------------------------------- notices

class DeviceNoticesTest : public AudioDeviceViewsTest {
protected:
    // Makes Mic A the chosen microphone while it is listed. The notices report a change from that
    // state, so without this step unplugging it would cause no fallback.
    DeviceNoticesTest()
    {
        await(devices().refreshInputs());
        await(devices().chooseInput(kMicA));
    }
    void unplug()
    {
        // Mic A goes and another microphone stays, so the fallback is caused by the chosen one
        // leaving and not by an empty list.
        lists->inputs = {kLongMic};
        await(devices().refreshInputs());
    }
    void plugBack()
    {
        lists->inputs = {kMicA, kLongMic};
        await(devices().refreshInputs());
    }
    // Empty when no toast is up, which lets a test check that none was shown.
    QString toastText() const { return TopNotice::current() ? TopNotice::current()->message() : QString(); }
};

TEST_F(DeviceNoticesTest, HomeToastsTheFallbackOnTwoLinesAndTheReuseOnOne)
{
    HomeScreen home(*state, HomeParts::none());
    home.resize(900, 700);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    unplug();
    EXPECT_EQ(toastText(), "Đã chuyển về micro mặc định\nMic A vừa ngắt. Cắm lại là tự dùng lại.");
    // Cleared so that the next check cannot read the earlier toast.
    TopNotice::clear();
    plugBack();
    EXPECT_EQ(toastText(), "Đã dùng lại Mic A");
}

TEST_F(DeviceNoticesTest, AnOpenPanelInAWideWindowTakesTheNoticeOnItsLineForSixSeconds)
{
    constexpr qint64 kBot = 11;
    Account me = account(1);
    me.features.voiceChat = true;
    state->setUser(me);
    ChatSummary bot;
    bot.chat.id = kBot;
    bot.chat.username = QStringLiteral("alpha");
    state->chatsState().setChats({bot});
    scripted_voice_chat::ScriptedDriver *driver = nullptr;
    state->voiceChats().factories.driver = [&driver](VoiceChatDriverArgs args) -> std::unique_ptr<VoiceChatDriver> {
        auto made = std::make_unique<scripted_voice_chat::ScriptedDriver>(
            std::move(args), std::make_shared<scripted_voice_chat::Made>(), Pending::completed(), false);
        driver = made.get();
        return made;
    };
    detach(state->voiceChats().startVoiceChat(kBot), "start");
    ASSERT_TRUE(spinUntil([&] { return driver != nullptr; }));

    HomeScreen home(*state, HomeParts::none());
    // Exactly 1000 px is the narrowest width at which the panel's line takes the notice; 999 px
    // further down is already too narrow.
    home.resize(1000, 700);
    auto *line = new AudioDeviceNoticeLine(*state, DozPalette::dark(), &home);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    EXPECT_FALSE(line->isVisibleTo(&home)) << "no notice, no room taken";
    unplug();
    EXPECT_EQ(toastText(), "") << "the panel's line tells it";
    ASSERT_TRUE(line->isVisibleTo(&home));
    EXPECT_EQ(line->title(), "Đã chuyển về micro mặc định");
    EXPECT_EQ(line->detail(), "Mic A vừa ngắt. Cắm lại là tự dùng lại.");
    EXPECT_TRUE(line->ticking());

    clock.advance(4000);
    settleAll();
    // The second notice comes at 4 s. Five seconds later, 9 s after the first, the line is still
    // there; one more second makes 6 s since the second and it goes. Had the first countdown run
    // on, the line would have vanished at 6 s.
    plugBack(); // a second notice starts its 6 seconds again
    EXPECT_EQ(line->title(), "Đã dùng lại Mic A");
    EXPECT_EQ(line->detail(), "");
    clock.advance(5000);
    settleAll();
    EXPECT_TRUE(line->isVisibleTo(&home));
    clock.advance(1000);
    settleAll();
    EXPECT_FALSE(line->isVisibleTo(&home)) << "gone at 6 seconds";
    EXPECT_FALSE(line->ticking());

    // Minimised, or in a narrower window, the toast tells it.
    driver->minimize(true);
    // Unplugging and plugging back alternate through the test, so each refresh is a real change
    // and brings its own notice.
    unplug();
    EXPECT_EQ(toastText(), "Đã chuyển về micro mặc định\nMic A vừa ngắt. Cắm lại là tự dùng lại.");
    TopNotice::clear();
    // The panel is restored before the window is narrowed, so the second toast can only be due to
    // the width.
    driver->minimize(false);
    home.resize(999, 700);
    settleAll();
    plugBack();
    EXPECT_EQ(toastText(), "Đã dùng lại Mic A");
    state->voiceChats().endVoiceChat();
}

// --------------------------------------------------------------------------------- sound server

// The sound server's lists and the libmpv engine, in place before the state is made.
struct RealBackendsFirst {
    RealBackendsFirst()
    {
        // Unlike Backends this installs no recorder factory, and the engine is given the state's
        // AudioDevices instead of ignoring them.
        setAudioDeviceBackendFactory([] { return std::make_unique<RealAudioDeviceBackend>(); });
        setAudioEngineFactory([](AudioDevices *devices) -> std::unique_ptr<AudioEngine> {
            return std::make_unique<MediaKitAudio>(devices);
        });
    }
    ~RealBackendsFirst()
    {
        setAudioDeviceBackendFactory({});
        setAudioEngineFactory({});
    }
};

// The base comes first for the same reason as in the scripted fixture: the factories must be there
// when `parts` makes the state. There is no manual clock, so the test waits in real time.
class RealAudioSectionTest : private RealBackendsFirst, public ::testing::Test {
protected:
    ~RealAudioSectionTest() override
    {
        // The section closes first, and the turns of the event loop that follow let its streams
        // shut down while the state is still alive.
        window.reset();
        for (int i = 0; i < 20; ++i)
            spinOnce();
    }
    // Declared before `parts`, so it is in place before the state is made and stays until after
    // the state is destroyed.
    PlayerOutput output{Output::pulse};
    StateParts parts;
    std::unique_ptr<QWidget> window;
};

TEST_F(RealAudioSectionTest, TheMeterMovesWithTheTestMicrophoneAndTheTestSoundPlaysOnTheChosenSpeaker)
{
    // Comes first because the macro returns from the test when the server is missing, before
    // anything asks for its devices.
    REQUIRE_SOUND_SERVER();
    AppState &state = *parts.state;
    AudioDevices &devices = state.voice().audioDevices();
    await(devices.refreshInputs());
    std::optional<InputDevice> mic;
    for (const InputDevice &device : devices.inputs())
        if (device.id == "testmic")
            mic = device;
    ASSERT_TRUE(mic);
    // Chosen before the section exists, so the first stream the meter opens is already on the
    // microphone that hears the tone.
    await(devices.chooseInput(mic));
    // The sound server's own record streams (its remapped microphone's) stay; the meter adds one.
    const auto recordStreams = [] {
        // A failed pactl call gives an empty text and so counts as 0 streams. Empty parts are
        // skipped because the output ends in a newline, which would otherwise add one.
        const QString outputs = sound_rig::pactl({"list", "short", "source-outputs"}).value_or(QString());
        return int(outputs.split('\n', Qt::SkipEmptyParts).size());
    };
    // Taken before the section is made; the later checks expect this number plus one while the
    // meter runs and the same number after it closes.
    const int streamsBefore = recordStreams();
    window = std::make_unique<QWidget>();
    auto *column = new QVBoxLayout(window.get());
    auto *section = new AudioDevicesSection(state, window.get());
    column->addWidget(section);
    window->resize(520, 700);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(spinUntil([&] { return section->meterRunning(); }, 8000));
    EXPECT_TRUE(spinUntil([&] { return section->meterValue().first > 0; }, 5000)) << "the tone reaches the meter";

    ASSERT_TRUE(spinUntil([&] { return !devices.outputs().isEmpty(); }, 8000));
    std::optional<OutputEntry> spk1;
    for (const OutputEntry &entry : devices.outputs())
        if (entry.name == "pulse/spk1")
            spk1 = entry;
    // Speaker names carry a "pulse/" prefix in the state's list, while pactl below reports the
    // same speaker as plain "spk1".
    ASSERT_TRUE(spk1);
    await(devices.chooseOutput(spk1));
    QTest::mouseClick(section->findChild<QAbstractButton *>("set-audio-test"), Qt::LeftButton);
    // The sound server lists the test sound as a stream into spk1 while it plays.
    const auto sinkOfStreams = [] {
        // pactl's short lists are separated by tabs. For sinks the first two fields are index and
        // name; for sink inputs the second field is the index of the sink they play into, so the
        // speaker's index has to be looked up first.
        const QString sinks = sound_rig::pactl({"list", "short", "sinks"}).value_or(QString());
        QString spk1Index;
        for (const QString &line : sinks.split('\n'))
            if (line.split('\t').value(1) == "spk1")
                spk1Index = line.split('\t').value(0);
        const QString inputs = sound_rig::pactl({"list", "short", "sink-inputs"}).value_or(QString());
        // The check for an empty index is needed: value(1) of a blank line is an empty string,
        // which would equal an index that was never found and report a stream that is not there.
        for (const QString &line : inputs.split('\n'))
            if (!spk1Index.isEmpty() && line.split('\t').value(1) == spk1Index)
                return true;
        return false;
    };
    // Polled and not read once, because the stream is listed only between the sound's opening and
    // its end.
    EXPECT_TRUE(spinUntil(sinkOfStreams, 8000));

    // Out of the window's view the own stream goes from the sound server.
    EXPECT_EQ(recordStreams(), streamsBefore + 1);
    window->hide();
    // Both sides must agree: the section reports its meter stopped, and the server's count is back
    // to what it was before the section was made.
    EXPECT_TRUE(spinUntil([&] { return !section->meterRunning() && recordStreams() == streamsBefore; }, 8000));
}

} // namespace
} // namespace doz::test
