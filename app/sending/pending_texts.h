#pragma once

// The signed-in account's texts that the server has not confirmed yet, kept in the secure store so
// that a text is neither lost nor sent twice when the program stops mid-send. One list per account
// and own origin, at most the 50 newest, oldest first; writes land in the order they were asked.

#include "base/pending.h"

#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>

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

class PendingTexts {
public:
    static constexpr int kKept = 50;

    // origin: the own client's origin text (scheme, "://", host, a non-default port).
    PendingTexts(LocalStore *store, const QString &origin);

    // Completes when this write is done (a failed write is ignored).
    QCoro::Task<> save(qint64 userId, QList<PendingText> texts);
    // Sees every earlier save; never fails (nothing readable gives an empty list).
    QCoro::Task<QList<PendingText>> load(qint64 userId);

    QString _key(qint64 userId) const;
    static std::optional<PendingText> _decode(const QJsonValue &value);
    static QList<PendingText> _newest(QList<PendingText> texts);
    // The stored JSON text of a list (already cut to the newest).
    static QString _encode(const QList<PendingText> &texts);

private:
    LocalStore *_store;
    QString _encodedOrigin;
    Pending _writes = Pending::completed();
};

} // namespace doz
