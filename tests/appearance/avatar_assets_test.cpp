// The pictures of the built-in preset avatars ship beside the library, one square PNG per preset.
#include "avatars/avatar_catalog.h"
#include "avatars/avatar_files.h"
#include "base/asset_paths.h"

#include <QImage>
#include <QImageReader>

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
