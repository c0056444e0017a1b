/*
 * Decides whether one release text counts as newer than another: both lose their "+" part, are
 * split into three numbers and compared from the left.
 */
#include "models/self_update.h"

#include <QStringList>

#include <array>

namespace doz {

namespace {

// The three numbers of "x.y.z", or none when the text has another form.
std::optional<std::array<qint64, 3>> releaseNumbers(const QString &release)
{
    const QStringList parts = release.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    std::array<qint64, 3> numbers{};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[size_t(i)] = parts.at(i).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    return numbers;
}

} // namespace

bool releaseDiffers(const QString &candidate, const QString &current)
{
    if (candidate.isEmpty() || current.isEmpty())
        return false;
    const QString newer = candidate.section(QLatin1Char('+'), 0, 0);
    const QString running = current.section(QLatin1Char('+'), 0, 0);
    const auto a = releaseNumbers(newer);
    const auto b = releaseNumbers(running);
    // Without three numbers on both sides there is no order, so any difference counts: "1.2"
    // against "1.2.0" gives true.
    if (!a || !b)
        return newer != running;
    // A candidate with major 0 beats a running major of 1 or more before the ordered comparison:
    // "0.9.0" over "1.2.0" gives true.
    if ((*b)[0] >= 1 && (*a)[0] == 0)
        return true;
    for (size_t i = 0; i < 3; ++i) {
        if ((*a)[i] != (*b)[i])
            return (*a)[i] > (*b)[i];
    }
    return false;
}

} // namespace doz
