// Feeds arbitrary bytes to the room key readers: the strict base64url reader, the payload decoder and
// the box opener, raw and as byte flips of a valid box. A reader may refuse its input (with its own
// error) but must never crash; what it accepts must write back the same bytes, and no flipped box
// may open.
#include "box.h"
#include "bytes.h"
#include "device_key.h"
#include "errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace doz::dov;

namespace {

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "room keys broke: %s\n", what);
    std::abort();
}

// The seeds' fixed keys and bindings (tests/support/room_vectors.py writes them).
struct Fixed {
    DeviceKeyPair sender = DeviceKeyPair::fromPrivate(
        QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    DeviceKeyPair recipient = DeviceKeyPair::fromPrivate(
        QByteArray::fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    QString session = QStringLiteral("gc_0123456789abcdef0123456789abcdef");
    QString identity = QStringLiteral("p_0123456789abcdef");
    QByteArray box;

    Fixed()
    {
        QByteArray ephemeral;
        for (int i = 1; i <= 32; ++i)
            ephemeral.append(char(i));
        box = sealRoomKeyBox(DeviceKeyPair::fromPrivate(ephemeral), 1, QByteArray::fromHex("000102030405060708090a0b"),
                             BoxPayload(BoxPayloadKind::roomKey, QByteArray(32, char(0x2a))), identity,
                             recipient.publicKey(), sender, session);
    }

    std::optional<BoxPayload> open(QByteArrayView bytes) const
    {
        try {
            return openRoomKeyBox(bytes, 1, sender.publicKey(), recipient, identity, session);
        } catch (const BoxError &) {
            return std::nullopt;
        }
    }
};

const Fixed &fixed()
{
    static const Fixed f;
    return f;
}

void readText(QByteArrayView input)
{
    const QString text = QString::fromLatin1(input);
    try {
        if (b64u(unB64u(text)) != text)
            broken("unB64u accepted text b64u would not write");
    } catch (const MalformedInput &) {
    }
}

void decodePayload(QByteArrayView input)
{
    try {
        if (BoxPayload::decode(input).encode() != input)
            broken("a decoded payload encodes differently");
    } catch (const BoxError &e) {
        if (e.kind() != BoxErrorKind::payload)
            broken("decode refused with another kind");
    }
}

void openRaw(QByteArrayView input)
{
    if (const auto payload = fixed().open(input)) {
        const QByteArray encoded = payload->encode();
        if (BoxPayload::decode(encoded).encode() != encoded)
            broken("an opened payload does not round trip");
    }
}

// The input as (offset, mask) pairs flipping bits of the valid box.
void openFlipped(QByteArrayView input)
{
    QByteArray box = fixed().box;
    for (qsizetype i = 0; i + 1 < input.size(); i += 2) {
        const auto offset = qsizetype(static_cast<unsigned char>(input[i]) % box.size());
        box[offset] = char(box[offset] ^ input[i + 1]);
    }
    const bool opened = fixed().open(box).has_value();
    if (opened != (box == fixed().box))
        broken(opened ? "a flipped box opened" : "the valid box did not open");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    readText(input);
    decodePayload(input);
    openRaw(input);
    openFlipped(input);
    return 0;
}
