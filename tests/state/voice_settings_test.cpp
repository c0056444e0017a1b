// The voice settings against the stand-in: keys an older server does not know kept on the device
// and laid over its settings, a named voice saved as its gender, the speech rate handed to the
// player, the device reads at start, barge-in and the voice list.

#include "state_fixture.h"

#include "api/api_exception.h"
#include "engine/clock.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "state/prefs_state.h"
#include "state/session_state.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/test_helpers.h"

#include <QJsonArray>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

// The voice entry is a JSON object kept as text, "{}" once emptied. The barge-in entry is a plain
// word: "off" turns barge-in off, while a missing entry or a word such as "maybe" leaves it on.
const QString kVoiceKey = QStringLiteral("zazazid.voice_settings");
const QString kBargeInKey = QStringLiteral("zazazid.voice_barge_in");

class VoiceSettingsTest : public ::testing::Test {
protected:
    // Makes the account on first use and reuses it afterwards, but hands over the server settings
    // on each call, so a bare signIn passes empty ones. User and token are set directly, with no
    // login request. Preferences are not loaded here: a test that needs the server's values in
    // force awaits loadPrefs() itself.
    qint64 signIn(const QString &name, const QJsonObject &serverSettings = {})
    {
        qint64 id = accounts.idOf(name);
        if (!id)
            id = accounts.add(name, QStringLiteral("pw"));
        accounts.setSettings(id, serverSettings);
        state.setUser(account(id));
        parts.api->token = accounts.issueToken(id);
        return id;
    }
    PrefsState &prefs() { return state.preferences(); }
    const QJsonObject &local() { return state.preferences().voiceLocal(); }
    // The keyring logs each write as "key=value". filter() matches substrings, so the '=' keeps
    // out a longer key that merely begins with this one.
    QStringList voiceWrites() const { return store.writes.filter(kVoiceKey + QLatin1Char('=')); }
    // The bodies of the settings saves in the order they were recorded, which is how a second
    // attempt after a refusal becomes visible.
    QList<QJsonObject> saves() const
    {
        QList<QJsonObject> bodies;
        for (const RecordedRequest &r : server.requests("PUT", "/api/v1/prefs/settings"))
            bodies << r.json().toObject();
        return bodies;
    }

    // Members are built in this order and destroyed in reverse: the manual clock is in force
    // before the server and the state exist, and the server has an origin before parts asks for
    // it.
    ManualClock clock;
    ScopedClock scoped{clock};
    StandIn server;
    StandInAccounts accounts{server};
    StateParts parts{server.origin()};
    // Both references point into parts, so they have to be declared after it.
    TestKeyring &store = parts.store;
    AppState &state = *parts.state;
};

// Each case gives the device and the server their own keys, loads once, and checks what is in
// force, what stays on the device and whether the entry was written.
TEST_F(VoiceSettingsTest, DeviceKeysLieOverTheServersUntilItHoldsThem)
{
    struct Case {
        const char *name;
        QJsonObject device;
        QJsonObject server;
        QJsonObject deviceAfter;
        // Whether the load has to write the device entry, which it does only when it drops a key.
        bool rewritten;
        QString voice;
        bool holdToTalk;
    };
    // Once the server answers with a key, its value wins and the device copy goes: device true
    // against server false ends as false with an empty entry. The exception is a voice: "male" is
    // what an older server keeps for "duc_anh", so the device name stays, whereas "thu_trang" is a
    // real choice and replaces it. "ngoc_anh" is the voice when neither side names one.
    const QList<Case> cases{
        {"the server lacks the key",
         {{"voice_hold_to_talk", true}},
         {},
         {{"voice_hold_to_talk", true}},
         false,
         "ngoc_anh",
         true},
        {"the server holds it",
         {{"voice_hold_to_talk", true}},
         {{"voice_hold_to_talk", false}},
         {},
         true,
         "ngoc_anh",
         false},
        {"a named voice over its own gender",
         {{"tts_voice", "duc_anh"}},
         {{"tts_voice", "male"}},
         {{"tts_voice", "duc_anh"}},
         false,
         "duc_anh",
         false},
        {"a named voice of the server",
         {{"tts_voice", "duc_anh"}},
         {{"tts_voice", "thu_trang"}},
         {},
         true,
         "thu_trang",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signIn(QStringLiteral("an"), c.server);
        // The device keys go in after the sign-in, and the write log is cleared next, so that the
        // count below covers the load alone.
        state.preferences().setVoiceLocal(c.device);
        store.writes.clear();

        await(prefs().loadPrefs());
        EXPECT_EQ(local(), c.deviceAfter);
        EXPECT_EQ(voiceWrites().size(), c.rewritten ? 1 : 0);
        if (c.rewritten) {
            EXPECT_EQ(store.object(kVoiceKey), c.deviceAfter);
        }
        EXPECT_EQ(prefs().settings().ttsVoice, c.voice);
        EXPECT_EQ(prefs().settings().voiceHoldToTalk, c.holdToTalk);
        // Forgetting the session empties the device keys, so the next case does not inherit this
        // one's.
        await(state.session()._forget());
    }
}

// The save counts as a success for the user: the value is in force from the device copy, and no
// notice appears although the server did not take the key.
TEST_F(VoiceSettingsTest, AKeyTheServerDoesNotKnowIsKeptOnTheDeviceWithoutAWord)
{
    signIn(QStringLiteral("an"));
    accounts.unknownSettings = {QStringLiteral("voice_hold_to_talk")};
    QSignalSpy notices(&state, &AppState::notices);

    await(prefs().saveVoiceSettings(QJsonObject{{"voice_hold_to_talk", true}}));
    EXPECT_EQ(notices.count(), 0);
    EXPECT_TRUE(prefs().settings().voiceHoldToTalk);
    EXPECT_EQ(store.object(kVoiceKey), (QJsonObject{{"voice_hold_to_talk", true}}));

    // A server that learnt the key takes it, and the device entry goes.
    accounts.unknownSettings.clear();
    await(prefs().saveVoiceSettings(QJsonObject{{"voice_hold_to_talk", false}}));
    EXPECT_FALSE(prefs().settings().voiceHoldToTalk);
    EXPECT_TRUE(local().isEmpty());
    EXPECT_EQ(store.object(kVoiceKey), QJsonObject());
}

// The save makes two attempts: the name first, then its gender once the name is refused. The
// server ends up with "male", the device keeps "duc_anh", and the name is what is in force.
TEST_F(VoiceSettingsTest, ANamedVoiceAnOlderServerDoesNotKnowIsSavedAsItsGender)
{
    const qint64 id = signIn(QStringLiteral("an"));
    accounts.aliasVoicesOnly = true;
    QSignalSpy notices(&state, &AppState::notices);

    await(prefs().saveVoiceSettings(QJsonObject{{"tts_voice", "duc_anh"}}));
    // Both bodies hold the voice alone, so the second attempt changes nothing but its value.
    EXPECT_EQ(saves(), (QList<QJsonObject>{{{"tts_voice", "duc_anh"}}, {{"tts_voice", "male"}}}));
    EXPECT_EQ(accounts.settings(id).value("tts_voice"), QJsonValue("male"));
    EXPECT_EQ(local(), (QJsonObject{{"tts_voice", "duc_anh"}}));
    EXPECT_EQ(prefs().settings().ttsVoice, QStringLiteral("duc_anh"));
    EXPECT_TRUE(prefs().prefsLoaded());
    EXPECT_EQ(notices.count(), 0);

    // Only a failure of the second save is told.
    server.replace("PUT", "/api/v1/prefs/settings")
        .json(400, QJsonObject{{"error", "Giọng đọc không hợp lệ."}})
        .json(500, QJsonObject{{"error", "Máy chủ đang bận."}});
    // The 400 answers the save by name and leads to the save by gender, which gets the 500. One
    // notice appears, with the second text, and the voice in force stays "duc_anh" because neither
    // attempt was taken.
    await(prefs().saveVoiceSettings(QJsonObject{{"tts_voice", "thu_trang"}}));
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Máy chủ đang bận."));
    EXPECT_EQ(prefs().settings().ttsVoice, QStringLiteral("duc_anh"));
}

TEST_F(VoiceSettingsTest, TheSpeechRateReachesThePlayerAsTheSaveEnds)
{
    struct Case {
        const char *name;
        int status;
        double played;
        int told;
    };
    const QList<Case> cases{
        {"saved: the new rate at once", 200, 1.5, 0},
        {"refused: the rate in force stays", 500, 1.25, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        signIn(QStringLiteral("an"), QJsonObject{{"tts_rate", 1.25}});
        // Puts 1.25 in force first. The spies are attached after it, so a signal from the load is
        // not counted.
        await(prefs().loadPrefs());
        if (c.status != 200)
            server.replace("PUT", "/api/v1/prefs/settings").json(c.status, QJsonObject{{"error", "Máy chủ đang bận."}});
        QSignalSpy rates(&prefs(), &PrefsState::speechRateChanged);
        QSignalSpy notices(&state, &AppState::notices);

        await(prefs().saveVoiceSettings(QJsonObject{{"tts_rate", 1.5}}));
        ASSERT_EQ(rates.size(), 1);
        EXPECT_EQ(rates.first().at(0).toDouble(), c.played);
        EXPECT_EQ(notices.count(), c.told);
        // Puts the answer that really saves back, so that a refusal set up in one round cannot
        // reach another whatever the order of the cases.
        server.replace("PUT", "/api/v1/prefs/settings").handle(accounts.savingSettings());
        await(state.session()._forget());
    }
}

// The save carries one key the server does not know, which would go to the device, and a rate,
// which would go to the player. With the account changed before the answer, neither may happen.
TEST_F(VoiceSettingsTest, AnAnswerForAnotherAccountAppliesNothing)
{
    signIn(QStringLiteral("an"));
    accounts.unknownSettings = {QStringLiteral("voice_autoread")};
    server.replace("PUT", "/api/v1/prefs/settings").handle(accounts.savingSettings(), Fault::StallBeforeHeaders);
    QSignalSpy rates(&prefs(), &PrefsState::speechRateChanged);
    QSignalSpy notices(&state, &AppState::notices);

    auto save = prefs().saveVoiceSettings(QJsonObject{{"voice_autoread", false}, {"tts_rate", 2.0}});
    // The request has to be with the server before the account changes; otherwise the save would
    // not belong to the first account.
    ASSERT_TRUE(server.waitForRequests("PUT", "/api/v1/prefs/settings", 1));
    signIn(QStringLiteral("binh"));
    server.release();
    await(std::move(save));
    EXPECT_TRUE(local().isEmpty());
    EXPECT_TRUE(voiceWrites().isEmpty());
    EXPECT_TRUE(rates.isEmpty());
    EXPECT_EQ(notices.count(), 0);
}

// No one is signed in here: the device copies have to be in force before an account is known.
TEST_F(VoiceSettingsTest, TheDeviceCopiesAreReadAtStart)
{
    struct Case {
        const char *name;
        std::optional<QString> voice;
        std::optional<QString> bargeIn;
        QJsonObject taken;
        bool bargeInOn;
    };
    // A text that is JSON but no object, such as "[1]", gives no keys. From an object only voice
    // keys with a value are taken, so "theme" and a null "tts_rate" are left out.
    const QList<Case> cases{
        {"a new device", std::nullopt, std::nullopt, {}, true},
        {"no object", QStringLiteral("[1]"), QStringLiteral("maybe"), {}, true},
        {"other keys and nulls",
         QStringLiteral(R"({"theme":"light","tts_rate":null})"),
         QStringLiteral("on"),
         {},
         true},
        {"voice keys", QStringLiteral(R"({"voice_autoread":false,"tts_rate":1.5})"), QStringLiteral("off"),
         QJsonObject{{"voice_autoread", false}, {"tts_rate", 1.5}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestKeyring device;
        if (c.voice)
            device.put(kVoiceKey, *c.voice);
        if (c.bargeIn)
            device.put(kBargeInKey, *c.bargeIn);
        Api api(QUrl(server.origin()));
        // The entries are put before this state is built, because it reads them as it starts. The
        // fixture's own state has already done its reading.
        AppState fresh(&api, &device, nullptr);
        // The reads finish in the event loop, so the copies are compared only after one turn of
        // it.
        spinOnce();
        EXPECT_EQ(fresh.preferences().voiceLocal(), c.taken);
        EXPECT_EQ(fresh.preferences().voiceBargeIn(), c.bargeInOn);
    }
}

// Voice keys belong to the account and go with it; barge-in belongs to the device and outlives the
// sign-out, in the keyring and in memory.
TEST_F(VoiceSettingsTest, SignOutEmptiesTheDeviceKeysButKeepsBargeIn)
{
    signIn(QStringLiteral("an"));
    accounts.unknownSettings = {QStringLiteral("voice_silence_ms")};
    await(prefs().saveVoiceSettings(QJsonObject{{"voice_silence_ms", 2000}}));
    prefs().setVoiceBargeIn(false);
    // setVoiceBargeIn returns before its write is done; this turn of the loop lets it reach the
    // keyring.
    spinOnce();
    EXPECT_EQ(store.value(kBargeInKey), QStringLiteral("off"));

    await(state.session()._forget());
    EXPECT_EQ(store.value(kVoiceKey), QStringLiteral("{}"));
    EXPECT_TRUE(local().isEmpty());
    EXPECT_FALSE(prefs().voiceBargeIn());
}

// A failed load only raises the failed flag. The list from the earlier load stays usable, and the
// next successful load lowers the flag again.
TEST_F(VoiceSettingsTest, AFailedVoiceListLoadKeepsTheListAndTheNextCallLoadsAgain)
{
    signIn(QStringLiteral("an"));
    const QJsonObject list{{"voices", QJsonArray{QJsonObject{{"id", "hoa"}, {"name", "Hoa"}, {"gender", "female"}}}}};
    // The three answers are used up in order, one for each of the three loads that follow.
    server.replace("GET", "/api/v1/voices").json(200, list).json(500, QJsonObject{{"error", "Lỗi."}}).json(200, list);

    await(prefs().loadVoices());
    ASSERT_TRUE(state.preferences().voices());
    EXPECT_FALSE(state.preferences().voicesFailed());
    await(prefs().loadVoices());
    EXPECT_TRUE(state.preferences().voicesFailed());
    ASSERT_TRUE(state.preferences().voices());
    EXPECT_EQ(state.preferences().voices()->voices.first().id, QStringLiteral("hoa"));
    await(prefs().loadVoices());
    EXPECT_FALSE(state.preferences().voicesFailed());
    EXPECT_EQ(server.requests("GET", "/api/v1/voices").size(), 3);

    // Two callers during one load share it.
    auto first = prefs().loadVoices();
    // A QCoro task starts when it is called, not when it is awaited, so this call meets the first
    // one still under way. Two calls add one request: 3 becomes 4.
    auto second = prefs().loadVoices();
    await(std::move(first));
    await(std::move(second));
    EXPECT_EQ(server.requests("GET", "/api/v1/voices").size(), 4);
}

// With no user both features are off. Each follows its own flag, so turning on tts leaves stt off.
TEST_F(VoiceSettingsTest, TheFeaturesFollowTheSignedInAccount)
{
    EXPECT_FALSE(prefs().ttsOn());
    EXPECT_FALSE(prefs().sttOn());
    Account user = account(7);
    user.features.tts = true;
    state.setUser(user);
    EXPECT_TRUE(prefs().ttsOn());
    EXPECT_FALSE(prefs().sttOn());
}

} // namespace
} // namespace doz::test
