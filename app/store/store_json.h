#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace doz::store {

// Compact JSON text of an object, written straight to UTF-8 (the store encodes every message it
// writes, so this sits on the hot path of a batch). Same text as the toolkit's compact form for
// everything but fractions, which it leaves to the toolkit.
QByteArray encodeJson(const QJsonObject &object);

} // namespace doz::store
