#pragma once

// The host's network events as the state object hears them: true when the network came back,
// false when it went away.

#include <QObject>

namespace doz {

class NetworkEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed(bool back);
};

// Qt's reachability report: Online is back, Disconnected is away, everything between says nothing.
// Without a reachability backend on the machine it never reports. The backend is loaded a second
// after the events are made, off the path to the first frame.
class ReachabilityEvents : public NetworkEvents {
    Q_OBJECT
public:
    explicit ReachabilityEvents(QObject *parent = nullptr);

private:
    void _load();
};

} // namespace doz
