#pragma once

// The installation's one device key pair for group rooms: its public key goes with every start or
// join request and is what other members seal room keys to. The private key lives in the keychain;
// every caller of the process gets the same pair.

#include "device_key.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;

// The keychain could not read or write the device key; the text is the store's reported problem.
class DeviceKeyUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeviceKeyStore {
public:
    static constexpr const char *kEntry = "zazazid.room_device_key";

    virtual ~DeviceKeyStore();
    // The pair, made and stored on first use.
    virtual QCoro::Task<dov::DeviceKeyPair> load() = 0;
};

// The store over a read and a write of texts that throw when the keychain failed. Loads run one
// after another, so two first loads never make two keys; a failed load caches nothing.
class StoredDeviceKeyStore : public DeviceKeyStore {
public:
    using Read = std::function<QCoro::Task<std::optional<QString>>(QString key)>;
    using Write = std::function<QCoro::Task<>(QString key, QString value)>;

    StoredDeviceKeyStore(Read read, Write write);
    ~StoredDeviceKeyStore() override;

    QCoro::Task<dov::DeviceKeyPair> load() override;

private:
    struct Core;
    static QCoro::Task<dov::DeviceKeyPair> _load(std::shared_ptr<Core> core);

    // Shared with loads in flight, so that a store going away mid-load frees nothing they touch.
    std::shared_ptr<Core> _core;
};

// The store over the device's secure store: a problem it reports fails that load.
class SecureDeviceKeyStore : public StoredDeviceKeyStore {
public:
    explicit SecureDeviceKeyStore(LocalStore &store);
};

std::shared_ptr<DeviceKeyStore> createDeviceKeyStore(LocalStore &store);

} // namespace doz
