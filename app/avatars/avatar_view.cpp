/*
 * Derives the parts of an avatar's display from plain values: a colour from an id, a letter from a
 * name, and the picture size to request. Nothing here keeps state.
 */
#include "avatars/avatar_view.h"

#include "avatars/avatar_files.h"

#include <QTextBoundaryFinder>

#include <array>

namespace doz {

quint32 avatarColor(qint64 id)
{
    static constexpr std::array<quint32, 8> colours{0xFF0F766E, 0xFF6D28D9, 0xFF1D4ED8, 0xFFB45309,
                                                    0xFFBE123C, 0xFF047857, 0xFF4338CA, 0xFFA21CAF};
    // Unsigned, so that the smallest id has an absolute value too.
    const quint64 magnitude = id < 0 ? 0 - quint64(id) : quint64(id);
    // Id 10 and id -10 both give index 2, so the sign does not matter.
    return colours[magnitude % colours.size()];
}

QString avatarInitial(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("?");
    // Cuts at a whole grapheme, so a surrogate pair or a letter with combining marks is not split.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype end = graphemes.toNextBoundary();
    return trimmed.left(end > 0 ? end : trimmed.size()).toUpper();
}

QString AvatarImage::toString() const
{
    return QStringLiteral("AvatarImage(") + key + QStringLiteral(", ") + QString::number(size) + QLatin1Char(')');
}

size_t qHash(const AvatarImage &image, size_t seed) noexcept
{
    return qHashMulti(seed, image.key, image.size);
}

int avatarVariant(double size, double ratio)
{
    // 64 at ratio 2 is exactly 128 and stays small; 65 gives 130 and takes 512.
    return size * ratio > 128 ? 512 : 128;
}

AvatarImage avatarImage(const QString &key, int size)
{
    return {key, isBundledPreset(key) ? 128 : size};
}

} // namespace doz
