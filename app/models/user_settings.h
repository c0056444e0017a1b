#pragma once

// The preferences the server keeps for the account: settings, per-chat preferences and drafts.

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

namespace doz {

struct UserSettings {
    QString language = QStringLiteral("vi");
    bool notifications = true;
    bool sound = true;
    bool previews = true;
    bool enterSends = true;
    QString nightStart = QStringLiteral("22:00");
    QString nightEnd = QStringLiteral("07:00");
    QString wallpaper;
    QString wallpaperLight;
    QString theme = QStringLiteral("dark");
    QString ttsVoice; // the built-in default voice unless the server says otherwise
    double ttsRate = 1.0;
    bool voiceAutoText = true;
    bool voiceAutoread = true;
    qint64 voiceSilenceMs = 1200;
    bool voiceHoldToTalk = false;
    bool peopleNotifications = true;
    bool hasTheme = false;  // the server sent a theme
    QSet<QString> sentKeys; // keys present in the settings as sent

    UserSettings();
    // Throws TypeError.
    static UserSettings fromJson(const QJsonObject &map);
    // Whether the local time lies in the night window; a window whose start equals its end is
    // never night, and a start or end that is not "HH:MM" gives no night at all.
    bool isNight(const QDateTime &localTime) const;
    // A copy in which only the voice settings named in the map change.
    UserSettings withVoice(const QJsonObject &changes) const;
    bool operator==(const UserSettings &) const = default;
};

struct ChatPref {
    std::optional<double> pinnedAt; // none: not pinned
    QString mute;                   // "", "always" or "night"
    bool operator==(const ChatPref &) const = default;
};

struct Prefs {
    UserSettings settings;
    QHash<qint64, ChatPref> chats;
    QHash<qint64, QString> drafts;

    // Throws TypeError.
    static Prefs fromJson(const QJsonObject &map);
    bool operator==(const Prefs &) const = default;
};

} // namespace doz
