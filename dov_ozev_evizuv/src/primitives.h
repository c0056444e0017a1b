#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <utility>

// The standard primitives the scheme is built from, over the platform's libcrypto. Failures of the
// library itself are InvalidState; a refused input says so in its own terms.
namespace doz::dov {

// The X25519 shared secret of a 32-byte private key and a 32-byte public key (RFC 7748). Throws
// InvalidArgument "Khoá công khai bậc thấp" when libcrypto refuses the agreement, which it does for
// an all-zero result (a low-order public key).
QByteArray x25519(QByteArrayView privateKey, QByteArrayView publicKey);

// The X25519 public key of a 32-byte private key.
QByteArray x25519PublicKey(QByteArrayView privateKey);

// HKDF with HMAC-SHA-256 (RFC 5869); an empty salt is the hash length of zero bytes.
QByteArray hkdfSha256(QByteArrayView secret, QByteArrayView salt, QByteArrayView info, qsizetype length);

// AES-256-GCM with a 96-bit nonce: the ciphertext followed by the 16-byte tag.
QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plaintext);

// The inverse of aesGcmSeal; throws InvalidArgument when the tag does not authenticate.
QByteArray aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView sealed);

QByteArray sha256(QByteArrayView data);

// Wipes a secret held in a byte array this code owns alone.
void wipe(QByteArray &secret);

// A secret this code owns alone, wiped when it goes out of scope on every path, a throw included.
class Secret {
public:
    explicit Secret(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    ~Secret() { wipe(m_bytes); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

} // namespace doz::dov
