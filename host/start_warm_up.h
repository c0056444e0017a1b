#pragma once

// Work the first frame waits for that needs nothing from the window: the system font list. It
// loads on a thread of its own while the main thread builds the window, its menu bar and the
// state; the first text the main thread measures waits there for what is left.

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
};

} // namespace doz::host
