// One turn of a voice chat through the app's own links and the stand-in: the microphone's stream
// (the scripted recorder) carries a recorded sentence, the clip leaves as a voice-mode message, the
// assistant's live answer is read aloud through the speech routes, all on libmpv's null output.

#include "appearance/doz_palette.h"
#include "models/chat_message.h"
#include "send/send_fixture.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "support/stand_in_speech.h"
#include "voice/audio_engine.h"
#include "voice/null_audio.h"
#include "voice/scripted_recorder.h"
#include "voice/ui/media_kit_audio.h"
#include "voice/voice_outbox.h"
#include "voice/voice_player.h"
#include "voice/voice_queue.h"
#include "voice_chat/reading_spans.h"
#include "voice_chat/ui/voice_chat_panel.h"
#include "voice_chat/vad_fixtures.h"
#include "voice_chat/voice_chat_driver.h"
#include "voice_chat/voice_chat_mic.h"

#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QJsonObject>
#include <QPoint>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace doz::test {
namespace voice_chat_turn_test {

// Two pieces as the speech service reads them: the first line, then the rest (no sentence ends
// past a third of the first piece but the line feed).
const QString kAnswer = QStringLiteral(
    "Em nghe rõ rồi, hôm nay trời nắng nhẹ và mát.\n"
    "Chiều nay có thể có mưa rào ở vài nơi nên anh nhớ mang theo áo mưa khi ra ngoài "
    "nhé.");

using scripted_recorder::RecorderScript;
using scripted_recorder::ScriptedRecorder;

class VoiceChatTurnTest : public SendTest {
protected:
    VoiceChatTurnTest()
    {
        setAudioEngineFactory([this](AudioDevices *devices) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<MediaKitAudio>(devices);
            auto sounds = std::make_shared<int>(0);
            QObject::connect(made.get(), &AudioEngine::playingChanged, [sounds](bool on) { *sounds += on ? 1 : 0; });
            engines.push_back({made.get(), sounds});
            return made;
        });
        setRecorderBackendFactory([s = recorder] { return std::make_unique<ScriptedRecorder>(s); });
        speech.textOf = [this](qint64, qint64 id) -> std::optional<QString> {
            if (id == answerId)
                return kAnswer;
            return std::nullopt;
        };
        me = accounts.add("an", "pw");
        accounts.setFeatures(me, QJsonObject{{"tts", true}, {"voice_chat", true}});
        messages.echoes = &sync;
        // The assistant answers a voice-chat clip over the live socket.
        messages.onMade = [this](const QJsonObject &message) {
            if (message.value("voice_mode").toBool())
                ++voiceModeClips;
        };
    }
    ~VoiceChatTurnTest() override
    {
        state->voiceChats().endVoiceChat();
        advance(2000);
        if (VoicePlayer *made = state->voice().voicePlayerIfMade())
            await(made->stop());
        settle();
        setRecorderBackendFactory({});
        setAudioEngineFactory({});
    }

    SessionVoiceChatDriver *driver() const
    {
        return static_cast<SessionVoiceChatDriver *>(state->voiceChats().voiceChat());
    }
    // The sounds of the engine made at the index so far.
    int sounds(size_t index) const { return index < engines.size() ? *engines[index].second : 0; }
    // The assistant's answer, live.
    void answer()
    {
        answerId = 7001;
        sync.push("message", QJsonObject{{"message", QJsonObject{{"id", answerId},
                                                                 {"bot_id", kBot},
                                                                 {"sender", "bot"},
                                                                 {"text", kAnswer},
                                                                 {"date", clock.nowMs() / 1000}}}});
    }
    // 50 ms of a quiet room on the microphone's stream.
    void room()
    {
        QByteArray quiet(VoiceChatMic::kFrameBytes, '\0');
        for (qsizetype i = 0; i < quiet.size(); i += 4)
            quiet[i] = 3;
        recorder->feed(quiet);
        clock.advance(50);
    }
    // The sentence on the microphone's stream, 50 ms at a time, then the silence that ends it.
    void speak()
    {
        const QByteArray sentence = vadtest::fixturePcm(QStringLiteral("vad_speech.wav"));
        ASSERT_FALSE(sentence.isEmpty());
        for (qsizetype at = 0; at < sentence.size(); at += VoiceChatMic::kFrameBytes) {
            recorder->feed(sentence.mid(at, VoiceChatMic::kFrameBytes));
            clock.advance(50);
            spinOnce();
        }
    }

    NullAudioPlayers nullAudio;
    StandInSpeech speech{server};
    std::shared_ptr<RecorderScript> recorder = std::make_shared<RecorderScript>();
    std::vector<std::pair<AudioEngine *, std::shared_ptr<int>>> engines;
    qint64 me = 0;
    qint64 answerId = 0;
    int voiceModeClips = 0;
};

TEST_F(VoiceChatTurnTest, ASentenceLeavesAsAVoiceModeMessageAndTheLiveAnswerIsReadAloud)
{
    signIn();
    ASSERT_TRUE(state->voiceChats().canVoiceChat(kBot));
    const size_t made = engines.size();
    detach(state->voiceChats().startVoiceChat(kBot), "test voice chat");
    ASSERT_TRUE(spinUntil([&] { return driver() != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return bool(recorder->stream); }, 10'000)) << "the microphone opens while ringing";
    const size_t cueEngine = made;
    // A ring, the connected cue, and the session listens.
    ASSERT_TRUE(spinUntil(
        [&] {
            room();
            return driver()->connectedAt().has_value();
        },
        20'000));
    EXPECT_EQ(driver()->view().state, VoiceChatState::listening);
    const int cueSounds = sounds(cueEngine);
    EXPECT_GE(cueSounds, 1);

    speak();
    ASSERT_TRUE(spinUntil(
        [&] {
            room();
            return driver()->view().state == VoiceChatState::waitingBot;
        },
        20'000));
    EXPECT_EQ(voiceModeClips, 1);
    EXPECT_EQ(messages.madeIn(kBot), 1);
    // The delivery was told: the sent cue plays and the session waits for the answer.
    EXPECT_TRUE(spinUntil([&] { return sounds(cueEngine) > cueSounds; })) << "the sent cue played";
    answer();
    ASSERT_TRUE(spinUntil([&] { return driver()->readingId() == answerId; }, 10'000));
    EXPECT_EQ(driver()->view().state, VoiceChatState::speaking);

    // The panel highlights the piece being heard: the first line, then the rest.
    ASSERT_EQ(readingSpans(kAnswer).size(), 2);
    VoiceChatPanel panel(*state, driver(), false, [this] { return clock.now(); });
    panel.resize(420, 820);
    panel.show();
    VoicePlayer &player = state->voice().voicePlayer();
    const auto marked = [&](bool firstLine) {
        const QWidget *body = panel.findChild<QWidget *>("voice-chat-reading");
        if (!body || !body->isVisible())
            return false;
        const int line = QFontMetrics(body->font()).lineSpacing();
        const QColor seen = panel.grab().toImage().pixelColor(
            body->mapTo(&panel, QPoint(1, firstLine ? 1 : body->height() - line + 1)));
        const DozPalette &palette = DozPalette::of(&panel);
        const QColor card = QColor::fromRgba(palette.panelHigh);
        const QColor violet = QColor::fromRgba(palette.violet);
        const double a = palette.isLight() ? 0.16 : 0.32;
        const auto near = [](int x, double y) { return std::abs(x - y) <= 6; };
        return near(seen.red(), card.red() * (1 - a) + violet.red() * a)
               && near(seen.green(), card.green() * (1 - a) + violet.green() * a)
               && near(seen.blue(), card.blue() * (1 - a) + violet.blue() * a);
    };
    ASSERT_TRUE(spinUntil(
        [&] {
            room();
            return player.segment() == 0 && marked(true);
        },
        10'000));
    EXPECT_FALSE(marked(false));
    ASSERT_TRUE(spinUntil(
        [&] {
            room();
            return player.segment() == 1 && marked(false);
        },
        20'000))
        << "the highlight moves to the second piece";
    EXPECT_FALSE(marked(true));
    ASSERT_TRUE(spinUntil(
        [&] {
            room();
            return driver()->view().state == VoiceChatState::listening;
        },
        30'000));
    EXPECT_GE(speech.fetches(0), 1) << "the answer's first segment was fetched";
    // The player's own engine played the reading.
    int readings = 0;
    for (size_t i = 0; i < engines.size(); ++i)
        readings += i == cueEngine ? 0 : sounds(i);
    EXPECT_GE(readings, 1);
    EXPECT_FALSE(driver()->finished());
}

} // namespace voice_chat_turn_test
} // namespace doz::test
