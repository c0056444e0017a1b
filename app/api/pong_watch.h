#pragma once

// Qt first: moc reads this header.
#include <QObject>

#include "engine/clock.h"

namespace doz {

// Watches the answers to a live socket's pings. The first unanswered ping starts two deadlines:
// after 5 s the link is suspect, after lostAfter it is lost. Later pings while one is unanswered
// start nothing, so a silent link cannot keep itself alive by pinging. Any answer clears both.
class PongWatch : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kSuspectAfterMs = 5'000;
    static constexpr qint64 kLostAfterMs = 10'000;

    explicit PongWatch(qint64 lostAfterMs, Clock *clock = nullptr);
    PongWatch(const PongWatch &) = delete;
    PongWatch &operator=(const PongWatch &) = delete;

    // A ping went out.
    void asked();
    // Something arrived from the peer.
    void heard();

    bool suspect() const { return _suspect; }
    bool waiting() const { return _lostTimer.isActive(); }

signals:
    // The link is lost; the watch may be dropped from inside.
    void lost();
    // True when the link turned suspect, false when it is heard again.
    void suspectChanged(bool suspect);

private:
    qint64 _lostAfterMs;
    Timer _lostTimer;
    Timer _suspectTimer;
    bool _suspect = false;
};

} // namespace doz
