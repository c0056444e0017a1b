// The pictures of the built-in preset avatars ship beside the library, one square PNG per preset.
#include "avatars/avatar_catalog.h"
#include "avatars/avatar_files.h"
#include "base/asset_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace doz;

TEST(AvatarAssets, EveryBuiltInPresetHasASquarePng)
{
    setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets"));
    for (const AvatarPreset &preset : AvatarCatalog::builtIn().presets) {
        const QString key = QStringLiteral("p-") + preset.id;
        SCOPED_TRACE(key.toStdString());
        ASSERT_TRUE(isBundledPreset(key));
        QImageReader reader(assetPath(presetAsset(key)));
        EXPECT_EQ(reader.format(), "png");
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.width(), image.height());
        EXPECT_EQ(image.width(), 512);
    }
    setAssetRoot({});
}

namespace avatar_assets_test {

void makeFolder(const QString &path)
{
    ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
}

} // namespace avatar_assets_test

// A build folder holds an assets folder of its own (the copied font): it must not hide the set.
TEST(AvatarAssets, TheRootIsTheFirstFolderThatHoldsTheShippedPictures)
{
    using avatar_assets_test::makeFolder;
    QTemporaryDir top;
    const QString bin = top.path() + QStringLiteral("/bin");
    makeFolder(bin);
    EXPECT_EQ(findAssetRoot(bin), bin + QStringLiteral("/assets")) << "nothing found: the folder beside the program";
    makeFolder(top.path() + QStringLiteral("/assets/fonts"));
    EXPECT_EQ(findAssetRoot(bin), bin + QStringLiteral("/assets")) << "a font alone is no asset root";
    makeFolder(top.path() + QStringLiteral("/share/doz-chat/assets/avatars"));
    EXPECT_EQ(findAssetRoot(bin), top.path() + QStringLiteral("/share/doz-chat/assets"));
    makeFolder(top.path() + QStringLiteral("/assets/avatars"));
    EXPECT_EQ(findAssetRoot(bin), top.path() + QStringLiteral("/assets"));
    makeFolder(bin + QStringLiteral("/assets/avatars"));
    EXPECT_EQ(findAssetRoot(bin), bin + QStringLiteral("/assets"));

    qputenv("DOZ_ASSET_DIR", top.path().toUtf8());
    EXPECT_EQ(assetRoot(), top.path());
    qunsetenv("DOZ_ASSET_DIR");
}

// The program the run script starts lives in the build's host folder and finds every preset there.
TEST(AvatarAssets, TheBuiltProgramFindsEveryPresetPicture)
{
    const QString root = findAssetRoot(QStringLiteral(DOZ_BINARY_DIR "/host"));
    for (const AvatarPreset &preset : AvatarCatalog::builtIn().presets) {
        const QString file = root + QLatin1Char('/') + presetAsset(QStringLiteral("p-") + preset.id).mid(7);
        EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/fonts/DejaVuSansMono.ttf")));
}
