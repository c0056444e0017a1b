/*
 * Seals a 32-byte key, with extra fields for some payload kinds, into a box for one recipient, and
 * opens it again. Sealing encodes the payload, runs two X25519 agreements against the recipient's
 * key, one from the ephemeral pair and one from the sender's, and derives a single AES-256-GCM key
 * from both. Opening checks length, version and sender first, then repeats both agreements from
 * the recipient's side and decodes the plaintext. Session, epoch and recipient identity are not
 * stored in the box, so both ends must supply the same values or authentication fails.
 */
#include "box.h"

#include "bytes.h"
#include "device_key.h"
#include "errors.h"
#include "labels.h"
#include "primitives.h"

#include <QList>

#include <atomic>

namespace doz::dov {

namespace {

constexpr qsizetype kKeySize = 32;
constexpr qsizetype kNonceSize = 12;
constexpr qsizetype kTagSize = 16;
// Version, sender key, ephemeral key and nonce: 1 + 32 + 32 + 12 = 77 bytes, at offsets 0, 1, 33
// and 65.
constexpr qsizetype kHeaderSize = 1 + kKeySize + kKeySize + kNonceSize;
// The 33 is the shortest payload, a kind byte and a key, which makes 77 + 33 + 16 = 126 bytes.
constexpr qsizetype kSmallestBox = kHeaderSize + 33 + kTagSize;

std::atomic<std::uint64_t> agreements{0};

const char *boxErrorName(BoxErrorKind kind)
{
    switch (kind) {
    case BoxErrorKind::length:
        return "length";
    case BoxErrorKind::version:
        return "version";
    case BoxErrorKind::sender:
        return "sender";
    case BoxErrorKind::auth:
        return "auth";
    case BoxErrorKind::payload:
        return "payload";
    }
    return "?";
}

// Full encoded size with the kind byte: 33 for roomKey, 81 for keeper, 65 for guestProof. It must
// change together with encode and the offsets in decode.
qsizetype payloadSize(BoxPayloadKind kind)
{
    switch (kind) {
    case BoxPayloadKind::roomKey:
        return 1 + kKeySize;
    case BoxPayloadKind::keeper:
        return 1 + kKeySize + 16 + 32;
    case BoxPayloadKind::guestProof:
        return 1 + kKeySize + 32;
    }
    return 0;
}

bool sized(const std::optional<QByteArray> &field, qsizetype size)
{
    return field && field->size() == size;
}

// One X25519 agreement, refusing a low-order peer key.
QByteArray agree(const DeviceKeyPair &own, QByteArrayView peer)
{
    if (peer.size() != kKeySize)
        throw InvalidArgument("Khoá công khai cần 32 byte");
    // Counted before the computation, so an agreement refused as low-order counts too, but a key
    // of the wrong size does not.
    ++agreements;
    QByteArray secret = x25519(own.privateKey(), peer);
    // A low-order peer key makes the X25519 result all zero whatever the private key is, so the
    // secret would hold nothing secret.
    if (bytesEqual(secret, QByteArray(kKeySize, '\0'))) {
        wipe(secret);
        throw InvalidArgument("Khoá công khai bậc thấp");
    }
    return secret;
}

// HKDF over both agreements; the result is the box's AES-256-GCM key.
QByteArray boxKey(QByteArrayView z1, QByteArrayView z2, const QString &session, QByteArrayView senderPublic,
                  QByteArrayView ephemeralPublic, QByteArrayView recipientPublic)
{
    const QByteArray zero(1, '\0');
    // The three keys go in by role: sender, ephemeral, recipient. Both ends must keep this order,
    // as swapping two would derive another key.
    const QByteArray info = concat(
        {kLabelBox, zero, session.toUtf8(), zero, senderPublic, ephemeralPublic, recipientPublic});
    const Secret ikm(concat({z1, z2}));
    return hkdfSha256(ikm.bytes(), QByteArray(32, '\0'), info, 32);
}

QByteArray boxAad(const QString &session, std::int64_t epoch, const QString &recipientIdentity)
{
    // The zero byte marks where the session ends; without it session "ab" with identity "c" would
    // give the same bytes as "a" with "bc".
    return concat({kLabelBox, u32be(epoch), session.toUtf8(), QByteArray(1, '\0'), recipientIdentity.toUtf8()});
}

} // namespace

BoxError::BoxError(BoxErrorKind kind) : m_kind(kind), m_text(std::string("BoxError.") + boxErrorName(kind)) {}

BoxPayload::BoxPayload(BoxPayloadKind kind, QByteArray key, Extras extras)
    : m_kind(kind), m_key(std::move(key)), m_extras(std::move(extras))
{
}

QByteArray BoxPayload::encode() const
{
    if (m_key.size() != kKeySize)
        throw BoxError(BoxErrorKind::payload);
    QList<QByteArrayView> parts;
    // The list holds views, not copies, so this byte has to live until concat has run.
    const char kindByte = char(m_kind);
    parts << QByteArrayView(&kindByte, 1) << m_key;
    switch (m_kind) {
    case BoxPayloadKind::roomKey:
        break;
    case BoxPayloadKind::keeper:
        if (!sized(m_extras.linkCode, 16) || !sized(m_extras.linkSecret, 32))
            throw BoxError(BoxErrorKind::payload);
        parts << *m_extras.linkCode << *m_extras.linkSecret;
        break;
    case BoxPayloadKind::guestProof:
        if (!sized(m_extras.admitMac, 32))
            throw BoxError(BoxErrorKind::payload);
        parts << *m_extras.admitMac;
        break;
    default:
        throw BoxError(BoxErrorKind::payload);
    }
    return concat(parts);
}

BoxPayload BoxPayload::decode(QByteArrayView bytes)
{
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second.
    if (bytes.isEmpty() || bytes[0] < 1 || bytes[0] > 3)
        throw BoxError(BoxErrorKind::payload);
    const auto kind = BoxPayloadKind(bytes[0]);
    // The exact size keeps the slices below in range: a keeper's 81 bytes are the kind, the key at
    // 1, the code at 33 and the secret at 49. Trailing bytes are refused as well.
    if (bytes.size() != payloadSize(kind))
        throw BoxError(BoxErrorKind::payload);
    const QByteArray key = bytes.sliced(1, kKeySize).toByteArray();
    switch (kind) {
    case BoxPayloadKind::keeper:
        return BoxPayload(
            kind, key,
            {.linkCode = bytes.sliced(33, 16).toByteArray(), .linkSecret = bytes.sliced(49, 32).toByteArray()});
    case BoxPayloadKind::guestProof:
        return BoxPayload(kind, key, {.admitMac = bytes.sliced(33, 32).toByteArray()});
    case BoxPayloadKind::roomKey:
        break;
    }
    return BoxPayload(kind, key);
}

// The epoch enters only the authenticated data, not the key. The same ephemeral pair, sender,
// recipient and session therefore give the same AES key again, and the caller must not repeat a
// nonce under it.
QByteArray sealRoomKeyBox(const DeviceKeyPair &ephemeral, std::int64_t epoch, QByteArrayView nonce,
                          const BoxPayload &payload, const QString &recipientIdentity,
                          QByteArrayView recipientPublicKey, const DeviceKeyPair &sender, const QString &session)
{
    if (nonce.size() != kNonceSize)
        throw InvalidArgument("Nonce cần 12 byte");
    const QByteArray aad = boxAad(session, epoch, recipientIdentity);
    const Secret plaintext(payload.encode());
    const Secret z1(agree(ephemeral, recipientPublicKey));
    const Secret z2(agree(sender, recipientPublicKey));
    const Secret key(
        boxKey(z1.bytes(), z2.bytes(), session, sender.publicKey(), ephemeral.publicKey(), recipientPublicKey));
    const QByteArray sealed = aesGcmSeal(key.bytes(), nonce, aad, plaintext.bytes());
    const char version = 1;
    return concat({QByteArrayView(&version, 1), sender.publicKey(), ephemeral.publicKey(), nonce, sealed});
}

BoxPayload openRoomKeyBox(QByteArrayView box, std::int64_t epoch, QByteArrayView expectedSenderPublicKey,
                          const DeviceKeyPair &self, const QString &selfIdentity, const QString &session)
{
    // Ensures that all the fixed slices below lie inside the box.
    if (box.size() < kSmallestBox)
        throw BoxError(BoxErrorKind::length);
    if (box[0] != 1)
        throw BoxError(BoxErrorKind::version);
    const QByteArrayView senderPublic = box.sliced(1, kKeySize);
    // Compared before any agreement, so a box from an unexpected sender costs no X25519 work.
    if (!bytesEqual(senderPublic, expectedSenderPublicKey))
        throw BoxError(BoxErrorKind::sender);
    const QByteArray aad = boxAad(session, epoch, selfIdentity);
    const QByteArrayView ephemeralPublic = box.sliced(1 + kKeySize, kKeySize);
    QByteArray opened;
    try {
        // X25519 gives both sides the same secret, so these match the sealing side's z1 and z2 as
        // long as their order is kept.
        const Secret z1(agree(self, ephemeralPublic));
        const Secret z2(agree(self, senderPublic));
        const Secret key(boxKey(z1.bytes(), z2.bytes(), session, senderPublic, ephemeralPublic, self.publicKey()));
        opened = aesGcmOpen(key.bytes(), box.sliced(1 + 2 * kKeySize, kNonceSize), aad, box.sliced(kHeaderSize));
    } catch (const std::exception &) {
        // A low-order key, a wrong key or tampered bytes all read as one failed authentication.
        throw BoxError(BoxErrorKind::auth);
    }
    const Secret plaintext(std::move(opened));
    // Decoding stays outside the try, so a box that authenticates but holds a malformed payload
    // reports payload, not auth.
    return BoxPayload::decode(plaintext.bytes());
}

// Process-wide total. A completed seal or open adds two; a box refused for its length, version or
// sender adds none.
std::uint64_t boxKeyAgreements()
{
    return agreements.load();
}

} // namespace doz::dov
