#include "api/api_path.h"

#include <QUrl>

namespace doz {

QString ApiPath::encodeSegment(const QString &segment)
{
    // "." and ".." would be taken as steps up the path by servers and proxies.
    if (segment == QLatin1String(".") || segment == QLatin1String(".."))
        return QString(segment).replace(QLatin1Char('.'), QLatin1String("%2E"));
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

} // namespace doz
