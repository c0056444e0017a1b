/*
 * Turns the server's preference document into settings, per-chat preferences and drafts.
 * Prefs::fromJson reads the three sections and hands the first to UserSettings::fromJson; a
 * TypeError from either leaves the caller with no partial result. The voice settings are read more
 * leniently, with defaults in place of unusable values. withVoice applies a change map through the
 * same voice readers and leaves its source as it was.
 */
#include "models/user_settings.h"

#include "models/json_read.h"
#include "models/voice_list.h"

namespace doz {

using namespace json;

namespace {
// Whole numbers from 600 to 2500 pass; the rest gives the default and is not clamped, so 3000
// becomes 1200, not 2500.
qint64 silenceOf(const QJsonValue &v)
{
    if (isInt(v) && v.toInteger() >= 600 && v.toInteger() <= 2500)
        return v.toInteger();
    return 1200;
}

// Minutes after midnight of an "HH:MM" text; none when it is not of that form.
std::optional<int> minutesOf(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    // Parts after the second are ignored, so "22:00:30" reads as 22:00, which is minute 1320.
    if (parts.size() < 2)
        return std::nullopt;
    bool hourOk = false, minuteOk = false;
    const int h = parts[0].toInt(&hourOk);
    const int m = parts[1].toInt(&minuteOk);
    if (!hourOk || !minuteOk || h < 0 || h > 23 || m < 0 || m > 59)
        return std::nullopt;
    return h * 60 + m;
}

QJsonObject objectOrEmpty(const QJsonObject &o, const char *key)
{
    const QJsonValue v = at(o, key);
    if (v.isUndefined() || v.isNull())
        return {};
    if (!v.isObject())
        throw TypeError(QStringLiteral("\"%1\" is not an object").arg(QLatin1StringView(key)));
    return v.toObject();
}

qint64 chatKey(const QString &key)
{
    bool ok = false;
    const qint64 id = key.toLongLong(&ok);
    // The trimmed comparison refuses a key with outer spaces, such as " 12", even if the number
    // parser accepts it.
    if (!ok || key.trimmed() != key)
        throw TypeError(QStringLiteral("a chat key is not an integer"));
    return id;
}
} // namespace

UserSettings::UserSettings() : ttsVoice(defaultVoiceId()) {}

UserSettings UserSettings::fromJson(const QJsonObject &o)
{
    UserSettings s;
    s.language = defaultedText(o, "language", QStringLiteral("vi"));
    s.notifications = defaultedBool(o, "notifications", true);
    s.sound = defaultedBool(o, "sound", true);
    s.previews = defaultedBool(o, "previews", true);
    s.enterSends = defaultedBool(o, "enter_sends", true);
    s.nightStart = defaultedText(o, "night_start", QStringLiteral("22:00"));
    s.nightEnd = defaultedText(o, "night_end", QStringLiteral("07:00"));
    s.wallpaper = tolerantText(at(o, "wallpaper"));
    s.wallpaperLight = tolerantText(at(o, "wallpaper_light"));
    const QJsonValue theme = at(o, "theme");
    // Tells a theme the server sent from the "dark" that stands in for a missing one.
    s.hasTheme = theme.isString();
    s.theme = tolerantText(theme, QStringLiteral("dark"));
    s.ttsVoice = ttsVoiceOf(at(o, "tts_voice"));
    s.ttsRate = ttsRateOf(at(o, "tts_rate"));
    const auto boolOr = [&](const char *key, bool fallback) {
        const QJsonValue v = at(o, key);
        return v.isBool() ? v.toBool() : fallback;
    };
    s.voiceAutoText = boolOr("voice_auto_text", true);
    s.voiceAutoread = boolOr("voice_autoread", true);
    s.voiceSilenceMs = silenceOf(at(o, "voice_silence_ms"));
    s.voiceHoldToTalk = boolOr("voice_hold_to_talk", false);
    s.peopleNotifications = boolOr("people_notifications", true);
    // Keys are recorded whatever their value, so one whose value was replaced by a default still
    // counts as sent.
    for (auto it = o.begin(); it != o.end(); ++it)
        s.sentKeys.insert(it.key());
    return s;
}

bool UserSettings::isNight(const QDateTime &localTime) const
{
    const auto start = minutesOf(nightStart);
    const auto end = minutesOf(nightEnd);
    if (!start || !end)
        return false;
    const QTime t = localTime.toLocalTime().time();
    const int now = t.hour() * 60 + t.minute();
    // The window crosses midnight: 22:00 to 07:00 is 1320 to 420, so 23:30 (1410) passes the first
    // test, 06:59 (419) the second, and 07:00 neither.
    if (*end < *start)
        return now >= *start || now < *end;
    return *start <= now && now < *end;
}

UserSettings UserSettings::withVoice(const QJsonObject &changes) const
{
    UserSettings s = *this;
    // Presence of the key is enough for voice, rate and silence, so an unusable value resets them
    // to their default; the switches change only on a real boolean, and a null leaves them alone.
    if (changes.contains(QLatin1StringView("tts_voice")))
        s.ttsVoice = ttsVoiceOf(at(changes, "tts_voice"));
    if (changes.contains(QLatin1StringView("tts_rate")))
        s.ttsRate = ttsRateOf(at(changes, "tts_rate"));
    if (at(changes, "voice_auto_text").isBool())
        s.voiceAutoText = at(changes, "voice_auto_text").toBool();
    if (at(changes, "voice_autoread").isBool())
        s.voiceAutoread = at(changes, "voice_autoread").toBool();
    if (at(changes, "voice_hold_to_talk").isBool())
        s.voiceHoldToTalk = at(changes, "voice_hold_to_talk").toBool();
    if (changes.contains(QLatin1StringView("voice_silence_ms")))
        s.voiceSilenceMs = silenceOf(at(changes, "voice_silence_ms"));
    return s;
}

Prefs Prefs::fromJson(const QJsonObject &o)
{
    Prefs p;
    p.settings = UserSettings::fromJson(objectOrEmpty(o, "settings"));
    const QJsonObject chats = objectOrEmpty(o, "chats");
    for (auto it = chats.begin(); it != chats.end(); ++it) {
        const qint64 id = chatKey(it.key());
        if (!it.value().isObject())
            throw TypeError(QStringLiteral("a chat preference is not an object"));
        const QJsonObject c = it.value().toObject();
        ChatPref pref;
        const QJsonValue pinned = at(c, "pinned_at");
        // Missing or null means not pinned; another type fails the whole document.
        if (pinned.isDouble())
            pref.pinnedAt = number(pinned);
        else if (!pinned.isNull() && !pinned.isUndefined())
            throw TypeError(QStringLiteral("\"pinned_at\" is not a number"));
        pref.mute = defaultedText(c, "mute");
        p.chats.insert(id, pref);
    }
    const QJsonObject drafts = objectOrEmpty(o, "drafts");
    for (auto it = drafts.begin(); it != drafts.end(); ++it) {
        const qint64 id = chatKey(it.key());
        if (!it.value().isObject())
            throw TypeError(QStringLiteral("a draft is not an object"));
        p.drafts.insert(id, defaultedText(it.value().toObject(), "text"));
    }
    return p;
}

} // namespace doz
