#pragma once

// The small text and colour helpers the storage views share.

#include "widgets/controls/buttons.h"

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace doz {

// The palette colour at an opacity.
QColor withAlpha(QRgb rgb, double alpha);
// base at a pixel size, semi-bold or normal.
QFont pixelFont(const QFont &base, int pixels, bool bold = false);
// A label at a pixel size whose colour follows the palette role.
QLabel *label(const QString &text, int pixels, PaletteRole role, QWidget *parent, bool bold = false);

} // namespace doz
