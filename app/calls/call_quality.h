#pragma once

// How good a call sounds from its round-trip time and loss.

namespace doz {

// 3 good, 2 fair, 1 poor.
int callQualityOf(double rttMs, double lossPct);

} // namespace doz
