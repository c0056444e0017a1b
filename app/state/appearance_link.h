#pragma once

// What the state object needs of the appearance kit, which sits on the view side of the layer wall:
// the theme choice to keep in step with the server, the palette in force and the wallpaper
// catalogue. The theme controller provides it; without one (data-side programs) the state keeps
// the server's values and shows nothing.

#include <QString>

#include <optional>

namespace doz {

// The user's appearance; its stored word is what the theme file and the account setting hold.
enum class AppTheme { dark, light, system };

// Inline, as the program's launcher reads the theme file before the App is loaded.

// The theme file in the application-support folder: one stored word.
inline QString themeFileIn(const QString &supportDir)
{
    return supportDir + QStringLiteral("/appearance");
}

inline QString storedWord(AppTheme theme)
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

// The word with white space trimmed, compared exactly (case matters); none for anything else.
inline std::optional<AppTheme> parseStored(const std::optional<QString> &text)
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

class AppearanceLink {
public:
    virtual ~AppearanceLink();
    // The current choice.
    virtual AppTheme choice() const = 0;
    // Stores the choice on the device and applies it at once.
    virtual void choose(AppTheme theme) = 0;
    // A stored word from the account's settings; an unknown word or the current choice does nothing.
    virtual void adopt(const QString &word) = 0;
    // The palette in force is the light one.
    virtual bool lightPalette() const = 0;
    // The id of the wallpaper with that id, or the default wallpaper's id when none has it.
    virtual QString wallpaperId(const QString &id) const = 0;
};

} // namespace doz
