#pragma once

// How a call record reads wherever it is shown outside the call screen: in a chat's call line, a row
// of the calls tab and the recent calls of a person's card.
//
//   callOutcomeText(false, "answered", 65) // "Cuộc gọi đi · 1:05"

#include <QString>

namespace doz {

// The mark beside a call record.
enum class CallIcon { missed, received, made };

// An incoming call nobody took: missed, cancelled by the caller, unreachable or busy here.
bool callIsMissed(bool incoming, const QString &outcome);
CallIcon callIcon(bool incoming, const QString &outcome);
// The record's outcome; an answered call adds its clock from one second on (duration in seconds).
QString callOutcomeText(bool incoming, const QString &outcome, double duration = 0);
// "m:ss" below an hour, "h:mm:ss" from one; negative counts as 0.
QString callClock(double duration);

} // namespace doz
