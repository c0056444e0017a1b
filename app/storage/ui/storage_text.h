#pragma once

// The small text and colour helpers the storage views share.

#include "widgets/controls/buttons.h"

#include <QColor>
#include <QFont>
#include <QString>

namespace doz {

// The palette colour at an opacity.
QColor withAlpha(QRgb rgb, double alpha);
// base at a pixel size, semi-bold or normal.
QFont pixelFont(const QFont &base, int pixels, bool bold = false);

} // namespace doz
