// The composer's voice port on the real session: a recording on the test rig's microphone
// "testmic" goes from the microphone to the stand-in as a voice message, and a clip held for review
// stays held while nothing records.

#include "voice/ui/session_composer_voice.h"

#include "base/detach.h"
#include "conversation/ui/chat_screen.h"
#include "conversation/ui/composer_dock.h"
#include "send/send_fixture.h"
#include "state/voice_state.h"
#include "support/stand_in_history.h"
#include "voice/audio_devices.h"
#include "voice/clip_files.h"
#include "voice/sound_rig.h"
#include "voice/ui/voice_backends.h"
#include "voice/voice_queue.h"
#include "widgets/controls/dialogs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// The device lists come from the sound server before the state is made.
struct RealDevicesFirst {
    RealDevicesFirst()
    {
        setAudioDeviceBackendFactory([] { return std::make_unique<RealAudioDeviceBackend>(); });
    }
    ~RealDevicesFirst() { setAudioDeviceBackendFactory({}); }
};

class SessionComposerVoiceTest : private RealDevicesFirst, public SendTest {
protected:
    SessionComposerVoiceTest() { history.seed(kBot, 1, 3); }
    ~SessionComposerVoiceTest() override { QDir(voiceClipDir()).removeRecursively(); }

    // Chooses the test microphone; false when it is not listed.
    bool chooseTestMic()
    {
        AudioDevices &devices = state->voice().audioDevices();
        await(devices.refreshInputs());
        for (const InputDevice &device : devices.inputs())
            if (device.id == QStringLiteral("testmic")) {
                await(devices.chooseInput(device));
                return devices.inputForOpen().has_value();
            }
        return false;
    }
    // Records for ms of real time, the manual clock keeping step.
    void recordFor(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        spinUntil([&] { return timer.elapsed() >= ms; }, ms + 2000);
        clock.advance(ms);
    }

    StandInHistory history{server};
};

TEST_F(SessionComposerVoiceTest, TwoSecondsOnTheTestMicrophoneReachTheStandInAsAVoiceMessage)
{
    REQUIRE_SOUND_SERVER();
    signIn();
    await(state->chatsState().openChat(kBot));
    ASSERT_TRUE(chooseTestMic());
    SessionComposerVoice port(*state);

    ASSERT_TRUE(await(port.start(kBot, true)));
    EXPECT_EQ(port.recordingChat(), kBot);
    EXPECT_EQ(port.phase(), RecPhase::locked);
    recordFor(2000);
    // Leaving the chat holds the clip; coming back finds it.
    port.stopToReview();
    ASSERT_TRUE(spinUntil([&] { return port.holdsClip(kBot); }));
    EXPECT_FALSE(port.recordingChat());
    const std::optional<RecordedClip> clip = port.takeHeld(kBot);
    ASSERT_TRUE(clip);
    EXPECT_NEAR(double(clip->durationMs), 2000, 150);
    EXPECT_TRUE(QFile::exists(clip->path));

    const std::shared_ptr<const OutboxEntry> entry = await(port.sendVoiceClip(kBot, *clip, std::nullopt, false));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(spinUntil([&] { return state->voice().voiceQueue().entries().isEmpty(); }, 15000));
    settle();
    EXPECT_TRUE(entry->finished);
    const QList<RecordedRequest> sent = server.requests("POST", QStringLiteral("/api/v1/chats/%1/voice").arg(kBot));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].part("file")->filename, "voice.m4a");
    EXPECT_GT(sent[0].part("file")->data.size(), 1000) << "the recorded audio went up";
    bool shown = false;
    for (const ChatMessage &m : window(kBot))
        shown = shown || (!m.pending && m.file && m.file->voice && m.file->voice->durationMs == clip->durationMs);
    EXPECT_TRUE(shown);
}

TEST_F(SessionComposerVoiceTest, TheDockHoldsTheClipWhenHiddenAndAgainWhenTheSendFails)
{
    REQUIRE_SOUND_SERVER();
    ASSERT_TRUE(chooseTestMic());
    SessionComposerVoice port(*state);
    ConversationParts parts;
    parts.voice = &port;
    {
        ChatScreen screen(*state, kBot, false, parts);
        screen.resize(700, 640);
        screen.show();
        ComposerDock &dock = *screen.composerDock();
        detach(dock._voiceStart(true), "start");
        ASSERT_TRUE(spinUntil([&] { return port.recordingChat() == kBot; }));
        recordFor(1000);
        screen.hide();
        ASSERT_TRUE(spinUntil([&] { return port.holdsClip(kBot); }));
        EXPECT_FALSE(port.recordingChat());
        const std::optional<RecordedClip> held = await(state->voice().session().settle(kBot));
        ASSERT_TRUE(held);
        EXPECT_NEAR(double(held->durationMs), 1000, 150);
        const QString path = held->path;
        screen.show();

        // Nobody is signed in: the queue refuses, and the clip is held again with its file.
        await(dock._voiceSend());
        EXPECT_TRUE(port.holdsClip(kBot));
        EXPECT_TRUE(QFile::exists(path));
        ASSERT_TRUE(TopNotice::current());
        EXPECT_EQ(TopNotice::current()->message(), "Chưa gửi được tin thoại — thử lại");
        TopNotice::clear();
    }
}

} // namespace
} // namespace doz::test
