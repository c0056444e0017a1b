#pragma once

// The session part of the preferences concern, shared by its sources.

#include "base/pending.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "state/prefs_state.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace doz {

struct PrefsState::Fields {
    Prefs _prefs;
    bool _prefsLoaded = false;            // this session's preferences arrived (or a settings save succeeded)
    std::optional<QString> _languageCopy; // the account's language as last written to the device
    QJsonObject _voiceLocal;              // voice keys kept on the device, laid over the server's
    std::optional<VoiceList> voices;
    bool voicesFailed = false;
    Pending _prefsLoad;  // the preferences fetch in progress (none once it ended)
    Pending _voicesLoad; // the voice list load in progress
    // Drafts the server has not accepted yet: chat id -> (last common text, own text).
    QHash<qint64, std::pair<QString, QString>> _owedDrafts;
    // The server's drafts of person and bot chats as last applied (what owed drafts join with).
    QHash<qint64, QString> _serverDrafts;
    // Owed drafts the server refused as they are (too long, malformed): chat -> that text. They
    // stay owed but are not sent again until their text changes.
    QHash<qint64, QString> _refusedDrafts;

    // The theme choice on its way to the server. Base: the server's theme when the pending choice
    // was made; echoes: the values sent whose live echoes have not come back, oldest first.
    bool _themePending = false;
    std::optional<QString> _lastServerTheme;
    std::optional<QString> _themeBase;
    std::optional<qint64> _themeRestoredFor; // the account whose device copy this session read
    QStringList _themeEchoes;
    Pending _themeSaving;       // the save loop (none or done: no loop runs)
    bool _themeRefused = false; // the last save was refused with 400
    bool _themeReport = false;  // the running save stems from the user's choice: its first failure is shown
    // The same for the wallpaper of the dark palettes (the light palette's goes straight to the server).
    QString _darkWallpaper;
    bool _wallpaperPending = false;
    std::optional<QString> _lastServerWallpaper;
    std::optional<QString> _wallpaperBase;
    std::optional<qint64> _wallpaperRestoredFor;
    QStringList _wallpaperEchoes;
    Pending _wallpaperSaving;
    bool _wallpaperRefused = false;
};

} // namespace doz
