#pragma once

// Opens the frame of Api to the tests.
#include "api.h"

namespace doz::test {

class TestApi : public Api {
public:
    using Api::Api;
    using Api::_checkFileSendAllowed;
    using Api::_get;
    using Api::_headers;
    using Api::_pass;
    using Api::_passBeforeWrite;
    using Api::_read;
    using Api::_rejectedBeforeWrite;
    using Api::_send;
    using Api::_u;
};

} // namespace doz::test
