#pragma once

// Goertzel's measure of one frequency in a window of 48 kHz samples.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace doz::test {

// The share of a window's energy at one frequency: near 1 for a pure tone of it.
inline double toneShare(const std::vector<std::int16_t> &samples, double frequency, int rate = 48000)
{
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (const std::int16_t sample : samples) {
        const double s0 = sample + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(sample) * sample;
    }
    if (energy <= 0)
        return 0;
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * power / (double(samples.size()) * energy);
}

} // namespace doz::test
