#pragma once

// The base of the state object's concern objects: each owns one group of the state object's
// operations and the fields that outlive a session; its session fields live in a part of the
// session, which the teardown replaces whole.

namespace doz {

class AppState;

class StateConcern {
protected:
    explicit StateConcern(AppState &app) : _app(app) {}
    StateConcern(const StateConcern &) = delete;
    StateConcern &operator=(const StateConcern &) = delete;

    AppState &_app;
};

} // namespace doz
