/*
 * Builds display texts from plain values without keeping state; goneFileText() puts gbText() after
 * a label chosen by kind.
 */
#include "storage/storage_format.h"

#include "l10n/l10n.h"

#include <QLatin1String>

#include <cmath>

namespace doz {

QString gbText(qint64 bytes)
{
    constexpr qint64 kKb = 1024;
    constexpr qint64 kMb = kKb * 1024;
    constexpr qint64 kGb = kMb * 1024;
    // Negative sizes also end here and are shown as bytes.
    if (bytes < kKb)
        return QString::number(bytes) + QStringLiteral(" B");
    double value = 0;
    QString unit;
    if (bytes < kMb) {
        value = double(bytes) / double(kKb);
        unit = QStringLiteral("KB");
    } else if (bytes < kGb) {
        value = double(bytes) / double(kMb);
        unit = QStringLiteral("MB");
    } else {
        value = double(bytes) / double(kGb);
        unit = QStringLiteral("GB");
    }
    // Whole values and those from 100 up lose their decimal: 1536 bytes is 1.5 and prints as 1.5
    // KB, 2048 is exactly 2 and prints as 2 KB.
    const bool plain = value >= 100 || value == std::floor(value);
    QString number = QString::number(value, 'f', plain ? 0 : 1);
    // QString::number() writes a point whatever the locale, so the Vietnamese comma is put in by
    // hand.
    if (appLanguage() == QLatin1String("vi"))
        number.replace(QLatin1Char('.'), QLatin1Char(','));
    return number + QLatin1Char(' ') + unit;
}

QString storageName(const QString &key)
{
    if (key == QLatin1String("photo"))
        return doz::tr("Ảnh");
    if (key == QLatin1String("video"))
        return doz::tr("Video");
    if (key == QLatin1String("file"))
        return doz::tr("Tệp");
    if (key == QLatin1String("audio"))
        return doz::tr("Âm thanh");
    if (key == QLatin1String("voice"))
        return doz::tr("Tin thoại");
    return doz::tr("Khác");
}

QString goneFileText(const QString &kind, qint64 size)
{
    // A video has no label of its own here and takes the general file text, like any unknown kind.
    QString label;
    if (kind == QLatin1String("photo"))
        label = doz::tr("Ảnh đã xoá");
    else if (kind == QLatin1String("voice"))
        label = doz::tr("Tin thoại đã xoá");
    else if (kind == QLatin1String("audio"))
        label = doz::tr("Âm thanh đã xoá");
    else
        label = doz::tr("Tệp đã xoá");
    return label + QStringLiteral(" · ") + gbText(size);
}

} // namespace doz
