#pragma once

// The loudness of a stretch of 16-bit little-endian PCM, shared by the recorder's levels, the voice
// chat's microphone and the device meter.

#include <QtGlobal>

namespace doz {

// 20·log10(RMS / 32768) over the samples; -100 for no samples, for silence and for anything lower.
double dbfsOfPcm16(const char *data, qsizetype bytes);

} // namespace doz
