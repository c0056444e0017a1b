#pragma once

// The preferences concern: the server-kept preferences, the device-kept voice keys over them, and
// the UI language in force (the device's at start, then the account's device copy, then its
// preferences).

#include "base/serial_chain.h"
#include "state/concern.h"

#include <QString>

#include <exception>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

struct Prefs;
struct PrefsFields;
struct UserSettings;

class UnsentDraftStore;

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
    explicit PrefsState(AppState &app);
    ~PrefsState();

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
    // Keeps the chat's draft: person and bot chats' on the server, groups' on the device. Answers
    // whether the draft is on the server. The change is told at once, or with deferNotification
    // right after the current step.
    QCoro::Task<bool> saveDraft(qint64 chatId, QString text, bool deferNotification = false);
    QCoro::Task<bool> _saveDraft(qint64 chatId, QString text, bool deferNotification = false);
    // Sends the draft on the one draft-upload chain; answers whether it landed.
    QCoro::Task<bool> _upload(qint64 chatId, QString text, QString base);
    void _draftLanded(qint64 chatId, const QString &sent);
    void _draftFailed(qint64 chatId, const QString &base, std::exception_ptr error);
    // Writes the account's owed and group drafts to the unsent-drafts store (with erase: removes
    // the account's entry). The write joins the owed-write chain.
    void _keepOwed(bool erase = false);
    // Waits for the owed-write chain as it stands.
    QCoro::Task<> _owedWritten();
    // Whether any draft is owed to the server.
    bool _holdsOwed() const;
    // Takes the owed and group drafts of the signed-in account from the store.
    QCoro::Task<> _loadOwed();
    // Sends what is owed (first reloading the preferences with ask, or while none were applied);
    // returns after 5 s at most while the work goes on.
    QCoro::Task<> _sendOwed(bool ask = false, bool share = false);
    // A notification reply that could not be sent goes into the chat's draft; answers whether the
    // draft reached the server.
    QCoro::Task<bool> _keepReply(qint64 chatId, QString text);
    // Applies the server's preferences, joined with the drafts this device owes and its group
    // drafts, then sends what stays owed. The caller notifies.
    void _takeServerPrefs(Prefs prefs);

    UnsentDraftStore &unsentDrafts() const { return *_unsent; }
    void _useUnsentDrafts(std::shared_ptr<UnsentDraftStore> store) { _unsent = std::move(store); }
    int owedWrites() const { return _owedWrites; }
    static constexpr qint64 kOwedSendMs = 5'000;

private:
    QCoro::Task<> _fetchPrefs();
    PrefsFields &_s();
    const PrefsFields &_s() const;
    // Writes the device copy of the account's language; failures are ignored.
    void _writeLanguageCopy(const QString &language);
    // Joins the last server drafts with what is owed (and keeps the group drafts) into prefs.
    void _joinOwed(Prefs &prefs);
    QCoro::Task<> _sendOwedNow(bool ask, bool share);
    void _tell(bool deferred);

    std::shared_ptr<UnsentDraftStore> _unsent;
    SerialChain _owedChain;
    int _owedWrites = 0;
    SerialChain _uploadChain;
    int _owedSending = 0; // runs of _sendOwed under way: a merge inside one leaves the sending to it
};

} // namespace doz
