#pragma once

// The file a message carries, with the voice details and transcript of a voice message.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct Transcript {
    QString status = QStringLiteral("off");
    QString text;
    QString language;
    bool edited = false;
    QString source;

    // The value that stands for a missing transcript.
    static Transcript off() { return {}; }
    // Never throws: anything but an object gives the "off" transcript.
    static Transcript fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
    bool hasText() const;
    bool operator==(const Transcript &) const = default;
};

struct VoiceInfo {
    qint64 durationMs = 0;
    QList<int> waveform; // samples 0..31, at most 100
    Transcript transcript;
    bool listened = false;
    QString title;
    QString performer;

    // Never throws: bad values take their defaults.
    static VoiceInfo fromJson(const QJsonObject &map);
    QJsonObject toJson() const;
    bool operator==(const VoiceInfo &) const = default;
};

struct ChatFile {
    bool fromStranger = false;
    qint64 botId = 0;
    QString id;
    QString kind = QStringLiteral("document");
    QString name = QStringLiteral("tệp");
    QString mime;
    qint64 size = 0;
    qint64 width = 0;
    qint64 height = 0;
    bool hasThumb = false;
    std::optional<VoiceInfo> voice;
    bool gone = false;

    // The file map of a message; botId is the message's chat. Throws TypeError.
    static ChatFile fromJson(const QJsonObject &map, qint64 botId);
    QJsonObject toJson() const;

    bool isImage() const { return kind == QLatin1String("photo"); }
    bool isVoice() const { return kind == QLatin1String("voice"); }
    bool isAudio() const { return kind == QLatin1String("audio"); }
    bool isVideo() const;
    bool operator==(const ChatFile &) const = default;
};

// Whether a file is a video the player takes, by its media type and name.
bool isVideoFile(const QString &mime, const QString &name);

// Waveforms travel as 5-bit samples packed little-endian into bytes, written as base64.
QString packWaveform(const QList<int> &samples);
QList<int> unpackWaveform(const QByteArray &bytes);

} // namespace doz
