// A running call's statistics, sampled every second (a full sample every other): the quality shown,
// the dead-path watch, redundant audio while packets are lost, and after the call a report to the
// server, which one call in ten of over a minute asks the user to rate first.

#include "calls/call_quality.h"

#include "api/api_exception.h"
#include "base/detach.h"
#include "calls/call_legs.h"
#include "calls/webrtc_peer.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <utility>

namespace doz {

namespace {

constexpr qint64 kSampleMs = 1'000;
constexpr qint64 kRedOnAfterMs = 5'000;
constexpr qint64 kRedOffAfterMs = 30'000;
constexpr qint64 kRatedCallMs = 60'000;
constexpr int kRatingOneIn = 10;
constexpr qint64 kRatingMs = 120'000;
constexpr qint64 kReportRetryMs = 3'000;

// Returns nothing for a missing key or a value that isn't a number, so a caller can tell "not
// reported" from a real 0.
std::optional<double> numberIn(const QJsonObject &sample, const char *key)
{
    const QJsonValue value = sample.value(QLatin1String(key));
    return value.isDouble() ? std::optional<double>(value.toDouble()) : std::nullopt;
}

// Clamps to 0..1 and keeps three decimals, so 0.12345 becomes 0.123 and 1.7 becomes 1.
double roundedLevel(double value)
{
    return std::round(std::clamp(value, 0.0, 1.0) * 1000) / 1000;
}

} // namespace

// Both figures must be under a grade's limits, so the worse one decides: 100 ms with 3 % loss is
// 2, and 100 ms with 5 % loss is 1.
int callQualityOf(double rttMs, double lossPct)
{
    if (rttMs < 150 && lossPct < 2)
        return 3;
    if (rttMs < 300 && lossPct < 5)
        return 2;
    return 1;
}

// Stops the sampling and clears what the samples gathered. The pending rating and its report are
// not touched here, since they belong to a call that has already ended.
void CallController::_resetQuality()
{
    _sampling.cancel();
    _tick = 0;
    _sampleRunning = false;
    _samples = 0;
    _rttSum = _lossSum = _jitterSum = 0;
    _txLevel.reset();
    _rxLevel.reset();
    _relay = false;
    _quality = 0;
    _lastStats.reset();
    _redWanted = _redAsked = _redOn = _redFailed = false;
    _lossBadSince.reset();
    _lossGoodSince.reset();
}

void CallController::_startSampling()
{
    _tick = 0;
    _packetsIn.reset();
    _lastInboundAt.reset();
    const int generation = _generation;
    _sampling.startRepeating(kSampleMs, [this, generation] {
        if (!_same(generation))
            return;
        // Counts from 0, so the second, fourth and sixth ticks ask for the full sample and the
        // others for the short one.
        const int n = _tick++;
        detach(_sample(n % 2 == 1), "call sample");
    });
}

QCoro::Task<> CallController::_sample(bool full)
{
    const LegPtr leg = _chosenLeg();
    // A tick that finds the previous sample still waiting is dropped, so slow answers don't pile
    // up. If it was a full one, the next full sample is two ticks later.
    if (!leg || !leg->peer || _sampleRunning)
        co_return;
    _sampleRunning = true;
    const int generation = _generation;
    const QPointer<CallController> self(this);
    // This reference keeps the peer alive through the wait, even if the leg lets go of it
    // meanwhile.
    const std::shared_ptr<CallPeer> peer = leg->peer;
    QJsonObject sample;
    bool got = true;
    try {
        auto asking = peer->stats(full);
        sample = co_await asking;
    } catch (...) {
        got = false;
    }
    // The controller may be destroyed during the wait, so this test must come before any member is
    // touched.
    if (!self)
        co_return;
    // Under another generation the flag may already belong to a newer sample, which clearing it
    // would let overlap.
    if (_same(generation))
        _sampleRunning = false;
    if (!got || !_same(generation) || !_liveAnswered())
        co_return;
    const std::optional<double> bytes = numberIn(sample, "bytes_in");
    // Runs before _bytesIn is overwritten, so the previous total is still there during the call.
    _watchInbound(numberIn(sample, "packets_in"), bytes);
    if (bytes)
        _bytesIn = bytes;
    if (!full || !_same(generation))
        co_return;
    // A missing figure counts as 0, both in the averages and in the quality shown.
    const double rtt = numberIn(sample, "rtt_ms").value_or(0);
    const double loss = numberIn(sample, "loss_pct").value_or(0);
    const double jitter = numberIn(sample, "jitter_ms").value_or(0);
    ++_samples;
    _rttSum += rtt;
    _lossSum += loss;
    _jitterSum += jitter;
    // The levels keep the call's peak, and stay unset if no sample carried one.
    if (const std::optional<double> tx = numberIn(sample, "tx_level"))
        _txLevel = std::max(_txLevel.value_or(0), *tx);
    if (const std::optional<double> rx = numberIn(sample, "rx_level"))
        _rxLevel = std::max(_rxLevel.value_or(0), *rx);
    const bool relayed = numberIn(sample, "relay") == 1.0;
    // One relayed sample marks the whole call as relayed in the report, while _lastStats holds
    // just the latest sample's answer.
    _relay = _relay || relayed;
    _lastStats = CallLastStats{jitter, loss, relayed, rtt};
    const int quality = callQualityOf(rtt, loss);
    if (quality != _quality) {
        _quality = quality;
        _notify();
    }
    _lossRuns(loss);
}

// Times how long loss stays bad or good, with at most one of the two clocks running. Above 5 % for
// five seconds asks for redundant audio, below 2 % for thirty seconds gives it up, and anything
// between restarts both waits, so the setting doesn't flap. With full samples two seconds apart,
// loss of 6 % at 0, 2, 4 and 6 s switches it on at 6 s.
void CallController::_lossRuns(double loss)
{
    const qint64 now = Clock::current().nowMs();
    if (loss > 5) {
        _lossGoodSince.reset();
        if (!_lossBadSince)
            _lossBadSince = now;
        if (!_redWanted && now - *_lossBadSince >= kRedOnAfterMs) {
            _redWanted = true;
            _redChanged();
        }
    } else if (loss < 2) {
        _lossBadSince.reset();
        if (!_lossGoodSince)
            _lossGoodSince = now;
        if (_redWanted && now - *_lossGoodSince >= kRedOffAfterMs) {
            _redWanted = false;
            _redChanged();
        }
    } else {
        _lossBadSince.reset();
        _lossGoodSince.reset();
    }
}

void CallController::_redChanged()
{
    if (!_incoming) {
        _applyRed();
        return;
    }
    // The caller's offer decides the codecs: the callee tells it, and switches its own sending.
    _send(_frame(QStringLiteral("call_update"), {{"red", _redWanted}}));
    const LegPtr leg = _legOf(_deviceId);
    if (_redFailed || !leg)
        return;
    // Copied because the step may wait behind others in the leg's queue, and _redWanted can change
    // before its turn.
    const bool wanted = _redWanted;
    const int generation = _generation;
    detach(Leg::run(leg,
                    [this, leg, wanted, generation]() -> QCoro::Task<> {
                        // The peer is tested when the step runs, as it may have gone while the
                        // step was queued.
                        if (!leg->peer)
                            co_return;
                        const QPointer<CallController> self(this);
                        try {
                            auto setting = leg->peer->setRed(wanted);
                            co_await setting;
                        } catch (...) {
                            // The failure ends here, and the flag keeps later changes in this call
                            // from trying again.
                            if (self && _same(generation))
                                _redFailed = true;
                        }
                    }),
           "call red");
}

// Brings the caller's side in line with the two wishes: either one is enough to turn redundant
// audio on, and both must be gone to turn it off.
void CallController::_applyRed()
{
    const bool wanted = _redWanted || _redAsked;
    if (wanted == _redOn || _redFailed || !_liveAnswered())
        return;
    // Set before the renegotiation finishes, so a repeated call with the same wish returns above
    // instead of starting a second one. A failure sets it back.
    _redOn = wanted;
    const int generation = _generation;
    _renegotiate([this, wanted, generation](std::shared_ptr<CallPeer> peer) -> QCoro::Task<> {
        const QPointer<CallController> self(this);
        try {
            auto setting = peer->setRed(wanted);
            co_await setting;
        } catch (...) {
            // One failure is enough for this call: the renegotiation is abandoned.
            if (self && _same(generation)) {
                _redFailed = true;
                _redOn = false;
            }
            throw;
        }
    });
}

// Averages over the full samples. Without one there is no report, which also keeps the divisions
// below from dividing by zero.
std::optional<QJsonObject> CallController::_qualityReport() const
{
    if (_samples == 0)
        return std::nullopt;
    QJsonObject report{{"rtt_ms", _rttSum / _samples},
                       {"loss_pct", _lossSum / _samples},
                       {"jitter_ms", _jitterSum / _samples},
                       {"relay", _relay},
                       {"codec", _redOn ? "red" : "opus"}};
    if (_txLevel)
        report.insert(QStringLiteral("tx_level"), roundedLevel(*_txLevel));
    if (_rxLevel)
        report.insert(QStringLiteral("rx_level"), roundedLevel(*_rxLevel));
    return report;
}

void CallController::_afterCall(QString callId, std::optional<QDateTime> answeredAt)
{
    if (_disposed)
        return;
    std::optional<QJsonObject> report = _qualityReport();
    // A call that was never answered has no start time and is never rated. Exactly 60 seconds is
    // still too short.
    const bool long_ = answeredAt && answeredAt->msecsTo(Clock::current().now()) > kRatedCallMs;
    if (long_ && _random(kRatingOneIn) == 0) {
        _ratingPending = true;
        _ratingCallId = callId;
        _ratingReport = std::move(report);
        // Without an answer in two minutes, the held report goes out with no rating.
        _ratingTimer.start(kRatingMs, [this] { detach(rate(std::nullopt), "call rating"); });
        _notify();
        return;
    }
    if (report)
        detach(_sendReport(callId, std::move(report), std::nullopt), "call report");
}

// Ends the pending rating, whether the user answered or the timer ran out. The flag drops before
// anything is awaited, so the first of the two sends the report and the second returns at once.
QCoro::Task<> CallController::rate(std::optional<int> rating)
{
    if (!_ratingPending)
        co_return;
    _ratingPending = false;
    const QString callId = std::exchange(_ratingCallId, {});
    std::optional<QJsonObject> report = std::exchange(_ratingReport, std::nullopt);
    _ratingTimer.cancel();
    _notify();
    if (!rating && !report)
        co_return;
    auto sending = _sendReport(callId, std::move(report), rating);
    co_await sending;
}

// Sends the report and handles two refusals: a 400 is repeated without the audio levels, a 404
// once more after a delay if again is set. Other failures are dropped silently, as the report is
// not essential to the call.
QCoro::Task<> CallController::_sendReport(QString callId, std::optional<QJsonObject> report, std::optional<int> rating,
                                          bool again)
{
    if (!_host)
        co_return;
    const QPointer<CallController> self(this);
    int status = -1;
    try {
        auto reporting = _host->reportCall(callId, rating, report);
        co_await reporting;
        co_return;
    } catch (const ApiException &e) {
        status = e.status;
    } catch (...) {
        co_return;
    }
    if (!self || _disposed)
        co_return;
    if (status == 400 && report
        && (report->contains(QLatin1String("tx_level")) || report->contains(QLatin1String("rx_level")))) {
        // The server may not take the levels yet.
        QJsonObject plain = *report;
        // With both levels removed, another 400 no longer meets the condition above, so this
        // repeats at most once. Passing again on still leaves the retry after a 404 open.
        plain.remove(QStringLiteral("tx_level"));
        plain.remove(QStringLiteral("rx_level"));
        auto sending = _sendReport(callId, plain, rating, again);
        co_await sending;
    } else if (status == 404 && again) {
        // The server may not know the call yet.
        _reportRetry.start(kReportRetryMs, [this, callId, report, rating] {
            detach(_sendReport(callId, report, rating, false), "call report");
        });
    }
}

} // namespace doz
