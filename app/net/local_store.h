#pragma once

#include <QHash>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// The device's secure key-value store of texts. Operations never fail towards the caller; an empty
// value removes the key.
class LocalStore {
public:
    virtual ~LocalStore();

    // The stored value, or none.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Completes when the value is stored (or at once when nothing had to change).
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Removes the upload records that older versions kept.
    virtual QCoro::Task<> removeLegacyUploads() = 0;

    static bool isLegacyUploadKey(const QString &key);
};

// The store kept in memory only: the fallback when no secret service answers, and the tests' store.
class MemoryStore : public LocalStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> removeLegacyUploads() override;

    const QHash<QString, QString> &values() const { return _values; }

private:
    QHash<QString, QString> _values;
};

} // namespace doz
