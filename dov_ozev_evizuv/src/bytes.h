#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>

// Byte helpers of the room key scheme: every byte string of a room-key frame travels as unpadded
// base64url, and keys, public keys and digests are compared in constant time.
namespace doz::dov {

// Base64url (URL-safe alphabet) with every "=" removed.
QString b64u(QByteArrayView bytes);

// The strict inverse of b64u: throws MalformedInput on any other alphabet, padding or a length of
// 4k+1, and on text that b64u would not have written (spare low bits set).
QByteArray unB64u(QStringView text);

// Equal lengths and bytes, in time that depends only on a's length: never stops at a difference.
bool bytesEqual(QByteArrayView a, QByteArrayView b);

// n as 4 bytes, big-endian; RangeError naming "n" outside 0..4294967295.
QByteArray u32be(std::int64_t n);

// The parts in order, as one new array.
QByteArray concat(const QList<QByteArrayView> &parts);

} // namespace doz::dov
