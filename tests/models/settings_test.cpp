/*
 * Checks how settings, preferences, voice lists and accounts are read from JSON, and what is
 * worked out from them, such as the night window and the subtitle of a voice. Some wrong values
 * fall back to a default and others throw TypeError, so the tests fix which rule holds for which
 * field. The built-in voices tie the parts together: settings take their default voice from them,
 * and a voice list with nothing usable becomes them.
 */
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/json_fixture.h"
#include "models/user_settings.h"
#include "models/voice_list.h"

using namespace doz;
using doz::test::obj;
using doz::test::val;

namespace {

TEST(UserSettings, EmptyObjectGivesTheFreshDefaults)
{
    const UserSettings s = UserSettings::fromJson({});
    // Ties the defaults of the reader to those of the struct, so the two cannot drift apart; the
    // lines below pin the values themselves.
    EXPECT_EQ(s, UserSettings());
    EXPECT_EQ(s.language, "vi");
    EXPECT_TRUE(s.notifications && s.sound && s.previews && s.enterSends);
    EXPECT_EQ(s.nightStart, "22:00");
    EXPECT_EQ(s.nightEnd, "07:00");
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.ttsVoice, defaultVoiceId());
    EXPECT_EQ(s.ttsRate, 1.0);
    EXPECT_TRUE(s.voiceAutoText && s.voiceAutoread && s.peopleNotifications);
    EXPECT_FALSE(s.voiceHoldToTalk || s.hasTheme);
    EXPECT_EQ(s.voiceSilenceMs, 1200);
    EXPECT_TRUE(s.sentKeys.isEmpty() && s.wallpaper.isEmpty() && s.wallpaperLight.isEmpty());
}

TEST(UserSettings, ValueRules)
{
    // Both ends, 600 and 2500, are accepted. A value outside goes to the default 1200 and not to
    // the nearer end, so 599 gives 1200.
    struct Silence {
        const char *value;
        qint64 ms;
    } silences[] = {{"600", 600},      {"2500", 2500},  {"599", 1200}, {"2501", 1200},
                    {"\"900\"", 1200}, {"900.5", 1200}, {"null", 1200}};
    for (const Silence &c : silences) {
        const QJsonObject o{{"voice_silence_ms", val(c.value)}};
        EXPECT_EQ(UserSettings::fromJson(o).voiceSilenceMs, c.ms) << c.value;
    }
    // The rate must be one of a set of steps, not just within a range: 1.3 lies between the
    // accepted 1.25 and 2 and still gives 1.0.
    struct Rate {
        const char *value;
        double rate;
    } rates[] = {{"1.25", 1.25}, {"1.3", 1.0}, {"\"1.5\"", 1.0}, {"2", 2.0}, {"0.8", 0.8}};
    for (const Rate &c : rates)
        EXPECT_EQ(UserSettings::fromJson(QJsonObject{{"tts_rate", val(c.value)}}).ttsRate, c.rate) << c.value;

    const UserSettings numberTheme = UserSettings::fromJson(obj(R"({"theme":5})"));
    EXPECT_EQ(numberTheme.theme, "dark");
    // A theme of the wrong type counts as not chosen, though its key was sent.
    EXPECT_FALSE(numberTheme.hasTheme);
    const UserSettings light = UserSettings::fromJson(obj(R"({"theme":"light","wallpaper":3})"));
    EXPECT_EQ(light.theme, "light");
    EXPECT_TRUE(light.hasTheme);
    // Keys are recorded by their presence, so wallpaper is listed even though its value 3 is no
    // text.
    EXPECT_EQ(light.sentKeys, doz::test::keySet({"theme", "wallpaper"}));
    // Null means the default here, while a value of another type, as in the loop below, throws.
    EXPECT_TRUE(UserSettings::fromJson(obj(R"({"notifications":null})")).notifications);
    for (const char *bad :
         {R"({"notifications":"no"})", R"({"language":1})", R"({"night_start":2200})", R"({"enter_sends":0})"})
        EXPECT_THROW(UserSettings::fromJson(obj(bad)), TypeError) << bad;
}

TEST(UserSettings, VoiceIds)
{
    // The words male and female are accepted in place of an id. Index 4 is the first male voice of
    // the built-in table, so reordering that table changes the result.
    EXPECT_EQ(ttsVoiceOf(val("\"male\"")), builtInVoices()[4].id);
    EXPECT_EQ(ttsVoiceOf(val("\"female\"")), defaultVoiceId());
    EXPECT_EQ(ttsVoiceOf(val("\"\"")), defaultVoiceId());
    // An unknown id is kept as it is and not replaced by the default.
    EXPECT_EQ(ttsVoiceOf(val("\"nobody-knows\"")), "nobody-knows");
}

TEST(UserSettings, NightWindow)
{
    // The start belongs to the night and the end does not: 22:00 is night, 07:00 is not. A start
    // later than the end wraps past midnight, so 23:59 and 0:00 both count. Equal times make an
    // empty window, not a whole day, and an unreadable time means no night.
    struct Case {
        const char *start;
        const char *end;
        QTime at;
        bool night;
    } cases[] = {
        {"22:00", "07:00", QTime(22, 0), true},   {"22:00", "07:00", QTime(6, 59, 59), true},
        {"22:00", "07:00", QTime(7, 0), false},   {"22:00", "07:00", QTime(21, 59), false},
        {"22:00", "07:00", QTime(23, 59), true},  {"22:00", "07:00", QTime(0, 0), true},
        {"00:00", "07:00", QTime(0, 0), true},    {"00:00", "07:00", QTime(7, 0), false},
        {"23:30", "23:30", QTime(23, 30), false}, {"late", "07:00", QTime(3, 0), false},
    };
    for (const Case &c : cases) {
        UserSettings s;
        s.nightStart = QString::fromLatin1(c.start);
        s.nightEnd = QString::fromLatin1(c.end);
        EXPECT_EQ(s.isNight(QDateTime(QDate(2026, 1, 5), c.at)), c.night)
            << c.start << "-" << c.end << " " << c.at.toString().toStdString();
    }
}

TEST(UserSettings, WithVoiceChangesOnlyVoiceFields)
{
    UserSettings s = UserSettings::fromJson(obj(R"({"wallpaper_light":"w","voice_silence_ms":900,"theme":"light"})"));
    // The patch carries a theme and a language too, to show that both are ignored. A wrong type
    // for voice_autoread gives the default instead of throwing, and the null silence resets 900 to
    // 1200.
    const UserSettings t = s.withVoice(obj(R"({"voice_autoread":"no","voice_silence_ms":null,"tts_voice":"male",
        "tts_rate":1.5,"voice_hold_to_talk":true,"theme":"dark","language":"en"})"));
    EXPECT_TRUE(t.voiceAutoread);
    EXPECT_EQ(t.voiceSilenceMs, 1200);
    EXPECT_EQ(t.ttsVoice, builtInVoices()[4].id);
    EXPECT_EQ(t.ttsRate, 1.5);
    EXPECT_TRUE(t.voiceHoldToTalk);
    EXPECT_EQ(t.wallpaperLight, "w");
    EXPECT_EQ(t.theme, "light");
    EXPECT_EQ(t.language, "vi");
    EXPECT_EQ(t.sentKeys, s.sentKeys);
    // A key that is absent keeps the old value, here the silence of 900, unlike a key sent as
    // null.
    EXPECT_EQ(s.withVoice({}), s);
}

TEST(Prefs, ChatsAndDrafts)
{
    // JSON keys are text, so chat ids are parsed from them, negative ones included.
    const Prefs p = Prefs::fromJson(obj(R"({"chats":{"5":{"pinned_at":1.5,"mute":"night"},"-1000000000001":{}},
        "drafts":{"7":{"text":"hi"},"8":{}}})"));
    EXPECT_EQ(p.settings, UserSettings());
    EXPECT_EQ(p.chats.value(5).pinnedAt, 1.5);
    EXPECT_EQ(p.chats.value(5).mute, "night");
    EXPECT_EQ(p.chats.value(-1000000000001), ChatPref{});
    EXPECT_EQ(p.drafts.value(7), "hi");
    EXPECT_EQ(p.drafts.value(8), "");
    // One bad entry makes the whole reading throw; it is not skipped.
    for (const char *bad :
         {R"({"chats":{"x":{}}})", R"({"chats":{"5":1}})", R"({"chats":{"5":{"mute":1}}})",
          R"({"chats":{"5":{"pinned_at":"1"}}})", R"({"drafts":{"5":{"text":1}}})", R"({"settings":[]})"})
        EXPECT_THROW(Prefs::fromJson(obj(bad)), TypeError) << bad;
}

TEST(VoiceList, FallsBackToTheBuiltInVoices)
{
    EXPECT_EQ(builtInVoices().size(), 8);
    const QStringList genders{"female", "female", "female", "female", "male", "male", "male", "male"};
    const QStringList regions{"bac", "bac", "nam", "nam", "bac", "bac", "nam", "nam"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(builtInVoices()[i].gender, genders[i]);
        EXPECT_EQ(builtInVoices()[i].region, regions[i]);
    }
    // The only voice has an unknown gender, which leaves no usable entry, so the built-in list is
    // returned whole.
    EXPECT_EQ(VoiceList::fromJson(obj(R"({"voices":[{"id":"a","name":"A","gender":"other"}]})")), VoiceList::builtIn());
    // One of three entries stays, with its name trimmed: the second repeats an id and the third
    // has a blank name. The default zz is not in the list, so the remaining voice becomes the
    // default.
    const VoiceList list = VoiceList::fromJson(obj(R"({"voices":[{"id":"a","name":" Anh ","gender":"male"},
        {"id":"a","name":"B","gender":"female"},{"id":"b","name":"  ","gender":"female"}],"default":"zz"})"));
    ASSERT_EQ(list.voices.size(), 1);
    EXPECT_EQ(list.voices[0].name, "Anh");
    EXPECT_EQ(list.defaultId, "a");
    EXPECT_EQ(list.chosen("zz"), "a");
}

TEST(VoiceChoice, SubtitleAndInitials)
{
    setAppLanguage("vi");
    // The double space must not produce an empty word. Initials come from the first two words, in
    // capitals, so the third word adds nothing.
    VoiceChoice v{"id", QStringLiteral("Nguyễn  thị ánh"), "female", "bac", "desc"};
    EXPECT_EQ(v.subtitle(), QStringLiteral("Nữ miền Bắc"));
    EXPECT_EQ(v.initials(), QStringLiteral("NT"));
    v.region = "";
    // Without a region the description is shown, and without that the gender alone.
    EXPECT_EQ(v.subtitle(), "desc");
    v.description = "";
    v.gender = "male";
    EXPECT_EQ(v.subtitle(), QStringLiteral("Nam"));
    v.name = QStringLiteral("ánh");
    EXPECT_EQ(v.initials(), QStringLiteral("Á"));
}

TEST(Account, FieldsFeaturesAndLimits)
{
    // The id is 2 to the power of 53 plus 1, which a double cannot hold, so it has to be read as
    // an integer. The missing name is taken from the username, and the text "true" does not switch
    // a feature on.
    const Account a = Account::fromJson(obj(R"({"id":9007199254740993,"username":"u","about":5,
        "features":{"calls":"true","stt":true,"share_links":1},"limits":{"file_bytes":0,"store":{"url":""}}})"));
    EXPECT_EQ(a.id, 9007199254740993LL);
    EXPECT_EQ(a.name, "u");
    EXPECT_EQ(a.about, "");
    EXPECT_FALSE(a.features.calls);
    EXPECT_TRUE(a.features.stt);
    EXPECT_TRUE(a.features.raw.contains("share_links"));
    // A limit of 0 is replaced by the default of 50 * 1024 * 1024 bytes.
    EXPECT_EQ(a.limits.fileBytes, 52'428'800);
    EXPECT_FALSE(a.limits.store);
    EXPECT_EQ(a.withAvatar("x").avatar, "x");
    EXPECT_EQ(a.withAbout("y").about, "y");

    const ServerFeatures array = ServerFeatures::fromJson(val("[true]"));
    EXPECT_EQ(array, ServerFeatures{});
    EXPECT_TRUE(AccountLimits::fromJson(val(R"({"file_bytes":10,"store":{"url":"https://s"}})")).store);
    EXPECT_EQ(AccountLimits::fromJson(val(R"({"file_bytes":10})")).fileBytes, 10);
    // A name may be left out, as above, but one of the wrong type throws.
    for (const char *bad : {R"({"username":"u"})", R"({"id":1})", R"({"id":1,"username":"u","name":2})",
                            R"({"id":1,"username":"u","avatar":2})"})
        EXPECT_THROW(Account::fromJson(obj(bad)), TypeError) << bad;
}

TEST(CopyFailed, NeedsIntegerIds)
{
    // The source chat is optional: as text it is dropped, not converted, and the record stays.
    EXPECT_EQ(CopyFailed::tryParse(obj(R"({"bot_id":1,"source_id":2,"source_chat":"3"})")),
              (CopyFailed{1, 2, std::nullopt}));
    EXPECT_EQ(CopyFailed::tryParse(obj(R"({"bot_id":1,"source_id":2,"source_chat":3})"))->sourceChat, 3);
    EXPECT_FALSE(CopyFailed::tryParse(obj(R"({"bot_id":1})")));
}

} // namespace
