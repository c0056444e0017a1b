#pragma once

// A tone of the given length in seconds, made once per run with ffmpeg: the clips the libmpv tests play.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace doz::test {

inline QString toneClip(double seconds, const QString &format = QStringLiteral("m4a"))
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tone-%1.%2").arg(seconds).arg(format));
    if (QFile::exists(path))
        return path;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                  QStringLiteral("-i"), QStringLiteral("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds),
                  QStringLiteral("-ac"), QStringLiteral("1"), path});
    if (!ffmpeg.waitForFinished(30'000) || ffmpeg.exitCode() != 0)
        ADD_FAILURE() << "ffmpeg could not make " << path.toStdString();
    return path;
}

} // namespace doz::test
