#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

// The short code members compare to see that nobody, the server included, slipped a device key of
// its own into a room: devices that agree on session, epoch and key set get the same four indexes.
namespace doz::dov {

// The first four bytes of SHA-256 over the verification label, the session, the epoch and the
// public keys in ascending byte order (a key given twice counts twice). InvalidArgument
// "Khoá công khai cần 32 byte" for a key of another size; RangeError for the epoch.
std::array<std::uint8_t, 4> verifyIndexes(std::int64_t epoch, const QList<QByteArray> &publicKeys,
                                          const QString &session);

} // namespace doz::dov
