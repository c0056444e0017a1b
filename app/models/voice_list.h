#pragma once

// The text-to-speech voices: the server's list, or the eight built into the client.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct VoiceChoice {
    QString id;
    QString name;
    QString gender; // "female" or "male"
    QString region; // "bac", "nam", "trung" or empty
    QString description;

    // None unless the value is an object with a non-empty "id", a name that is not blank and a
    // gender of exactly "female" or "male".
    static std::optional<VoiceChoice> tryParse(const QJsonValue &value);
    bool female() const { return gender == QLatin1String("female"); }
    QString subtitle() const;
    QString initials() const;
    bool operator==(const VoiceChoice &) const = default;
};

struct VoiceList {
    QList<VoiceChoice> voices; // ids unique, never empty
    QString defaultId;

    // Never throws and never gives an empty list.
    static VoiceList fromJson(const QJsonObject &map);
    static VoiceList builtIn();
    std::optional<VoiceChoice> find(const QString &id) const;
    QString chosen(const QString &id) const;
    bool operator==(const VoiceList &) const = default;
};

// The eight voices built into the client, in their fixed order.
const QList<VoiceChoice> &builtInVoices();
// The built-in default voice id (the first built-in voice).
QString defaultVoiceId();

// A voice preference value to a voice id: blank or not a text gives the default voice, the
// aliases "female" and "male" the first built-in voice of that gender, anything else as it is.
QString ttsVoiceOf(const QJsonValue &value);
// A speech rate preference: one of 0.8, 1.0, 1.25, 1.5, 2.0, else 1.0.
double ttsRateOf(const QJsonValue &value);

} // namespace doz
