#pragma once

#include "keyring/local_store.h"
#include "base/await_gate.h"
#include "base/serial_chain.h"

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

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
// not answer); a call that fails or times out leaves the value in memory for this run. Writing the
// empty text deletes the item, and is skipped for a key the keychain is known not to hold.
//
// The keychain is talked to by one call at a time, reads included: on a locked keyring each call
// out would raise an unlock prompt of its own. Other calls wait for the answer of the one that is
// out, each within its own bound, and ask nothing when it does not come. A call left unanswered
// past its bound means an unlock prompt is open: the keychain stays taken until it is answered. A
// write that could not ask is held in memory (the newest value of each key) and written once the
// keyring answers; reads answer from memory. So one attempt to unlock costs one prompt, and a
// write that times out and lands late is followed by the newer values held behind it, never left
// in effect.
//
// A dismissed prompt is the user's answer (it ends the call that was out past its bound refused):
// from then on the keychain is not asked at all, values stay in memory, and nothing held is
// written, until the user acts again (tryAgain). Dismissing a prompt never brings another one back
// by itself. A refusal that comes in time (no prompt was waiting) stops only that call.
class KeychainStore : public LocalStore {
public:
    static constexpr qint64 keychainWaitMs = 3000;
    static constexpr const char *kWaitingForUnlock = "the keychain is waiting for an unlock";

    explicit KeychainStore(std::unique_ptr<KeychainBackend> backend);
    ~KeychainStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<SecureRead> readChecked(QString key) override;
    QCoro::Task<QString> writeChecked(QString key, QString value) override;
    QCoro::Task<> removeLegacyUploads() override;

    // A call went unanswered past its bound, and no call has been answered with an unlock since.
    bool waitingForUnlock() const override { return _suspect; }
    QCoro::Task<bool> keyringAnswer() override;
    void tryAgain() override { _refused = false; }
    // The keychain refused (or its prompt was dismissed) and the user has not acted since.
    bool refused() const { return _refused; }
    // Every key that holds an item under the service; none when the keychain could not say.
    QCoro::Task<std::optional<QStringList>> listKeys();

private:
    struct DoorWait;
    struct DoorAwaiter;
    // One keychain call: reached is false when it never went out (it waited past its bound for the
    // call that was out); answer is none when it went out and was not answered in time.
    struct Asked {
        bool reached = true;
        std::optional<KeychainAnswer> answer;
    };
    // What a write does when its call passes its bound (timedOut), and with an answer after it (late).
    struct Hooks {
        std::function<void()> timedOut;
        std::function<void(const KeychainAnswer &)> late;
    };
    QCoro::Task<Asked> ask(std::function<void(KeychainBackend::Done)> call, Hooks hooks = {});
    // "" when the keychain answered Ok (or NotFound when that counts); else why not. A missing
    // secret service is said once in the log.
    QString problemOf(const std::optional<KeychainAnswer> &answer, bool notFoundIsOk);
    // One write inside its turn of the chain.
    QCoro::Task<QString> _writeInTurn(QString key, QString value);
    // Writes the held value of the key in a turn of its own, unless a later write took it over.
    QCoro::Task<> _writeHeld(QString key);
    // The call that was out has its answer (in time or late): the next waiting call goes.
    void _answered(const KeychainAnswer &answer);
    // An answer that shows the keyring open: the prompt is over, held values are written.
    void _unlocked();

    std::unique_ptr<KeychainBackend> _backend;
    MemoryStore _mirror;
    QHash<QString, QString> _persisted; // values known to be in the keychain ("" for no item)
    SerialChain _chain;
    bool _saidNoService = false;
    bool _suspect = false; // a call went unanswered and no unlock was seen since
    bool _refused = false; // refused or dismissed; not asked until tryAgain
    // Told the keyring's answer once the prompt that is open ends (made when a call passes its bound).
    std::shared_ptr<SharedOutcome<bool>> _promptEnd;
    bool _out = false;                            // a call is out and not yet answered
    std::vector<std::shared_ptr<DoorWait>> _door; // calls waiting to talk to the keychain
    // Ends the call that is out, as closed, when the store goes: a keyring that never answers must
    // not leave that call waiting for ever.
    std::function<void()> _closeOut;
    QHash<QString, QString> _held; // newest values not yet taken by the keychain
    QSet<QString> _flushing;       // held keys whose write is queued
    // Cleared when the store goes: a call whose answer comes later ends without touching it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The one keychain of the process, made on first use and kept until the process ends.
KeychainStore &sharedKeychain();
// The process's store of device items (secrets in that keychain, the rest in the shared private
// file, device_items.h), made on first use and kept until the process ends.
LocalStore &sharedLocalStore();

} // namespace doz
