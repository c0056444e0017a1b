#include "state/appearance_link.h"

namespace doz {

QString storedWord(AppTheme theme)
{
    switch (theme) {
    case AppTheme::dark:
        return QStringLiteral("dark");
    case AppTheme::light:
        return QStringLiteral("light");
    case AppTheme::system:
        return QStringLiteral("system");
    }
    return QStringLiteral("dark");
}

std::optional<AppTheme> parseStored(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString word = text->trimmed();
    for (AppTheme t : {AppTheme::dark, AppTheme::light, AppTheme::system}) {
        if (word == storedWord(t))
            return t;
    }
    return std::nullopt;
}

AppearanceLink::~AppearanceLink() = default;

} // namespace doz
