#include "api/abort_signal.h"

#include <map>
#include <vector>

namespace doz {

struct AbortSignal::Subscription::State {
    bool fired = false;
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> listeners;
    // Subscriptions of a combined signal on its sources; they end with it.
    std::vector<AbortSignal::Subscription> sources;
};

AbortSignal::Subscription::Subscription(Subscription &&other) noexcept : _state(std::move(other._state)), _id(other._id)
{
    other._id = 0;
}

AbortSignal::Subscription &AbortSignal::Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        reset();
        _state = std::move(other._state);
        _id = other._id;
        other._id = 0;
    }
    return *this;
}

void AbortSignal::Subscription::reset()
{
    if (auto state = _state.lock())
        state->listeners.erase(_id);
    _state.reset();
    _id = 0;
}

AbortSignal AbortSignal::create()
{
    AbortSignal signal;
    signal._state = std::make_shared<State>();
    return signal;
}

AbortSignal AbortSignal::any(std::initializer_list<AbortSignal> sources)
{
    AbortSignal combined = create();
    std::weak_ptr<State> weak = combined._state;
    for (const AbortSignal &source : sources) {
        if (source.isNull())
            continue;
        if (source.fired()) {
            combined.fire();
            break;
        }
        combined._state->sources.push_back(source.subscribe([weak] {
            if (auto state = weak.lock()) {
                AbortSignal target;
                target._state = state;
                target.fire();
            }
        }));
    }
    return combined;
}

bool AbortSignal::fired() const
{
    return _state && _state->fired;
}

void AbortSignal::fire()
{
    if (!_state || _state->fired)
        return;
    auto keep = _state; // a listener may drop the last other reference
    keep->fired = true;
    keep->sources.clear();
    // One at a time from the live list: a listener may end other subscriptions (a coroutine it
    // resumes can finish and free what they point at), and an ended one must not run.
    while (!keep->listeners.empty()) {
        const auto first = keep->listeners.begin();
        const std::function<void()> fn = std::move(first->second);
        keep->listeners.erase(first);
        fn();
    }
}

AbortSignal::Subscription AbortSignal::subscribe(std::function<void()> fn) const
{
    Subscription sub;
    if (!_state)
        return sub;
    if (_state->fired) {
        fn();
        return sub;
    }
    sub._state = _state;
    sub._id = _state->nextId++;
    _state->listeners.emplace(sub._id, std::move(fn));
    return sub;
}

} // namespace doz
