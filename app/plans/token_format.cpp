/*
 * Rounds to three significant digits first and picks the unit from the rounded value, so 999 999
 * becomes 1.00 million and not 1000 thousand.
 */
#include "plans/token_format.h"

#include "l10n/l10n.h"

namespace doz {

QString tokenText(qint64 count)
{
    if (count < 1000)
        return QString::number(count);
    qint64 p = 10;
    // 12 345 stops at p = 100 and rounds to 12 300, shown with one decimal as 12.3.
    while (count >= p * 1000)
        p *= 10;
    const qint64 rounded = (count + p / 2) / p * p;
    qint64 unit = 1'000'000'000;
    const char *word = "tỷ";
    if (rounded < 1'000'000) {
        unit = 1000;
        word = "nghìn";
    } else if (rounded < 1'000'000'000) {
        unit = 1'000'000;
        word = "triệu";
    }
    const double v = double(rounded) / double(unit);
    const int decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
    QString number = QString::number(v, 'f', decimals);
    if (appLanguage() == QLatin1String("vi"))
        return number.replace(QLatin1Char('.'), QLatin1Char(',')) + QLatin1Char(' ') + doz::tr(word);
    return number + doz::tr(word);
}

} // namespace doz
