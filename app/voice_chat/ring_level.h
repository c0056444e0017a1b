#pragma once

// The microphone level as the ring round the mascot shows it: the raw level changes many times a
// second, the ring moves in 17 steps and at most once per 50 ms, and only while it is enabled.

#include "base/value_notifier.h"
#include "engine/clock.h"

#include <QMetaObject>

namespace doz {

class RingLevel final : public ValueSignal {
public:
    static constexpr qint64 kPaceMs = 50;

    // source: the microphone level in dBFS.
    explicit RingLevel(ValueNotifier<double> &source);
    ~RingLevel() override;

    // 0..1 in steps of 1/16.
    double value() const { return _value; }
    bool enabled() const { return _enabled; }
    void setEnabled(bool on);

    // The step of a level: -60 dBFS and below 0, -20 dBFS and above 1.
    static double quantized(double dbfs);

private:
    void _changed();
    void _set(double value);

    ValueNotifier<double> &_source;
    QMetaObject::Connection _listening;
    Timer _timer;
    double _value = 0;
    bool _enabled = false;
};

} // namespace doz
