#pragma once

// The status line of a call, shared by the call screen and the call bar: how long it has run and
// what the user reads under the peer's name.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace doz {

class CallController;

// Since the call was answered, up to at (an ended call: up to its end); none before it was answered.
std::optional<std::chrono::milliseconds> callElapsed(const CallController &controller, const QDateTime &at);

// What the call stands at; an ended call says why it ended, and how long it ran when answered.
QString callStatusText(const CallController &controller, std::optional<std::chrono::milliseconds> elapsed);

} // namespace doz
