/*
 * Sorts the catalogue's sets into the sections of the avatar editor. Sets meant for groups are
 * dropped first unless the editor is a group's, and the season is looked up only among what
 * remains, so a season naming a dropped set yields no season section. The later sections go
 * through collect, which skips the season's set so it is not listed a second time.
 */
#include "avatars/preset_sections.h"

#include "l10n/l10n.h"

#include <functional>

namespace doz {

QList<PresetSection> presetSections(const AvatarCatalog &catalog, bool forGroup)
{
    const QString groupSet = QStringLiteral("group");
    const QString general = QStringLiteral("general");
    QList<AvatarSet> usable;
    for (const AvatarSet &set : catalog.sets)
        if (forGroup || set.forWhom != groupSet)
            usable.append(set);
    QString season;
    if (catalog.season)
        for (const AvatarSet &set : usable)
            if (set.id == *catalog.season)
                season = set.id;

    const auto collect = [&](const std::function<bool(const AvatarSet &)> &test) {
        QList<AvatarPreset> presets;
        for (const AvatarSet &set : usable)
            if (set.id != season && test(set))
                presets += catalog.ofSet(set.id);
        return presets;
    };
    QList<PresetSection> sections;
    if (!season.isEmpty())
        sections.append({QStringLiteral("season"), catalog.ofSet(season), doz::tr("Mùa này")});
    if (forGroup)
        sections.append({QStringLiteral("group"),
                         collect([&](const AvatarSet &set) { return set.forWhom == groupSet; }), doz::tr("Mẫu nhóm")});
    sections.append({QStringLiteral("general"), collect([&](const AvatarSet &set) { return set.id == general; }),
                     forGroup ? doz::tr("Mẫu khác") : doz::tr("Ảnh mẫu")});
    // The remainder: a set with an id other than "general" lands here unless it is meant for
    // groups, so a new set shows without a change to this code.
    sections.append({QStringLiteral("festive"),
                     collect([&](const AvatarSet &set) { return set.id != general && set.forWhom != groupSet; }),
                     doz::tr("Lễ hội")});
    // Runs last, because the sections above are added without checking that they found a picture.
    sections.removeIf([](const PresetSection &section) { return section.presets.isEmpty(); });
    return sections;
}

} // namespace doz
