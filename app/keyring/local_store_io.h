#pragma once

#include "keyring/local_store.h"
#include "base/serial_chain.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace doz {

// What the keychain answered to one call.
struct KeychainAnswer {
    enum Status {
        Ok,        // done; value or keys hold the answer of a read or a listing
        NotFound,  // a read found no item for the key
        Failed,    // the keychain refused or broke
        NoService, // no secret service is there to ask
    };
    Status status = Failed;
    QString value;
    QStringList keys;
};

// The platform keychain as the store sees it: one item per key, all under one service name.
// Each call answers once through done, possibly never (a locked keyring that waits for a prompt);
// the store bounds every wait.
class KeychainBackend {
public:
    using Done = std::function<void(KeychainAnswer)>;
    virtual ~KeychainBackend();

    virtual void read(const QString &key, Done done) = 0;
    virtual void write(const QString &key, const QString &value, Done done) = 0;
    virtual void remove(const QString &key, Done done) = 0;
    // Every key that holds an item under the service.
    virtual void listKeys(Done done) = 0;
};

// The desktop's Secret Service: items through QtKeychain, the listing straight over D-Bus.
// Never falls back to a plain-text file. bus is where the service is looked for (the session bus;
// QtKeychain itself always uses the session bus).
class SecretServiceBackend : public QObject, public KeychainBackend {
    Q_OBJECT
public:
    static constexpr const char *defaultService = "zazazid";

    explicit SecretServiceBackend(QString service = QString::fromLatin1(defaultService),
                                  QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~SecretServiceBackend() override;

    void read(const QString &key, Done done) override;
    void write(const QString &key, const QString &value, Done done) override;
    void remove(const QString &key, Done done) override;
    void listKeys(Done done) override;

private:
    enum class Presence { Unknown, Probing, Present, Absent };
    // Runs go once it is known whether a secret service can be reached on the session bus.
    void whenProbed(std::function<void()> go, Done done);
    void probe();

    QString _service;
    QDBusConnection _bus;
    Presence _presence = Presence::Unknown;
    std::vector<std::function<void()>> _afterProbe;
};

// The keychain-backed store with an in-memory mirror. Keychain writes run one at a time in call
// order. Every keychain call is bounded on its own (a locked keyring whose prompt is still open does
// not answer); a call that fails or times out leaves the value in memory for this run, and the next
// call asks the keychain again. Writing the empty text deletes the item, and is skipped for a key
// the keychain is known not to hold.
class KeychainStore : public LocalStore {
public:
    static constexpr qint64 keychainWaitMs = 3000;

    explicit KeychainStore(std::unique_ptr<KeychainBackend> backend);
    ~KeychainStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<SecureRead> readChecked(QString key) override;
    QCoro::Task<QString> writeChecked(QString key, QString value) override;
    QCoro::Task<> removeLegacyUploads() override;

private:
    QCoro::Task<std::optional<KeychainAnswer>> ask(std::function<void(KeychainBackend::Done)> call);
    // "" when the keychain answered Ok (or NotFound when that counts); else why not. A missing
    // secret service is said once in the log.
    QString problemOf(const std::optional<KeychainAnswer> &answer, bool notFoundIsOk);

    std::unique_ptr<KeychainBackend> _backend;
    MemoryStore _mirror;
    QHash<QString, QString> _persisted; // values known to be in the keychain ("" for no item)
    SerialChain _chain;
    bool _saidNoService = false;
    // Cleared when the store goes: a call whose answer comes later ends without touching it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The one store of the process, made on first use and kept until the process ends.
LocalStore &sharedLocalStore();

} // namespace doz
