#pragma once

// The microphone and speaker choice of calls and rooms. Made over no device registry until audio
// lands on this platform.

#include <memory>

namespace doz {

class CallDevices {
public:
    virtual ~CallDevices();
};

std::unique_ptr<CallDevices> makeCallDevices();

} // namespace doz
