#include "call_rooms/device_key_store.h"

#include "base/copied.h"
#include "base/debug_log.h"
#include "base/serial_chain.h"
#include "keyring/local_store.h"

#include "bytes.h"
#include "errors.h"
#include "primitives.h"

#include <QByteArray>

#include <utility>

namespace doz {

namespace {

QCoro::Task<std::optional<QString>> readDeviceKeyText(LocalStore *store, QString key)
{
    auto reading = store->readChecked(std::move(key));
    SecureRead answer = co_await std::move(reading);
    if (!answer.problem.isEmpty())
        throw DeviceKeyUnavailable(answer.problem.toStdString());
    co_return std::move(answer.value);
}

QCoro::Task<> writeDeviceKeyText(LocalStore *store, QString key, QString value)
{
    auto writing = store->writeChecked(std::move(key), std::move(value));
    const QString problem = co_await std::move(writing);
    if (!problem.isEmpty())
        throw DeviceKeyUnavailable(problem.toStdString());
}

// The pair of a stored text, or none when it is not strict base64url of exactly 32 bytes.
std::optional<dov::DeviceKeyPair> devicePairOf(const QString &text)
{
    try {
        const dov::Secret bytes(dov::unB64u(text));
        if (bytes.bytes().size() != 32)
            return std::nullopt;
        return dov::DeviceKeyPair::fromPrivate(bytes.bytes());
    } catch (const dov::MalformedInput &) {
        return std::nullopt;
    }
}

} // namespace

DeviceKeyStore::~DeviceKeyStore() = default;

struct StoredDeviceKeyStore::Core {
    Read read;
    Write write;
    SerialChain chain;
    std::optional<dov::DeviceKeyPair> cached;
    // The text of a new key whose write failed: a store that keeps what it could not write in
    // memory hands it back, and a key that never reached the keychain is not taken for one.
    std::optional<QString> unsaved;
    bool saidReplaced = false;
};

StoredDeviceKeyStore::StoredDeviceKeyStore(Read read, Write write) : _core(std::make_shared<Core>())
{
    _core->read = std::move(read);
    _core->write = std::move(write);
}

StoredDeviceKeyStore::~StoredDeviceKeyStore() = default;

QCoro::Task<dov::DeviceKeyPair> StoredDeviceKeyStore::load()
{
    return _load(_core);
}

QCoro::Task<dov::DeviceKeyPair> StoredDeviceKeyStore::_load(std::shared_ptr<Core> core)
{
    SerialChain::Turn turn = core->chain.take();
    auto previous = turn.wait();
    co_await previous;
    if (core->cached)
        co_return copied(*core->cached);

    auto reading = core->read(QString::fromLatin1(kEntry));
    const std::optional<QString> stored = co_await std::move(reading);
    std::optional<dov::DeviceKeyPair> pair;
    if (stored && !stored->isEmpty() && stored != core->unsaved) {
        pair = devicePairOf(*stored);
        // A value that can never load would fail every join for ever; a new pair costs the others
        // a changed key, as after a reinstall.
        if (!pair && !core->saidReplaced) {
            core->saidReplaced = true;
            zlog(QStringLiteral("room device key"),
                 QStringLiteral("the stored key is unreadable; a new one replaces it"));
        }
    }
    if (!pair) {
        const dov::DeviceKeyPair fresh = dov::DeviceKeyPair::generate();
        const QString text = dov::b64u(fresh.privateKey());
        try {
            auto writing = core->write(QString::fromLatin1(kEntry), text);
            co_await std::move(writing);
        } catch (...) {
            core->unsaved = text;
            throw;
        }
        pair = fresh;
    }
    core->unsaved.reset();
    core->cached = pair;
    co_return std::move(*pair);
}

SecureDeviceKeyStore::SecureDeviceKeyStore(LocalStore &store)
    : StoredDeviceKeyStore(
        [s = &store](QString key) { return readDeviceKeyText(s, std::move(key)); },
        [s = &store](QString key, QString value) { return writeDeviceKeyText(s, std::move(key), std::move(value)); })
{
}

std::shared_ptr<DeviceKeyStore> createDeviceKeyStore(LocalStore &store)
{
    return std::make_shared<SecureDeviceKeyStore>(store);
}

} // namespace doz
