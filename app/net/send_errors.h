#pragma once

// The two ways a send ends without its own failure: it was cancelled (discarded, acknowledged by
// its echo, or its session ended), or its retries ran out of time.

#include <exception>

namespace doz {

// A send of an ended session (sign-out, another sign-in, a changed account) or a cancelled send.
class SendCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "SendCancelled"; }
};

// The time limit of a send's retries passed before an attempt succeeded.
class SendRetryExpired : public std::exception {
public:
    const char *what() const noexcept override { return "SendRetryExpired"; }
};

} // namespace doz
