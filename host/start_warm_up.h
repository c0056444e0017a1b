#pragma once

// Work the first frame waits for that needs nothing from the window: the system font list and the
// session bus connection. Each is made on a thread of its own while the main thread builds the
// window, its menu bar and the state; the main thread's first use waits there for what is left.

#include <thread>

namespace doz::host {

class StartWarmUp {
public:
    StartWarmUp();
    ~StartWarmUp(); // waits for the thread: a quit during the start leaves nothing running

    StartWarmUp(const StartWarmUp &) = delete;
    StartWarmUp &operator=(const StartWarmUp &) = delete;

private:
    std::thread _thread;
    std::thread _bus;
};

} // namespace doz::host
