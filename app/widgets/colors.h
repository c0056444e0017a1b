#pragma once

// Named colours of the palette in force, read at the moment of the call, so code without a
// screen of its own gets the colours of the current theme.

#include "appearance/doz_palette.h"

#include <QColor>

namespace doz {

QColor ink();
QColor panel();
QColor panelHigh();
QColor line();
QColor muted();
QColor teal();
QColor tealText();
QColor violet();
QColor amber();
QColor rose();
QColor mineBubble(); // an own message's bubble
QColor mineToken();  // marked tokens of the text in an own bubble

// The light colour while the palette in force is light, else the dark one.
QColor tone(QColor dark, QColor light);

QColor onBadge(); // text on a teal badge
QColor remember();
QColor stDone();
QColor stCancel();
QColor stCancelText();
QColor stDeployed();

// The palette's brand gradient, else a flat one (two equal stops) of its accent colour.
BrandGradient brandGradient();

} // namespace doz
