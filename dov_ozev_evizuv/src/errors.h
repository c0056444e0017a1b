#pragma once

#include <stdexcept>
#include <string>

// The failures of the room key scheme. Their texts are short Vietnamese lines for the log; the key
// client turns every one of them into a key error and shows none to the user.
namespace doz::dov {

// An argument of the wrong size or kind (a key of 31 bytes, a low-order public key).
class InvalidArgument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A number outside what its encoding holds; `name` is the argument's name.
class RangeError : public std::out_of_range {
public:
    RangeError(std::string name, const std::string &text) : std::out_of_range(text), m_name(std::move(name)) {}
    const std::string &name() const { return m_name; }

private:
    std::string m_name;
};

// Text or bytes from the wire that do not parse.
class MalformedInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's cryptography refused an operation it should never refuse.
class InvalidState : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

} // namespace doz::dov
