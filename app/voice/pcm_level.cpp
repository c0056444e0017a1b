/*
 * Turns raw PCM bytes into one root-mean-square level in decibels, as a pure calculation with no
 * state.
 */
#include "voice/pcm_level.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace doz {

double dbfsOfPcm16(const char *data, qsizetype bytes)
{
    constexpr double kFloor = -100.0;
    // An odd last byte is ignored, and zero or one byte gives the floor.
    const qsizetype samples = bytes / 2;
    if (samples <= 0)
        return kFloor;
    double sum = 0;
    for (qsizetype i = 0; i < samples; ++i) {
        // Little-endian whatever the host: the bytes are read as they lie.
        const auto lo = static_cast<std::uint8_t>(data[2 * i]);
        const auto hi = static_cast<std::uint8_t>(data[2 * i + 1]);
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        sum += double(value) * double(value);
    }
    const double rms = std::sqrt(sum / double(samples));
    if (rms <= 0)
        return kFloor;
    // A constant 16384 gives an RMS of 16384 and so about -6.02 dB; full scale is 0.
    const double level = 20.0 * std::log10(rms / 32768.0);
    return level < kFloor ? kFloor : level;
}

} // namespace doz
