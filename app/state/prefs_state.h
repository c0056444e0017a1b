#pragma once

// The preferences concern: the server-kept preferences, the device-kept voice keys over them, and
// the UI language in force (the device's at start, then the account's device copy, then its
// preferences).

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>

#include "base/serial_chain.h"
#include "api/api_exception.h"
#include "base/pending.h"
#include "state/appearance_link.h"
#include "state/concern.h"
#include "state/state_guard.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace doz {

struct Prefs;
struct Privacy;
struct UserSettings;
struct VoiceList;

class UnsentDraftStore;

class PrefsState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit PrefsState(AppState &app);
    ~PrefsState() override;

    const Prefs &prefs() const;
    void setPrefs(Prefs prefs); // the caller notifies
    // This session's preferences arrived (or a settings save succeeded).
    bool prefsLoaded() const;
    // Counts the preferences as arrived without a fetch (a restored session that already holds them).
    void setPrefsLoaded(bool loaded);
    // The account's language as last written to the device copy (none in a fresh session).
    std::optional<QString> languageCopy() const;
    // Records the language the device copy holds, so an equal language is not written again.
    void setLanguageCopy(const QString &language);
    // The settings in force: the server's, with the device-kept voice keys over them.
    UserSettings settings() const;
    // The chat's mute: "always", or "night" while the local time lies in the settings' night window.
    bool isMuted(qint64 chatId) const;
    // Preferences when loaded, else the device copy of the account's language, else the device's.
    QString languageInForce() const;
    // "zazazid.language." + the signed-in account's id ("" when signed out).
    QString _languageKey() const;
    // Reads the account's device copy of its language (the signed-in account's without an id) and
    // shows it while the preferences are not known and the account (signed in or restored
    // offline) is still that one. Once the preferences arrived nothing is read.
    QCoro::Task<> _restoreLanguage(std::optional<qint64> accountId = std::nullopt);
    // Fetches the account's preferences; never fails. A plain call gets an answer fetched after
    // the call (it waits for a fetch in progress first); with share it joins the fetch in progress.
    QCoro::Task<> loadPrefs(bool share = false);
    // Saves changed settings (normally one key) and puts the answer in force. A refusal of the
    // server shows its message on the notices and changes nothing; other failures (no connection
    // included) reach the caller. An answer that arrives in another session is dropped.
    QCoro::Task<> saveSettings(QJsonObject changes);
    // Saves privacy choices and applies the answer's read receipts: off zeroes the partners' read
    // marks of group chats, on again brings them back with a chat list refresh (group files only).
    // Failures reach the caller.
    QCoro::Task<Privacy> putPrivacy(QJsonObject changes);
    // After a sign-up: the device's language becomes the account's when the server has another.
    QCoro::Task<> startInDeviceLanguage();
    // The change signal's part: a language that differs from the device copy is written there.
    void _keepLanguageCopy();

    // ---- Drafts (prefs_state_drafts.cpp) ----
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
    // Drafts the server has not accepted yet: chat id -> (last common text, own text).
    using OwedDrafts = QHash<qint64, std::pair<QString, QString>>;
    const OwedDrafts &owedDrafts() const;
    // Replaces what this device owes (a restore of the unsent-drafts store, or a test's setup).
    void setOwedDrafts(OwedDrafts owed);
    // Records that the chat's draft is owed to the server, joined from base with own text.
    void oweDraft(qint64 chatId, const QString &base, const QString &own);
    // The chat's draft is no longer owed (the server's text already holds it).
    void dropOwed(qint64 chatId);
    // Takes the owed and group drafts of the signed-in account from the store.
    QCoro::Task<> _loadOwed();
    // Sends what is owed (first reloading the preferences with ask, or while none were applied);
    // returns after 5 s at most while the work goes on.
    QCoro::Task<> _sendOwed(bool ask = false, bool share = false);
    // The same, asked by the session's steps (entry, sign-out, a greeting, a reconnect).
    QCoro::Task<> sendOwed(bool ask = false, bool share = false);
    int owedSends = 0; // owed-draft sends asked through sendOwed (tests, diagnostics)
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

    // ---- Theme and wallpaper choices (prefs_state_appearance.cpp) ----
    // The user's theme: applied at once, kept on the device as pending and saved to the server.
    QCoro::Task<> chooseTheme(AppTheme theme);
    // A wallpaper for the palette in force: on the light palette saved straight to the server's
    // "wallpaper_light"; otherwise applied at once, kept as pending and saved as "wallpaper".
    QCoro::Task<> setWallpaper(QString id);
    // The wallpaper to paint behind chats.
    QString activeWallpaper() const;
    // A theme the server reported: from a fetch (fresh) or a live echo. A pending choice of this
    // device goes to the server while the server still has the old value; a newer value of
    // another device wins over it.
    void _serverTheme(const QString &value, bool echo = false, bool fresh = false);
    // The same for the wallpaper; completes when its follow-up (save or copy) is done.
    QCoro::Task<> _serverWallpaper(QString value, bool echo = false, bool fresh = false);
    // Read the signed-in account's device copy, once per account and session.
    QCoro::Task<> _restoreTheme();
    QCoro::Task<> _restoreWallpaper();
    // Write the device copy; failures are ignored.
    QCoro::Task<> _keepTheme();
    QCoro::Task<> _keepWallpaper();
    // Start the save loop, or join the running one.
    QCoro::Task<> _flushTheme();
    QCoro::Task<> _flushWallpaper();
    QString _themeKey() const;
    QString _wallpaperKey() const;
    // Moved by each choice, each server value that is not from a fetch and each successful save,
    // so a fetch that started earlier applies none of its older values. Never reset.
    int themeSeq() const { return _themeSeq; }
    int wallpaperSeq() const { return _wallpaperSeq; }
    // Where a choice (theme or dark wallpaper) stands on its way to the server.
    struct ChoiceSync {
        bool pending = false;              // a choice of this device waits for the server
        std::optional<QString> base;       // the server's value when the pending choice was made
        QStringList echoes;                // values sent whose live echoes have not come back
        bool refused = false;              // the last save was refused with 400
        bool saving = false;               // the save loop runs
        std::optional<QString> lastServer; // the server's value as last reported
    };
    ChoiceSync themeSync() const;
    ChoiceSync wallpaperSync() const;
    // The wallpaper chosen for the dark palettes.
    QString darkWallpaper() const;

    // ---- Voice settings (prefs_state_voice.cpp) ----
    // Saves voice settings (one key per call). A key the server does not know is kept on the device
    // and laid over the server's settings; a named voice an older server does not know is saved as
    // its gender and kept on the device. Other refusals show on the notices; failures that are not
    // the server's reach the caller. Nothing is applied once another account is signed in.
    QCoro::Task<> saveVoiceSettings(QJsonObject changes);
    // Tries a refused named voice again as its gender ("female" or "male"); whether it did.
    QCoro::Task<bool> _savedAsAlias(QJsonObject changes, ApiException error, SessionGuard check);
    // Drops the device entries that the server's settings now hold (a named voice over its own
    // gender stays) and rewrites the device copy when any went.
    void _pruneVoiceLocal(const UserSettings &server);
    // The device's named voice wins over the server's gender alias of the same gender.
    bool _namedOverAlias(const QString &key, const QJsonValue &value, const UserSettings &server) const;
    // The gender alias of a voice id: none for the aliases themselves, "male" for a male voice of
    // the loaded or the built-in list, else "female".
    std::optional<QString> _voiceAlias(const QString &voiceId) const;
    // The device reads, started when the state is made; they never fail.
    QCoro::Task<> _loadVoiceLocal();
    QCoro::Task<> _loadBargeIn();
    // Speaking over the assistant: kept on the device only, for every account; on until chosen.
    void setVoiceBargeIn(bool on);
    bool voiceBargeIn() const { return _bargeIn.value_or(true); }
    // The voice keys kept on the device, laid over the server's settings.
    const QJsonObject &voiceLocal() const;
    void setVoiceLocal(QJsonObject local);
    // The voices the server offers, once loaded; whether the last load failed.
    const std::optional<VoiceList> &voices() const;
    bool voicesFailed() const;
    // The signed-in account reads aloud and transcribes; false when nobody is signed in.
    bool ttsOn() const;
    bool sttOn() const;
    // Loads the voices the server offers (one load at a time; each later call loads again). A
    // failure keeps the list and sets voicesFailed. Never fails.
    QCoro::Task<> loadVoices();
    // The sign-out's part: the device-only voice keys go, on the device too; barge-in stays.
    QCoro::Task<> _eraseVoiceSettings();

signals:
    // The account's settings were saved and taken (the tray's notifications switch follows them).
    void settingsSaved();
    // The preferences held changed (chat pins, mutes, drafts): what is derived from them is stale.
    void prefsChanged();
    // The reading rate in force changed (a save of "tts_rate", or a choice made on another device).
    void speechRateChanged(double rate);
    // The reading voice in force may have changed: the settings, the voice keys kept on the device
    // or the voices the server offers changed.
    void readingVoiceChanged();

private:
    QCoro::Task<> _fetchPrefs();
    QCoro::Task<> _queuedFetch(Pending earlier, SessionGuard check);
    // A settings answer in force, as every settings save puts it.
    void _tookSettings(Prefs answer);
    QCoro::Task<> _themeLoop();
    QCoro::Task<> _wallpaperLoop();
    QCoro::Task<> _saveLightWallpaper(QString id);
    int _themeSeq = 0;
    int _wallpaperSeq = 0;
    // Writes the device-only voice keys ("{}" when none), not waited for, and tells the change.
    void _writeVoiceLocal();
    QCoro::Task<> _voicesRun(SessionGuard check);
    std::optional<bool> _bargeIn; // unset: never chosen on this device
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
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
