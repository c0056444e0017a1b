/*
 * Turns remembered cards into JSON and back, and treats the JSON text as a card's identity.
 * fromJson refuses a value without a usable id and username, but fills the other fields with
 * defaults when they are absent or of the wrong type. jsonText feeds both operator== and qHash, so
 * a field left out of it would count for neither.
 */
#include "accounts/remembered_account.h"

#include "models/json_read.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace doz {

namespace {

// One JSON value as compact text.
QByteArray valueText(const QJsonValue &value)
{
    // The value is wrapped in an array, since a document's top level is built from an array or
    // object, and the brackets are then cut off: 5 becomes [5], then 5.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QString textOrEmpty(const QJsonObject &o, const char *key)
{
    const QJsonValue v = json::at(o, key);
    return v.isString() ? v.toString() : QString();
}

} // namespace

QString RememberedAccount::title() const
{
    // Trimming serves the blank test only; a name with text keeps its outer spaces.
    return displayName.trimmed().isEmpty() ? username : displayName;
}

QJsonObject RememberedAccount::toJson() const
{
    return {{QStringLiteral("userId"), userId},           {QStringLiteral("username"), username},
            {QStringLiteral("displayName"), displayName}, {QStringLiteral("avatarKey"), avatarKey},
            {QStringLiteral("quickKeyId"), quickKeyId},   {QStringLiteral("lastUsedAt"), lastUsedAt}};
}

QByteArray RememberedAccount::jsonText() const
{
    // QJsonObject sorts its keys; the card's own order is spelled out here.
    return "{\"userId\":" + valueText(userId) + ",\"username\":" + valueText(username)
           + ",\"displayName\":" + valueText(displayName) + ",\"avatarKey\":" + valueText(avatarKey)
           + ",\"quickKeyId\":" + valueText(quickKeyId) + ",\"lastUsedAt\":" + valueText(lastUsedAt) + "}";
}

std::optional<RememberedAccount> RememberedAccount::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue id = json::at(o, "userId");
    const QJsonValue name = json::at(o, "username");
    if (!json::isInt(id) || id.toInteger() <= 0 || !name.isString() || name.toString().isEmpty())
        return std::nullopt;
    RememberedAccount card;
    card.userId = id.toInteger();
    card.username = name.toString();
    card.displayName = textOrEmpty(o, "displayName");
    card.avatarKey = textOrEmpty(o, "avatarKey");
    card.quickKeyId = textOrEmpty(o, "quickKeyId");
    const QJsonValue used = json::at(o, "lastUsedAt");
    // A card without a numeric time gets 0 and so sorts behind those with a positive time.
    card.lastUsedAt = used.isDouble() ? used.toDouble() : 0;
    return card;
}

RememberedAccount RememberedAccount::copyWith(std::optional<QString> username, std::optional<QString> displayName,
                                              std::optional<QString> avatarKey, std::optional<QString> quickKeyId) const
{
    // An absent argument keeps the field, while an empty text overwrites it, which is how a quick
    // key id is cleared.
    RememberedAccount copy = *this;
    if (username)
        copy.username = *username;
    if (displayName)
        copy.displayName = *displayName;
    if (avatarKey)
        copy.avatarKey = *avatarKey;
    if (quickKeyId)
        copy.quickKeyId = *quickKeyId;
    return copy;
}

size_t qHash(const RememberedAccount &card, size_t seed)
{
    return qHash(card.jsonText(), seed);
}

void sortNewestFirst(QList<RememberedAccount> &cards)
{
    // The comparison must stay strict: with >= two equal times would each come before the other,
    // which the sort does not allow.
    std::stable_sort(cards.begin(), cards.end(), [](const RememberedAccount &a, const RememberedAccount &b) {
        return a.lastUsedAt > b.lastUsedAt;
    });
}

} // namespace doz
