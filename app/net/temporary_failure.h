#pragma once

// The one test of a temporary failure: worth trying again later rather than giving up.

#include <exception>

namespace doz {

// True for transport failures of the HTTP client (aborts included), an expired send retry, a
// time-out, and an ApiException with status 0, 502, 503, 504 or 520 to 527.
bool temporarySendFailure(const std::exception_ptr &failure);

} // namespace doz
