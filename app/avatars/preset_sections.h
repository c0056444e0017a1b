#pragma once

// The preset catalogue as the avatar editor lists it: the set in season first, then (for a group)
// the pictures meant for groups, the general pictures and the festive ones. Sets meant for groups
// never show in a person's or a bot's editor, not even as the season.

#include "avatars/avatar_catalog.h"

#include <QList>
#include <QString>

namespace doz {

struct PresetSection {
    QString key; // "season", "group", "general" or "festive"
    QList<AvatarPreset> presets;
    QString title; // translated

    bool operator==(const PresetSection &) const = default;
};

// In display order, none of them empty.
QList<PresetSection> presetSections(const AvatarCatalog &catalog, bool forGroup);

} // namespace doz
