#pragma once

// What to tell the user when the microphone cannot be used, per platform: one short text and, where
// the platform allows it, the settings page a button opens. Every platform's row is data here so
// that the desktop build shows the same words as the others would.

#include <QString>

#include <optional>

namespace doz {

enum class MicPlatform { macos, ios, windows, android, other };

// How the settings button opens the settings.
enum class MicSettingsTarget { link, androidApp, none };

struct MicHelp {
    QString text;
    std::optional<QString> button; // none: no button
    std::optional<QString> link;   // the settings address to open
    MicSettingsTarget target = MicSettingsTarget::none;
    bool lockIcon = false;        // a padlock instead of a warning sign
    std::optional<QString> title; // none: the caller's title
    bool operator==(const MicHelp &) const = default;
};

// The running platform.
MicPlatform currentMicPlatform();
// The help for the platform; web: the application runs in a browser (never on this build).
MicHelp micHelp(MicPlatform platform, bool web = false);

} // namespace doz
