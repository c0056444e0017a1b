/*
 * Holds the light and dark colour sets and decides which palette a widget is painted with. One
 * palette is current for the application; a widget can be registered as the root of a subtree with
 * its own, and the lookup climbs from a widget to its nearest registered ancestor before it falls
 * back to the current one. Roots map to indices into a shared list of palettes. Blending runs over
 * the field table, which names each plain colour once. The registries are unlocked statics, so
 * they belong to the GUI thread, like the widgets they describe.
 */
#include "appearance/doz_palette.h"

#include "appearance/window_ink.h"

#include <QHash>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <cmath>

namespace doz {

namespace {

// Colours are 0xAARRGGBB, so the scrim's 0x59 means 89/255, about 35 % opaque. Designated
// initialisers have to follow the order in which the struct declares its members.
const DozPalette kLight{
    .brightness = Brightness::light,
    .ink = kLightInk,
    .panel = 0xFFF9FAFA,
    .panelHigh = 0xFFEEEFF1,
    .line = 0xFFE3E5E8,
    .text = 0xFF1B1E22,
    .muted = 0xFF5D636C,
    .teal = 0xFF0D9488,
    .tealText = 0xFF0F766E,
    .brand = 0xFF0F766E,
    .onTeal = 0xFFFFFFFF,
    .onBrand = 0xFFFFFFFF,
    .faint = 0xFF6B7079,
    .violet = 0xFF6D28D9,
    .claude = 0xFFD97757,
    .gpt = 0xFF7C8CF8,
    .grok = 0xFFA1A1AA,
    .gemini = 0xFF4F8DF5,
    .mineBubble = 0xFFDCEFEA,
    .mineText = 0xFF1B1E22,
    .mineMuted = 0xFF3F6B63,
    .mineToken = 0xFF0B5F8A,
    .theirBubble = 0xFFFFFFFF,
    .theirLine = 0xFFE4E6E9,
    .meta = 0xFF686E77,
    .chatBack = 0xFFECEDF0,
    .theirToken = 0xFF0B5F8A,
    .code = 0xFFF5F6F7,
    .codeText = 0xFF24282E,
    .mark = 0xFFFDE68A,
    .markStrong = 0xFFF59E0B,
    .onMark = 0xFF1B1E22,
    .amber = 0xFFB45309,
    .amberFill = 0xFFFEF3C7,
    .amberText = 0xFF9A3412,
    .rose = 0xFFB91C1C,
    .roseText = 0xFFB91C1C,
    .danger = 0xFFDC2626,
    .rail = 0xFFE8EAED,
    .scrim = 0x591B1E22,
    .shadow = 0x0D101828,
    .brandGradient = std::nullopt,
    .selected = 0xFFE2F0ED,
    .selectedHigh = 0xFFDFF0EC,
    .unread = 0xFF0E6B63,
    .unreadLine = 0x5C0F766E,
    .glass = 0xB8FFFFFF,
    .glassLine = 0x141B1E22,
    .glassShadow = 0x1A1B1E22,
    .glassBand = 0x61ECEDF0,
};

// An alpha of 00, as in theirLine and shadow, makes that colour invisible in the dark set. Only
// this set has a brand gradient.
const DozPalette kDark{
    .brightness = Brightness::dark,
    .ink = kDarkInk,
    .panel = 0xFF121933,
    .panelHigh = 0xFF1A2344,
    .line = 0xFF263056,
    .text = 0xFFFFFFFF,
    .muted = 0xFF93A0C4,
    .teal = 0xFF14B8A6,
    .tealText = 0xFF14B8A6,
    .brand = 0xFF14B8A6,
    .onTeal = 0xFFFFFFFF,
    .onBrand = 0xFF061022,
    .faint = 0xFF4B5675,
    .violet = 0xFF8B5CF6,
    .claude = 0xFFD97757,
    .gpt = 0xFF7C8CF8,
    .grok = 0xFFA1A1AA,
    .gemini = 0xFF4F8DF5,
    .mineBubble = 0xFF2B5278,
    .mineText = 0xFFFFFFFF,
    .mineMuted = 0x99FFFFFF,
    .mineToken = 0xFF9ED8FF,
    .theirBubble = 0xFF1A2344,
    .theirLine = 0x00000000,
    .meta = 0x99FFFFFF,
    .chatBack = 0xFF0B1020,
    .theirToken = 0xFF7DD3FC,
    .code = 0xFF070B18,
    .codeText = 0xFFE2E8F0,
    .mark = 0x61FBBF24,
    .markStrong = 0xFFFBBF24,
    .onMark = 0xFF1B1E22,
    .amber = 0xFFFBBF24,
    .amberFill = 0x1FFBBF24,
    .amberText = 0xFFFBBF24,
    .rose = 0xFFF87171,
    .roseText = 0xFFFCA5A5,
    .danger = 0xFFDC2626,
    .rail = 0xFF0E1430,
    .scrim = 0x80000000,
    .shadow = 0x00000000,
    .brandGradient = BrandGradient{0xFF14B8A6, 0xFF8B5CF6},
    .selected = 0xFF1A2344,
    .selectedHigh = 0xFF0F2A35,
    .unread = 0xFF5EEAD4,
    .unreadLine = 0x8014B8A6,
    .glass = 0x9E18203E,
    .glassLine = 0x1AFFFFFF,
    .glassShadow = 0x47000000,
    .glassBand = 0x590B1020,
};

// Held by value so an interpolated palette can be in force too; starts as the dark constant.
DozPalette &currentSlot()
{
    static DozPalette palette = kDark;
    return palette;
}

// Palettes given to subtrees live here; a subtree root has an index into it.
std::vector<DozPalette> &subtreePalettes()
{
    // Grows but never shrinks, so an index stays good. Growth can move the elements, which is why
    // roots store an index and why a reference from DozPalette::of should not be kept across
    // setSubtreePalette.
    static std::vector<DozPalette> all;
    return all;
}

// The roots of subtrees with a palette of their own, to their palette's index; a root leaves when
// it is destroyed.
QHash<const QObject *, std::size_t> &subtreeRoots()
{
    static QHash<const QObject *, std::size_t> roots;
    return roots;
}

// The toolkit's colour blend: each channel linearly, rounded and clamped.
QRgb blend(QRgb a, QRgb b, double t)
{
    // From 0 to 255 at 0.5 gives 127.5, rounded to 128. The clamp matters when t leaves 0..1: from
    // 100 to 200 at 2.0 gives 300, held at 255.
    auto channel = [t](int x, int y) { return std::clamp(int(std::lround(x + (y - x) * t)), 0, 255); };
    return qRgba(channel(qRed(a), qRed(b)), channel(qGreen(a), qGreen(b)), channel(qBlue(a), qBlue(b)),
                 channel(qAlpha(a), qAlpha(b)));
}

} // namespace

QLinearGradient BrandGradient::over(const QRectF &rect) const
{
    // The gradient is placed in the painter's coordinates, so rect has to be the area that is
    // painted; beyond its corners the end colours continue.
    QLinearGradient g(rect.topLeft(), rect.bottomRight());
    g.setColorAt(0, QColor::fromRgba(from));
    g.setColorAt(1, QColor::fromRgba(to));
    g.setSpread(QGradient::PadSpread);
    return g;
}

const DozPalette &DozPalette::light()
{
    return kLight;
}

const DozPalette &DozPalette::dark()
{
    return kDark;
}

const DozPalette &DozPalette::current()
{
    return currentSlot();
}

void DozPalette::setCurrent(const DozPalette &palette)
{
    // Overwrites the slot in place, so references handed out by current() show the new colours.
    // Nothing is repainted from here, and subtrees with their own palette keep it.
    currentSlot() = palette;
}

const DozPalette &DozPalette::of(const QWidget *widget)
{
    // Asked for every row a list paints: a lookup by address per ancestor, none when no subtree
    // has a palette of its own.
    const QHash<const QObject *, std::size_t> &roots = subtreeRoots();
    if (roots.isEmpty())
        return current();
    // Starts at the widget itself, so a root gets its own palette and the innermost of nested
    // roots wins. A null widget skips the loop and gets the current palette.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        const auto found = roots.constFind(w);
        if (found != roots.cend() && *found < subtreePalettes().size())
            return subtreePalettes()[*found];
    }
    return current();
}

void DozPalette::setSubtreePalette(QWidget *root, const DozPalette *palette)
{
    if (!root)
        return;
    if (!palette) {
        // Only the root's entry goes; the palette keeps its slot, as other roots may hold the same
        // index.
        subtreeRoots().remove(root);
        return;
    }
    // Only a handful of distinct palettes ever exist (the two constants, rarely a blend), so
    // equal ones share one slot and the list stays small.
    auto &all = subtreePalettes();
    auto it = std::find(all.begin(), all.end(), *palette);
    if (it == all.end()) {
        all.push_back(*palette);
        // Taken anew, since push_back may have moved the storage and made the old iterator
        // invalid.
        it = all.end() - 1;
    }
    auto &roots = subtreeRoots();
    // A root that is registered already only has its index replaced. Without the removal on
    // destruction, a new widget created at the same address would inherit the palette of the dead
    // one.
    if (!roots.contains(root))
        QObject::connect(root, &QObject::destroyed, [root] { subtreeRoots().remove(root); });
    roots.insert(root, std::size_t(it - all.begin()));
}

DozPalette DozPalette::lerp(const DozPalette *other, double t) const
{
    if (!other)
        return *this;
    DozPalette out = *this;
    // Brightness and gradient cannot be mixed, so they switch over at the midpoint: at 0.4 the
    // colours are 40 % of the way while both still come from this palette. A NaN counts as 0 and
    // yields this palette's values.
    const bool takeOther = !std::isnan(t) && t >= 0.5;
    out.brightness = takeOther ? other->brightness : brightness;
    out.brandGradient = takeOther ? other->brandGradient : brandGradient;
    const double f = std::isnan(t) ? 0.0 : t;
    // Goes through the member pointers of the field table, so a colour absent from the table would
    // keep this palette's value at every t.
    for (const auto &field : fields())
        out.*field.member = blend(this->*field.member, other->*field.member, f);
    return out;
}

QRgb DozPalette::modelFamily(const QString &family) const
{
    // Names match exactly, case included; an unknown or empty family gets the muted colour.
    if (family == QLatin1String("claude"))
        return claude;
    if (family == QLatin1String("gpt"))
        return gpt;
    if (family == QLatin1String("grok"))
        return grok;
    if (family == QLatin1String("gemini"))
        return gemini;
    if (family == QLatin1String("doz"))
        return teal;
    return muted;
}

const std::array<DozPalette::Field, 48> &DozPalette::fields()
{
// One identifier yields both the text and the member pointer, so the two cannot drift apart.
#define DOZ_FIELD(n)                                                                                                   \
    Field                                                                                                              \
    {                                                                                                                  \
#n, &DozPalette::n                                                                                             \
    }
    // Brightness and brandGradient are left out because they are not plain colours. A new colour
    // needs an entry here and a larger array size, here and in the declaration.
    static const std::array<Field, 48> all{
        DOZ_FIELD(ink),       DOZ_FIELD(panel),        DOZ_FIELD(panelHigh),   DOZ_FIELD(line),
        DOZ_FIELD(text),      DOZ_FIELD(muted),        DOZ_FIELD(teal),        DOZ_FIELD(tealText),
        DOZ_FIELD(brand),     DOZ_FIELD(onTeal),       DOZ_FIELD(onBrand),     DOZ_FIELD(faint),
        DOZ_FIELD(violet),    DOZ_FIELD(claude),       DOZ_FIELD(gpt),         DOZ_FIELD(grok),
        DOZ_FIELD(gemini),    DOZ_FIELD(mineBubble),   DOZ_FIELD(mineText),    DOZ_FIELD(mineMuted),
        DOZ_FIELD(mineToken), DOZ_FIELD(theirBubble),  DOZ_FIELD(theirLine),   DOZ_FIELD(meta),
        DOZ_FIELD(chatBack),  DOZ_FIELD(theirToken),   DOZ_FIELD(code),        DOZ_FIELD(codeText),
        DOZ_FIELD(mark),      DOZ_FIELD(markStrong),   DOZ_FIELD(onMark),      DOZ_FIELD(amber),
        DOZ_FIELD(amberFill), DOZ_FIELD(amberText),    DOZ_FIELD(rose),        DOZ_FIELD(roseText),
        DOZ_FIELD(danger),    DOZ_FIELD(rail),         DOZ_FIELD(scrim),       DOZ_FIELD(shadow),
        DOZ_FIELD(selected),  DOZ_FIELD(selectedHigh), DOZ_FIELD(unread),      DOZ_FIELD(unreadLine),
        DOZ_FIELD(glass),     DOZ_FIELD(glassLine),    DOZ_FIELD(glassShadow), DOZ_FIELD(glassBand),
    };
#undef DOZ_FIELD
    return all;
}

} // namespace doz
