#pragma once

#include <QString>

namespace doz {

// Where files shipped beside the library live: DOZ_ASSET_DIR when set, else findAssetRoot of the
// program's folder. setAssetRoot pins it (tests).
QString assetRoot();
// The first of <folder>/assets, <folder>/../assets, <folder>/../share/doz-chat/assets that holds
// the shipped set (its avatars folder); <folder>/assets when none does.
QString findAssetRoot(const QString &programDir);
void setAssetRoot(const QString &root);
// An asset's file: "assets/wallpapers/doodle.png" and "wallpapers/doodle.png" name the same one.
QString assetPath(const QString &relative);

} // namespace doz
