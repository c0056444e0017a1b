/*
 * Repeats an operation with pauses until it succeeds, fails for good, is cancelled or runs out of
 * time. _run starts an attempt detached and waits on the gate of a Race, so a cancel or the
 * deadline can end the wait while the attempt itself keeps running. A failure that may be repeated
 * leads to a pause on a second gate, opened by the pause timer, a returning connection, cancel or
 * expiry. The flags _cancelled and _expired are set before a gate opens, as the loop reads them on
 * resuming to tell why it woke.
 */
#include "net/send_retry.h"

#include "api/api_exception.h"
#include "net/temporary_failure.h"
#include "base/detach.h"
#include "base/pending.h"
#include "base/serial_chain.h"
#include "sync/sync.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>

#include <algorithm>

namespace doz {

namespace {

// Indexed by the number of attempts that had failed before, so the first failure waits 3 s.
constexpr qint64 kLadderMs[] = {3'000, 10'000, 30'000, 60'000};

// The index plus 1 is the month; an unknown name gives -1 + 1 = 0, which httpDate rejects.
const QStringList kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Kind { api, transport, other };

// Sorts by rethrowing, so failure must not be null. Both timeouts count as transport and are thus
// repeated for idempotent operations alone; whatever ends as other is not repeated.
Kind kindOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &) {
        return Kind::api;
    } catch (const TransportError &) {
        return Kind::transport;
    } catch (const WaitTimedOut &) {
        return Kind::transport;
    } catch (const SyncTimedOut &) {
        return Kind::transport;
    } catch (...) {
        return Kind::other;
    }
}

std::optional<ApiException> apiOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// One of the three forms of an HTTP date, in UTC.
std::optional<QDateTime> httpDate(const QString &text)
{
    static const QRegularExpression imf(QStringLiteral(
        "^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d{2}) ([A-Z][a-z]{2}) (\\d{4}) (\\d{2}):(\\d{2}):(\\d{2}) GMT$"));
    static const QRegularExpression rfc850(
        QStringLiteral("^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\\d{2})-([A-Z][a-z]{2})-"
                       "(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) GMT$"));
    // A day below 10 is padded with a space in this form, hence the trimmed() below.
    static const QRegularExpression asctime(QStringLiteral(
        "^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) ([A-Z][a-z]{2}) ( \\d|\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) (\\d{4})$"));
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (const auto m = imf.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = int(kMonths.indexOf(m.captured(2))) + 1;
        year = m.captured(3).toInt();
        hour = m.captured(4).toInt();
        minute = m.captured(5).toInt();
        second = m.captured(6).toInt();
    } else if (const auto m = rfc850.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = int(kMonths.indexOf(m.captured(2))) + 1;
        // A two-digit year more than 50 years ahead is of the last century.
        year = 2000 + m.captured(3).toInt();
        // Read in 2025, "76" gives 2076, which is over 2075 and becomes 1976, while "75" stays
        // 2075.
        if (year > QDate::currentDate().year() + 50)
            year -= 100;
        hour = m.captured(4).toInt();
        minute = m.captured(5).toInt();
        second = m.captured(6).toInt();
    } else if (const auto m = asctime.match(text); m.hasMatch()) {
        month = int(kMonths.indexOf(m.captured(1))) + 1;
        day = m.captured(2).trimmed().toInt();
        hour = m.captured(3).toInt();
        minute = m.captured(4).toInt();
        second = m.captured(5).toInt();
        year = m.captured(6).toInt();
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (month < 1 || !date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

} // namespace

// Shared by one attempt and the loop that waits for it; the attempt holds its own reference, so it
// can still see that it lost after the run has ended. The first settle or fail wins, and the gate
// opens last, since the waiter reads the result on waking.
struct SendRetry::Race {
    std::shared_ptr<ChainGate> gate = std::make_shared<ChainGate>();
    bool settled = false;
    std::optional<std::any> value;
    std::exception_ptr error;

    void settle(std::optional<std::any> result, std::exception_ptr failure)
    {
        if (settled)
            return;
        settled = true;
        value = std::move(result);
        error = std::move(failure);
        gate->open();
    }

    void fail(std::exception_ptr failure)
    {
        if (settled)
            return;
        settled = true;
        value.reset();
        error = std::move(failure);
        gate->open();
    }
};

std::shared_ptr<SendRetry> SendRetry::make(Clock *clock, std::optional<quint32> seed)
{
    return std::shared_ptr<SendRetry>(new SendRetry(clock, seed));
}

SendRetry::SendRetry(Clock *clock, std::optional<quint32> seed)
    : _clock(clock), _random(seed ? *seed : QRandomGenerator::global()->generate()), _deadlineTimer(clock),
      _pauseTimer(clock)
{
}

SendRetry::~SendRetry() = default;

// Numbers are capped: "120" gives 60000, and unsigned digits too long for 64 bits give the cap
// too. A negative number falls through to the date patterns and yields none. A date comes back
// uncapped, and negative when it has passed; pauseFor bounds both ends.
std::optional<qint64> SendRetry::retryAfterMs(const QString &raw, qint64 nowMs)
{
    const QString text = raw.trimmed();
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (integer.match(text).hasMatch()) {
        bool ok = false;
        const qint64 seconds = text.toLongLong(&ok);
        if (ok && seconds >= 0)
            return std::min<qint64>(seconds, kPauseCeilingMs / 1000) * 1000;
        if (!ok && digits.match(text).hasMatch())
            return kPauseCeilingMs; // too long for an integer
    }
    const auto date = httpDate(text);
    if (!date)
        return std::nullopt;
    return date->toMSecsSinceEpoch() - nowMs;
}

// With failedSoFar at 1 the base is 10 s: a Retry-After of 5 leaves it, one of 45 raises it to 45
// s. Jitter is added after the ceiling, so the longest pause is 60.25 s.
qint64 SendRetry::pauseFor(const std::exception_ptr &failure, int failedSoFar)
{
    const qint64 base = kLadderMs[std::clamp(failedSoFar, 0, 3)];
    qint64 wait = base;
    if (const auto api = apiOf(failure); api && api->retryAfter) {
        const Clock &clock = _clock ? *_clock : Clock::current();
        const auto after = retryAfterMs(*api->retryAfter, clock.nowMs());
        if (after && *after > base)
            wait = *after;
    }
    return std::min(wait, kPauseCeilingMs) + qint64(_random.bounded(int(kJitterMs) + 1));
}

void SendRetry::_wake()
{
    if (_pause)
        _pause->open();
}

// Replaces a running deadline, which lets madeProgress push it back. The weak reference keeps the
// timer from holding the driver alive.
void SendRetry::_setDeadline(qint64 ms)
{
    _deadlineTimer.cancel();
    std::weak_ptr<SendRetry> weak = weak_from_this();
    _deadlineTimer.start(ms, [weak] {
        if (auto self = weak.lock())
            self->_expire();
    });
}

void SendRetry::_loseRace(std::exception_ptr error)
{
    if (_race)
        _race->fail(std::move(error));
}

// With an attempt in flight the race is lost; during a pause there is no race, and _wake ends the
// pause so that the loop can throw.
void SendRetry::_expire()
{
    _expired = true;
    if (_deadlineOpen) {
        _deadlineOpen = false;
        _loseRace(std::make_exception_ptr(SendRetryExpired()));
    }
    _wake();
}

// Final for the driver: the flag is not reset, so a later _run throws at once. The attempt in
// flight is not stopped; the run just no longer waits for it.
void SendRetry::cancel()
{
    _cancelled = true;
    _deadlineTimer.cancel();
    _pauseTimer.cancel();
    if (_deadlineOpen) {
        _deadlineOpen = false;
        _loseRace(std::make_exception_ptr(SendCancelled()));
    }
    _wake();
}

void SendRetry::wakeOnConnection()
{
    if (!_pause || !_lastFailure)
        return;
    if (kindOf(_lastFailure) == Kind::transport) {
        _wake();
        return;
    }
    // A pause the server asked for stands even when the connection returns.
    const auto api = apiOf(_lastFailure);
    if (!api || api->retryAfter)
        return;
    const int s = api->status;
    if (s == 0 || s == 502 || s == 504 || (s >= 520 && s <= 527))
        _wake();
}

void SendRetry::madeProgress()
{
    if (_cancelled)
        throw SendCancelled();
    if (_expired)
        throw SendRetryExpired();
    if (_deadlineOpen)
        _setDeadline(kProgressLimitMs);
}

void SendRetry::_endRun()
{
    _deadlineTimer.cancel();
    _pauseTimer.cancel();
    _pause.reset();
    _lastFailure = nullptr;
    _deadlineOpen = false;
    _race.reset();
}

QCoro::Task<> SendRetry::_attempt(Erased operation, std::shared_ptr<Race> race, std::shared_ptr<SendRetry> driver,
                                  Late late)
{
    std::optional<std::any> value;
    std::exception_ptr error;
    // Calling the operation inside the try makes a throw before its first suspension a failed
    // attempt too.
    try {
        auto task = operation();
        std::any got = co_await task;
        value.emplace(std::move(got));
    } catch (...) {
        error = std::current_exception();
    }
    if (!race->settled) {
        race->settle(std::move(value), error);
        co_return;
    }
    // The run stopped waiting for this attempt: only a success after the deadline counts.
    if (value && driver->_expired && !driver->_cancelled && late)
        late(std::move(*value));
}

QCoro::Task<std::any> SendRetry::_run(Erased operation, bool idempotent, std::function<bool()> idempotentWhen,
                                      Late late, qint64 limitMs)
{
    auto self = shared_from_this(); // the driver outlives its run
    if (_cancelled)
        throw SendCancelled();
    if (limitMs < 1)
        throw SendRetryExpired();
    // Open before the first attempt starts, so that a cancel from inside it already settles the
    // race.
    _deadlineOpen = true;
    bool armed = false;
    int failed = 0;
    std::exception_ptr outcome;
    try {
        for (;;) {
            if (_cancelled)
                throw SendCancelled();
            auto race = std::make_shared<Race>();
            _race = race;
            detach(_attempt(operation, race, self, late), "send attempt");
            if (!armed) {
                // Armed once the first request is on its way: the deadline runs from the start of
                // the run all the same.
                armed = true;
                if (_deadlineOpen)
                    _setDeadline(limitMs);
            }
            ChainGate::Awaiter settled{race->gate};
            co_await settled;
            _race.reset();
            // Looked at before the flags: a cancel that arrives after the attempt succeeded does
            // not discard its result.
            if (race->value) {
                std::any value = std::move(*race->value);
                _endRun();
                co_return value;
            }
            const std::exception_ptr failure = race->error;
            if (_cancelled)
                throw SendCancelled();
            if (_expired)
                throw SendRetryExpired();
            const bool idem = idempotent || (idempotentWhen && idempotentWhen());
            bool retryable = false;
            switch (kindOf(failure)) {
            case Kind::api: {
                const auto api = apiOf(failure);
                // A temporary failure may still have written, so it is repeated only if the server
                // refused before writing or a repeat does no harm.
                retryable = temporarySendFailure(failure) && (api->rejectedBeforeWrite || idem);
                break;
            }
            case Kind::transport:
                retryable = idem;
                break;
            case Kind::other:
                break;
            }
            if (!retryable)
                std::rethrow_exception(failure);
            _lastFailure = failure;
            auto pause = std::make_shared<ChainGate>();
            _pause = pause;
            std::weak_ptr<SendRetry> weak = weak_from_this();
            _pauseTimer.start(pauseFor(failure, failed), [weak] {
                if (auto driver = weak.lock())
                    driver->_wake();
            });
            ChainGate::Awaiter paused{pause};
            co_await paused;
            // The pause may have ended early; a timer left running would open the gate of the next
            // pause too soon.
            _pauseTimer.cancel();
            _pause.reset();
            _lastFailure = nullptr;
            if (_cancelled)
                throw SendCancelled();
            if (_expired)
                throw SendRetryExpired();
            ++failed;
        }
    } catch (...) {
        // Kept so that _endRun clears the timers and gates before the failure leaves.
        outcome = std::current_exception();
    }
    _endRun();
    std::rethrow_exception(outcome);
}

} // namespace doz
