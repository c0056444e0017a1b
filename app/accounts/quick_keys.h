#pragma once

// Quick sign-in with a key held by the device. This system's key store offers no quick sign-in
// ability, creates no keys and signs nothing, so quick sign-in is never offered; what runs is the
// bookkeeping of key ids that earlier data may hold (see the stale record below).

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <exception>

#include <qcoro/qcorotask.h>

namespace doz {

enum class QuickKind { none, notEnrolled, face, touch, fingerprintOrFace };

enum class QuickFailure { failed };

QString quickFailureName(QuickFailure failure);

class QuickKeyError : public std::exception {
public:
    QuickKeyError(QuickFailure failure, QString detail = {});
    QuickFailure failure() const { return _failure; }
    const QString &detail() const { return _detail; }
    // "QuickKeyError(failed)" or "QuickKeyError(failed <detail>)".
    QString toString() const;
    const char *what() const noexcept override { return _text.constData(); }

private:
    QuickFailure _failure;
    QString _detail;
    QByteArray _text;
};

// "zazazid.quick." + the key id: the name the device key store would hold the key under.
QString quickAlias(const QString &keyId);

// The device key store: a replaceable component with four operations.
class QuickKeyStore {
public:
    virtual ~QuickKeyStore();
    virtual QCoro::Task<QuickKind> status() = 0;
    virtual QCoro::Task<> create(QString alias, QByteArray enrolment) = 0;
    virtual QCoro::Task<QByteArray> sign(QString alias, QByteArray message, QString prompt) = 0;
    virtual QCoro::Task<> remove(QString alias) = 0; // "delete"
};

// This system's key store: no ability, no keys; deleting completes at once.
class NoQuickKey : public QuickKeyStore {
public:
    QCoro::Task<QuickKind> status() override;
    QCoro::Task<> create(QString alias, QByteArray enrolment) override;
    QCoro::Task<QByteArray> sign(QString alias, QByteArray message, QString prompt) override;
    QCoro::Task<> remove(QString alias) override;
};

// The process's device key store.
QuickKeyStore &quickKey();

// The stale key record "zazazid.quick.stale.v1": {origin: {"<user id>": [key id, ...]}}, each
// list ascending. Key ids of forgotten cards wait there until the next password sign-in of their
// user on that origin deletes them on the server.
namespace quick_stale {

inline constexpr const char *kKey = "zazazid.quick.stale.v1";
// "zazazid.quick.later.v1": {origin: [user id, ...]} of users who put off a quick sign-in offer.
inline constexpr const char *kLaterKey = "zazazid.quick.later.v1";

// The record with one key id added to (or removed from) the user's list of that origin. A user
// left with no ids loses the entry; the origin's object stays, even empty.
QJsonObject withChange(QJsonObject record, const QString &origin, qint64 userId, const QString &keyId, bool remove);
// The user's key ids of that origin, in stored order (texts only).
QStringList idsOf(const QJsonObject &record, const QString &origin, qint64 userId);

} // namespace quick_stale

} // namespace doz
