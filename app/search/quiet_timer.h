#pragma once

// A debounce on the engine clock: tells `elapsed` once the delay has passed without being
// cancelled. When its timer fires late (a busy event loop), it waits up to three more short steps
// so that typing which the loop could not take in yet is not overtaken.

// Qt first: moc reads this header.
#include <QObject>

#include "engine/clock.h"

namespace doz {

class QuietTimer : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kLateMs = 50;
    static constexpr qint64 kRearmMs = 100;
    static constexpr int kMaxRearms = 3;

    // Arms itself at once.
    explicit QuietTimer(qint64 delayMs);
    QuietTimer(const QuietTimer &) = delete;
    QuietTimer &operator=(const QuietTimer &) = delete;

    void cancel() { _timer.cancel(); }
    bool isActive() const { return _timer.isActive(); }
    int rearms() const { return _rearms; }

signals:
    // The delay passed; the listener may drop this timer.
    void elapsed();

private:
    void _arm(qint64 delayMs);
    void _fired();

    Timer _timer;
    qint64 _dueMs = 0;
    int _rearms = 0;
};

} // namespace doz
