#include "base/asset_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace doz {

namespace {

QString &pinnedRoot()
{
    static QString root;
    return root;
}

} // namespace

QString assetRoot()
{
    if (!pinnedRoot().isEmpty())
        return pinnedRoot();
    const QString env = qEnvironmentVariable("DOZ_ASSET_DIR");
    if (!env.isEmpty())
        return env;
    const QString app = QCoreApplication::applicationDirPath();
    for (const QString &candidate : {app + QStringLiteral("/assets"), app + QStringLiteral("/../assets"),
                                     app + QStringLiteral("/../share/doz-chat/assets")}) {
        if (QFileInfo(candidate).isDir())
            return QDir::cleanPath(candidate);
    }
    return app + QStringLiteral("/assets");
}

void setAssetRoot(const QString &root)
{
    pinnedRoot() = root;
}

QString assetPath(const QString &relative)
{
    QString rel = relative;
    if (rel.startsWith(QStringLiteral("assets/")))
        rel = rel.mid(7);
    return assetRoot() + QLatin1Char('/') + rel;
}

} // namespace doz
