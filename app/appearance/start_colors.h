#pragma once

// The colour set of a bot's intro card and of the centred mark that stands for the user's own
// "/start": one fixed set for light themes and one for dark themes.

#include <QRgb>

class QWidget;

namespace doz {

struct StartColors {
    QRgb cardFill;    // card and start-mark fill
    QRgb pictureFill; // circle around the bot's picture
    QRgb edge;        // borders and dividers
    QRgb nameText;    // the bot's name
    QRgb softText;    // descriptions and the start mark's text
    QRgb accentText;  // username, command names
    QRgb buttonFill;  // start button (the same teal in both sets)
    QRgb buttonHover; // start button under the pointer

    bool operator==(const StartColors &) const = default;

    static const StartColors &light();
    static const StartColors &dark();
    // The set for the palette in force at the widget (light or dark by its brightness).
    static const StartColors &of(const QWidget *widget);
};

} // namespace doz
