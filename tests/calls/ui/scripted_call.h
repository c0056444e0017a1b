#pragma once

// A call controller whose state the test writes, for the call views and the call host.

#include "calls/call_controller.h"

#include <QList>
#include <QStringList>

#include <optional>
#include <utility>

namespace doz::test {

// A controller whose state the test writes; its operations record what was asked and change the
// state only where the real one changes it at once (mute, speaker, the rating prompt).
class ScriptedCall : public CallController {
public:
    ScriptedCall() = default;
    // With what the session makes a controller with: this build's platform call bridge.
    explicit ScriptedCall(CallControllerArgs args) : CallController(std::move(args)) {}

    using CallController::_answeredAt;
    using CallController::_callId;
    using CallController::_emoji;
    using CallController::_endCode;
    using CallController::_endedAt;
    using CallController::_endReason;
    using CallController::_incoming;
    using CallController::_lastStats;
    using CallController::_micHelp;
    using CallController::_muted;
    using CallController::_peer;
    using CallController::_phase;
    using CallController::_quality;
    using CallController::_ratingPending;
    using CallController::_remoteMuted;
    using CallController::_speaker;
    using CallController::_takenOn;

    void go(CallPhase phase)
    {
        _phase = phase;
        emit changed();
    }
    void notify() { emit changed(); }

    QCoro::Task<> answer(bool) override
    {
        asked << "answer";
        co_return;
    }
    QCoro::Task<> decline() override
    {
        asked << "decline";
        co_return;
    }
    QCoro::Task<> hangup() override
    {
        asked << "hangup";
        co_return;
    }
    QCoro::Task<> setMuted(bool muted, bool) override
    {
        _muted = muted;
        emit changed();
        co_return;
    }
    void setSpeaker(bool on) override
    {
        _speaker = on;
        emit changed();
    }
    void dismiss() override { asked << "dismiss"; }
    QCoro::Task<> rate(std::optional<int> rating) override
    {
        ratings << rating;
        _ratingPending = false;
        emit changed();
        co_return;
    }

    QStringList asked;
    QList<std::optional<int>> ratings;
};

} // namespace doz::test
