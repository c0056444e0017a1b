// The preset catalogue divided into the editor's sections: for a person or bot and for a group,
// with and without a season, and a season that names a set meant for groups.
#include "avatars/avatar_catalog.h"
#include "avatars/preset_sections.h"

#include <gtest/gtest.h>

#include <string>

using namespace doz;

namespace {

// "key title count" per section, in order.
std::string outline(const QList<PresetSection> &sections)
{
    std::string out;
    for (const PresetSection &section : sections)
        out += QStringLiteral("%1 %2 %3; ").arg(section.key, section.title).arg(section.presets.size()).toStdString();
    return out;
}

AvatarCatalog inSeason(const QString &season)
{
    AvatarCatalog catalog = AvatarCatalog::builtIn();
    catalog.season = season;
    return catalog;
}

TEST(PresetSections, EachEditorListsItsSectionsInOrder)
{
    const struct {
        const char *name;
        AvatarCatalog catalog;
        bool forGroup;
        std::string expected;
    } cases[] = {
        {"person", AvatarCatalog::builtIn(), false, "general Ảnh mẫu 90; festive Lễ hội 40; "},
        {"group", AvatarCatalog::builtIn(), true, "group Mẫu nhóm 30; general Mẫu khác 90; festive Lễ hội 40; "},
        {"person at tet", inSeason("tet"), false, "season Mùa này 10; general Ảnh mẫu 90; festive Lễ hội 30; "},
        {"group at tet", inSeason("tet"), true,
         "season Mùa này 10; group Mẫu nhóm 30; general Mẫu khác 90; festive Lễ hội 30; "},
        // A season naming the group set: none of it reaches a person.
        {"person, group season", inSeason("group"), false, "general Ảnh mẫu 90; festive Lễ hội 40; "},
        {"group, group season", inSeason("group"), true, "season Mùa này 30; general Mẫu khác 90; festive Lễ hội 40; "},
        {"unknown season", inSeason("nope"), false, "general Ảnh mẫu 90; festive Lễ hội 40; "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outline(presetSections(c.catalog, c.forGroup)), c.expected);
    }
}

TEST(PresetSections, PresetsKeepTheCatalogueOrderAndNoSectionIsEmpty)
{
    const QList<PresetSection> sections = presetSections(inSeason("tet"), false);
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[0].presets, AvatarCatalog::builtIn().ofSet("tet"));
    // Festive: set after set in the catalogue's order, Tết left out.
    QList<AvatarPreset> festive = AvatarCatalog::builtIn().ofSet("halloween");
    festive += AvatarCatalog::builtIn().ofSet("christmas");
    festive += AvatarCatalog::builtIn().ofSet("holiday");
    EXPECT_EQ(sections[2].presets, festive);
    for (const PresetSection &section : sections)
        EXPECT_FALSE(section.presets.isEmpty());
    for (const AvatarPreset &preset : sections[1].presets)
        EXPECT_EQ(preset.set, "general");

    AvatarCatalog bare;
    bare.sets = {{"general", "Mẫu", "Pictures", "all"}};
    EXPECT_TRUE(presetSections(bare, true).isEmpty());
}

} // namespace
