#pragma once

// The four pictures both people of a call compare: when they see the same four, the call is
// encrypted end to end. Made from the certificate fingerprints of the two session descriptions.

#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace doz {

// 256 distinct, easily told-apart emoji, one code point each (with VS16 where the code point shows
// as text by default). Every client holds this table in this order: both sides of a call, and the
// room key sheet, map the same bytes to the same pictures.
extern const std::array<const char *, 256> kVerifyEmoji;

// The SHA-256 fingerprint of a session description ("AB:CD:…", upper case), or none; fingerprints
// of other hashes are not read.
std::optional<QString> fingerprintOf(const QString &sdp);
// Four emoji from the two fingerprints, the same whichever is given first.
QStringList verifyEmoji(const QString &first, const QString &second);

} // namespace doz
