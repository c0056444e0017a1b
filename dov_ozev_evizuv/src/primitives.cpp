/*
 * Wraps libcrypto's X25519, HKDF, AES-256-GCM and SHA-256 in functions that take byte views and
 * return new byte arrays. The libcrypto objects sit in unique_ptrs with matching deleters, so a
 * throw halfway still frees them. Failures split two ways: refused() throws InvalidState when
 * libcrypto or a key or nonce size check says no, while InvalidArgument marks a low-order peer
 * key, a missing tag or a failed authentication. A returned secret is not wiped here; the caller
 * clears it with wipe() or holds it in a Secret.
 */
#include "primitives.h"

#include "errors.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace doz::dov {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF *p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char *bytesOf(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

// The non-const data() detaches a shared array first, so libcrypto writes into this array's own
// buffer.
unsigned char *bytesOf(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}

// Being noreturn, it lets callers use a pointer straight after the null check without a return of
// their own.
[[noreturn]] void refused(const char *what)
{
    throw InvalidState(std::string("libcrypto: ") + what);
}

// The size goes to libcrypto unchecked; anything but 32 bytes yields a null key and ends in
// InvalidState.
Pkey x25519Private(QByteArrayView privateKey)
{
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(privateKey), size_t(privateKey.size())));
    if (!key)
        refused("X25519 private key");
    return key;
}

} // namespace

QByteArray x25519PublicKey(QByteArrayView privateKey)
{
    const Pkey key = x25519Private(privateKey);
    QByteArray out(32, Qt::Uninitialized);
    // Goes in as the buffer's capacity and comes back as the bytes written, hence the second check
    // against 32.
    size_t length = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), bytesOf(out), &length) != 1 || length != 32)
        refused("X25519 public key");
    return out;
}

QByteArray x25519(QByteArrayView privateKey, QByteArrayView publicKey)
{
    const Pkey own = x25519Private(privateKey);
    // A public key of the wrong length fails here as InvalidState, before the low-order check is
    // reached.
    const Pkey peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(publicKey), size_t(publicKey.size())));
    if (!peer)
        refused("X25519 public key");
    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1)
        refused("X25519 derive");
    QByteArray secret(32, Qt::Uninitialized);
    size_t length = 32;
    // libcrypto refuses a peer whose agreement comes out all zero (u = 0, 1 and the other small-order
    // points): that is the low-order key.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1
        || EVP_PKEY_derive(ctx.get(), bytesOf(secret), &length) != 1 || length != 32) {
        // The buffer may already hold part of the agreement, so it is cleared before the throw.
        wipe(secret);
        throw InvalidArgument("Khoá công khai bậc thấp");
    }
    return secret;
}

QByteArray hkdfSha256(QByteArrayView secret, QByteArrayView salt, QByteArrayView info, qsizetype length)
{
    const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        refused("HKDF");
    const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        refused("HKDF context");
    // The parameter constructor wants a non-const char pointer, so the name lives in a local array
    // that lasts until the derive call.
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker. With salt and info both empty only
    // three slots are used, and the end marker moves up behind the key.
    OSSL_PARAM params[5];
    OSSL_PARAM *p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(secret.data()),
                                             size_t(secret.size()));
    // An absent salt is the RFC's default of zero bytes; an empty one given as a parameter is refused.
    if (!salt.isEmpty())
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.data()),
                                                 size_t(salt.size()));
    // Leaving out an empty info gives the same output, since RFC 5869 defaults it to a zero-length
    // string.
    if (!info.isEmpty())
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()),
                                                 size_t(info.size()));
    *p = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    // HKDF with SHA-256 can give at most 255 * 32 = 8160 bytes; a longer request fails here.
    if (EVP_KDF_derive(ctx.get(), bytesOf(out), size_t(length), params) != 1) {
        wipe(out);
        refused("HKDF derive");
    }
    return out;
}

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView plaintext)
{
    // The init call takes bare pointers and reads 32 and 12 bytes whatever the views hold, so the
    // sizes must be checked first.
    if (key.size() != 32 || nonce.size() != 12)
        refused("AES-256-GCM key or nonce size");
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // GCM ciphertext is as long as its plaintext, so 100 bytes in give 116 out, the last 16 being
    // the tag.
    QByteArray out(plaintext.size() + 16, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    // The order is fixed: key and nonce, then the additional data (null output), then the
    // plaintext, then final. The tag can be read only after final.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce)) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytesOf(aad), int(aad.size())) != 1
        || EVP_EncryptUpdate(ctx.get(), bytesOf(out), &written, bytesOf(plaintext), int(plaintext.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), bytesOf(out) + written, &last) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
        refused("AES-256-GCM seal");
    return out;
}

QByteArray aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView sealed)
{
    if (key.size() != 32 || nonce.size() != 12)
        refused("AES-256-GCM key or nonce size");
    // Exactly 16 bytes is allowed and stands for an empty plaintext.
    if (sealed.size() < 16)
        throw InvalidArgument("Thiếu thẻ xác thực");
    const qsizetype length = sealed.size() - 16;
    // Copied because the control call takes a non-const pointer, which a view cannot give.
    QByteArray tag(sealed.last(16).toByteArray());
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    QByteArray out(length, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytesOf(key), bytesOf(nonce)) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytesOf(aad), int(aad.size())) != 1
        || EVP_DecryptUpdate(ctx.get(), bytesOf(out), &written, bytesOf(sealed), int(length)) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
        refused("AES-256-GCM open");
    // Final compares the tag. Until it succeeds the decrypted bytes are unauthenticated, so on
    // failure they are wiped and never reach the caller.
    if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(out) + written, &last) != 1) {
        wipe(out);
        throw InvalidArgument("Xác thực thất bại");
    }
    return out;
}

QByteArray sha256(QByteArrayView data)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), size_t(data.size()), bytesOf(out), &length, EVP_sha256(), nullptr) != 1 || length != 32)
        refused("SHA-256");
    return out;
}

void wipe(QByteArray &secret)
{
    // OPENSSL_cleanse is not optimised away as a plain memset could be. On a shared array data()
    // would detach and only the new copy would be cleared, hence the rule of sole ownership.
    if (!secret.isEmpty())
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    secret.clear();
}

} // namespace doz::dov
