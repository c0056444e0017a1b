#pragma once

// Work the App's first screen waits for that needs nothing from the window: the system font list and
// the session bus connection. Started once the window's first frame is painted (the frame needs
// neither, and on a machine of few cores the threads would hold it back), each is made on a thread
// of its own while the main thread loads the App and builds the window's menu bar, the state and the
// first screen; the main thread's first use waits there for what is left.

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
