#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

namespace doz {

// A one-shot abort signal shared by whoever holds a copy. A default-made signal is "none": it never
// fires and subscribing to it does nothing. Copies compare equal when they are the same signal.
class AbortSignal {
public:
    // Keeps a listener attached while it lives; dropping it detaches the listener.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept;
        Subscription &operator=(Subscription &&other) noexcept;
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class AbortSignal;
        struct State;
        std::weak_ptr<State> _state;
        quint64 _id = 0;
    };

    AbortSignal() = default;
    static AbortSignal create();
    // Fires when any of the given signals fires (or at once when one has already fired).
    static AbortSignal any(std::initializer_list<AbortSignal> sources);

    bool isNull() const { return !_state; }
    explicit operator bool() const { return bool(_state); }
    bool fired() const;
    // Fires the signal once; later calls do nothing. Listeners run synchronously, in order.
    void fire();

    // Runs fn when the signal fires (at once when it already has). Nothing for a none signal.
    [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

    bool operator==(const AbortSignal &other) const { return _state == other._state; }

private:
    using State = Subscription::State;
    std::shared_ptr<State> _state;
};

} // namespace doz
