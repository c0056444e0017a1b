#pragma once

// The private sound server that scripts/test starts for the voice tests: speakers "spk1" and "spk2",
// and a microphone "testmic" that records the null sink "feed", which a tone plays into. Tests that
// need it skip, saying why, where it is missing, and fail in CI, where it must be there.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

#include <gtest/gtest.h>

namespace doz {
namespace sound_rig {

// Runs pactl against the test server; its standard output, or none when it failed.
inline std::optional<QString> pactl(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), args);
    if (!process.waitForFinished(10'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Why the server cannot be used ("" when it can).
inline QString missingSoundServer()
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        return QStringLiteral("PULSE_SERVER is not set (scripts/test starts a private sound server)");
    if (!pactl({QStringLiteral("info")}))
        return QStringLiteral("the sound server at PULSE_SERVER does not answer");
    return QString();
}

// A module of the server, found by a piece of its arguments; unloaded for a while and loaded back
// with the same arguments when the test ends, whatever happened.
class Unplugged {
public:
    explicit Unplugged(const QString &argument)
    {
        const QString modules =
            pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}).value_or(QString());
        for (const QString &line : modules.split(QLatin1Char('\n'))) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() >= 3 && fields.at(2).split(QLatin1Char(' ')).contains(argument)) {
                _name = fields.at(1);
                _arguments = fields.at(2);
                unplugged = pactl({QStringLiteral("unload-module"), fields.at(0)}).has_value();
                return;
            }
        }
    }
    ~Unplugged() { plugBack(); }
    Unplugged(const Unplugged &) = delete;
    Unplugged &operator=(const Unplugged &) = delete;
    bool plugBack()
    {
        if (!unplugged)
            return false;
        unplugged = false;
        return pactl({QStringLiteral("load-module"), _name, _arguments}).has_value();
    }
    bool unplugged = false;

private:
    QString _name;
    QString _arguments;
};

} // namespace sound_rig
} // namespace doz

// Skips the test without the server, except in CI, where it fails.
#define REQUIRE_SOUND_SERVER()                                                                                         \
    do {                                                                                                               \
        const QString why = ::doz::sound_rig::missingSoundServer();                                                    \
        if (!why.isEmpty()) {                                                                                          \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                                                   \
                FAIL() << why.toStdString();                                                                           \
            GTEST_SKIP() << why.toStdString();                                                                         \
        }                                                                                                              \
    } while (false)
