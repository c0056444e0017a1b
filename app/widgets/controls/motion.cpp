#include "widgets/controls/motion.h"

#include "engine/clock.h"

#include <algorithm>

namespace doz {

double easeOutCubic(double t)
{
    const double u = 1.0 - t;
    return 1.0 - u * u * u;
}

double easeInCubic(double t) { return t * t * t; }

namespace {
constexpr qint64 kFrameMs = 16;
}

Motion::Motion(qint64 durationMs, QObject *parent)
    : QObject(parent), m_duration(durationMs), m_frames(std::make_unique<Timer>()), m_end(std::make_unique<Timer>())
{
}

Motion::~Motion() = default;

double Motion::value() const { return m_value; }

bool Motion::isRunning() const { return m_running; }

void Motion::setValue(double value)
{
    stop();
    m_value = std::clamp(value, 0.0, 1.0);
    emit changed(m_value);
}

void Motion::stop()
{
    m_running = false;
    m_done = {};
    m_frames->cancel();
    m_end->cancel();
}

void Motion::animateTo(double target, qint64 ms, std::function<double(double)> curve, std::function<void()> done)
{
    stop();
    m_from = m_value;
    m_target = std::clamp(target, 0.0, 1.0);
    m_direction = m_target >= m_from ? 1 : -1;
    m_curve = std::move(curve);
    m_done = std::move(done);
    m_runMs = std::max<qint64>(0, ms);
    m_startMs = Clock::current().nowMs();
    m_running = true;
    if (m_runMs == 0) {
        finish();
        return;
    }
    m_frames->startRepeating(kFrameMs, [this] { frame(); });
    m_end->start(m_runMs, [this] { finish(); });
}

void Motion::frame()
{
    if (!m_running)
        return;
    const double t = std::clamp(double(Clock::current().nowMs() - m_startMs) / double(m_runMs), 0.0, 1.0);
    const double c = m_curve ? m_curve(t) : t;
    m_value = m_from + (m_target - m_from) * c;
    emit changed(m_value);
}

void Motion::finish()
{
    m_frames->cancel();
    m_end->cancel();
    m_running = false;
    m_value = m_target;
    auto done = std::move(m_done);
    m_done = {};
    emit changed(m_value);
    emit finished();
    if (done)
        done();
}

} // namespace doz
