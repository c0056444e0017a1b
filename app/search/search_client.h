#pragma once

// The failures of a message search besides ApiException and the request-aborted TransportError.
// The search itself is Api::searchMessages (search_client.cpp).

#include <exception>

namespace doz {

// No answer from the server: no connection, a broken transfer or the header deadline.
class SearchOffline : public std::exception {
public:
    const char *what() const noexcept override { return "SearchOffline"; }
};

// The server has turned search off.
class SearchOff : public std::exception {
public:
    const char *what() const noexcept override { return "SearchOff"; }
};

// The server has no usable search endpoint.
class SearchUnsupported : public std::exception {
public:
    const char *what() const noexcept override { return "SearchUnsupported"; }
};

} // namespace doz
