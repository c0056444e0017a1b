#pragma once

// A signed-in state with reading aloud on, bot chat 5 open with a few of the bot's texts, the app's
// player over a scripted engine, a scripted recorder, and the stand-in starting readings of any
// message with the number of segments the test sets (a reply that can be held).

#include "send/send_fixture.h"

#include "appearance/paced.h"
#include "state/voice_state.h"
#include "support/stand_in_history.h"
#include "voice/audio_devices.h"
#include "voice/clip_files.h"
#include "voice/scripted_audio_engine.h"
#include "voice/scripted_recorder.h"
#include "voice/voice_player.h"
#include "voice/voice_session.h"
#include "widgets/controls/dialogs.h"

#include <QDir>
#include <QJsonObject>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

namespace doz::test {

class ReadAloudViewTest : public SendTest {
protected:
    ReadAloudViewTest()
    {
        resetPacedClockForTests();
        TopNotice::clear();
        setAudioEngineFactory([this](AudioDevices *) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<scripted_audio::ScriptedEngine>(script);
            engine = made.get();
            return made;
        });
        setRecorderBackendFactory([s = recorder] { return std::make_unique<scripted_recorder::ScriptedRecorder>(s); });
        QDir(voiceClipDir()).removeRecursively();
        server.on("GET", StandInHistory::path(kBot)).handle(history.handler());
        for (qint64 id : {11, 12, 13})
            history.add(kBot, botText(id, QStringLiteral("Đoạn văn số %1 để đọc to.").arg(id)));
        speechRoute().handle([this](const RecordedRequest &) {
            return Reply::json(200,
                               QJsonObject{{"sid", "s1"}, {"segments", segments}, {"voice", voice}, {"stream", true}});
        });
        host.resize(420, 200);
        host.show();
    }
    ~ReadAloudViewTest() override
    {
        TopNotice::clear();
        script->release();
        server.release();
        settle();
        host.hide();
        qDeleteAll(host.findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
        settle();
        setAudioEngineFactory({});
        setRecorderBackendFactory({});
        QDir(voiceClipDir()).removeRecursively();
        resetPacedClockForTests();
    }

    static QJsonObject botText(qint64 id, const QString &text)
    {
        return QJsonObject{{"id", id},
                           {"bot_id", kBot},
                           {"sender", "bot"},
                           {"text", text},
                           {"date", 1'700'000'000 + id}};
    }
    Route &speechRoute()
    {
        return server.onMatch("POST", QRegularExpression(QStringLiteral("/chats/%1/messages/\\d+/speech$").arg(kBot)));
    }

    // Signs in with reading aloud on and opens the bot chat.
    void signInReading()
    {
        accounts.setFeatures(accounts.add("an", "pw"), QJsonObject{{"tts", true}});
        signIn();
        await(state->chatsState().openChat(kBot));
        settle();
        ASSERT_FALSE(window(kBot).isEmpty());
    }
    ChatMessage loaded(qint64 id) const
    {
        for (const ChatMessage &m : window(kBot))
            if (m.id == id)
                return m;
        ADD_FAILURE() << "message " << id << " not loaded";
        return {};
    }
    VoicePlayer &player() { return state->voice().voicePlayer(); }
    // Starts reading the message and lets the stand-in answer; the engine is then open.
    void read(const ChatMessage &message)
    {
        detach(state->voice().speak(message), "test speak");
        sounding();
    }
    // Waits for the player's item to play, then lets sound come out.
    void sounding()
    {
        ASSERT_TRUE(spinUntil([&] { return player().current() && engine && engine->playing(); }, 5000));
        engine->playTo(engine->position() + Micros(1000));
        ASSERT_TRUE(spinUntil([&] { return !player().loading(); }, 5000));
        settle();
    }
    void recordSomething()
    {
        ASSERT_TRUE(await(state->voice().session().start(kBot, true)));
        ASSERT_TRUE(player().micBusy());
    }
    static QString toastText() { return TopNotice::current() ? TopNotice::current()->message() : QString(); }

    std::shared_ptr<scripted_audio::EngineScript> script = std::make_shared<scripted_audio::EngineScript>();
    scripted_audio::ScriptedEngine *engine = nullptr;
    std::shared_ptr<scripted_recorder::RecorderScript> recorder = std::make_shared<scripted_recorder::RecorderScript>();
    StandInHistory history{server};
    int segments = 4;
    QString voice = QStringLiteral("thu_trang");
    QWidget host;
};

} // namespace doz::test
