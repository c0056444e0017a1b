#pragma once

// The two ways a send ends without its own failure: it was cancelled (discarded, acknowledged by
// its echo, or its session ended), or its retries ran out of time.

#include <exception>
#include <utility>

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

// A temporary failure of a request that may have written (a multipart file batch): the retry driver
// must not repeat it by itself, so the send is held for the user's retry instead.
class UnsafeFileSend : public std::exception {
public:
    explicit UnsafeFileSend(std::exception_ptr error) : error(std::move(error)) {}
    const char *what() const noexcept override { return "UnsafeFileSend"; }
    std::exception_ptr error;
};

// Whether the failure is an E (or derives from one).
template<typename E>
bool failureIs(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace doz
