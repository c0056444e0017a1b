// Reading bot messages aloud on the real player: libmpv on its null output plays the stand-in's
// segments (spoken by espeak-ng, streamed chunked and paced). A segment that breaks twice stops the
// reading and the next one starts there; the server's refusals become the user's notices and marks;
// a refused voice is asked again as its gender; which messages may be read; the reading rate.

#include "voice/ui/media_kit_audio.h"

#include "api/api_exception.h"
#include "models/chat_message.h"
#include "models/voice_list.h"
#include "send/send_fixture.h"
#include "state/live_events.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "state/voice_state.h"
#include "support/print_qstring.h"
#include "support/stand_in_speech.h"
#include "voice/null_audio.h"
#include "voice/read_aloud.h"
#include "voice/voice_player.h"

#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace read_aloud_test {

class ReadAloudTest : public SendTest {
protected:
    ReadAloudTest()
    {
        setAudioEngineFactory([this](AudioDevices *devices) -> std::unique_ptr<AudioEngine> {
            auto made = std::make_unique<MediaKitAudio>(devices);
            engine = made.get();
            return made;
        });
        speech.textOf = [](qint64, qint64) { return std::optional<QString>(QStringLiteral("Một. Hai.")); };
        me = accounts.add("an", "pw");
        accounts.setFeatures(me, QJsonObject{{"tts", true}});
    }
    ~ReadAloudTest() override
    {
        if (VoicePlayer *made = state->voice().voicePlayerIfMade())
            await(made->stop());
        settle();
        setAudioEngineFactory({});
    }

    static ChatMessage botText(qint64 chat, qint64 id, const QString &text = QStringLiteral("Một. Hai."))
    {
        return ChatMessage::fromJson(
            QJsonObject{{"id", id}, {"bot_id", chat}, {"sender", "bot"}, {"text", text}, {"date", 1'700'000'000 + id}});
    }
    VoiceState &voice() { return state->voice(); }
    VoicePlayer &player() { return voice().voicePlayer(); }
    void speak(const ChatMessage &message)
    {
        await(player().ready().wait());
        await(voice().speak(message), 20'000);
    }
    // The reading of the message is current and sounds.
    bool reading(const ChatMessage &message, int timeoutMs = 10'000)
    {
        return spinUntil(
            [&] {
                const std::optional<Playable> &now = player().current();
                return now && now->kind == PlayableKind::speech && now->messageId == message.id && player().playing()
                       && !player().loading();
            },
            timeoutMs);
    }
    QStringList noticesSeen() const
    {
        QStringList texts;
        for (const QList<QVariant> &args : notices)
            texts << args.at(0).toString();
        return texts;
    }

    NullAudioPlayers nullAudio;
    qint64 me = 0;
    StandInSpeech speech{server};
    MediaKitAudio *engine = nullptr;
    QSignalSpy notices{state.get(), &AppState::notices};
};

TEST_F(ReadAloudTest, AFourthSegmentThatBreaksTwiceStopsTheReadingAndTheNextTapStartsThere)
{
    signIn();
    const ChatMessage message = botText(kBot, 40);
    speech.put(kBot, 40, {"Một.", "Hai.", "Ba.", "Bốn năm sáu bảy tám.", "Chín."});
    speech.failSegment = 3;
    speech.failAlways = true;
    QSignalSpy marks(&voice().speechMarks, &ValueSignal::changed);

    speak(message);
    ASSERT_TRUE(spinUntil([&] { return !notices.isEmpty(); }, 20'000));
    EXPECT_EQ(noticesSeen(), QStringList{"Máy đọc đang bận"});
    // Planned again once for the broken segment, then given up.
    EXPECT_EQ(speech.askedVoices().size(), 2);
    EXPECT_GE(speech.fetches(2), 1);
    EXPECT_FALSE(player().current().has_value());
    EXPECT_TRUE(voice().speechFailed(message));
    EXPECT_EQ(marks.count(), 1);

    // The server reads again: the next tap starts a new reading at the fourth segment.
    speech.failAlways = false;
    speech.failSegment = -1;
    const int before = speech.fetches(1) + speech.fetches(2);
    speak(message);
    ASSERT_TRUE(reading(message));
    EXPECT_EQ(player().segment(), 3);
    EXPECT_EQ(player().current()->segments, 5);
    EXPECT_FALSE(voice().speechFailed(message));
    EXPECT_EQ(marks.count(), 2);
    EXPECT_EQ(speech.askedVoices().size(), 3);
    ASSERT_TRUE(spinUntil([&] { return !player().current().has_value(); }, 20'000));
    // Nothing before it was read again.
    EXPECT_EQ(speech.fetches(1) + speech.fetches(2), before);
    EXPECT_EQ(noticesSeen().size(), 1);
}

TEST_F(ReadAloudTest, EachRefusalOfTheServerTellsTheUserAndMarksTheMessage)
{
    signIn();
    struct Case {
        const char *name;
        int status; // 0: the connection is reset; -1: a reading without segments
        QString notice;
        bool failedMark;
    };
    const Case cases[] = {
        {"nothing to read", 422, "Tin này không có chữ để đọc", false},
        {"read-aloud off", 409, "Đọc to đang tắt", true},
        {"busy", 503, "Máy đọc đang bận", true},
        {"no segments", -1, "Máy đọc đang bận", true},
        {"too many", 429, "Đọc nhiều quá, thử lại sau một phút", true},
        {"anything else", 500, "Chưa đọc được đoạn này", true},
        // Last: from here on the connection breaks.
        {"no connection", 0, ApiException::noConnection().message, true},
    };
    qint64 id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ChatMessage message = botText(kBot, ++id);
        notices.clear();
        speech.startStatus = c.status > 0 ? c.status : 0;
        // Only the rate limit's own words reach the user.
        speech.startError = c.status == 429 ? c.notice : QStringLiteral("Máy chủ từ chối");
        if (c.status == -1)
            speech.put(kBot, id, {});
        if (c.status == 0)
            server.onMatch("POST", StandInSpeech::startPattern()).reset();
        ASSERT_TRUE(voice().canSpeak(message));
        speak(message);
        ASSERT_TRUE(spinUntil([&] { return !notices.isEmpty(); }));
        EXPECT_EQ(noticesSeen(), QStringList{c.notice});
        EXPECT_EQ(voice().speechFailed(message), c.failedMark);
        // Only "nothing to read" takes the action away, for good.
        EXPECT_EQ(voice().canSpeak(message), c.status != 422);
        EXPECT_FALSE(player().current().has_value());
    }
}

TEST_F(ReadAloudTest, ARefusedVoiceIsAskedOnceMoreAsItsGender)
{
    const VoiceChoice male = [] {
        for (const VoiceChoice &v : builtInVoices())
            if (v.gender == QLatin1String("male"))
                return v;
        return VoiceChoice{};
    }();
    accounts.setSettings(me, QJsonObject{{"tts_voice", male.id}});
    signIn();
    speech.voices = {"female", "male"};
    const ChatMessage message = botText(kBot, 41);
    speak(message);
    EXPECT_EQ(speech.askedVoices(), (QStringList{male.id, "male"}));
    EXPECT_EQ(noticesSeen(), QStringList{});
    ASSERT_TRUE(reading(message));
    // The server read with the gender, which names its first voice.
    EXPECT_EQ(player().current()->voice, ttsVoiceOf(QJsonValue("male")));
    EXPECT_TRUE(notices.isEmpty());

    // A server that refuses the gender too: that refusal is the one told.
    await(player().stop());
    speech.voices = {"robot"};
    speak(botText(kBot, 42));
    ASSERT_TRUE(spinUntil([&] { return !notices.isEmpty(); }));
    EXPECT_EQ(speech.askedVoices().mid(2), (QStringList{male.id, "male"}));
    EXPECT_EQ(noticesSeen(), QStringList{"Chưa đọc được đoạn này"});
}

TEST_F(ReadAloudTest, OnlyTheBotsSentTextsInABotChatCanBeRead)
{
    signIn();
    const auto with = [](ChatMessage message, const std::function<void(ChatMessage &)> &change) {
        change(message);
        return message;
    };
    const ChatMessage plain = botText(kBot, 50);
    EXPECT_TRUE(voice().canSpeak(plain));
    struct Case {
        const char *name;
        ChatMessage message;
    };
    const Case cases[] = {
        {"own", with(plain, [](ChatMessage &m) { m.fromBot = false; })},
        {"pending", with(plain, [](ChatMessage &m) { m.pending = true; })},
        {"group", botText(kGroup, 50)},
        {"person", botText(kPerson, 50)},
        {"blank", botText(kBot, 51, QStringLiteral("  \n "))},
        {"kind hint", with(plain, [](ChatMessage &m) { m.kindHint = QStringLiteral("plan"); })},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(voice().canSpeak(c.message)) << c.name;
    // Not for an account without reading aloud.
    accounts.setFeatures(me, QJsonObject{});
    await(state->session().refreshMe());
    EXPECT_FALSE(voice().canSpeak(plain));
}

TEST_F(ReadAloudTest, TheReadingRateCyclesOnItsOwnAndFollowsTheAccountSetting)
{
    accounts.setSettings(me, QJsonObject{{"tts_rate", 2.0}});
    signIn();
    // Slow enough that the reading is still on when the rate changes.
    speech.bytesPerSecond = 1500;
    speech.put(kBot, 60, {"Một hai ba bốn năm sáu bảy tám chín mười.", "Mười một mười hai."});
    const ChatMessage message = botText(kBot, 60);
    speak(message);
    ASSERT_TRUE(reading(message));
    EXPECT_DOUBLE_EQ(player().rate(), 2.0);

    const auto savedRates = [&] {
        int n = 0;
        for (const RecordedRequest &r : server.requests("PUT", "/api/v1/prefs/settings"))
            n += r.json().toObject().contains("tts_rate") ? 1 : 0;
        return n;
    };
    await(player().cycleRate());
    EXPECT_DOUBLE_EQ(player().rate(), 0.8);
    EXPECT_DOUBLE_EQ(player().current()->rate, 0.8);
    ASSERT_TRUE(spinUntil([&] { return accounts.settings(me).value("tts_rate").toDouble() == 0.8; }));
    EXPECT_EQ(engine->player()->get("speed").value_or(QString()).toDouble(), 0.8);

    // A rate saved for the account (the settings screen, another device) reaches the reading.
    await(state->preferences().saveVoiceSettings(QJsonObject{{"tts_rate", 1.5}}));
    EXPECT_DOUBLE_EQ(player().rate(), 1.5);
    EXPECT_EQ(engine->player()->get("speed").value_or(QString()).toDouble(), 1.5);
    QJsonObject elsewhere = accounts.settings(me);
    elsewhere.insert("tts_rate", 1.25);
    state->live().onEvent(QJsonObject{{"type", "prefs"}, {"settings", elsewhere}});
    settle();
    EXPECT_DOUBLE_EQ(player().rate(), 1.25);
    accounts.setSettings(me, elsewhere);

    // The voice rate is another one: cycling it saves on the device only.
    const int saved = savedRates();
    await(player().stop());
    await(player().cycleRate());
    EXPECT_DOUBLE_EQ(player().voiceRate(), 1.5);
    settle();
    EXPECT_EQ(savedRates(), saved);
    EXPECT_EQ(accounts.settings(me).value("tts_rate").toDouble(), 1.25);
}

TEST_F(ReadAloudTest, ASegmentThatBreaksOnceIsPlannedAgainAndTheReadingGoesOn)
{
    signIn();
    const ChatMessage message = botText(kBot, 45);
    speech.put(kBot, 45, {"Một.", "Hai.", "Ba."});
    speech.failSegment = 1;
    speak(message);
    ASSERT_TRUE(spinUntil([&] { return speech.askedVoices().size() == 2; }, 20'000));
    ASSERT_TRUE(reading(message));
    EXPECT_GE(player().segment(), 1);
    ASSERT_TRUE(spinUntil([&] { return !player().current().has_value(); }, 20'000));
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_FALSE(voice().speechFailed(message));
    EXPECT_GE(speech.fetches(2), 1);
}

TEST_F(ReadAloudTest, ASignOutForgetsTheMarks)
{
    signIn();
    const ChatMessage empty = botText(kBot, 70);
    const ChatMessage busy = botText(kBot, 71);
    speech.startStatus = 422;
    speak(empty);
    speech.startStatus = 503;
    speak(busy);
    ASSERT_TRUE(spinUntil([&] { return notices.size() == 2; }));
    EXPECT_TRUE(voice().speechFailed(busy));
    QSignalSpy marks(&voice().speechMarks, &ValueSignal::changed);
    await(state->session().signOut());
    EXPECT_EQ(marks.count(), 1);
    EXPECT_FALSE(voice().speechFailed(busy));
    signIn();
    EXPECT_TRUE(voice().canSpeak(empty));
}

TEST_F(ReadAloudTest, TheNamesTheBarShows)
{
    signIn();
    const VoiceChoice first = builtInVoices().first();
    EXPECT_EQ(voice().voiceName(first.id), first.name);
    EXPECT_EQ(voice().voiceName("khong_co"), "khong_co");
    EXPECT_EQ(voice().voiceLabel(first.id), first.name + " · " + first.subtitle());
    // An unknown voice is labelled as the default one.
    EXPECT_EQ(voice().voiceLabel("khong_co"), voice().voiceLabel(defaultVoiceId()));

    ChatMessage mine = botText(kBot, 80);
    mine.fromBot = false;
    EXPECT_EQ(voice().voiceSender(mine), "Bạn");
    ChatMessage named = botText(kPerson, 81);
    named.from = MessageSender{.id = 3000, .name = QStringLiteral("Lan Anh")};
    EXPECT_EQ(voice().voiceSender(named), "Lan Anh");
    // Without a sender: the chat's name, else nothing.
    EXPECT_EQ(voice().voiceSender(botText(kPerson, 82)), "Lan");
    EXPECT_EQ(voice().voiceSender(botText(424242, 83)), "");
}

} // namespace read_aloud_test
} // namespace doz::test
