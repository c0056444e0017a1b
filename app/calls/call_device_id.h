#pragma once

// The device's call device id, shared by every account of the device.

#include <QString>

namespace doz {

// The label the device gives itself in calls.
inline constexpr const char *kCallDeviceLabel = "Linux";

// 8 to 40 characters of letters, digits, "_" and "-".
bool isCallDeviceId(const QString &text);
// 24 characters of letters and digits from the system's secure random source.
QString newCallDeviceId();

} // namespace doz
