#pragma once

// The preferences concern: the server-kept preferences, the device-kept voice keys over them, and
// the UI language in force (the device's at start, then the account's device copy, then its
// preferences).

#include "state/concern.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

struct Prefs;
struct PrefsFields;
struct UserSettings;

class PrefsState : public StateConcern {
    // The concerns reach each other's private parts; screens and other features do not.
    friend class AppState;
    friend class SessionState;
    friend class AccountsState;
    friend class StoreBinding;
    friend class HomeState;
    friend class OriginsState;
    friend class ChatsState;
    friend class BlocksState;

public:
    explicit PrefsState(AppState &app) : StateConcern(app) {}

    const Prefs &prefs() const;
    void setPrefs(Prefs prefs); // the caller notifies
    // This session's preferences arrived (or a settings save succeeded).
    bool prefsLoaded() const;
    // The settings in force: the server's, with the device-kept voice keys over them.
    UserSettings settings() const;
    // The chat's mute: "always", or "night" while the local time lies in the settings' night window.
    bool isMuted(qint64 chatId) const;
    // Preferences when loaded, else the device copy of the account's language, else the device's.
    QString languageInForce() const;
    // "zazazid.language." + the signed-in account's id ("" when signed out).
    QString _languageKey() const;
    // Reads the account's device copy of its language and shows it while the preferences are not
    // known and the account (signed in or restored offline) is still that one.
    QCoro::Task<> _restoreLanguage(qint64 accountId);
    // Fetches the account's preferences. A plain call gets an answer fetched after the call (it
    // waits for a fetch in progress first); with share it joins the fetch in progress.
    QCoro::Task<> loadPrefs(bool share = false);
    // After a sign-up: the device's language becomes the account's when the server has another.
    QCoro::Task<> startInDeviceLanguage();
    // The change signal's part: a language that differs from the device copy is written there.
    void _keepLanguageCopy();

    // ---- Drafts (drafts.cpp) ----
    // The chat's draft in the preferences ("" when none).
    QString draftFor(qint64 chatId) const;
    // Replaces the chat's draft in the preferences; an empty draft is dropped. The caller notifies.
    void _setDraft(qint64 chatId, const QString &text);
    // The draft to show when the server's text meets a draft this device still owes (its own text
    // and the last text both sides had): neither text is lost.
    static QString _joinDraft(const QString &server, const QString &owed, const QString &base);

private:
    QCoro::Task<> _fetchPrefs();
    PrefsFields &_s();
    const PrefsFields &_s() const;
    // Writes the device copy of the account's language; failures are ignored.
    void _writeLanguageCopy(const QString &language);
};

} // namespace doz
