#pragma once

// The retry driver of one send: runs an operation again until it succeeds, the driver is cancelled
// or its deadline passes. Pauses follow a fixed ladder (3, 10, 30, 60 s, then 60 s) that a server's
// Retry-After can lengthen up to 60 s, each plus 0 to 250 ms of jitter. An ambiguous failure (the
// server may have written) is repeated only for an idempotent operation. A returning connection
// cuts a pause that followed a connection failure short.
//
//   auto retry = SendRetry::make();
//   auto task = retry->run<QJsonObject>([&] { return api.sendText(chat, text, wireId); }, false,
//                                       {.idempotentWhen = [&] { return keepsClientIds; }});
//   QJsonObject answer = co_await task;
//
// A driver serves one run; callers make a new one per delivery pass. Timers run on the engine clock.

#include "engine/clock.h"
#include "net/send_errors.h"

#include <QRandomGenerator>
#include <QString>

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

class ChainGate;

class SendRetry : public std::enable_shared_from_this<SendRetry> {
public:
    static constexpr qint64 kDefaultLimitMs = 300'000;
    static constexpr qint64 kPauseCeilingMs = 60'000;
    static constexpr qint64 kJitterMs = 250;
    static constexpr qint64 kProgressLimitMs = 300'000;

    // clock: the engine's current clock when null. seed: the jitter's generator (any seed when none).
    static std::shared_ptr<SendRetry> make(Clock *clock = nullptr, std::optional<quint32> seed = std::nullopt);
    ~SendRetry();

    template<typename T>
    struct Options {
        // Asked at each failure when the operation is not idempotent by itself.
        std::function<bool()> idempotentWhen;
        // A result of an attempt that lost the race to the deadline (never after cancel).
        std::function<void(T)> onLateSuccess;
        qint64 timeLimitMs = kDefaultLimitMs;
    };

    // Fails with SendCancelled, SendRetryExpired, or the operation's failure when it is not retried.
    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> operation, bool idempotent, Options<T> options = {});

    // The pause before the next attempt after failedSoFar failed attempts, jitter included.
    qint64 pauseFor(const std::exception_ptr &failure, int failedSoFar);
    // A Retry-After text in milliseconds: seconds (at most 60) or an HTTP date; none when unreadable.
    static std::optional<qint64> retryAfterMs(const QString &text, qint64 nowMs);

    void cancel();
    // Ends the current pause at once when it follows a connection failure.
    void wakeOnConnection();
    // The operation is still moving: the deadline becomes 300 s from now. Throws SendCancelled or
    // SendRetryExpired when the driver has ended that way.
    void madeProgress();

    bool cancelled() const { return _cancelled; }
    bool expired() const { return _expired; }
    bool pausing() const { return bool(_pause); }

private:
    struct Race;
    using Erased = std::function<QCoro::Task<std::any>()>;
    using Late = std::function<void(std::any)>;

    SendRetry(Clock *clock, std::optional<quint32> seed);
    QCoro::Task<std::any> _run(Erased operation, bool idempotent, std::function<bool()> idempotentWhen, Late late,
                               qint64 limitMs);
    static QCoro::Task<> _attempt(Erased operation, std::shared_ptr<Race> race, std::shared_ptr<SendRetry> driver,
                                  Late late);
    template<typename T>
    static QCoro::Task<std::any> _erase(std::function<QCoro::Task<T>()> operation)
    {
        auto task = operation();
        T value = co_await task;
        co_return std::any(std::move(value));
    }
    void _wake();
    void _setDeadline(qint64 ms);
    void _expire();
    void _endRun();
    void _loseRace(std::exception_ptr error);

    Clock *_clock;
    QRandomGenerator _random;
    Timer _deadlineTimer;
    Timer _pauseTimer;
    std::shared_ptr<ChainGate> _pause;
    bool _deadlineOpen = false; // a run holds a deadline that has not passed
    std::exception_ptr _lastFailure;
    std::shared_ptr<Race> _race;
    bool _expired = false;
    bool _cancelled = false;
};

template<typename T>
QCoro::Task<T> SendRetry::run(std::function<QCoro::Task<T>()> operation, bool idempotent, Options<T> options)
{
    Erased erased = [operation = std::move(operation)] { return _erase<T>(operation); };
    Late late;
    if (options.onLateSuccess)
        late = [fn = std::move(options.onLateSuccess)](std::any value) { fn(std::any_cast<T>(std::move(value))); };
    auto task = _run(std::move(erased), idempotent, std::move(options.idempotentWhen), std::move(late),
                     options.timeLimitMs);
    std::any result = co_await task;
    co_return std::any_cast<T>(std::move(result));
}

} // namespace doz
