// The voice chat driver on the manual clock: the real microphone over the scripted recorder, the
// real cue player over the scripted engine, and links that answer and fail as the app's do.

#include "voice_chat/voice_chat_driver.h"

#include "api/api_exception.h"
#include "base/asset_paths.h"
#include "base/await_gate.h"
#include "base/debug_log.h"
#include "l10n/l10n.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "support/test_helpers.h"
#include "voice/audio_engine.h"
#include "voice/clip_files.h"
#include "voice/scripted_audio_engine.h"
#include "voice/scripted_recorder.h"
#include "voice/voice_outbox.h"
#include "voice/voice_queue.h"
#include "voice_chat/speech_model.h"
#include "voice_chat/voice_chat_links.h"
#include "voice_chat/voice_chat_mic.h"

#include <QByteArray>
#include <QDir>
#include <QStringList>
#include <QtEndian>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace doz {
namespace voice_chat_driver_test {

using scripted_audio::EngineScript;
using scripted_audio::ScriptedEngine;
using scripted_recorder::RecorderScript;
using scripted_recorder::ScriptedRecorder;

// Used both as the driver's chat id and as the botId of the messages built below, so they belong
// to the open chat. The typing test uses kBot + 1 for a chat the driver must ignore.
constexpr qint64 kBot = 200;
constexpr qint64 kAccount = 1;
constexpr int kLoud = 3000; // about -21 dBFS
constexpr int kQuiet = 3;   // about -81 dBFS

// The list is a function static because the print sink installed by the fixture captures nothing.
// It outlives a single test, so the fixture's constructor clears it before the sink starts adding
// lines.
QStringList &driverPrinted()
{
    static QStringList lines;
    return lines;
}

// Samples alternate between -amplitude and +amplitude, so the average is zero and both the peak
// and the RMS level equal the amplitude: at 3000 that is 20·log10(3000/32768), about -20.8 dBFS.
// Each sample takes two little-endian bytes, so 800 samples make 1600 bytes.
QByteArray pcm(int samples, int amplitude)
{
    QByteArray bytes(samples * 2, '\0');
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(i % 2 ? amplitude : -amplitude), bytes.data() + 2 * i);
    return bytes;
}

// Finishes at once with a null model, so the microphone runs in these tests without a speech
// model.
QCoro::Task<std::shared_ptr<SpeechModel>> noModel()
{
    co_return std::shared_ptr<SpeechModel>();
}

// The app's links as the driver meets them: sends are queued under client ids "c1", "c2" … and
// refused (the clip deleted) once the account changed; readings wait until the test ends them and
// fail as the player does.
class TestLinks final : public VoiceChatLinks {
public:
    // Shared between the suspended speak() and the test that ends it. The failure must be set
    // before the gate opens, because speak() looks at it only once, right after its wait.
    struct Reading {
        qint64 messageId = 0;
        ReadingWindow window;
        Gate gate;
        std::exception_ptr failure;
    };

    void say(const QString &text) override { said << text; }
    QCoro::Task<QString> sendClip(qint64, RecordedClip clip) override
    {
        // Counted before the refusal below, so sends grows for refused clips too while clips and
        // clientIds do not. utter() relies on this to see that a clip arrived, whatever became of
        // it.
        ++sends;
        if (accountChanged) {
            auto deleting = deleteVoiceClip(clip.path);
            co_await deleting;
            throw std::runtime_error("voice chat belongs to an earlier account");
        }
        clips << clip;
        QString clientId = QStringLiteral("c%1").arg(clips.size());
        // With a real queue the entry's own client id replaces the "cN" one, so the test can look
        // the entry up in the queue and report its delivery under the same id.
        if (queue) {
            VoiceAddOptions options;
            options.voiceMode = true;
            auto adding = queue->add(kAccount, kBot, clip, options);
            const VoiceQueue::EntryRef entry = co_await adding;
            clientId = entry->clientId;
        }
        // Recorded before the gate, so a test can read the id while the driver is still waiting
        // for sendClip() to return it.
        clientIds << clientId;
        // The local copy keeps the gate alive for the whole wait, even if the test replaces or
        // clears sendGate meanwhile.
        if (const std::shared_ptr<Gate> gate = sendGate)
            co_await gate->wait();
        co_return clientId;
    }
    QCoro::Task<> speak(qint64, qint64 messageId, ReadingWindow window) override
    {
        const auto reading = std::make_shared<Reading>();
        reading->messageId = messageId;
        reading->window = std::move(window);
        // Stored before the wait, so play() and endReading() find the reading as soon as the
        // driver has begun it. The coroutine and the list each hold a reference, and the window
        // stays callable until the reading is dropped from both.
        readings.push_back(reading);
        co_await reading->gate.wait();
        if (reading->failure)
            std::rethrow_exception(reading->failure);
    }
    QCoro::Task<> pauseSpeaking() override
    {
        // The command is only recorded and completes at once; sound and readings are left alone,
        // so a test has to end a stopped reading itself.
        calls << "pause";
        co_return;
    }
    QCoro::Task<> resumeSpeaking() override
    {
        calls << "resume";
        co_return;
    }
    QCoro::Task<> stopSpeaking() override
    {
        calls << "stop";
        co_return;
    }
    int readingSegment() override { return segment; }
    void flushOutbox() override { calls << "flush"; }
    void setRoute(VoiceRoute) override { calls << "route"; }
    // The receiver is the connection's context object, so Qt drops the connection when the
    // receiver is destroyed. The callback gets the value read at the time of the signal.
    QMetaObject::Connection audible(QObject *receiver, std::function<void(bool)> onChange) override
    {
        return QObject::connect(&audibleNow, &ValueSignal::changed, receiver,
                                [this, onChange] { onChange(audibleNow.value()); });
    }

    // The player asks the reading's window for its segment count, plays, and ends it.
    std::pair<int, int> play(int segments)
    {
        EXPECT_FALSE(readings.empty());
        // Returns the first segment to read and the one after the last, so (0, 3) means segments
        // 0, 1 and 2. The window can be asked again during the same reading, which the tests use
        // to check that its answer holds.
        return readings.back()->window(segments);
    }
    // Ends the newest reading only; without a failure speak() returns normally, otherwise it
    // rethrows the given exception to the driver. A reading must have begun before this is called.
    void endReading(std::exception_ptr failure = {})
    {
        const std::shared_ptr<Reading> reading = readings.back();
        reading->failure = failure;
        reading->gate.open();
    }
    // Opens every gate so that no sendClip() or speak() stays suspended. The fixture calls it
    // before closing the driver, which could otherwise wait for a link that no one is going to
    // finish.
    void release()
    {
        if (sendGate)
            sendGate->open();
        for (const auto &reading : readings)
            reading->gate.open();
    }

    QStringList said;
    QStringList calls;
    QList<RecordedClip> clips;
    QStringList clientIds;
    int sends = 0;
    VoiceQueue *queue = nullptr; // the outbox the clips join, as the app's links do
    bool accountChanged = false;
    std::shared_ptr<Gate> sendGate;
    std::vector<std::shared_ptr<Reading>> readings;
    int segment = 0;
    ValueNotifier<bool> audibleNow{false};
};

// Uploads of the voice outbox: the first is refused, the later ones wait until released.
class FirstUploadRefused final : public VoiceQueueHooks {
public:
    QCoro::Task<ChatMessage> send(std::shared_ptr<OutboxEntry>, AbortSignal) override
    {
        // The first upload fails with a 400, which the queue turns into a failed entry. From the
        // second one on, each upload waits on its own gate and then fails for lack of a
        // connection, so no upload here succeeds by itself.
        if (++_sends == 1)
            throw ApiException(400, QStringLiteral("Không gửi được"));
        const auto gate = std::make_shared<Gate>();
        _held.push_back(gate);
        co_await gate->wait();
        throw ApiException::noConnection();
    }
    QCoro::Task<std::optional<ChatMessage>> findSent(std::shared_ptr<OutboxEntry>) override { co_return std::nullopt; }
    void stage(OutboxEntry &, bool) override {}
    void unstage(const OutboxEntry &) override {}
    void delivered(const OutboxEntry &, const std::optional<ChatMessage> &) override {}
    void changed() override {}
    qint64 attemptLimit(const OutboxEntry &) override { return 600'000; }
    void release()
    {
        // The list is emptied before any gate opens. A resumed upload may lead to another send(),
        // whose gate then goes into the fresh _held and not into the list being walked.
        for (const auto &gate : std::exchange(_held, {}))
            gate->open();
    }

private:
    int _sends = 0;
    std::vector<std::shared_ptr<Gate>> _held;
};

// The member initialiser reads the current language before the body changes it, so the destructor
// can put the old one back.
struct LanguageScope {
    explicit LanguageScope(const QString &language) : previous(appLanguage()) { setAppLanguage(language); }
    ~LanguageScope() { setAppLanguage(previous); }
    QString previous;
};

ChatMessage botMessage(qint64 id, const QString &text)
{
    ChatMessage message;
    message.id = id;
    message.botId = kBot;
    message.fromBot = true;
    message.text = text;
    return message;
}

// One of the user's voice messages in the bot chat, as the server sends it.
ChatMessage ownVoice(qint64 id, int durationMs, const QList<int> &waveform, const QString &transcript = {})
{
    ChatMessage message;
    message.id = id;
    message.botId = kBot;
    ChatFile file;
    file.kind = QStringLiteral("voice");
    VoiceInfo voice;
    voice.durationMs = durationMs;
    voice.waveform = waveform;
    // Without a transcript the voice info keeps its default status, which stands for a voice
    // message not yet transcribed. Tests send the same id again with a text to see whether the
    // driver shows it.
    if (!transcript.isEmpty()) {
        voice.transcript.status = QStringLiteral("done");
        voice.transcript.text = transcript;
    }
    file.voice = voice;
    message.file = file;
    return message;
}

// Each test starts from scripted audio, a manual clock and Vietnamese texts, which the expected
// sentences are written in. Tests call make() or connectNow() first, then move time with run(),
// queued work with settle(), and cue ends with engine->end().
class VoiceChatDriverTest : public ::testing::Test {
protected:
    VoiceChatDriverTest() : scope(clock), language(QStringLiteral("vi"))
    {
        setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets"));
        // The engine belongs to whoever asked the factory for it; the fixture keeps a plain
        // pointer to the latest one so that tests can end its cue.
        setAudioEngineFactory([this](AudioDevices *) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<ScriptedEngine>(engineScript);
            engine = made.get();
            return made;
        });
        // The lambda holds the script that is current now. A test that assigns a new script to
        // recorder must install the factory again, or the microphone would go on using the old
        // one.
        setRecorderBackendFactory([s = recorder] { return std::make_unique<ScriptedRecorder>(s); });
        driverPrinted().clear();
        setDebugPrintSink([](const QString &line) { driverPrinted() << line; });
    }
    // The order matters: gates open first so that suspended work can finish, then the driver is
    // disposed of, closed and destroyed, and only then are the sink, the factories and the asset
    // root it may still use taken away.
    ~VoiceChatDriverTest() override
    {
        links->release();
        if (recorder->startGate)
            recorder->startGate->open();
        engineScript->release();
        if (driver) {
            driver->dispose();
            const Pending closing = driver->close();
            // Closing can wait for the ended cue, and the manual clock moves only when told to.
            // The loop allows up to 20 × 500 ms = 10 s; the 1.5 s limit of that cue is passed
            // after three steps.
            for (int i = 0; i < 20 && !closing.done(); ++i) {
                clock.advance(500);
                settle();
            }
            EXPECT_TRUE(closing.done());
        }
        driver.reset();
        settle();
        setDebugPrintSink(nullptr);
        setRecorderBackendFactory({});
        setAudioEngineFactory({});
        setAssetRoot({});
        // Clips written by one test are removed here, so a later test that expects an empty clip
        // directory does not trip over them.
        QDir(voiceClipDir()).removeRecursively();
    }

    // Builds the microphone and driver without starting them. clipSaver is handed over here, so a
    // test with its own saver sets it beforehand. The microphone is shared with the driver so that
    // tests can reach its detector.
    void make(VoiceChatSettings settings = {})
    {
        VoiceChatDriverArgs args;
        args.settings = settings;
        args.chatId = kBot;
        args.chatName = QStringLiteral("Trợ lý");
        args.links = links;
        args.onEnd = [this] { ++ends; };
        mic = std::make_shared<VoiceChatMic>(
            nullptr, [] { return noModel(); }, clipSaver);
        driver = std::make_unique<SessionVoiceChatDriver>(std::move(args), mic, std::make_shared<AssetCues>());
    }
    // Time passes in 50 ms frames of the microphone's stream (when one runs) at the amplitude.
    void run(qint64 ms, int amplitude = kQuiet)
    {
        // Time moves in whole frames: 800 samples per 50 ms is 16 kHz, and run(1000) is 20 frames.
        // A length that is no multiple of 50 rounds up. The sound is fed before the clock moves,
        // so timers that fall due see the frame already delivered.
        for (qint64 t = 0; t < ms; t += 50) {
            recorder->feed(pcm(800, amplitude));
            clock.advance(50);
            test::spinOnce();
        }
        settle();
    }
    // Steps queued on the event loop (the microphone's chain) run.
    static void settle()
    {
        // Each step may queue the next one, so a single turn of the loop would leave a chain half
        // done. The clock does not move here, so timers on it do not come due.
        for (int i = 0; i < 8; ++i)
            test::spinOnce();
    }
    // The sounds the cue player opened, by name.
    QStringList cues() const
    {
        // Finds the sound whose asset address matches the opened one. An address that matches none
        // stays in the list as it is, so an unexpected sound shows up in a failed comparison. The
        // list covers everything opened since the test began.
        QStringList names;
        for (const PlaySource &source : engineScript->opens) {
            QString name = source.url;
            for (VoiceSound sound : {VoiceSound::sent, VoiceSound::tick, VoiceSound::waiting, VoiceSound::rest,
                                     VoiceSound::ring, VoiceSound::connected, VoiceSound::incoming, VoiceSound::ended})
                if (source.url == QStringLiteral("asset:///") + cueAsset(sound, std::nullopt))
                    name = voiceSoundName(sound);
            names << name;
        }
        return names;
    }
    // Started with the microphone open: one ring, the connected cue, listening.
    void connectNow(VoiceChatSettings settings = {})
    {
        make(settings);
        driver->start();
        run(1000);
        engine->end(); // the ring cue ends before its 1.5 s
        run(500);
        ASSERT_EQ(cues(), QStringList({"ring", "connected"}));
        engine->end();
        run(300);
        ASSERT_TRUE(driver->connectedAt());
        ASSERT_EQ(driver->view().state, VoiceChatState::listening);
    }
    // An utterance: speech, the silence that ends it, and the join window; its clip goes out.
    void utter(bool reachesTheLinks = true)
    {
        // Counts sends and not clips, because a refused clip raises only the former and the wait
        // below would otherwise run out.
        const int before = links->sends;
        // Loud frames open the utterance, the first quiet 1.5 s end it, and the second let the
        // join window pass, in which more speech would be added to the same clip. Each call
        // therefore moves the clock by 4 s.
        run(1000, kLoud);
        run(1500);
        run(1500);
        // The clip's file is written off the event loop's thread.
        if (reachesTheLinks)
            ASSERT_TRUE(test::spinUntil([&] { return links->sends > before; }));
        settle();
    }
    // The bot's answer arrives and its reading begins.
    void answer(qint64 id, const QString &text)
    {
        // The false marks a new message; tests pass true when they send a known id again with
        // changed text.
        driver->serverMessage(botMessage(id, text), false);
        settle();
    }
    QStringList printed()
    {
        // Lines may still be held back by the debug print, so they are pushed to the sink before
        // the list is read.
        flushDebugPrint();
        return driverPrinted();
    }

    // The clock is declared before the scope that installs it, so it is destroyed after that scope
    // has let go of it.
    ManualClock clock;
    ScopedClock scope;
    LanguageScope language;
    std::shared_ptr<EngineScript> engineScript = std::make_shared<EngineScript>();
    // Null until the factory has run, and valid only as long as the engine's owner keeps it.
    ScriptedEngine *engine = nullptr;
    std::shared_ptr<RecorderScript> recorder = std::make_shared<RecorderScript>();
    std::shared_ptr<TestLinks> links = std::make_shared<TestLinks>();
    VoiceChatMic::ClipSaver clipSaver;
    std::shared_ptr<VoiceChatMic> mic;
    std::unique_ptr<SessionVoiceChatDriver> driver;
    int ends = 0;
};

TEST_F(VoiceChatDriverTest, AMicrophoneOpenAfterTheFirstRingConnectsAfterOneRingOfOneAndAHalfSeconds)
{
    make();
    driver->start();
    EXPECT_TRUE(driver->ringing());
    EXPECT_EQ(driver->view().state, VoiceChatState::idle) << "paused underneath, idle while ringing";
    run(1000);
    engine->end();
    // The cue ended at 1.0 s, yet at 1.45 s it still rings: a ring keeps its full 1.5 s even when
    // its sound is shorter. The next 50 ms frame completes it.
    run(450);
    EXPECT_TRUE(driver->ringing());
    EXPECT_EQ(cues(), QStringList{"ring"});
    run(50);
    EXPECT_FALSE(driver->ringing());
    EXPECT_EQ(cues(), QStringList({"ring", "connected"}));
    EXPECT_EQ(driver->view().state, VoiceChatState::idle) << "while the connected cue plays";
    EXPECT_FALSE(driver->connectedAt());
    engine->end();
    run(300);
    // Equality with the clock means the connection came in the last of the six frames, so a pause
    // of about 300 ms lies between the end of the connected cue and the connection.
    EXPECT_EQ(driver->connectedAt(), clock.now());
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
    EXPECT_EQ(recorder->starts.size(), 1) << "the microphone opened while ringing stays open";
}

TEST_F(VoiceChatDriverTest, AMicrophoneThatNeverOpensGivesUpAfterTenRingsAndATapRetriesTheMicrophone)
{
    recorder->startGate = std::make_shared<ChainGate>();
    make();
    driver->start();
    // Ten rings of 1.6 s take 16 s. The other 14 s leave room for more, so a count of exactly ten
    // shows that the ringing stopped by itself.
    run(30'000); // rings whose cue never ends last 1.6 s
    EXPECT_EQ(cues().count("ring"), 10);
    EXPECT_FALSE(driver->ringing());
    EXPECT_EQ(links->said, QStringList{"Micro không nghe được — chạm để thử lại"});
    EXPECT_TRUE(driver->waitsForTap());
    EXPECT_EQ(driver->view().state, VoiceChatState::paused);

    int reclaims = 0;
    // The first hook is what the tap must run to take the sound back before it tries the
    // microphone again; the second has nothing to do here.
    driver->setBackgroundHooks(
        [&reclaims]() -> QCoro::Task<> {
            ++reclaims;
            co_return;
        },
        [] {});
    driver->tap();
    settle();
    EXPECT_EQ(reclaims, 1);
    EXPECT_FALSE(driver->held());
    EXPECT_FALSE(driver->ringing()) << "the microphone is retried, not the ring";
    // Opened only after the checks above, so they see the retry while the microphone is still
    // closed. Once it opens, the connected cue follows with no eleventh ring.
    recorder->startGate->open();
    run(100);
    EXPECT_EQ(cues().count("ring"), 10);
    EXPECT_EQ(cues().constLast(), "connected");
    engine->end();
    run(300);
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
    EXPECT_EQ(ends, 0);
}

TEST_F(VoiceChatDriverTest, AMutedStartConnectsAfterOneRingAndOpensTheMicrophoneOnUnmuteOnly)
{
    make();
    driver->toggleMute();
    driver->start();
    // The ring cue is not ended by hand here, so the ring lasts 1.6 s; 1.7 s covers it and the
    // start of the connected cue.
    run(1700);
    EXPECT_EQ(cues(), QStringList({"ring", "connected"}));
    engine->end();
    run(300);
    EXPECT_TRUE(driver->connectedAt());
    EXPECT_TRUE(recorder->starts.isEmpty()) << "the session asked for the microphone, the mute holds it";
    driver->toggleMute();
    settle();
    EXPECT_EQ(recorder->starts.size(), 1);
    EXPECT_TRUE(recorder->stream);
}

TEST_F(VoiceChatDriverTest, MicrophoneSignalsBeforeTheConnectedCueEndedAreIgnored)
{
    make();
    driver->start();
    run(1000);
    engine->end();
    run(500); // connected, its cue plays
    // A whole utterance is played into the connected cue. Had it been kept, its clip would go out
    // during the later quiet 1.5 s, where the test checks that there is none.
    run(1000, kLoud);
    run(1500);
    EXPECT_NE(driver->view().state, VoiceChatState::capturing);
    engine->end();
    run(300);
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
    run(1500);
    EXPECT_TRUE(links->clips.isEmpty()) << "what the microphone heard during the cues was dropped";
    // Fresh speech after the cue is captured, so the empty clip list above is not due to a
    // detector that hears nothing.
    run(1000, kLoud);
    EXPECT_EQ(driver->view().state, VoiceChatState::capturing);
}

TEST_F(VoiceChatDriverTest, MicrophoneFailuresEndTheChatWithTheirTexts)
{
    struct Case {
        const char *what;
        std::function<void(RecorderScript &)> arrange;
        const char *said;
        bool lostLater = false;
    };
    const std::vector<Case> cases{
        {"no permission", [](RecorderScript &s) { s.permission = false; }, "Chưa có quyền dùng micro"},
        {"refused on opening", [](RecorderScript &s) { s.startFails = [] { throw MicDenied(); }; },
         "Chưa có quyền dùng micro"},
        {"will not open", [](RecorderScript &s) { s.failingDevices = QStringList{QString()}; }, "Không mở được micro"},
        {"the default input lost", [](RecorderScript &) {}, "Mất micro — đã kết thúc cuộc gọi", true},
    };
    for (const Case &c : cases) {
        // Every case gets its own script, and the factory is set again because it holds the script
        // it was created with.
        recorder = std::make_shared<RecorderScript>();
        setRecorderBackendFactory([s = recorder] { return std::make_unique<ScriptedRecorder>(s); });
        c.arrange(*recorder);
        links->said.clear();
        ends = 0;
        make();
        driver->start();
        settle();
        // The other cases fail while the microphone opens. This one lets it run for a second
        // first, then ends the stream, which needs a different text.
        if (c.lostLater) {
            run(1000);
            EXPECT_FALSE(driver->finished()) << c.what;
            recorder->endStream();
            settle();
        }
        EXPECT_TRUE(driver->finished()) << c.what;
        EXPECT_EQ(driver->view().state, VoiceChatState::ended) << c.what;
        EXPECT_EQ(links->said, QStringList{QString::fromUtf8(c.said)}) << c.what;
        EXPECT_EQ(ends, 1) << c.what;
        driver->dispose();
        EXPECT_EQ(ends, 1) << c.what << ": the end callback runs once";
        // The ended cue may hold the close back for up to 1.5 s, so 2 s are enough for it to
        // finish before the next case replaces the driver.
        run(2000);
        EXPECT_TRUE(driver->close().done()) << c.what;
    }
    EXPECT_TRUE(printed().contains("voice chat: the microphone would not open (doz::RecorderError)"));
}

TEST_F(VoiceChatDriverTest, ASpeakWithAutoreadOffIsDoneUnheardOnTheNextTurnWithoutSound)
{
    VoiceChatSettings settings;
    settings.autoread = false;
    connectNow(settings);
    // Remembers how many sounds were opened while connecting, so the check below sees only those
    // of this answer.
    const int opens = int(cues().size());
    answer(5, QStringLiteral("Chào bạn."));
    // The driver counts the message as its reading although speak() was not called: with autoread
    // off it is finished without reaching the links.
    EXPECT_EQ(driver->readingId(), 5);
    EXPECT_TRUE(links->readings.empty());
    EXPECT_EQ(driver->view().state, VoiceChatState::listening) << "done on the next turn";
    EXPECT_EQ(cues().mid(opens), QStringList{"tick"}) << "only the tick of the turn that ended";
}

TEST_F(VoiceChatDriverTest, TheReadingWindowReadsAtMostThreeSegmentsThenTheRestCue)
{
    connectNow();
    struct Case {
        int segments;
        std::pair<int, int> window;
        bool rest;
    };
    qint64 id = 10;
    // Three segments are read at a time, but a single one left over is read along: 7 gives (0, 3)
    // with a rest, 4 gives (0, 4) with none, 5 gives (0, 3) and leaves two. The rest cue plays
    // only when segments remain.
    for (const Case &c : {Case{7, {0, 3}, true}, Case{4, {0, 4}, false}, Case{5, {0, 3}, true}}) {
        // A new id for each case, so a place saved for one message cannot move the start of the
        // next reading.
        answer(++id, QStringLiteral("Một câu trả lời."));
        ASSERT_EQ(driver->view().state, VoiceChatState::speaking) << c.segments;
        EXPECT_EQ(links->play(c.segments), c.window) << c.segments;
        EXPECT_EQ(links->play(99), c.window) << "the first answer holds";
        const int rests = int(cues().count("rest"));
        links->endReading();
        settle();
        EXPECT_EQ(cues().count("rest"), rests + (c.rest ? 1 : 0)) << c.segments;
        if (c.rest) {
            EXPECT_EQ(driver->view().state, VoiceChatState::speaking) << "the rest cue plays first";
            engine->end();
            settle();
        }
        EXPECT_EQ(driver->view().state, VoiceChatState::listening) << c.segments;
    }
}

TEST_F(VoiceChatDriverTest, AContinuationStartsOneSegmentBeforeTheSavedOneWhenTheLastReadingEndedMidSentence)
{
    connectNow();
    struct Case {
        QString first;
        std::pair<int, int> window;
    };
    qint64 id = 20;
    // Both first readings cover segments 0 and 1, so 2 is saved. Without a full stop the reading
    // steps back to 1; five of six segments are left, so three are read: (1, 4). After a full stop
    // it starts at 2, and the four left are read whole: (2, 6).
    for (const Case &c :
         {Case{QStringLiteral("Hôm nay trời"), {1, 4}}, Case{QStringLiteral("Hôm nay trời đẹp."), {2, 6}}}) {
        answer(++id, c.first);
        EXPECT_EQ(links->play(2), std::pair(0, 2));
        links->endReading();
        run(300);
        // The streamed answer grows; its rest is read once the edit settled.
        driver->serverMessage(botMessage(id, c.first + QStringLiteral(" Ngày mai cũng vậy, rồi sẽ mưa to.")), true);
        // The grown answer is not read at once; the wait must be longer than the time the driver
        // gives an edit to settle.
        run(1600);
        ASSERT_EQ(driver->view().state, VoiceChatState::speaking) << c.first.toStdString();
        EXPECT_EQ(links->play(6), c.window) << c.first.toStdString();
        EXPECT_EQ(driver->readingStart(), c.window.first);
        links->endReading();
        run(300);
        // Ends the cue that follows the reading, such as the rest cue when segments were left, so
        // the next case starts from listening.
        engine->end();
        run(300);
    }
}

TEST_F(VoiceChatDriverTest, AStopInTheSecondSegmentSavesItForTheMessage)
{
    connectNow();
    answer(30, QStringLiteral("Câu một. Câu hai. Câu ba."));
    EXPECT_EQ(links->play(7), std::pair(0, 3));
    // This is what readingSegment() reports when the tap stops the reading, and so the segment
    // saved for the message. It must be set before the tap.
    links->segment = 1;
    driver->tap(); // stops the reading
    settle();
    EXPECT_TRUE(links->calls.contains("stop"));
    EXPECT_TRUE(driver->readingStopped());
    links->endReading(); // a late end of the stopped reading changes nothing
    settle();
    driver->serverMessage(botMessage(30, QStringLiteral("Câu một. Câu hai. Câu ba. Câu bốn.")), true);
    run(1600);
    ASSERT_EQ(driver->view().state, VoiceChatState::speaking);
    // Six of the seven segments are left from segment 1, more than four, so three are read: (1,
    // 4).
    EXPECT_EQ(links->play(7), std::pair(1, 4)) << "from the saved segment: the text read ended a sentence";
}

TEST_F(VoiceChatDriverTest, ADroppedReadingIsDoneAsDroppedAnotherFailureCountsAsRead)
{
    connectNow();
    answer(40, QStringLiteral("Tin này sẽ bị xoá."));
    links->play(2);
    // The type of the exception decides. ReadingDropped closes the turn without the tick; any
    // other failure, as below, is printed and then treated like an answer read to its end.
    links->endReading(std::make_exception_ptr(ReadingDropped()));
    settle();
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
    EXPECT_EQ(cues().count("tick"), 0) << "dropped: no tick of a finished answer";

    answer(41, QStringLiteral("Tin này đọc lỗi."));
    links->play(2);
    links->endReading(std::make_exception_ptr(std::runtime_error("player failed")));
    settle();
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
    EXPECT_EQ(cues().count("tick"), 1) << "read: the tick of a finished answer";
    EXPECT_TRUE(printed().contains("voice chat: reading failed (std::runtime_error)"))
        << printed().join('\n').toStdString();
}

TEST_F(VoiceChatDriverTest, TheDetectorIsMarkedSpeakingOnlyWhileAReadingRuns)
{
    connectNow();
    Vad &vad = mic->vad();
    EXPECT_FALSE(vad.speaking());
    answer(50, QStringLiteral("Một câu."));
    EXPECT_TRUE(vad.speaking()) << "the assistant's voice may leak into the microphone";
    links->play(2);
    links->audibleNow.setValue(true);
    links->audibleNow.setValue(false);
    links->endReading();
    settle();
    EXPECT_FALSE(vad.speaking());

    // A stop clears the mark at once, before the reading has ended.
    answer(51, QStringLiteral("Một câu nữa."));
    EXPECT_TRUE(vad.speaking());
    // Checked without settle(), so the mark has to fall inside tap() itself and not when the links
    // have finished stopping.
    driver->tap();
    EXPECT_FALSE(vad.speaking());
    links->endReading();
    settle();
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
}

TEST_F(VoiceChatDriverTest, ASelfHeardBargeInUnder600MsIsDroppedAndTheReadingResumes)
{
    connectNow();
    answer(70, QStringLiteral("Một câu khá dài để đọc."));
    links->play(2);
    Vad &vad = mic->vad();
    // The detector's events are fed straight to the driver, so the lengths are exact and do not
    // depend on how the detector judges the frames.
    driver->feed(BargeIn{100});
    EXPECT_TRUE(links->calls.contains("pause"));
    EXPECT_FALSE(vad.speaking()) << "a pause clears the mark at once";
    EXPECT_EQ(driver->view().state, VoiceChatState::capturing);
    // 400 ms is below the 600 ms limit, so the capture is thrown away and the reading goes on. The
    // detector's mark returns inside this call, while the resume command waits for the pause to
    // complete and is seen only after settle().
    driver->feed(VadEnd{400, true});
    EXPECT_TRUE(vad.speaking());
    settle();
    EXPECT_EQ(links->calls.filter("resume").size(), 1) << "after the pause completed";
    EXPECT_EQ(driver->view().state, VoiceChatState::speaking);
}

TEST_F(VoiceChatDriverTest, EventsFedInsideACommandRunAfterItInOrder)
{
    connectNow();
    QStringList seen;
    bool fed = false;
    const QMetaObject::Connection watching = QObject::connect(driver.get(), &KeptVoiceChat::changed, [&] {
        seen << driver->view().botStatus;
        // Feeds once only, on the first status. Without the guard each change would feed two more
        // events and the sequence would not end.
        if (fed || driver->view().botStatus != QStringLiteral("một"))
            return;
        fed = true;
        driver->feed(BotStatus{QStringLiteral("hai")});
        driver->feed(BotStatus{QStringLiteral("ba")});
        // Still the first status: events fed from inside a change are queued, not run on the spot.
        // Each then causes its own change, in the order fed.
        seen << QStringLiteral("after feeding: ") + driver->view().botStatus;
    });
    driver->feed(BotStatus{QStringLiteral("một")});
    // The lambda refers to locals of this test, while the driver lives until the fixture is
    // destroyed and changes again when it is disposed of. The connection must therefore go first.
    QObject::disconnect(watching);
    EXPECT_EQ(seen, QStringList({"một", "after feeding: một", "hai", "ba"}));
}

TEST_F(VoiceChatDriverTest, ATapInATapHoldTakesTheSoundBackAndAFailedTakeBackKeepsTheHold)
{
    connectNow();
    bool refuse = true;
    int reclaims = 0;
    driver->setBackgroundHooks(
        [&]() -> QCoro::Task<> {
            ++reclaims;
            // The failed attempt leaves the hold in place and tells the user to tap again. The
            // second tap runs the same hook, which now succeeds and frees the driver.
            if (refuse)
                throw std::runtime_error("audio busy");
            co_return;
        },
        [] {});
    driver->holdForTap();
    EXPECT_EQ(driver->view().state, VoiceChatState::paused);
    EXPECT_TRUE(driver->waitsForTap());
    driver->tap();
    settle();
    EXPECT_EQ(reclaims, 1);
    EXPECT_TRUE(driver->waitsForTap());
    EXPECT_EQ(links->said, QStringList{"Âm thanh vẫn đang bận — chạm lại để thử"});
    EXPECT_EQ(driver->view().state, VoiceChatState::paused);
    EXPECT_TRUE(printed().contains("voice chat: the sound was not taken back (std::runtime_error)"));

    refuse = false;
    driver->tap();
    settle();
    EXPECT_EQ(reclaims, 2);
    EXPECT_FALSE(driver->held());
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
}

TEST_F(VoiceChatDriverTest, HoldToTalkChangedWhileCapturingWaitsForAChangeOutsideOne)
{
    connectNow();
    run(1000, kLoud);
    ASSERT_EQ(driver->view().state, VoiceChatState::capturing);
    VoiceChatSettings settings;
    settings.holdToTalk = true;
    driver->applySettings(settings);
    EXPECT_FALSE(driver->holdToTalk());
    // The speech goes on from the capture already open, so this completes that utterance and
    // leaves the capturing state.
    utter();
    ASSERT_NE(driver->view().state, VoiceChatState::capturing);
    // The settings are passed once more outside a capture, and this is the call after which
    // hold-to-talk is on.
    driver->applySettings(settings);
    EXPECT_TRUE(driver->holdToTalk());
}

TEST_F(VoiceChatDriverTest, DisposeWhileRunningPlaysTheEndedCueAndEndsOnce)
{
    connectNow();
    driver->dispose();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(cues().constLast(), "ended");
    EXPECT_FALSE(driver->close().done());
    // The ended cue is not ended by the test, so only the driver's time limit can complete the
    // close.
    run(1500);
    EXPECT_TRUE(driver->close().done()) << "the ended cue is waited for 1.5 s at most";
    driver->dispose();
    EXPECT_EQ(ends, 1);
}

TEST_F(VoiceChatDriverTest, TwentyIdleMinutesEndTheChat)
{
    connectNow();
    // 20 × 60,000 ms of quiet frames, 1200 frames a minute. The microphone keeps delivering sound
    // the whole time, so silence counts as idle even with a running stream.
    for (int minute = 0; minute < 20; ++minute)
        run(60'000);
    EXPECT_TRUE(driver->finished());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(links->said, QStringList{"Đã kết thúc cuộc gọi sau 20 phút im lặng"});
}

// ---- Traffic ----

TEST_F(VoiceChatDriverTest, AnEarlyDeliverySettlesTheClipOnceItsClientIdIsKnown)
{
    connectNow();
    // Holds sendClip() back after the clip was taken, so the delivery of "c1" arrives before the
    // driver knows that its clip has that id.
    links->sendGate = std::make_shared<Gate>();
    utter();
    ASSERT_EQ(links->clips.size(), 1);
    EXPECT_EQ(driver->view().state, VoiceChatState::sending);
    const RecordedClip clip = links->clips.first();
    EXPECT_EQ(clip.mime, QStringLiteral("audio/wav"));
    driver->delivered(QStringLiteral("c1"), ownVoice(900, clip.durationMs, clip.waveform));
    driver->delivered(QStringLiteral("c1"), std::nullopt); // a bare repeat keeps the message
    EXPECT_EQ(cues().count("sent"), 0);
    // Once the id is known, the delivery kept from before settles the clip: the sent cue plays and
    // the driver moves on to wait for the bot.
    links->sendGate->open();
    settle();
    EXPECT_EQ(cues().count("sent"), 1);
    EXPECT_EQ(driver->view().state, VoiceChatState::waitingBot);
    driver->delivered(QStringLiteral("c1"), ownVoice(900, clip.durationMs, clip.waveform));
    EXPECT_EQ(cues().count("sent"), 1) << "settled once";
}

TEST_F(VoiceChatDriverTest, BareDeliveriesClaimTheNewestMatchingOwnVoiceMessagesWithinThirtySeconds)
{
    connectNow();
    utter();
    utter();
    ASSERT_EQ(links->clips.size(), 2);
    // Same length and waveform for both, so only age and order tell them apart.
    const int length = links->clips[0].durationMs;
    const QList<int> waveform = links->clips[0].waveform;
    ASSERT_EQ(links->clips[1].durationMs, length);
    ASSERT_EQ(links->clips[1].waveform, waveform);

    driver->serverMessage(ownVoice(700, length, waveform), false); // 31 s old at the deliveries
    run(1000);
    driver->serverMessage(ownVoice(708, length, waveform), false);
    driver->serverMessage(ownVoice(709, length, waveform), false);
    driver->serverMessage(ownVoice(710, length + 50, waveform), false); // another length
    // Messages 708 and 709 are now 30 s old and still count, while 700 is a second older and does
    // not. 710 is recent enough, but its length differs by 50 ms. That leaves exactly two messages
    // for the two bare deliveries.
    run(30'000);
    driver->delivered(QStringLiteral("c1"), std::nullopt);
    driver->delivered(QStringLiteral("c2"), std::nullopt);
    EXPECT_EQ(cues().count("sent"), 2);

    // A third clip like them finds only the old one, and leaves it.
    utter();
    driver->delivered(QStringLiteral("c3"), std::nullopt);
    EXPECT_EQ(cues().count("sent"), 2) << "31 s old: not claimed";

    // Only claimed messages are this chat's own: their transcripts show.
    struct Case {
        qint64 id;
        bool own;
    };
    for (const Case &c : {Case{709, true}, Case{708, true}, Case{700, false}, Case{710, false}}) {
        // Clears the transcript left by the previous case, so an unclaimed message shows as an
        // empty text and not as the last claimed one.
        driver->feed(TranscriptText{QString()});
        driver->serverMessage(ownVoice(c.id, length, waveform, QStringLiteral("câu %1").arg(c.id)), true);
        EXPECT_EQ(driver->view().transcript, c.own ? QStringLiteral("câu %1").arg(c.id) : QString()) << c.id;
    }
}

TEST_F(VoiceChatDriverTest, OfNineOwnVoiceMessagesOnlyTheLastEightCanBeClaimed)
{
    connectNow();
    utter();
    ASSERT_EQ(links->clips.size(), 1);
    const RecordedClip clip = links->clips.first();
    // The oldest of nine is the clip's; eight others push it out.
    driver->serverMessage(ownVoice(800, clip.durationMs, clip.waveform), false);
    // These are a second longer than the clip, so none of them can match it. With 801 to 808
    // remembered, 800 is no longer among the last eight.
    for (qint64 id = 801; id <= 808; ++id)
        driver->serverMessage(ownVoice(id, clip.durationMs + 1000, clip.waveform), false);
    driver->delivered(QStringLiteral("c1"), std::nullopt);
    EXPECT_EQ(cues().count("sent"), 0);
    // It waits for its message; a later one settles it.
    driver->serverMessage(ownVoice(809, clip.durationMs, clip.waveform), false);
    EXPECT_EQ(cues().count("sent"), 1);
    // The transcript is shown only for a claimed message, which proves that 809 was the one that
    // settled the clip.
    driver->serverMessage(ownVoice(809, clip.durationMs, clip.waveform, QStringLiteral("đây")), true);
    EXPECT_EQ(driver->view().transcript, QStringLiteral("đây"));
}

TEST_F(VoiceChatDriverTest, AClipReportedFailedAndThenDeliveredLowersThePendingSendsOnce)
{
    // The queue keeps pointers to the hooks and the store, so both are declared before it and
    // destroyed after it.
    FirstUploadRefused uploads;
    MemoryVoiceOutbox store;
    VoiceQueue queue(&uploads, &store);
    test::await(queue.restore(kAccount));
    links->queue = &queue;
    connectNow();
    utter();
    ASSERT_EQ(links->clientIds.size(), 1);
    const QString first = links->clientIds[0];
    ASSERT_EQ(queue.byClientId(first)->state, OutboxState::failed);
    // Reported twice with the same failed entry: the clip may be counted off only the first time.
    driver->outboxChanged(queue);
    driver->outboxChanged(queue);
    EXPECT_EQ(driver->view().notice, VoiceChatNotice::sendFailed);
    EXPECT_NE(driver->view().state, VoiceChatState::sending);

    utter(); // its upload waits
    ASSERT_EQ(links->clientIds.size(), 2);
    EXPECT_EQ(driver->view().state, VoiceChatState::sending);
    // The pending count is 1 here: the first clip already took it from 1 to 0 when it failed, and
    // the second raised it again. Lowering it once more for this delivery would end the sending
    // state while the second upload still waits.
    driver->delivered(first,
                      ownVoice(901, links->clips[0].durationMs, links->clips[0].waveform, QStringLiteral("một")));
    EXPECT_EQ(driver->view().state, VoiceChatState::sending) << "the failed clip was counted off already";
    EXPECT_EQ(driver->view().transcript, QStringLiteral("một"));
    driver->delivered(links->clientIds[1], ownVoice(902, links->clips[1].durationMs, links->clips[1].waveform));
    EXPECT_EQ(driver->view().state, VoiceChatState::waitingBot);
    // The waiting upload must finish while the queue, the store and the hooks still exist, since
    // they are locals of this test. For the same reason the links, which outlive it, drop their
    // pointer at the end.
    uploads.release();
    settle();
    links->queue = nullptr;
}

TEST_F(VoiceChatDriverTest, AClipThatCannotBeKeptIsToldAndCountsAsFailed)
{
    // The co_return after the throw makes this lambda a coroutine, so the failure reaches the
    // microphone when it awaits the task and not from the call itself.
    clipSaver = [](QByteArray, int, QList<int>) -> QCoro::Task<RecordedClip> {
        throw std::runtime_error("disk full");
        co_return RecordedClip{};
    };
    connectNow();
    // The clip fails before it gets to the links, so waiting for a send would only run out.
    utter(false);
    EXPECT_TRUE(links->clips.isEmpty());
    EXPECT_EQ(links->said, QStringList{"Không lưu được câu vừa nói"});
    EXPECT_EQ(driver->view().notice, VoiceChatNotice::sendFailed);
    EXPECT_TRUE(printed().contains("voice chat: the sentence was not kept (std::runtime_error)"));
}

TEST_F(VoiceChatDriverTest, TypingShowsAnEllipsisUntilSevenSecondsPassOrTheBotAnswers)
{
    VoiceChatSettings settings;
    settings.autoread = false;
    connectNow(settings);
    driver->botTyping(kBot + 1, QStringLiteral("khác"));
    EXPECT_EQ(driver->view().botStatus, QString());
    driver->botTyping(kBot, QString());
    EXPECT_EQ(driver->view().botStatus, QStringLiteral("…"));
    // The second typing event comes at 6.95 s and starts the seven seconds afresh. Another 6.95 s
    // later the text still stands, 13.9 s after the first event, and the next 50 ms complete the
    // seven.
    run(6950);
    driver->botTyping(kBot, QStringLiteral("đang tìm"));
    run(6950);
    EXPECT_EQ(driver->view().botStatus, QStringLiteral("đang tìm"));
    run(50);
    EXPECT_EQ(driver->view().botStatus, QString());

    driver->botTyping(kBot, QString());
    answer(60, QStringLiteral("Xong."));
    EXPECT_EQ(driver->view().botStatus, QString()) << "a bot message clears it at once";
}

TEST_F(VoiceChatDriverTest, TheNetworkIsToldOncePerChange)
{
    connectNow();
    driver->network(false);
    // A repeated report of the same network state must leave the view as it is, both offline and
    // online.
    driver->network(false);
    EXPECT_EQ(driver->view().state, VoiceChatState::offline);
    driver->network(true);
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
    driver->network(true);
    EXPECT_EQ(driver->view().state, VoiceChatState::listening);
}

TEST_F(VoiceChatDriverTest, AClipTheOutboxRefusesCountsAsFailedWithoutAWord)
{
    connectNow();
    // The links now delete the clip and throw. The driver prints this and shows the failure
    // notice, but says nothing, unlike a clip that could not be saved.
    links->accountChanged = true;
    utter();
    EXPECT_EQ(driver->view().notice, VoiceChatNotice::sendFailed);
    EXPECT_TRUE(links->said.isEmpty()) << "a refused queueing is not told";
    EXPECT_TRUE(printed().contains("voice chat: not queued (std::runtime_error)"));
    EXPECT_TRUE(QDir(voiceClipDir()).entryList(QDir::Files).isEmpty()) << "the refused clip was deleted";
}

} // namespace voice_chat_driver_test
} // namespace doz
