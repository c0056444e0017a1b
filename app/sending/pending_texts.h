#pragma once

// The signed-in account's texts that the server has not confirmed yet (the outbox), kept on the
// device so that a text is neither lost nor sent twice when the program stops mid-send. One list
// per account and own origin, every text the composer accepted, oldest first; writes land in the
// order they were asked. The list lives in the account's private file; older versions kept it in
// the keychain, from where it is taken over once.

// Qt first: moc reads this header.
#include <QObject>

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;

struct PendingText {
    qint64 chat = 0;
    QString clientId; // the stored form, with ":"
    QString text;
    QDateTime date;
    std::optional<qint64> replyTo;
    QString epoch; // empty when none
    std::optional<qint64> pts;
    bool mayHaveArrived = true;
    bool person = false;
    bool operator==(const PendingText &) const = default;
};

class PendingTexts : public QObject {
    Q_OBJECT
public:
    // Where the list of an account is kept.
    using StoreOf = std::function<LocalStore *(qint64 userId)>;

    // origin: the own client's origin text (scheme, "://", host, a non-default port).
    PendingTexts(LocalStore *store, const QString &origin);
    PendingTexts(StoreOf storeOf, const QString &origin);

    // Completes when this write is done (a failed write is ignored here: the store tries again).
    QCoro::Task<> save(qint64 userId, QList<PendingText> texts);
    // Sees every earlier save; never fails (nothing readable gives an empty list).
    QCoro::Task<QList<PendingText>> load(qint64 userId);

    // The list an older version kept under the same key in the keychain. answered is false when the
    // keychain could not say (locked, silent, absent): the list is then looked for again next time.
    struct Legacy {
        bool answered = false;
        QList<PendingText> texts;
    };
    QCoro::Task<Legacy> loadLegacy(LocalStore *keychain, qint64 userId) const;
    // Removes the keychain's copy once the list is safe in the account's file.
    QCoro::Task<> dropLegacy(LocalStore *keychain, qint64 userId) const;

    QString _key(qint64 userId) const;
    static std::optional<PendingText> _decode(const QJsonValue &value);
    // Every text, oldest first (ties keep their list order).
    static QList<PendingText> _newest(QList<PendingText> texts);
    static QList<PendingText> _decodeList(const QString &stored);
    // The stored JSON text of a list (already cut to the newest).
    static QString _encode(const QList<PendingText> &texts);

    struct Writes;

signals:
    // On the UI thread each time the store refuses a write of a list.
    void writeRefused();

private:
    StoreOf _storeOf;
    QString _encodedOrigin;
    std::shared_ptr<Writes> _writes;
};

} // namespace doz
