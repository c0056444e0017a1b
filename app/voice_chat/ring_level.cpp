#include "voice_chat/ring_level.h"

#include <algorithm>
#include <cmath>

namespace doz {

RingLevel::RingLevel(ValueNotifier<double> &source) : _source(source) {}

RingLevel::~RingLevel()
{
    QObject::disconnect(_listening);
}

double RingLevel::quantized(double dbfs)
{
    // std::round takes halves away from zero.
    return std::round(std::clamp((dbfs + 60.0) / 40.0, 0.0, 1.0) * 16.0) / 16.0;
}

void RingLevel::setEnabled(bool on)
{
    if (on == _enabled)
        return;
    _enabled = on;
    _timer.cancel();
    if (on) {
        _listening = connect(&_source, &ValueSignal::changed, this, &RingLevel::_changed);
        _set(quantized(_source.value()));
    } else {
        QObject::disconnect(_listening);
        _set(0);
    }
}

void RingLevel::_changed()
{
    // Changes while the timer runs are absorbed; it reads the latest level when it fires.
    if (quantized(_source.value()) == _value || _timer.isActive())
        return;
    _timer.start(kPaceMs, [this] { _set(quantized(_source.value())); });
}

void RingLevel::_set(double value)
{
    if (value == _value)
        return;
    _value = value;
    emit changed();
}

} // namespace doz
