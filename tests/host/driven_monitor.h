#pragma once

// A reachability source the test drives in place of the desktop's.

#include "host/native_network_back.h"

#include <optional>

namespace doz::test {

class DrivenMonitor final : public host::NetworkMonitor {
public:
    using Reach = QNetworkInformation::Reachability;

    explicit DrivenMonitor(std::optional<Reach> initial) : _initial(initial) {}
    ~DrivenMonitor() override
    {
        if (reportWhenStopped)
            emit reported(*reportWhenStopped);
    }
    void start() override
    {
        if (_initial)
            emit reported(*_initial);
    }
    void report(Reach reachability) { emit reported(reachability); }
    // A monitor that still reports while it is being cancelled, as a path monitor may.
    std::optional<Reach> reportWhenStopped;

private:
    std::optional<Reach> _initial;
};

} // namespace doz::test
