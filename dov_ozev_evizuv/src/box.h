#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// The sealed room key box: one room key from one member's device to another's, through a server
// that relays it unread. A box opens only for the identity, device key, room session and epoch it
// was sealed for, and only as coming from the sender's device key.
//
// Layout: version 1 (1 byte), sender public key (32), ephemeral public key (32), nonce (12),
// ciphertext of the encoded payload (33, 81 or 65), GCM tag (16).
namespace doz::dov {

class DeviceKeyPair;

enum class BoxErrorKind { length, version, sender, auth, payload };

class BoxError : public std::exception {
public:
    explicit BoxError(BoxErrorKind kind);
    BoxErrorKind kind() const { return m_kind; }
    // "BoxError." and the kind's name.
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    BoxErrorKind m_kind;
    std::string m_text;
};

// Numbered on the wire by position plus 1.
enum class BoxPayloadKind { roomKey = 1, keeper = 2, guestProof = 3 };

class BoxPayload {
public:
    struct Extras {
        std::optional<QByteArray> linkCode;
        std::optional<QByteArray> linkSecret;
        std::optional<QByteArray> admitMac;
    };

    BoxPayload(BoxPayloadKind kind, QByteArray key, Extras extras = {});

    BoxPayloadKind kind() const { return m_kind; }
    const QByteArray &key() const { return m_key; }
    const std::optional<QByteArray> &linkCode() const { return m_extras.linkCode; }
    const std::optional<QByteArray> &linkSecret() const { return m_extras.linkSecret; }
    const std::optional<QByteArray> &admitMac() const { return m_extras.admitMac; }

    // The kind byte and the fields of that kind (33, 81 or 65 bytes); fields of other kinds are left
    // out. BoxError payload when a field of the kind is missing or of the wrong size.
    QByteArray encode() const;
    // BoxError payload unless the bytes are exactly one encoded payload.
    static BoxPayload decode(QByteArrayView bytes);

private:
    BoxPayloadKind m_kind;
    QByteArray m_key;
    Extras m_extras;
};

// The box of payload for the recipient, from the sender's device key, under a fresh ephemeral key
// and nonce. InvalidArgument for a nonce other than 12 bytes, a recipient key other than 32 bytes
// or a low-order one; RangeError for an epoch outside 0..4294967295; BoxError payload.
QByteArray sealRoomKeyBox(const DeviceKeyPair &ephemeral, std::int64_t epoch, QByteArrayView nonce,
                          const BoxPayload &payload, const QString &recipientIdentity,
                          QByteArrayView recipientPublicKey, const DeviceKeyPair &sender, const QString &session);

// The payload of a box addressed to this device, from the expected sender; BoxError otherwise.
// Length, version and sender are checked before any key agreement.
BoxPayload openRoomKeyBox(QByteArrayView box, std::int64_t epoch, QByteArrayView expectedSenderPublicKey,
                          const DeviceKeyPair &self, const QString &selfIdentity, const QString &session);

// How many key agreements boxes have run in this process, for checks that one was refused early.
std::uint64_t boxKeyAgreements();

} // namespace doz::dov
