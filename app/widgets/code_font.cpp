/*
 * Loads the bundled font once, in a function-local static, and keeps the family name Qt reports;
 * if loading yields no family, a fixed name is returned.
 */
#include "widgets/code_font.h"

#include "base/asset_paths.h"

#include <QFontDatabase>
#include <QStringList>

namespace doz {

QString codeFontFamily()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(assetPath(QStringLiteral("fonts/DejaVuSansMono.ttf")));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QStringLiteral("DejaVu Sans Mono") : families.first();
    }();
    return family;
}

} // namespace doz
