// Named colours follow the palette in force at the moment they are read.

#include "widgets/colors.h"

#include <gtest/gtest.h>

namespace doz {
namespace {

class ColorsTest : public ::testing::Test {
protected:
    // The current palette is shared by the whole process, so the dark one is put back even when a
    // check has failed.
    void TearDown() override { DozPalette::setCurrent(DozPalette::dark()); }
};

TEST_F(ColorsTest, EachAccessorOnBothPalettes)
{
    struct Row {
        const char *name;
        // A function and not a stored colour: the accessor has to be called anew after each
        // palette switch for the test to mean anything.
        QColor (*read)();
        QRgb dark;
        QRgb light;
    };
    // The values are plain RGB without an alpha byte. QColor built from a QRgb ignores alpha, so
    // 0x0B1020 compares as an opaque colour.
    const Row rows[] = {
        {"ink", ink, 0x0B1020, 0xF1F2F4},
        {"panel", panel, 0x121933, 0xF9FAFA},
        {"panelHigh", panelHigh, 0x1A2344, 0xEEEFF1},
        {"line", line, 0x263056, 0xE3E5E8},
        {"muted", muted, 0x93A0C4, 0x5D636C},
        {"teal", teal, 0x14B8A6, 0x0D9488},
        {"tealText", tealText, 0x14B8A6, 0x0F766E},
        {"violet", violet, 0x8B5CF6, 0x6D28D9},
        {"amber", amber, 0xFBBF24, 0xB45309},
        {"rose", rose, 0xF87171, 0xB91C1C},
        {"mineBubble", mineBubble, 0x2B5278, 0xDCEFEA},
        {"mineToken", mineToken, 0x9ED8FF, 0x0B5F8A},
        {"onBadge", onBadge, 0x0B1020, 0xFFFFFF},
        {"remember", remember, 0xA78BFA, 0x6D28D9},
        {"stDone", stDone, 0x86EFAC, 0x15803D},
        {"stCancel", stCancel, 0x4B5675, 0x5D636C},
        {"stCancelText", stCancelText, 0x8A94B5, 0x5D636C},
        {"stDeployed", stDeployed, 0x60A5FA, 0x1D4ED8},
    };
    for (const Row &row : rows) {
        DozPalette::setCurrent(DozPalette::dark());
        EXPECT_EQ(row.read(), QColor(row.dark)) << row.name << " dark";
        DozPalette::setCurrent(DozPalette::light());
        EXPECT_EQ(row.read(), QColor(row.light)) << row.name << " light";
    }
}

TEST_F(ColorsTest, BrandGradientIsFlatOnTheLightPalette)
{
    DozPalette::setCurrent(DozPalette::dark());
    // Unlike the table above, these values carry their alpha byte, FF for opaque. The dark
    // gradient runs from the dark teal to the dark violet.
    EXPECT_EQ(brandGradient(), (BrandGradient{0xFF14B8A6, 0xFF8B5CF6}));
    DozPalette::setCurrent(DozPalette::light());
    // Both ends are equal, so nothing blends; the value is that of tealText on the light palette.
    EXPECT_EQ(brandGradient(), (BrandGradient{0xFF0F766E, 0xFF0F766E}));
}

} // namespace
} // namespace doz
