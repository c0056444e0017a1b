#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The fixed vector of the room key tests: RFC 7748's Alice sends, Bob receives.
namespace roomkeys {

inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

inline QByteArray alicePrivate()
{
    return hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
}
inline QByteArray alicePublic()
{
    return hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}
inline QByteArray bobPrivate()
{
    return hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
}
inline QByteArray bobPublic()
{
    return hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

inline const QString kSession = QStringLiteral("gc_0123456789abcdef0123456789abcdef");
inline const QString kRecipient = QStringLiteral("p_0123456789abcdef");

// The known answers of tests/support/room_vectors.py, which builds the same format on its own over
// python3-cryptography. A missing interpreter or module fails the calling test.
QJsonObject independentVectors();

} // namespace roomkeys
