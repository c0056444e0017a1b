#pragma once

#include <QString>

#include <chrono>

namespace doz {

// The running time of a call: "0:07", "12:05", "1:02:03"; below zero "0:00", capped at "99:59:59".
QString clockLabel(std::chrono::microseconds duration);

} // namespace doz
