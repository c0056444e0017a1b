#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRgb>

#include <array>
#include <optional>

class QWidget;

namespace doz {

enum class Brightness { light, dark };

// A colour of the palette, alpha included, as the painters take it.
inline QColor rgba(QRgb value)
{
    return QColor::fromRgba(value);
}

// The brand gradient: top-left to bottom-right, two colours, no explicit stops, clamped ends.
struct BrandGradient {
    QRgb from;
    QRgb to;
    bool operator==(const BrandGradient &) const = default;
    // The gradient laid over a rectangle.
    QLinearGradient over(const QRectF &rect) const;
};

// The application's own colour set. Exactly two exist (light and dark); anything else is an
// interpolation between them. Colour names are the ones every screen part reads.
struct DozPalette {
    Brightness brightness;
    QRgb ink;
    QRgb panel;
    QRgb panelHigh;
    QRgb line;
    QRgb text;
    QRgb muted;
    QRgb teal;
    QRgb tealText;
    QRgb brand;
    QRgb onTeal;
    QRgb onBrand;
    QRgb faint;
    QRgb violet;
    QRgb claude;
    QRgb gpt;
    QRgb grok;
    QRgb gemini;
    QRgb mineBubble;
    QRgb mineText;
    QRgb mineMuted;
    QRgb mineToken;
    QRgb theirBubble;
    QRgb theirLine;
    QRgb meta;
    QRgb chatBack;
    QRgb theirToken;
    QRgb code;
    QRgb codeText;
    QRgb mark;
    QRgb markStrong;
    QRgb onMark;
    QRgb amber;
    QRgb amberFill;
    QRgb amberText;
    QRgb rose;
    QRgb roseText;
    QRgb danger;
    QRgb rail;
    QRgb scrim;
    QRgb shadow;
    std::optional<BrandGradient> brandGradient;
    QRgb selected;
    QRgb selectedHigh;
    QRgb unread;
    QRgb unreadLine;
    QRgb glass;
    QRgb glassLine;
    QRgb glassShadow;
    QRgb glassBand;

    bool operator==(const DozPalette &) const = default;
    bool isLight() const { return brightness == Brightness::light; }

    // The two palettes; shared constants that live as long as the process.
    static const DozPalette &light();
    static const DozPalette &dark();

    // The palette in force for the whole application: dark until the theme controller boots.
    static const DozPalette &current();
    static void setCurrent(const DozPalette &palette);

    // The palette of the nearest ancestor that carries a theme of its own (the call screens
    // are always dark), else the application's palette.
    static const DozPalette &of(const QWidget *widget);
    // Gives a subtree its own palette (nullptr removes it).
    static void setSubtreePalette(QWidget *root, const DozPalette *palette);

    // Channel-wise blend of every colour; brightness and gradient switch at t = 0.5 (and stay
    // this palette's for a t that is not a number). With no other palette, this one unchanged.
    DozPalette lerp(const DozPalette *other, double t) const;

    // The family colour of a bot's model: its own for the four known families, teal for
    // "doz", muted otherwise.
    QRgb modelFamily(const QString &family) const;

    // Every colour field in declared order with its name, for code that walks them all.
    struct Field {
        const char *name;
        QRgb DozPalette::*member;
    };
    static const std::array<Field, 48> &fields();
};

} // namespace doz
