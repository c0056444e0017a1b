/*
 * Builds X25519 key pairs and wipes their private half on destruction. Both factories end in
 * fromPrivate, which checks the size and derives the public key, so the two halves of a new pair
 * match.
 */
#include "device_key.h"

#include "bytes.h"
#include "errors.h"
#include "primitives.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace doz::dov {

DeviceKeyPair::DeviceKeyPair(QByteArrayView privateKey, QByteArray publicKey) : m_public(std::move(publicKey))
{
    // Copies 32 bytes without looking at the size; fromPrivate has checked it.
    std::copy_n(privateKey.data(), m_private.size(), m_private.data());
}

DeviceKeyPair::DeviceKeyPair(const DeviceKeyPair &other) = default;

DeviceKeyPair &DeviceKeyPair::operator=(const DeviceKeyPair &other) = default;

DeviceKeyPair::~DeviceKeyPair()
{
    // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(m_private.data(), m_private.size());
}

DeviceKeyPair DeviceKeyPair::fromPrivate(QByteArrayView privateKey)
{
    if (privateKey.size() != 32)
        throw InvalidArgument("Khoá riêng cần 32 byte");
    return DeviceKeyPair(privateKey, x25519PublicKey(privateKey));
}

DeviceKeyPair DeviceKeyPair::generate()
{
    const Secret seed(secureRandomBytes(32));
    return fromPrivate(seed.bytes());
}

QString DeviceKeyPair::publicB64u() const
{
    return b64u(m_public);
}

QByteArray secureRandomBytes(qsizetype n)
{
    QByteArray out(n, Qt::Uninitialized);
    // Any result but 1 throws, so the uninitialised buffer is never returned as random bytes.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(n)) != 1)
        throw InvalidState("libcrypto: RAND_bytes");
    return out;
}

} // namespace doz::dov
