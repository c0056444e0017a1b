#pragma once

// One account remembered on this device, shown as a card on the sign-in screen and in the
// settings. Cards are values: a copy may change the profile fields and the quick key id, never
// the user id or the last-use time.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace doz {

struct RememberedAccount {
    qint64 userId = 0;
    QString username;
    QString displayName;
    QString avatarKey;
    QString quickKeyId;    // this device's quick sign-in key for the account; empty for none
    double lastUsedAt = 0; // seconds since the Unix epoch, millisecond precision

    // The display name when it holds non-blank text, else the username.
    QString title() const;

    // {"userId", "username", "displayName", "avatarKey", "quickKeyId", "lastUsedAt"}.
    QJsonObject toJson() const;
    // The JSON text of toJson in that key order: equality and hashing go by it.
    QByteArray jsonText() const;
    // None unless the value is an object with an integer "userId" > 0 and a non-empty "username".
    static std::optional<RememberedAccount> fromJson(const QJsonValue &value);

    RememberedAccount copyWith(std::optional<QString> username, std::optional<QString> displayName = {},
                               std::optional<QString> avatarKey = {}, std::optional<QString> quickKeyId = {}) const;

    bool operator==(const RememberedAccount &other) const { return jsonText() == other.jsonText(); }
};

size_t qHash(const RememberedAccount &card, size_t seed = 0);

// Newest first by lastUsedAt; equal times keep their order.
void sortNewestFirst(QList<RememberedAccount> &cards);

} // namespace doz
