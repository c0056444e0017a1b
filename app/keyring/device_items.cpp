/*
 * Routes each call by its key to the keychain or to the file, and moves the keychain's plain items
 * into the file. Callers of moveOutOfKeychain share one running _move, which copies the items,
 * checks them on disk and then writes the marker that _moved reads. Until that marker is there,
 * readChecked cannot treat a plain item the file lacks as absent.
 */
#include "keyring/device_items.h"

#include "base/await_gate.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "keyring/local_store_io.h"
#include "keyring/private_file.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <utility>

namespace doz {

namespace {

const QString kQuickPrefix = QStringLiteral("zazazid.quick.");

// Runs detached, so the list is taken by value and lives in the coroutine's frame; the keychain is
// a reference and must outlive the run. Writing the empty text is how a key is deleted, and each
// delete is awaited before the next starts.
QCoro::Task<> removeFromKeychain(KeychainStore &keychain, QStringList keys)
{
    for (const QString &key : std::as_const(keys)) {
        auto removed = keychain.writeChecked(key, QString());
        co_await removed;
    }
}

} // namespace

bool isSecretKey(const QString &key)
{
    // The dot keeps the prefix exact: "zazazid.session.a" is a secret, "zazazid.sessions" is not.
    if (key == QLatin1String("zazazid.session") || key.startsWith(QLatin1String("zazazid.session.")))
        return true;
    if (key == QLatin1String("zazazid.room_device_key"))
        return true;
    // Quick sign-in keys are "zazazid.quick." + a key id; the records about them are not keys.
    return key.startsWith(kQuickPrefix) && key != QLatin1String("zazazid.quick.stale.v1")
           && key != QLatin1String("zazazid.quick.later.v1");
}

DeviceItemStore::DeviceItemStore(KeychainStore &keychain, LocalStore &file) : _keychain(keychain), _file(file) {}

DeviceItemStore::~DeviceItemStore() = default;

QCoro::Task<std::optional<QString>> DeviceItemStore::read(QString key)
{
    // The store is picked before the key is moved away below. The cast gives both branches one
    // type.
    LocalStore &store = isSecretKey(key) ? static_cast<LocalStore &>(_keychain) : _file;
    auto task = store.read(std::move(key));
    co_return co_await task;
}

QCoro::Task<> DeviceItemStore::write(QString key, QString value)
{
    LocalStore &store = isSecretKey(key) ? static_cast<LocalStore &>(_keychain) : _file;
    auto task = store.write(std::move(key), std::move(value));
    co_await task;
}

QCoro::Task<SecureRead> DeviceItemStore::readChecked(QString key)
{
    if (isSecretKey(key)) {
        auto task = _keychain.readChecked(std::move(key));
        co_return co_await task;
    }
    auto task = _file.read(key);
    std::optional<QString> value = co_await task;
    if (value)
        co_return SecureRead{std::move(value), QString()};
    auto moved = _moved();
    const bool done = co_await moved;
    co_return SecureRead{std::nullopt, done ? QString() : QStringLiteral("the keychain's items are not moved yet")};
}

QCoro::Task<QString> DeviceItemStore::writeChecked(QString key, QString value)
{
    if (isSecretKey(key)) {
        auto task = _keychain.writeChecked(std::move(key), std::move(value));
        co_return co_await task;
    }
    auto task = _file.writeChecked(std::move(key), std::move(value));
    co_return co_await task;
}

QCoro::Task<> DeviceItemStore::removeLegacyUploads()
{
    // The old upload records moved with the other items; the move drops the keychain's copies.
    auto task = _file.removeLegacyUploads();
    co_await task;
}

bool DeviceItemStore::waitingForUnlock() const
{
    return _keychain.waitingForUnlock();
}

QCoro::Task<bool> DeviceItemStore::keyringAnswer()
{
    auto task = _keychain.keyringAnswer();
    co_return co_await task;
}

void DeviceItemStore::tryAgain()
{
    _keychain.tryAgain();
}

QCoro::Task<bool> DeviceItemStore::_moved()
{
    auto marker = _file.read(QString::fromLatin1(kMovedKey));
    const std::optional<QString> value = co_await marker;
    // A missing marker compares unequal, so it reads as not moved.
    co_return value == QStringLiteral("1");
}

QCoro::Task<bool> DeviceItemStore::moveOutOfKeychain()
{
    // A caller arriving during a move joins it. After a finished one the marker decides: a move
    // that ended incomplete left none, so a new one starts.
    if (!_moving || _moving->done()) {
        auto done = _moved();
        if (co_await done)
            co_return true;
        // Looked at again because another caller may have started a move while the marker was
        // being read; otherwise two would run at once.
        if (!_moving || _moving->done()) {
            auto outcome = std::make_shared<SharedOutcome<bool>>();
            _moving = outcome;
            // Captures nothing: parameters are copied into the coroutine's frame, while captures
            // would be gone with the lambda at the end of this block.
            auto run = [](DeviceItemStore *self, std::shared_ptr<SharedOutcome<bool>> into) -> QCoro::Task<> {
                auto move = self->_move();
                into->succeed(co_await move);
            };
            detach(run(this, outcome), "keychain move");
        }
    }
    // The local copy keeps this outcome alive even if a later call replaces _moving during the
    // wait.
    const std::shared_ptr<SharedOutcome<bool>> moving = _moving;
    const bool moved = co_await SharedOutcome<bool>::wait(moving);
    co_return moved;
}

bool DeviceItemStore::_onDisk(const QString &key, const QString &value) const
{
    const auto *file = dynamic_cast<const PrivateFileStore *>(&_file);
    if (!file)
        return true;
    // A missing or unparsable file gives an empty object, so a non-empty value does not match and
    // its item stays in the keychain.
    const QJsonObject onDisk = QJsonDocument::fromJson(file->file().readNow().value_or(QString()).toUtf8()).object();
    return onDisk.value(key).toString() == value;
}

QCoro::Task<bool> DeviceItemStore::_move()
{
    auto listing = _keychain.listKeys();
    const std::optional<QStringList> keys = co_await listing;
    // Without a listing nothing is touched and no marker is written, so a later call can try
    // again.
    if (!keys)
        co_return false;
    bool complete = true;
    QStringList taken;
    for (const QString &key : *keys) {
        if (isSecretKey(key))
            continue;
        if (isLegacyUploadKey(key)) { // records of a format no version reads any more
            taken << key;
            continue;
        }
        auto reading = _keychain.readChecked(key);
        const SecureRead old = co_await reading;
        if (!old.problem.isEmpty()) {
            // One unreadable item withholds the marker but does not stop the rest. If b fails
            // among a, b and c, then a and c still move and the next run deals with b.
            complete = false;
            continue;
        }
        const QString value = old.value.value_or(QString());
        // Empty counts as absent: there is nothing to copy, yet the key is still taken for
        // removal.
        if (!value.isEmpty()) {
            // A value the file holds was written by this version: it is newer than the keychain's.
            auto current = _file.read(key);
            const std::optional<QString> kept = co_await current;
            if (!kept) {
                auto writing = _file.write(key, value);
                co_await writing;
                if (!_onDisk(key, value)) {
                    complete = false; // left in the keychain for the next try
                    continue;
                }
            }
        }
        taken << key;
    }
    if (!taken.isEmpty())
        zlog(QStringLiteral("secure store"), QStringLiteral("moved %1 items out of the keychain").arg(taken.size()));
    if (complete) {
        // Written after the values. If the run stops before this, the next one finds the copied
        // values in the file and keeps them.
        auto marking = _file.write(QString::fromLatin1(kMovedKey), QStringLiteral("1"));
        co_await marking;
    }
    // Safe in the file: the keychain's copies go, without holding anyone up.
    detach(removeFromKeychain(_keychain, taken), "keychain move");
    co_return complete;
}

LocalStore &sharedLocalStore()
{
    static auto *store = new DeviceItemStore(sharedKeychain(), sharedDeviceFiles().cache());
    return *store;
}

} // namespace doz
