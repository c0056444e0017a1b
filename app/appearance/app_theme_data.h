#pragma once

#include "appearance/doz_palette.h"

#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QProxyStyle>

namespace doz {

// What the stock controls and the shared surfaces take from a palette: Qt's colour roles for
// the stock widgets, plus the values the application's own surfaces read (menus, inputs,
// dialogs, barriers, snack bars). Built by buildAppTheme; equal palettes give equal data.
struct AppThemeData {
    DozPalette palette;
    QPalette qt;
    QStringList fontFamilies;

    QRgb pageBackground;
    QRgb divider;
    QRgb appBarBackground;
    std::optional<QRgb> appBarForeground; // none: the default for the brightness
    QRgb menuBackground;
    std::optional<QRgb> menuShadow;
    int menuRadius = 14;
    int menuPaddingY = 6;
    int menuItemPaddingX = 14;
    QSize menuItemMinSize{200, 42};
    std::optional<QRgb> textButtonForeground;
    std::optional<QRgb> popupMenuColor;
    QRgb inputFill;
    QRgb inputHint;
    int inputRadius = 14;
    QRgb inputBorder;
    qreal inputBorderWidth = 1.0;
    QRgb inputFocusBorder;
    qreal inputFocusBorderWidth = 1.5;
    QRgb dialogBackground;
    int dialogRadius = 18;
    std::optional<QRgb> dialogBarrier; // none: the default barrier
    std::optional<QRgb> sheetBarrier;
    QRgb snackBackground;
    QRgb snackText = 0xFFFFFFFF;

    bool operator==(const AppThemeData &) const = default;
};

AppThemeData buildAppTheme(const DozPalette &palette);

// Dresses Qt's stock controls from the palette of the subtree they sit in: rounded, filled
// inputs with a teal outline on focus, rounded menus, dialog backgrounds, and the hand cursor on
// every enabled clickable control (the arrow while disabled).
class DozStyle : public QProxyStyle {
    Q_OBJECT
public:
    explicit DozStyle(QStyle *base = nullptr);

    void polish(QWidget *widget) override;
    void unpolish(QWidget *widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    // A menu entry whose action carries a "colour" property has its words in that colour (the
    // danger entries of a menu).
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    // Scroll bars: a slim rounded handle in the palette's muted colour, no groove or arrows.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget) const override;
    // The tool bar and menu bar extension arrows load their picture when first drawn: reading any
    // picture loads every picture format plug-in, and a menu bar builds its arrow before the first
    // frame although the arrow shows only when the menus do not fit.
    QIcon standardIcon(StandardPixmap which, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    bool eventFilter(QObject *watched, QEvent *event) override;

    // Whether the style gives this widget the click cursor.
    static bool isClickable(const QWidget *widget);
};

// Puts DozStyle in force for the application, once.
void installDozStyle();

// Puts a theme in force: for the whole application (root null: palette, font, and DozStyle
// installed once) or for one subtree that keeps its own palette (the call screens).
void applyAppTheme(const AppThemeData &theme, QWidget *root = nullptr);

} // namespace doz
