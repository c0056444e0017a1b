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
    return findAssetRoot(QCoreApplication::applicationDirPath());
}

QString findAssetRoot(const QString &programDir)
{
    // A folder counts only when it holds the shipped pictures: a build folder may hold a partial
    // assets folder of generated files (the copied font) that must not hide the whole set.
    for (const QString &candidate : {programDir + QStringLiteral("/assets"), programDir + QStringLiteral("/../assets"),
                                     programDir + QStringLiteral("/../share/doz-chat/assets")}) {
        if (QFileInfo(candidate + QStringLiteral("/avatars")).isDir())
            return QDir::cleanPath(candidate);
    }
    return QDir::cleanPath(programDir + QStringLiteral("/assets"));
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
