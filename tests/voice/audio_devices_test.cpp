// The microphone and speaker registry over a scripted device backend and the in-memory store: saved
// choices, fallback and return of lost devices, the flaky rule, filters, speaker lists and sinks.

#include "voice/audio_devices.h"

#include "base/debug_log.h"
#include "base/serial_chain.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "state/state_fixture.h"
#include "state/voice_state.h"
#include "support/test_helpers.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace doz {
namespace audio_devices_test {

using test::await;

// What the scripted backend lists and who listens to its speaker lists.
struct Script {
    // The script is shared between the test and the backend, so a test can change this list after
    // the registry is built and the next listing returns the new one.
    QList<InputDevice> inputs;
    std::optional<std::string> failure; // a listing throws, as the real one does without a server
    // Counted before a listing can fail, so listings that throw are included.
    int listings = 0;
    // Counts subscriptions ever made and never goes down; whether one is open now is told by the
    // listener below.
    int subscriptions = 0;
    std::shared_ptr<OutputListener> lists; // set while subscribed
    std::shared_ptr<ChainGate> start;      // the backend starts when it opens (at once when none)
};

// The registry owns the backend, while the test keeps its own hold on the script. That is how a
// test steers the backend and reads its counters after handing it over.
class ScriptedBackend final : public AudioDeviceBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<Script> script) : _script(std::move(script)) {}
    QCoro::Task<> started() override
    {
        // The local copy keeps the gate alive while the coroutine is suspended on it. With no gate
        // the task finishes without suspending.
        if (auto gate = _script->start)
            co_await ChainGate::Awaiter{gate};
    }
    QCoro::Task<QList<InputDevice>> listInputs() override
    {
        auto script = _script;
        ++script->listings;
        // The throw happens inside the coroutine, so the caller meets it when awaiting the task
        // and not at the call itself.
        if (script->failure)
            throw std::runtime_error(*script->failure);
        // A copy: the task takes its value by moving it.
        QList<InputDevice> listed = script->inputs;
        co_return listed;
    }
    std::unique_ptr<OutputSubscription> outputs(std::shared_ptr<OutputListener> listener) override
    {
        ++_script->subscriptions;
        _script->lists = std::move(listener);
        // Its destructor is the only place that clears the listener, so an empty listener means
        // the registry has dropped its subscription. An old subscription has to be destroyed
        // before a new one is made, or its end would clear the new listener.
        struct Ends final : OutputSubscription {
            std::shared_ptr<Script> script;
            ~Ends() override { script->lists = {}; }
        };
        auto ends = std::make_unique<Ends>();
        ends->script = _script;
        return ends;
    }

private:
    std::shared_ptr<Script> _script;
};

// A player's output: records every device it is set to and refuses the names it is told to.
class RecordingSink final : public AudioOutputSink {
public:
    QCoro::Task<bool> setOutput(std::optional<QString> name) override
    {
        // No name means the default device. It is recorded as "auto" so that a return to the
        // default shows up in the list like any other step.
        const QString shown = name.value_or(QStringLiteral("auto"));
        // Recorded before the wait, so a step that is still held already counts as made.
        set << shown;
        if (hold) {
            auto gate = hold;
            co_await ChainGate::Awaiter{gate};
        }
        // The refusal is decided after the gate opens, so with a gate set the registry learns of
        // it late.
        co_return !refused.contains(shown);
    }
    QStringList set;
    QStringList refused;
    std::shared_ptr<ChainGate> hold; // a step waits for it to open
};

// A store whose writes wait until the test lets them through, recording their order.
class HeldStore final : public MemoryStore {
public:
    QCoro::Task<> write(QString key, QString value) override
    {
        // Recorded before the gate, while the base store changes only after it. A held write is
        // therefore visible here but cannot be read back yet.
        writes << key + QLatin1Char('=') + value;
        if (gate) {
            auto held = gate;
            co_await ChainGate::Awaiter{held};
        }
        co_await MemoryStore::write(key, value);
    }
    QStringList writes;
    std::shared_ptr<ChainGate> gate;
};

// The ids follow the naming of real sound server sources, because the kind of a microphone is also
// worked out from such names in the label test at the end.
const InputDevice kUsbMic{QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo"), QStringLiteral("Yeti Stereo"),
                          InputKind::usb};
const InputDevice kBuiltIn{QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"),
                           QStringLiteral("Built-in Audio"), InputKind::builtIn};
// The list entry that stands for the default. The registry filters it out of its speaker list and
// does not accept it as a choice.
const OutputEntry kAuto{QStringLiteral("auto"), QStringLiteral("Autoselect device")};
const OutputEntry kSpeaker1{QStringLiteral("pulse/spk1"), QStringLiteral("Speaker One")};
const OutputEntry kSpeaker2{QStringLiteral("pulse/spk2"), QStringLiteral("Speaker Two")};

// Turns the recorded signals into short texts such as "fell back input Yeti Stereo", so one
// comparison checks type, device kind, label and order together.
QStringList noticesOf(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy) {
        const auto notice = args.at(0).value<DeviceNotice>();
        out << QStringLiteral("%1 %2 %3")
                   .arg(notice.type == DeviceNotice::FellBack ? "fell back" : "reused")
                   .arg(notice.kind == DeviceKind::input ? "input" : "output")
                   .arg(notice.label);
    }
    return out;
}

// Sets the flag once the speakers are known. When the registry has nothing to wait for, the flag
// is already true as the call returns, which a test uses to tell "at once" from "later". Both
// pointers must stay valid until then.
QCoro::Task<> markKnown(AudioDevices *devices, bool *known)
{
    co_await devices->outputsKnown();
    *known = true;
}

// Member order matters here: the registry holds a plain pointer to the store, so the store is
// declared before it and destroyed after it. The clock likewise comes before the scope that is
// built from it.
class AudioDevicesTest : public ::testing::Test {
public:
    AudioDevicesTest() : scope(clock) {}

    // A registry over the script and the store, loaded.
    AudioDevices &make()
    {
        devices = std::make_unique<AudioDevices>(std::make_unique<ScriptedBackend>(script), &store);
        // The spy is attached before the load, so notices raised while loading would be caught
        // too.
        notices = std::make_unique<QSignalSpy>(devices.get(), &AudioDevices::noticed);
        await(devices->load());
        return *devices;
    }
    void saveInput(const InputDevice &d)
    {
        // The values go into the JSON text without escaping, so ids and labels passed here must
        // hold no quotes or backslashes.
        store.put(QString::fromLatin1(AudioDevices::kInputKey),
                  QStringLiteral("{\"id\":\"%1\",\"label\":\"%2\"}").arg(d.id, d.label));
    }
    void saveOutput(const OutputEntry &e)
    {
        store.put(QString::fromLatin1(AudioDevices::kOutputKey),
                  QStringLiteral("{\"name\":\"%1\",\"label\":\"%2\"}").arg(e.name, e.description));
    }
    void speakers(const QList<OutputEntry> &list)
    {
        // A failed assertion leaves only this helper, not the calling test. Speaker lists can be
        // delivered only while the registry is subscribed, which needs an attached sink or a
        // running watcher.
        ASSERT_TRUE(script->lists) << "nobody follows the speaker lists";
        script->lists->listed(list);
        // Lets the work that the list set off in the registry and its sinks run before the test
        // looks at the result.
        QCoreApplication::processEvents();
    }
    // A missing key and an empty text both read as an empty string here.
    QString stored(const char *key) { return store.value(QString::fromLatin1(key)).value_or(QString()); }

    ManualClock clock;
    ScopedClock scope;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    HeldStore store;
    std::unique_ptr<AudioDevices> devices;
    std::unique_ptr<QSignalSpy> notices;
};

TEST_F(AudioDevicesTest, StoredMicrophoneTextsThatNameNoDeviceLeaveTheDefaultAndTheTextAlone)
{
    // A microphone with the id "m" is listed on purpose: the text with the numeric label names
    // that id, so it must be turned down for its label and not because the device is absent.
    script->inputs = {InputDevice{QStringLiteral("m"), QStringLiteral("x")}};
    for (const QString &text : {QString(), QStringLiteral("{}"), QStringLiteral("{\"id\":\"\",\"label\":\"x\"}"),
                                QStringLiteral("{\"id\":\"m\",\"label\":5}"), QStringLiteral("abc")}) {
        SCOPED_TRACE(text.toStdString());
        store.put(QString::fromLatin1(AudioDevices::kInputKey), text);
        AudioDevices &d = make();
        EXPECT_FALSE(d.savedInput());
        EXPECT_FALSE(d.inputForOpen());
        EXPECT_FALSE(d.inputMissing());
        EXPECT_EQ(notices->count(), 0);
        EXPECT_EQ(stored(AudioDevices::kInputKey), text);
        // The texts are put into the store directly, so this record would show only writes by the
        // registry. Unreadable text is neither cleared nor rewritten.
        EXPECT_TRUE(store.writes.isEmpty());
    }
}

TEST_F(AudioDevicesTest, ASavedListedMicrophoneIsOpenedAndItsNewLabelIsKept)
{
    // Same id, older label: the saved device is matched by id, and the label from the listing
    // replaces the saved one in memory and in the store.
    saveInput(InputDevice{kUsbMic.id, QStringLiteral("Old name")});
    script->inputs = {kBuiltIn, kUsbMic};
    AudioDevices &d = make();
    EXPECT_EQ(script->listings, 1) << "a microphone is saved: the load lists once";
    ASSERT_TRUE(d.inputForOpen());
    EXPECT_EQ(d.inputForOpen()->id, kUsbMic.id);
    EXPECT_EQ(d.savedInput()->label, kUsbMic.label);
    EXPECT_EQ(stored(AudioDevices::kInputKey),
              QStringLiteral("{\"id\":\"alsa_input.usb-Blue_Yeti-00.analog-stereo\",\"label\":\"Yeti Stereo\"}"));
}

TEST_F(AudioDevicesTest, TheLoadWaitsUntilTheBackendHasStartedAndKeepsAChoiceMadeMeanwhile)
{
    saveInput(kBuiltIn);
    saveOutput(kSpeaker1);
    script->inputs = {kUsbMic, kBuiltIn};
    script->start = std::make_shared<ChainGate>();
    // Built by hand, because the fixture's helper waits for the load to end, and that cannot
    // happen while the start gate is closed.
    devices = std::make_unique<AudioDevices>(std::make_unique<ScriptedBackend>(script), &store);
    bool loaded = false;
    // The pointers are passed as parameters and not captured: the lambda object is gone after this
    // statement, while its coroutine goes on and keeps its parameters.
    auto loading = [](AudioDevices *d, bool *done) -> QCoro::Task<> {
        co_await d->load();
        *done = true;
    }(devices.get(), &loaded);
    QCoreApplication::processEvents();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(script->listings, 0);
    EXPECT_FALSE(devices->savedOutput());
    // The store still names the built-in microphone. The load resumes after this choice and must
    // not put the older saved one over it.
    await(devices->chooseInput(kUsbMic));
    script->start->open();
    ASSERT_TRUE(test::spinUntil([&] { return loaded; }));
    EXPECT_EQ(devices->inputForOpen(), kUsbMic) << "the choice made during the load stays";
    // No speaker was chosen in the meantime, so the stored one is taken over as usual.
    EXPECT_EQ(devices->savedOutput(), (SavedDevice{kSpeaker1.name, kSpeaker1.description}));
    EXPECT_EQ(script->listings, 1);
}

TEST_F(AudioDevicesTest, ChoicesAreSavedCompactInTheOrderTheyWereMade)
{
    script->inputs = {kUsbMic};
    AudioDevices &d = make();
    store.gate = std::make_shared<ChainGate>();
    // Quotes in both id and label check that the saved JSON is escaped.
    const InputDevice quoted{QStringLiteral("a\"b"), QStringLiteral("Mic \"A\"")};
    auto first = d.chooseInput(quoted);
    auto second = d.chooseInput(kUsbMic);
    auto third = d.chooseOutput(kSpeaker1);
    // All three choices are made, but the first write is held at the gate, so the other two must
    // still be queued behind it.
    QCoreApplication::processEvents();
    // The second write waits for the first one.
    ASSERT_EQ(store.writes.size(), 1);
    store.gate->open();
    EXPECT_EQ(await(std::move(first)), QString());
    EXPECT_EQ(await(std::move(second)), QString());
    EXPECT_EQ(await(std::move(third)), QString());
    EXPECT_EQ(store.writes,
              QStringList({QStringLiteral("zazazid.audio_in={\"id\":\"a\\\"b\",\"label\":\"Mic \\\"A\\\"\"}"),
                           QStringLiteral("zazazid.audio_in={\"id\":\"alsa_input.usb-Blue_Yeti-00.analog-stereo\","
                                          "\"label\":\"Yeti Stereo\"}"),
                           QStringLiteral("zazazid.audio_out={\"name\":\"pulse/spk1\",\"label\":\"Speaker One\"}")}));
    // Everything after the first equals sign is the stored value. The second microphone choice is
    // the one that remains.
    EXPECT_EQ(stored(AudioDevices::kInputKey), store.writes.at(1).section(QLatin1Char('='), 1));
    // Choosing nothing goes back to the default and leaves an empty text under the key.
    await(d.chooseInput(std::nullopt));
    EXPECT_EQ(stored(AudioDevices::kInputKey), QString());
    EXPECT_FALSE(d.savedInput());
}

TEST_F(AudioDevicesTest, ALostMicrophoneFallsBackAndTheNextListingShowingItTakesItBack)
{
    saveInput(kUsbMic);
    script->inputs = {kUsbMic, kBuiltIn};
    AudioDevices &d = make();
    d.inputLost(kBuiltIn.id); // not the one in use
    EXPECT_EQ(notices->count(), 0);
    ASSERT_TRUE(d.inputForOpen());

    d.inputLost(kUsbMic.id);
    EXPECT_FALSE(d.inputForOpen());
    EXPECT_TRUE(d.inputMissing());
    EXPECT_EQ(noticesOf(*notices), QStringList({QStringLiteral("fell back input Yeti Stereo")}));
    ASSERT_TRUE(d.lastNotice());
    // The notice takes its time from the manual clock that the fixture has put in place, so the
    // comparison can be exact.
    EXPECT_EQ(d.lastNotice()->at.toMSecsSinceEpoch(), clock.nowMs());

    // The script still lists the microphone, so one refresh is enough to take it back after the
    // reported loss.
    await(d.refreshInputs());
    EXPECT_EQ(noticesOf(*notices),
              QStringList({QStringLiteral("fell back input Yeti Stereo"), QStringLiteral("reused input Yeti Stereo")}));
    EXPECT_EQ(d.inputForOpen(), kUsbMic);

    // Unplugged: the listing without it falls back; plugged in again, it is back.
    script->inputs = {kBuiltIn};
    await(d.refreshInputs());
    // Fell back, reused, fell back again. A listing without the microphone counts as a loss even
    // when nobody reported one.
    EXPECT_EQ(notices->count(), 3);
    EXPECT_FALSE(d.inputForOpen());
    // There have been only two losses so far, below the three that make a device flaky, so it is
    // taken back once more.
    script->inputs = {kBuiltIn, kUsbMic};
    await(d.refreshInputs());
    EXPECT_EQ(noticesOf(*notices).last(), QStringLiteral("reused input Yeti Stereo"));
}

TEST_F(AudioDevicesTest, ThreeLossesWithinThirtySecondsLeaveTheMicrophoneUnusedUntilChosenAgain)
{
    struct Case {
        qint64 gapMs;
        bool flaky;
    };
    // Three losses 15 s apart: the first is exactly 30 s before the third and counts.
    for (const Case c : {Case{15'000, true}, Case{31'000, false}}) {
        SCOPED_TRACE(c.gapMs);
        saveInput(kUsbMic);
        script->inputs = {kUsbMic};
        AudioDevices &d = make();
        for (int i = 0; i < 3; ++i) {
            // The clock moves only before the second and third loss, giving 0, 15 and 30 s in the
            // first case.
            if (i > 0)
                clock.setNow(clock.nowMs() + c.gapMs);
            d.inputLost(kUsbMic.id);
            // The refresh takes the microphone back after each of the first two losses, so the
            // next loss again hits a device in use.
            await(d.refreshInputs());
        }
        EXPECT_EQ(d.inputLosses().flaky, c.flaky);
        EXPECT_EQ(d.inputForOpen().has_value(), !c.flaky);
        // Flaky: the third loss has no Reused after it, even while listed.
        EXPECT_EQ(noticesOf(*notices).last(),
                  c.flaky ? QStringLiteral("fell back input Yeti Stereo") : QStringLiteral("reused input Yeti Stereo"));
        if (c.flaky) {
            // Being listed again is not enough for a flaky microphone; only a new choice clears
            // the mark and its losses.
            await(d.refreshInputs());
            EXPECT_FALSE(d.inputForOpen());
            await(d.chooseInput(kUsbMic)); // choosing it again takes it back
            EXPECT_EQ(d.inputForOpen(), kUsbMic);
            EXPECT_FALSE(d.inputLosses().flaky);
        }
    }
}

TEST_F(AudioDevicesTest, MonitorsLoopbacksAndTheDefaultSpeakerEntryAreRefusedSilently)
{
    // The first two give themselves away by their id, the last two only by their label, one of
    // them in capitals.
    const QList<InputDevice> refused = {
        {QStringLiteral("x.monitor"), QStringLiteral("Speaker")},
        {QStringLiteral("alsa_input.loopback.0"), QStringLiteral("Loop")},
        {QStringLiteral("mic2"), QStringLiteral("MONITOR OF Built-in")},
        {QStringLiteral("mic3"), QStringLiteral("Realtek Stereo Mix")},
    };
    script->inputs = refused + QList<InputDevice>{kUsbMic};
    AudioDevices &d = make();
    await(d.refreshInputs());
    EXPECT_EQ(d.inputs(), QList<InputDevice>{kUsbMic});
    await(d.chooseInput(kUsbMic));
    // Counted after the valid choice, so the check further down sees exactly what the later
    // choices write.
    const int writes = int(store.writes.size());
    for (const InputDevice &device : refused) {
        SCOPED_TRACE(device.id.toStdString());
        EXPECT_FALSE(isCaptureSource(device.id, device.label));
        await(d.chooseInput(device));
        EXPECT_EQ(d.savedInput()->id, kUsbMic.id);
    }
    await(d.chooseOutput(kSpeaker1));
    for (const OutputEntry &entry : {kAuto, OutputEntry{QStringLiteral("alsa/default"), QStringLiteral("ALSA")}}) {
        await(d.chooseOutput(entry));
        EXPECT_EQ(d.savedOutput()->id, kSpeaker1.name);
    }
    // The single extra write is the choice of Speaker One. Refused microphones and speakers leave
    // both the saved choice and the store untouched.
    EXPECT_EQ(store.writes.size(), writes + 1);
    EXPECT_EQ(usableOutputs({kAuto, kSpeaker1, {QStringLiteral("jack"), QStringLiteral("JACK")}, kSpeaker2}),
              QList<OutputEntry>({kSpeaker1, kSpeaker2}));
}

TEST_F(AudioDevicesTest, ASavedSpeakerMissingFromTheFirstListIsLostQuietlyAndReusedWhenItComes)
{
    saveOutput(kSpeaker1);
    AudioDevices &d = make();
    RecordingSink sink;
    const auto detachSink = d.attachOutput(&sink);
    // The first list after subscribing lacks the saved speaker. It counts as lost, but no notice
    // is raised, as it was not in use before.
    speakers({kAuto, kSpeaker2});
    EXPECT_TRUE(d.outputLosses().lost);
    EXPECT_EQ(notices->count(), 0);
    EXPECT_EQ(d.outputs(), QList<OutputEntry>{kSpeaker2});
    speakers({kAuto, kSpeaker2, kSpeaker1});
    EXPECT_EQ(noticesOf(*notices), QStringList({QStringLiteral("reused output Speaker One")}));
    EXPECT_EQ(d.outputForPlay(), kSpeaker1.name);
    // The single "auto" covers both the attachment and the first list, so a sink is not set again
    // to the device it already has.
    EXPECT_EQ(sink.set, QStringList({QStringLiteral("auto"), QStringLiteral("pulse/spk1")}));
    // Gone again: every sink back to the default, with a notice.
    speakers({kAuto, kSpeaker2});
    EXPECT_EQ(sink.set.last(), QStringLiteral("auto"));
    EXPECT_EQ(noticesOf(*notices).last(), QStringLiteral("fell back output Speaker One"));
    // The sink is a local of this test while the registry lives in the fixture, so it has to be
    // detached before the test ends.
    detachSink();
    EXPECT_EQ(d.attachedSinks(), 0);
    EXPECT_FALSE(script->lists) << "nobody watches or plays: the subscription ends";
}

TEST_F(AudioDevicesTest, WithoutASpeakerListWithinASecondPlayersGoToTheDefault)
{
    AudioDevices &d = make();
    bool known = false;
    auto waitNothingSaved = markKnown(&d, &known);
    EXPECT_TRUE(known) << "nothing saved: at once";

    await(d.chooseOutput(kSpeaker1));
    RecordingSink sink;
    const auto detachSink = d.attachOutput(&sink);
    speakers({kAuto, kSpeaker1});
    EXPECT_EQ(sink.set.last(), QStringLiteral("pulse/spk1"));
    // A new subscription whose first list never comes.
    detachSink();
    // Detaching the only sink ended the first subscription, so its speaker list no longer counts
    // and the wait for a first list starts over.
    const auto again = d.attachOutput(&sink);
    known = false;
    auto waiting = markKnown(&d, &known);
    // The limit is 1000 ms: at 999 the wait still holds, and the next millisecond ends it.
    clock.advance(999);
    QCoreApplication::processEvents();
    EXPECT_FALSE(known);
    clock.advance(1);
    ASSERT_TRUE(test::spinUntil([&] { return known; }));
    EXPECT_TRUE(d.outputs().isEmpty());
    // The speaker is still the saved choice, but without a list it is not used for playing.
    EXPECT_FALSE(d.outputForPlay());
    EXPECT_EQ(sink.set.last(), QStringLiteral("auto"));
    // A list that comes later is taken as the first one.
    speakers({kAuto, kSpeaker1});
    EXPECT_EQ(d.outputForPlay(), kSpeaker1.name);
    // Neither the timeout nor the late list is reported as a loss or a return.
    EXPECT_EQ(notices->count(), 0);
    again();
}

TEST_F(AudioDevicesTest, ASinkThatCannotUseTheSpeakerSendsEverySinkToTheDefault)
{
    saveOutput(kSpeaker1);
    AudioDevices &d = make();
    RecordingSink refusing;
    RecordingSink other;
    refusing.refused << kSpeaker1.name;
    const auto a = d.attachOutput(&refusing);
    const auto b = d.attachOutput(&other);
    speakers({kAuto, kSpeaker1, kSpeaker2});
    // The refusal comes back through the sink's task, so the test spins until the notice shows up.
    ASSERT_TRUE(test::spinUntil([&] { return notices->count() == 1; }));
    EXPECT_EQ(noticesOf(*notices), QStringList({QStringLiteral("fell back output Speaker One")}));
    EXPECT_EQ(refusing.set.last(), QStringLiteral("auto"));
    // This sink accepted the speaker, yet it moves too: one refusal marks the speaker as lost for
    // all sinks, even though it is still listed.
    EXPECT_EQ(other.set.last(), QStringLiteral("auto"));
    EXPECT_TRUE(d.outputLosses().lost);
    a();
    b();
}

TEST_F(AudioDevicesTest, ASinkFailureAfterTheUserChoseAnotherSpeakerIsIgnored)
{
    saveOutput(kSpeaker1);
    AudioDevices &d = make();
    RecordingSink slow;
    slow.refused << kSpeaker1.name;
    // Holds the sink's steps open, so the refusal of Speaker One can arrive only after the user
    // has moved on to Speaker Two.
    slow.hold = std::make_shared<ChainGate>();
    const auto a = d.attachOutput(&slow);
    speakers({kAuto, kSpeaker1, kSpeaker2});
    await(d.chooseOutput(kSpeaker2));
    slow.hold->open();
    // The three steps are the default on attaching, Speaker One from the list and Speaker Two from
    // the choice. The late refusal concerns a speaker that is no longer chosen, so it causes no
    // fall back.
    ASSERT_TRUE(test::spinUntil([&] { return slow.set.size() == 3; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(notices->count(), 0);
    EXPECT_FALSE(d.outputLosses().lost);
    EXPECT_EQ(d.outputForPlay(), kSpeaker2.name);
    EXPECT_EQ(slow.set,
              QStringList({QStringLiteral("auto"), QStringLiteral("pulse/spk1"), QStringLiteral("pulse/spk2")}));
    a();
}

TEST_F(AudioDevicesTest, OneTimerPollsTheMicrophonesWhileAnyWatcherRuns)
{
    AudioDevices &d = make();
    // Taken as the starting point, so that only listings caused by watching are counted below.
    const int listed = script->listings;
    auto stopA = d.watch();
    auto stopB = d.watch();
    EXPECT_EQ(script->listings, listed) << "no listing at once";
    // The second watcher shares the speaker subscription of the first.
    EXPECT_EQ(script->subscriptions, 1);
    stopA();
    stopA(); // the same stop twice counts once
    EXPECT_EQ(d.watchers(), 1);
    EXPECT_TRUE(d.watchTimerRunning());
    // One full period brings one listing, although two watchers had been started.
    clock.advance(AudioDevices::kPollMs);
    ASSERT_TRUE(test::spinUntil([&] { return script->listings == listed + 1; }));
    stopB();
    EXPECT_FALSE(d.watchTimerRunning());
    EXPECT_FALSE(script->lists);
    // Two more periods pass without a listing, which shows that the timer really stopped with the
    // last watcher.
    clock.advance(AudioDevices::kPollMs * 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(script->listings, listed + 1);
}

TEST_F(AudioDevicesTest, AFailedListingKeepsTheListsAndIsLoggedOnceUntilOneSucceeds)
{
    // Static, so that the lambda below can use it without a capture; cleared because it would keep
    // lines from an earlier run in the same process.
    static QStringList printed;
    printed.clear();
    setDebugPrintSink([](const QString &line) { printed << line; });
    script->inputs = {kUsbMic};
    AudioDevices &d = make();
    await(d.refreshInputs());
    script->failure = "no sound server";
    // Created after the successful listing, so it would show only changes caused by the failed
    // ones.
    QSignalSpy changed(&d, &AudioDevices::changed);
    await(d.refreshInputs());
    await(d.refreshInputs());
    EXPECT_EQ(d.inputs(), QList<InputDevice>{kUsbMic});
    EXPECT_EQ(changed.count(), 0);
    script->failure.reset();
    // A success arms the log again. The two failures before it print one line and the one after it
    // prints another, which makes two in all.
    await(d.refreshInputs());
    script->failure = "no sound server";
    await(d.refreshInputs());
    // Lines still waiting must be pushed out while the sink is in place, or the count below could
    // miss them.
    flushDebugPrint();
    setDebugPrintSink(nullptr);
    EXPECT_EQ(printed.filter(QStringLiteral("audio devices: list inputs: no sound server")).size(), 2);
}

TEST(AudioDeviceLabels, ShortLabelsForTheDeviceChip)
{
    // Text in parentheses wins for long labels, so "Built-in (ABC)" with its 14 characters becomes
    // "ABC". Without parentheses a label of up to 12 characters stays whole and a longer one
    // shrinks to its last word.
    const struct {
        const char *label;
        const char *shortLabel;
    } cases[] = {
        {"Built-in (ABC)", "ABC"},
        {"Twelve chars", "Twelve chars"},         // 12 characters: whole
        {"Thirteen char", "char"},                // 13 without parentheses: last word
        {"Yeti Stereo Microphone", "Microphone"}, // long, two words and more: the last
        {"Headset", "Headset"},
        {"  USB (Jabra 410)  ", "Jabra 410"},
        {"Analog (in (x)) (Mic)", "x"}, // the first pair that holds no parenthesis
    };
    for (const auto &c : cases)
        EXPECT_EQ(shortDeviceLabel(QString::fromUtf8(c.label)), QString::fromUtf8(c.shortLabel)) << c.label;
    EXPECT_EQ(inputKindOfSource(QStringLiteral("bluez_input.00_1B_66.headset-head-unit")), InputKind::bluetoothSco);
    EXPECT_EQ(inputKindOfSource(QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo")), InputKind::usb);
    EXPECT_EQ(inputKindOfSource(QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo")), InputKind::builtIn);
    // A name without a known pattern gives the unknown kind and not a guess.
    EXPECT_EQ(inputKindOfSource(QStringLiteral("testmic")), InputKind::unknown);
}

TEST(AppAudioOutputTest, ListenersHearTheFirstUseBeginAndTheLastOneEnd)
{
    AppAudioOutput output;
    QSignalSpy changed(&output, &AppAudioOutput::changed);
    auto a = output.begin();
    auto b = output.begin();
    EXPECT_EQ(output.activeUsers(), 2);
    // Only the step from no users to one is signalled; the second user changes the count alone.
    EXPECT_EQ(changed.count(), 1);
    a();
    a(); // twice counts once
    EXPECT_EQ(output.activeUsers(), 1);
    EXPECT_EQ(changed.count(), 1);
    b();
    EXPECT_EQ(output.activeUsers(), 0);
    EXPECT_EQ(changed.count(), 2);
    // The third signal comes from this use. Disposing and the late end of the use add none, so an
    // end function may still be called after disposal.
    auto c = output.begin();
    output.dispose();
    c();
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(output.activeUsers(), 0);
}

TEST(VoiceStateTest, TheStateHoldsTheProcessWideRegistryForItsLife)
{
    auto script = std::make_shared<Script>();
    script->inputs = {kUsbMic};
    // The factory must be set before the fixture builds its state, which creates the registry. The
    // lambda holds its own share of the script.
    setAudioDeviceBackendFactory([script] { return std::make_unique<ScriptedBackend>(script); });
    {
        test::StateFixture fixture;
        AudioDevices &devices = fixture.state->voice().audioDevices();
        EXPECT_EQ(AudioDevices::current(), &devices);
        // Gives the load at start the chance to run, so that zero listings means none was wanted
        // and not that none had happened yet.
        QCoreApplication::processEvents();
        EXPECT_EQ(script->listings, 0) << "nothing saved: no listing at start";
        await(devices.refreshInputs());
        EXPECT_EQ(devices.inputs(), QList<InputDevice>{kUsbMic});
    }
    // The fixture and its state are gone at the end of the block, and the process-wide pointer
    // must be cleared with them.
    EXPECT_EQ(AudioDevices::current(), nullptr);
    // The factory is process-wide too, so it is removed to keep later tests from getting this
    // script.
    setAudioDeviceBackendFactory({});
}

} // namespace audio_devices_test
} // namespace doz
