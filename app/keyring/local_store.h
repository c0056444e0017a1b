#pragma once

#include <QHash>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// What one checked read found: the value (or none), and why the keychain could not answer ("" when
// it did; a missing item is an answer).
struct SecureRead {
    std::optional<QString> value;
    QString problem;
};

// The device's secure key-value store of texts. Operations never fail towards the caller. There is
// no delete: a caller clears a key by writing the empty text, and readers treat empty as absent.
class LocalStore {
public:
    // The problem of a call that ended because its store went: nothing of the store may be touched.
    static constexpr const char *kClosed = "the store was closed";

    virtual ~LocalStore();

    // The same as read and write, telling the caller whether the keychain took part: a read that
    // answers from memory because the keychain failed or was silent reports why, and so does a
    // write that did not reach the keychain ("" when it did). They never throw either.
    virtual QCoro::Task<SecureRead> readChecked(QString key);
    virtual QCoro::Task<QString> writeChecked(QString key, QString value);

    // The stored value, or none.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Completes when the value is stored (or at once when nothing had to change).
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Removes the upload records that older versions kept.
    virtual QCoro::Task<> removeLegacyUploads() = 0;

    // What a store behind the desktop's keyring adds; a store in memory or in a file never waits.
    // A call went out and a prompt of the desktop (unlock, or create a keyring) is still open.
    virtual bool waitingForUnlock() const { return false; }
    // Completes once no prompt is open: true when the keyring is open, false when the user
    // dismissed the prompt or the keyring refused (it is then not asked again until tryAgain).
    virtual QCoro::Task<bool> keyringAnswer();
    // The user acted again (a new sign-in, "save my sign-in"): a refused keyring may be asked again.
    virtual void tryAgain() {}
    // Moves the items that are no secret out of the keychain, once per device (a store that keeps
    // every item in one place has nothing to move). False when the keychain could not say.
    virtual QCoro::Task<bool> moveOutOfKeychain();

    // Keys of the old upload record format: "zazazid.store_upload." and 64 lowercase hex digits.
    // The current "zazazid.store_upload.v2." records do not match.
    static bool isLegacyUploadKey(const QString &key);
};

// The store kept in memory only: the tests' store, and the mirror of the keychain-backed store.
class MemoryStore : public LocalStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> removeLegacyUploads() override;

    // The same without a coroutine, for callers that hold the store directly.
    std::optional<QString> value(const QString &key) const;
    void put(const QString &key, const QString &value) { _values.insert(key, value); }
    void dropLegacyUploads();

    const QHash<QString, QString> &values() const { return _values; }

private:
    QHash<QString, QString> _values;
};

} // namespace doz
