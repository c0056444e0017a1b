// The English table. Each section file lists pairs of (Vietnamese source text, English text).
#include "l10n.h"

namespace doz::l10n {
namespace {

const Row kGeneral[] = {
#include "l10n_en/general.inc"
};

const Row kAppearance[] = {
#include "l10n_en/appearance.inc"
};

const Section kSections[] = {
    {"general", kGeneral},
    {"appearance", kAppearance},
};

} // namespace

std::span<const Section> builtInSections()
{
    return kSections;
}

} // namespace doz::l10n
