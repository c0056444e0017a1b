#pragma once

#include <QByteArrayView>

// The two fixed labels of the room key scheme. They are part of the format: every device of the
// service must use these same bytes, so they never change.
namespace doz::dov {

// Names the sealed room key box, format version 1 (15 bytes): mixed into its key and additional data.
inline constexpr QByteArrayView kLabelBox("doz-room-box-v1");

// Names the room verification digest, version 1 (11 bytes): its first input.
inline constexpr QByteArrayView kLabelVerify("doz-room-v1");

static_assert(kLabelBox.size() == 15);
static_assert(kLabelVerify.size() == 11);

} // namespace doz::dov
