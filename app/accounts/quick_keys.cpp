/*
 * Answers key-store requests without a device and edits the stale-key record as plain JSON values.
 * Of the four operations, create and sign throw QuickKeyError while status and remove complete
 * normally. The record functions store nothing: withChange returns the changed object and its
 * caller has to save it.
 */
#include "accounts/quick_keys.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>

namespace doz {

QString quickFailureName(QuickFailure failure)
{
    switch (failure) {
    case QuickFailure::failed:
        break;
    }
    return QStringLiteral("failed");
}

// _text is declared last, so toString() reads a finished _failure and _detail; what() can then
// hand out a pointer that lasts as long as the error.
QuickKeyError::QuickKeyError(QuickFailure failure, QString detail)
    : _failure(failure), _detail(std::move(detail)), _text(toString().toUtf8())
{
}

QString QuickKeyError::toString() const
{
    QString text = QStringLiteral("QuickKeyError(") + quickFailureName(_failure);
    if (!_detail.isEmpty())
        text += QLatin1Char(' ') + _detail;
    return text + QLatin1Char(')');
}

QString quickAlias(const QString &keyId)
{
    return QStringLiteral("zazazid.quick.") + keyId;
}

QuickKeyStore::~QuickKeyStore() = default;

QCoro::Task<QuickKind> NoQuickKey::status()
{
    co_return QuickKind::none;
}

QCoro::Task<> NoQuickKey::create(QString, QByteArray)
{
    // The co_return below is never reached but makes this a coroutine, so the error comes out at
    // co_await and not at the call.
    throw QuickKeyError(QuickFailure::failed);
    co_return;
}

QCoro::Task<QByteArray> NoQuickKey::sign(QString, QByteArray, QString)
{
    throw QuickKeyError(QuickFailure::failed);
    co_return QByteArray();
}

QCoro::Task<> NoQuickKey::remove(QString)
{
    co_return;
}

QuickKeyStore &quickKey()
{
    static NoQuickKey store;
    return store;
}

namespace quick_stale {

QJsonObject withChange(QJsonObject record, const QString &origin, qint64 userId, const QString &keyId, bool remove)
{
    const QJsonValue here = record.value(origin);
    QJsonObject users = here.isObject() ? here.toObject() : QJsonObject{};
    const QString user = QString::number(userId);
    // A set absorbs duplicates: adding "a" twice to ["b"] still gives ["a","b"].
    QSet<QString> ids;
    for (const QJsonValue &id : users.value(user).toArray()) {
        if (id.isString())
            ids.insert(id.toString());
    }
    if (remove)
        ids.remove(keyId);
    else
        ids.insert(keyId);
    if (ids.isEmpty()) {
        users.remove(user);
    } else {
        QStringList sorted(ids.begin(), ids.end());
        std::sort(sorted.begin(), sorted.end());
        users.insert(user, QJsonArray::fromStringList(sorted));
    }
    record.insert(origin, users);
    return record;
}

QStringList idsOf(const QJsonObject &record, const QString &origin, qint64 userId)
{
    QStringList ids;
    // A missing origin or user ends as an empty array here, so the result is an empty list.
    const QJsonValue list = record.value(origin).toObject().value(QString::number(userId));
    for (const QJsonValue &id : list.toArray()) {
        if (id.isString())
            ids.append(id.toString());
    }
    return ids;
}

} // namespace quick_stale

} // namespace doz
