#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>

// A device's X25519 key pair: the long-term device key, and the one-use ephemeral keys of boxes.
namespace doz::dov {

class DeviceKeyPair {
public:
    // The pair whose private key is these 32 bytes; InvalidArgument "Khoá riêng cần 32 byte" otherwise.
    static DeviceKeyPair fromPrivate(QByteArrayView privateKey);
    // A fresh pair from 32 bytes of the secure random generator.
    static DeviceKeyPair generate();

    DeviceKeyPair(const DeviceKeyPair &other);
    DeviceKeyPair &operator=(const DeviceKeyPair &other);
    ~DeviceKeyPair();

    // Valid while this pair lives; the bytes are wiped when it goes.
    QByteArrayView privateKey() const { return {m_private.data(), qsizetype(m_private.size())}; }
    const QByteArray &publicKey() const { return m_public; }
    // The text sent as the device's public key when joining a room.
    QString publicB64u() const;

private:
    DeviceKeyPair(QByteArrayView privateKey, QByteArray publicKey);

    std::array<char, 32> m_private{};
    QByteArray m_public;
};

// n bytes from the platform's cryptographically secure generator.
QByteArray secureRandomBytes(qsizetype n = 32);

} // namespace doz::dov
