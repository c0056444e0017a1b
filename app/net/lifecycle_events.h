#pragma once

// The application's lifecycle as the data side sees it. The window layer feeds the states (the
// application's own state, a window hidden to the tray or minimised, quitting); the state object
// listens.

#include <QObject>

#include <optional>

namespace doz {

enum class LifecycleState {
    resumed,  // shown and active
    inactive, // shown, another application in front
    hidden,
    paused, // hidden to the tray, minimised, suspended or quitting: the store is flushed
    detached,
};

class LifecycleEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The one source of the process, fed by the window layer.
    static LifecycleEvents &shared();

    // None until the window layer reported a state.
    std::optional<LifecycleState> current() const { return _current; }
    // Records the state and tells the listeners, also when it repeats (quitting while minimised
    // flushes again).
    void set(LifecycleState state);

signals:
    void changed(doz::LifecycleState state);

private:
    std::optional<LifecycleState> _current;
};

} // namespace doz
