// Feeds arbitrary bytes to the room key readers: the strict base64url reader, the payload decoder and
// the box opener, raw and as byte flips of a valid box. A reader may refuse its input (with its own
// error) but must never crash; what it accepts must write back the same bytes, and no flipped box
// may open. Input that parses as a JSON array is also a script for a key client with a fixed
// roster: objects are frames, numbers advance its clock; the committed epoch must never go back.
#include "box.h"
#include "bytes.h"
#include "device_key.h"
#include "errors.h"
#include "key_client.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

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

// The client is the box's recipient; the member p_00000000000000aa is its sender. A "box" of "$box"
// stands for the valid box, so that seeds reach the opened-key paths.
void runScript(QByteArrayView input)
{
    const QJsonDocument doc = QJsonDocument::fromJson(input.toByteArray());
    if (!doc.isArray())
        return;
    using ms = std::chrono::milliseconds;
    ms now{0};
    std::vector<std::pair<ms, std::function<void()>>> timers;
    int randomCalls = 0;
    const QString member = QStringLiteral("p_00000000000000aa");
    doz::dov::RoomKeyClient client(
        fixed().recipient, fixed().identity, doz::dov::KeyMode::create, [&] { return now; },
        [&](qsizetype n) { return QByteArray(n, char(++randomCalls)); }, {{member, fixed().sender.publicKey()}},
        [&](ms delay, std::function<void()> action) { timers.emplace_back(now + delay, std::move(action)); },
        fixed().session);
    std::int64_t highest = 0;
    client.listen([&](const KeyClientEvent &event) {
        if (const auto *to = std::get_if<KeySwitch>(&event)) {
            if (to->epoch <= highest)
                broken("the committed epoch went back");
            highest = to->epoch;
        }
    });
    client.start();
    const QString validBox = b64u(fixed().box);
    for (const QJsonValue &step : doc.array()) {
        if (step.isObject()) {
            QJsonObject frame = step.toObject();
            if (frame.value(QLatin1String("box")) == QLatin1String("$box"))
                frame.insert(QLatin1String("box"), validBox);
            client.onFrame(frame);
        } else if (step.isDouble()) {
            now += ms(std::clamp<std::int64_t>(step.toInteger(), 0, 60000));
            for (;;) {
                const auto due = std::min_element(timers.begin(), timers.end(),
                                                  [](const auto &a, const auto &b) { return a.first < b.first; });
                if (due == timers.end() || due->first > now)
                    break;
                auto action = std::move(due->second);
                timers.erase(due);
                action();
            }
        }
        if (client.epoch() != highest)
            broken("the ring's epoch is not the last switch");
    }
    client.dispose();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    readText(input);
    decodePayload(input);
    openRaw(input);
    openFlipped(input);
    runScript(input);
    return 0;
}
