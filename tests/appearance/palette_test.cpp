/*
 * Checks the palettes' colours, the blend between the two, which palette a widget reads, and what
 * the theme data and DozStyle make of them. DozPalette::fields() pairs a name with a member
 * pointer, which lets the table test and the blend test walk the colours without spelling them
 * out. The current palette is shared by the whole process and expected to start dark, so a test
 * that switches it puts dark back at its end. The style tests draw into images, with no window
 * shown.
 */
#include "appearance/app_theme_data.h"
#include "appearance/doz_palette.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionFrame>
#include <QWidget>

#include <cmath>

using doz::Brightness;
using doz::DozPalette;

namespace {

// One row of the table, colours written 0xAARRGGBB: 0x99FFFFFF is white at alpha 153 of 255, and
// 0x00000000 draws nothing.
struct Expected {
    const char *name;
    QRgb light;
    QRgb dark;
};

// Every fixed colour of both palettes, light and dark, by name.
const Expected kTable[] = {
    {"ink", 0xFFF1F2F4, 0xFF0B1020},         {"panel", 0xFFF9FAFA, 0xFF121933},
    {"panelHigh", 0xFFEEEFF1, 0xFF1A2344},   {"line", 0xFFE3E5E8, 0xFF263056},
    {"text", 0xFF1B1E22, 0xFFFFFFFF},        {"muted", 0xFF5D636C, 0xFF93A0C4},
    {"teal", 0xFF0D9488, 0xFF14B8A6},        {"tealText", 0xFF0F766E, 0xFF14B8A6},
    {"brand", 0xFF0F766E, 0xFF14B8A6},       {"onTeal", 0xFFFFFFFF, 0xFFFFFFFF},
    {"onBrand", 0xFFFFFFFF, 0xFF061022},     {"faint", 0xFF6B7079, 0xFF4B5675},
    {"violet", 0xFF6D28D9, 0xFF8B5CF6},      {"claude", 0xFFD97757, 0xFFD97757},
    {"gpt", 0xFF7C8CF8, 0xFF7C8CF8},         {"grok", 0xFFA1A1AA, 0xFFA1A1AA},
    {"gemini", 0xFF4F8DF5, 0xFF4F8DF5},      {"mineBubble", 0xFFDCEFEA, 0xFF2B5278},
    {"mineText", 0xFF1B1E22, 0xFFFFFFFF},    {"mineMuted", 0xFF3F6B63, 0x99FFFFFF},
    {"mineToken", 0xFF0B5F8A, 0xFF9ED8FF},   {"theirBubble", 0xFFFFFFFF, 0xFF1A2344},
    {"theirLine", 0xFFE4E6E9, 0x00000000},   {"meta", 0xFF686E77, 0x99FFFFFF},
    {"chatBack", 0xFFECEDF0, 0xFF0B1020},    {"theirToken", 0xFF0B5F8A, 0xFF7DD3FC},
    {"code", 0xFFF5F6F7, 0xFF070B18},        {"codeText", 0xFF24282E, 0xFFE2E8F0},
    {"mark", 0xFFFDE68A, 0x61FBBF24},        {"markStrong", 0xFFF59E0B, 0xFFFBBF24},
    {"onMark", 0xFF1B1E22, 0xFF1B1E22},      {"amber", 0xFFB45309, 0xFFFBBF24},
    {"amberFill", 0xFFFEF3C7, 0x1FFBBF24},   {"amberText", 0xFF9A3412, 0xFFFBBF24},
    {"rose", 0xFFB91C1C, 0xFFF87171},        {"roseText", 0xFFB91C1C, 0xFFFCA5A5},
    {"danger", 0xFFDC2626, 0xFFDC2626},      {"rail", 0xFFE8EAED, 0xFF0E1430},
    {"scrim", 0x591B1E22, 0x80000000},       {"shadow", 0x0D101828, 0x00000000},
    {"selected", 0xFFE2F0ED, 0xFF1A2344},    {"selectedHigh", 0xFFDFF0EC, 0xFF0F2A35},
    {"unread", 0xFF0E6B63, 0xFF5EEAD4},      {"unreadLine", 0x5C0F766E, 0x8014B8A6},
    {"glass", 0xB8FFFFFF, 0x9E18203E},       {"glassLine", 0x141B1E22, 0x1AFFFFFF},
    {"glassShadow", 0x1A1B1E22, 0x47000000}, {"glassBand", 0x61ECEDF0, 0x590B1020},
};

} // namespace

TEST(DozPalette, AllNinetySixColoursMatchTheTable)
{
    // Must stop the test on a mismatch, since the loop indexes fields() by table row. The 48 rows
    // hold two colours each, which makes 96; a new palette field needs a row at the same position.
    ASSERT_EQ(std::size(kTable), DozPalette::fields().size());
    for (size_t i = 0; i < std::size(kTable); ++i) {
        const auto &field = DozPalette::fields()[i];
        SCOPED_TRACE(field.name);
        EXPECT_STREQ(field.name, kTable[i].name); // declared order
        // The member pointer reads the same field from either palette object.
        EXPECT_EQ(DozPalette::light().*field.member, kTable[i].light);
        EXPECT_EQ(DozPalette::dark().*field.member, kTable[i].dark);
    }
    EXPECT_EQ(DozPalette::light().brightness, Brightness::light);
    EXPECT_EQ(DozPalette::dark().brightness, Brightness::dark);
    EXPECT_FALSE(DozPalette::light().brandGradient);
    // The two ends equal the dark teal and violet of the table.
    EXPECT_EQ(DozPalette::dark().brandGradient, (doz::BrandGradient{0xFF14B8A6, 0xFF8B5CF6}));
}

TEST(DozPalette, LerpSwitchesBrightnessAndGradientAtHalfAndBlendsChannels)
{
    const auto &d = DozPalette::dark();
    const auto &l = DozPalette::light();
    // Brightness and gradient cannot be blended, so just below half they are still those of the
    // starting palette.
    const DozPalette early = d.lerp(&l, 0.49);
    EXPECT_EQ(early.brightness, Brightness::dark);
    EXPECT_EQ(early.brandGradient, d.brandGradient);

    // Exactly half already counts as the target's side; light has no gradient, so the blend has
    // none either.
    const DozPalette mid = d.lerp(&l, 0.5);
    EXPECT_EQ(mid.brightness, Brightness::light);
    EXPECT_FALSE(mid.brandGradient);
    for (const auto &field : DozPalette::fields()) {
        SCOPED_TRACE(field.name);
        const QRgb a = d.*field.member, b = l.*field.member, m = mid.*field.member;
        // The shifts pick blue, green, red and alpha in turn, so transparency is blended like the
        // colours.
        for (int shift : {0, 8, 16, 24}) {
            auto ch = [shift](QRgb x) { return int((x >> shift) & 0xFF); };
            // Half a step of tolerance allows either rounding: panel's red goes from 18 to 249,
            // whose middle is 133.5, so both 133 and 134 pass.
            EXPECT_NEAR(ch(m), (ch(a) + ch(b)) / 2.0, 0.5);
        }
    }
    // Without a target the palette comes back unchanged, whatever the position.
    EXPECT_EQ(d.lerp(nullptr, 0.7), d);
    // NaN fails every ordered comparison, so the way the half-way test is written decides the
    // side; it has to be the starting one.
    EXPECT_EQ(d.lerp(&l, std::nan("")).brightness, Brightness::dark);
}

TEST(DozPalette, CurrentStartsDarkAndSubtreesKeepTheirOwn)
{
    EXPECT_EQ(DozPalette::current(), DozPalette::dark());
    QWidget call;
    auto *inner = new QWidget(&call);
    DozPalette::setCurrent(DozPalette::light());
    EXPECT_EQ(DozPalette::of(inner), DozPalette::light());
    DozPalette::setSubtreePalette(&call, &DozPalette::dark());
    // The inner widget has no palette of its own: the one set on its parent wins over the current
    // palette, which is still light.
    EXPECT_EQ(DozPalette::of(inner), DozPalette::dark());
    DozPalette::setCurrent(DozPalette::dark());
}

TEST(DozPalette, ASubtreePaletteEndsWhenClearedOrWithItsRoot)
{
    DozPalette::setCurrent(DozPalette::light());
    QWidget window;
    auto *root = new QWidget(&window);
    auto *inner = new QWidget(root);
    DozPalette::setSubtreePalette(root, &DozPalette::dark());
    EXPECT_EQ(DozPalette::of(inner), DozPalette::dark());
    // A subtree palette reaches down from its root, not up to the root's parent.
    EXPECT_EQ(DozPalette::of(&window), DozPalette::light());
    DozPalette::setSubtreePalette(root, nullptr);
    EXPECT_EQ(DozPalette::of(inner), DozPalette::light());
    DozPalette::setSubtreePalette(root, &DozPalette::dark());
    // Deleted without clearing first, so the palette tied to this root has to go with it. The
    // inner widget is its child and is deleted too.
    delete root;
    // Widgets made after the root went (one may stand where it stood) follow the current palette.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(DozPalette::of(new QWidget(&window)), DozPalette::light());
    DozPalette::setCurrent(DozPalette::dark());
}

TEST(DozPalette, ModelFamilyColours)
{
    const auto &p = DozPalette::light();
    EXPECT_EQ(p.modelFamily("claude"), p.claude);
    EXPECT_EQ(p.modelFamily("gemini"), p.gemini);
    EXPECT_EQ(p.modelFamily("doz"), p.teal);
    // A name the palette does not know falls back to muted.
    EXPECT_EQ(p.modelFamily("other"), p.muted);
}

TEST(AppThemeData, DarkHasNoLightOnlyOverridesAndBuildsAreEqual)
{
    const auto dark = doz::buildAppTheme(DozPalette::dark());
    EXPECT_EQ(dark.palette, DozPalette::dark());
    // These overrides must be unset in dark, not set to a dark colour.
    EXPECT_FALSE(dark.appBarForeground);
    EXPECT_FALSE(dark.menuShadow);
    EXPECT_FALSE(dark.dialogBarrier);
    EXPECT_EQ(dark.menuBackground, DozPalette::dark().panelHigh);
    EXPECT_EQ(dark.snackBackground, DozPalette::dark().panelHigh);
    // Two separate builds compare equal by value, so a rebuilt theme for the same palette can be
    // recognised as unchanged.
    EXPECT_EQ(dark, doz::buildAppTheme(DozPalette::dark()));

    const auto light = doz::buildAppTheme(DozPalette::light());
    EXPECT_EQ(light.menuBackground, DozPalette::light().panel);
    EXPECT_EQ(light.dialogBarrier, DozPalette::light().scrim);
    EXPECT_EQ(light.textButtonForeground, DozPalette::light().tealText);
    // A fixed colour that stands in neither column of the table, unlike the dark snack bar, which
    // takes panelHigh.
    EXPECT_EQ(light.snackBackground, 0xFF1F2937u);
    EXPECT_EQ(light.qt.color(QPalette::Window), QColor::fromRgba(DozPalette::light().ink));
}

TEST(DozStyle, InputOutlineIsLineThenTealOnFocusAndCursorFollowsEnabled)
{
    doz::DozStyle style;
    const auto &p = DozPalette::current();
    QLineEdit edit;
    edit.resize(120, 40);
    QImage image(120, 40, QImage::Format_ARGB32);
    auto outlineAt = [&](bool focused) {
        // The image is reused, so it is cleared first; otherwise an outline left by the previous
        // call could be read as this one's.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QStyleOptionFrame option;
        option.initFrom(&edit);
        option.rect = QRect(0, 0, 120, 40);
        // Focus is set by hand in the option, so the widget needs no window and no real keyboard
        // focus.
        option.state = QStyle::State_Enabled | (focused ? QStyle::State_HasFocus : QStyle::State_None);
        style.drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, &edit);
        // The painter has to finish before the image is read.
        painter.end();
        return image.pixel(60, 0); // the top edge, midway: outline only
    };
    EXPECT_EQ(QColor::fromRgba(outlineAt(false)).rgb(), QColor::fromRgba(p.line).rgb());
    EXPECT_EQ(QColor::fromRgba(outlineAt(true)).rgb(), QColor::fromRgba(p.teal).rgb());
    // The image still holds the last drawing, the focused one; its centre is away from the
    // outline.
    EXPECT_EQ(QColor::fromRgba(image.pixel(60, 20)).rgb(), QColor::fromRgba(p.panelHigh).rgb()); // fill

    QPushButton button;
    button.setStyle(&style);
    // Polishing normally waits until the widget is first shown. This one is never shown, so it is
    // asked for here, before the cursor is read.
    button.ensurePolished();
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    button.setEnabled(false);
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    button.setEnabled(true);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    // setStyle() takes no ownership, so the button lets go of the style while it still exists.
    button.setStyle(nullptr);
}

TEST(DozStyle, ExtensionArrowsDrawTheBaseStylesPictureWhenFirstDrawn)
{
    for (const QStyle::StandardPixmap which :
         {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
        // Declared outside the block so that both outlive the style, which is destroyed at the
        // inner closing brace.
        QIcon icon;
        QImage expected;
        {
            doz::DozStyle style;
            icon = style.standardIcon(which);
            expected = style.baseStyle()->standardIcon(which).pixmap(QSize(16, 16)).toImage();
            // Two null images compare equal, so without this check the comparison below could pass
            // with nothing drawn.
            ASSERT_FALSE(expected.isNull());
            EXPECT_EQ(icon.pixmap(QSize(16, 16)).toImage(), expected) << which;
        }
        // Made once: the icon keeps its picture after the style is gone.
        EXPECT_EQ(icon.pixmap(QSize(16, 16)).toImage(), expected) << which;
        // One never drawn while its style lived stays empty rather than reaching a deleted style.
        QIcon late;
        {
            doz::DozStyle style;
            // Only fetched, not drawn, while the style is alive; that is the difference from the
            // icon above.
            late = style.standardIcon(which);
        }
        EXPECT_TRUE(late.pixmap(QSize(16, 16)).isNull()) << which;
    }
}
