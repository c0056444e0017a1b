#pragma once

#include "engine/clock.h"

#include <functional>

namespace doz {

// Watches the answers to a live socket's pings. The first unanswered ping starts two deadlines:
// after 5 s the link is suspect, after lostAfter it is lost. Later pings while one is unanswered
// start nothing, so a silent link cannot keep itself alive by pinging. Any answer clears both.
class PongWatch {
public:
    static constexpr qint64 kSuspectAfterMs = 5'000;
    static constexpr qint64 kLostAfterMs = 10'000;

    PongWatch(qint64 lostAfterMs, std::function<void()> onLost, std::function<void(bool)> onSuspect,
              Clock *clock = nullptr);
    PongWatch(const PongWatch &) = delete;
    PongWatch &operator=(const PongWatch &) = delete;

    // A ping went out.
    void asked();
    // Something arrived from the peer.
    void heard();

    bool suspect() const { return _suspect; }
    bool waiting() const { return _lostTimer.isActive(); }

private:
    qint64 _lostAfterMs;
    std::function<void()> _onLost;
    std::function<void(bool)> _onSuspect;
    Timer _lostTimer;
    Timer _suspectTimer;
    bool _suspect = false;
};

} // namespace doz
