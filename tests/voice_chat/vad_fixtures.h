#pragma once

// The speech model's fixtures: the committed 16 kHz recordings, the real weights, and a weights file
// of seeded random values for tests that need a model but not its judgement.

#include "voice_chat/speech_model.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <cstring>
#include <random>
#include <vector>

namespace doz::vadtest {

inline QString fixturePath(const QString &name)
{
    return QStringLiteral(DOZ_SOURCE_DIR "/tests/voice_chat/fixtures/") + name;
}

inline QByteArray readWhole(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The PCM bytes of a WAV file's data chunk (16-bit little-endian mono).
inline QByteArray fixturePcm(const QString &name)
{
    const QByteArray wav = readWhole(fixturePath(name));
    qsizetype at = 12;
    while (at + 8 <= wav.size()) {
        const auto size = qsizetype(qFromLittleEndian<quint32>(wav.constData() + at + 4));
        if (wav.mid(at, 4) == "data")
            return wav.mid(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

inline std::vector<float> samplesOf(const QByteArray &pcm)
{
    std::vector<float> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(qFromLittleEndian<qint16>(pcm.constData() + 2 * i)) / 32768.0f;
    return out;
}

inline QByteArray realWeights()
{
    return readWhole(QStringLiteral(DOZ_SOURCE_DIR "/assets/vad/silero_vad_16k.bin"));
}

// A well-formed weights file of seeded random values.
inline QByteArray randomWeights(unsigned seed, float spread = 0.05f)
{
    QByteArray bytes(SileroVad::kFileBytes, '\0');
    std::memcpy(bytes.data(), "SVAD", 4);
    qToLittleEndian<quint32>(5, bytes.data() + 4);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-spread, spread);
    for (qsizetype at = 8; at < bytes.size(); at += 4)
        qToLittleEndian<float>(value(random), bytes.data() + at);
    return bytes;
}

} // namespace doz::vadtest
