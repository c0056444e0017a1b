#pragma once

// The device's key-value store as the application sees it: secrets (session tokens, quick sign-in
// keys, the room device key) in the keychain, every other item in the shared private file. Nothing
// but a token read then waits on the desktop's keyring, and rewriting a record costs no prompt.

#include "keyring/local_store.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class KeychainStore;
template<typename T>
class SharedOutcome;

// Whether the keychain is the place of the item under this key.
bool isSecretKey(const QString &key);

class DeviceItemStore : public LocalStore {
public:
    // The marker, in the file, of a device whose keychain items have been moved.
    static constexpr const char *kMovedKey = "zazazid.keychain_moved.v1";

    // Both outlive the store.
    DeviceItemStore(KeychainStore &keychain, LocalStore &file);
    ~DeviceItemStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    // A non-secret item the file lacks reports a problem until the keychain's items have been
    // moved: a one-time take-over of it then looks again later.
    QCoro::Task<SecureRead> readChecked(QString key) override;
    QCoro::Task<QString> writeChecked(QString key, QString value) override;
    QCoro::Task<> removeLegacyUploads() override;

    bool waitingForUnlock() const override;
    QCoro::Task<bool> keyringAnswer() override;
    void tryAgain() override;
    QCoro::Task<bool> moveOutOfKeychain() override;

private:
    QCoro::Task<bool> _move();
    QCoro::Task<bool> _moved();
    // The moved value is on disk (a file store that is not a private file is taken at its word).
    bool _onDisk(const QString &key, const QString &value) const;

    KeychainStore &_keychain;
    LocalStore &_file;
    std::shared_ptr<SharedOutcome<bool>> _moving; // the move that runs, if any
};

} // namespace doz
