#pragma once

#include <QString>

namespace doz {

// Where files shipped beside the library live: DOZ_ASSET_DIR when set, else the first of
// <program folder>/assets, <program folder>/../assets, <program folder>/../share/doz-chat/assets
// that exists. setAssetRoot pins it (tests).
QString assetRoot();
void setAssetRoot(const QString &root);
// An asset's file: "assets/wallpapers/doodle.png" and "wallpapers/doodle.png" name the same one.
QString assetPath(const QString &relative);

} // namespace doz
