#pragma once

// The signed-in account as the server describes it: profile, feature switches and limits.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace doz {

struct ServerFeatures {
    bool stt = false;
    bool tts = false;
    bool voiceChat = false;
    bool peopleChat = false;
    bool calls = false;
    bool groupFiles = false;
    bool groupCalls = false;
    bool pushFcm = false;
    QJsonObject raw; // the object as sent; other keys are read from it where needed

    // Never throws: a switch is on only for the literal true.
    static ServerFeatures fromJson(const QJsonValue &value);
    bool operator==(const ServerFeatures &) const = default;
};

struct AccountLimits {
    static constexpr qint64 kDefaultFileBytes = 52'428'800; // 50 MiB
    qint64 fileBytes = kDefaultFileBytes;
    std::optional<QJsonObject> store; // the resumable file store, when offered

    // Never throws.
    static AccountLimits fromJson(const QJsonValue &value);
    bool operator==(const AccountLimits &) const = default;
};

struct Account {
    qint64 id = 0;
    QString username;
    QString name;
    QString avatar; // empty: none
    QString about;
    ServerFeatures features;
    AccountLimits limits;

    // Throws TypeError.
    static Account fromJson(const QJsonObject &map);
    Account withAvatar(const QString &avatarId) const;
    Account withAbout(const QString &text) const;
    bool operator==(const Account &) const = default;
};

// Copying a message into a chat failed ("copy_failed" frame).
struct CopyFailed {
    qint64 botId = 0;
    qint64 sourceId = 0;
    std::optional<qint64> sourceChat;

    // None unless "bot_id" and "source_id" are integers.
    static std::optional<CopyFailed> tryParse(const QJsonObject &frame);
    bool operator==(const CopyFailed &) const = default;
};

} // namespace doz
