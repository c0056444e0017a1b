#include "state/chat_gone.h"

#include "l10n/l10n.h"

namespace doz {

std::optional<QString> ChatGone::notice() const
{
    if (silent)
        return std::nullopt;
    if (!isGroup)
        return doz::tr("Chat này không còn");
    if (reason == QLatin1String("removed"))
        return doz::tr("Anh/chị đã bị mời ra khỏi nhóm");
    if (reason == QLatin1String("left"))
        return doz::tr("Anh/chị đã rời nhóm");
    return doz::tr("Nhóm đã bị xoá");
}

} // namespace doz
