#pragma once

// The session concern: the one boot run, the session check, entering a session, sign-in and
// sign-up, every way out of a session and the one teardown they all go through.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "base/pending.h"
#include "state/concern.h"
#include "state/state_guard.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

struct Account;
struct ChatCacheData;
struct StorageSummary;
struct ChatFile;
class StorageApi;

class SessionState : public QObject, public StateConcern {
    Q_OBJECT
public:
    explicit SessionState(AppState &app);
    // Connects to what the other concerns tell: the unread total, the application back in front,
    // the window activated, saved settings, a boot from the device store. Once every concern exists.
    void _listenToConcerns();

    static constexpr qint64 kAccountRecordWaitMs = 3'000;
    // How long the boot waits for the token before it opens the cached session offline: a keyring
    // that answers does so at once; one that shows a prompt waits for the user.
    static constexpr qint64 kTokenWaitMs = 300;
    static constexpr qint64 kVoiceCleanupMs = 7'000;
    static constexpr qint64 kOfflineFileBytes = 52'428'800;

    // The stored session is still being restored; false once, for good.
    bool booting = true;
    bool restoredOffline() const;
    // The last account came back without the server (the boot sets it; tests arrange it).
    void setRestoredOffline(bool restored);
    // The account held while restored offline (kept on the running session).
    std::optional<qint64> offlineUserId() const;
    // The session check's `me` is in flight.
    bool confirming() const;
    // The account's read receipts as this session last learned them (on until told otherwise).
    bool readReceipts() const;
    void setReadReceipts(bool on);
    // The periodic update check and the storage refresh run (both stop with the session).
    bool updateChecksRunning() const;
    bool storagePolling() const;
    // The server refused a running session (the sign-in screen says so until the next sign-in).
    bool sessionEnded() const { return _sessionEnded; }
    // "", "read" or "write": the session token store's last problem.
    const QString &keychainProblem() const { return _keychainProblem; }
    // The sign-in form's remember-me choice for the next sign-in.
    bool rememberNext() const { return _rememberNext; }
    void setRememberNext(bool remember) { _rememberNext = remember; }
    // Every running sign-out action, then the last teardown's finish (quitting waits for it).
    const Pending &pendingSignOut() const { return _pendingSignOut; }
    const Pending &lastTeardown() const { return _teardownFinish; }
    int storageLoads = 0; // summary loads started (tests, diagnostics)

    // Restores the stored session; runs once, later callers join that run.
    QCoro::Task<> boot();
    bool bootStarted() const { return _bootRun.started(); }
    // Confirms the stored session with the server; absorbs every failure (retried as job "me").
    QCoro::Task<> _authenticate();
    // Enters the signed-in session of `user`: store, origins, lists, timers, the live socket.
    QCoro::Task<> _enter();
    // Fetches the signed-in account again; failures are ignored.
    QCoro::Task<> refreshMe();

    // Sign-in and sign-up: the old session is torn down and the caches wiped first. They fail with
    // the server's ApiException; a sign-in overtaken by another session change ends silently.
    QCoro::Task<> signIn(QString username, QString password);
    QCoro::Task<> signUp(QString username, QString password, QString name, bool acceptedTerms);
    QCoro::Task<> _prepareSignIn();
    // Stops at once when the session of check (the one the sign-in's teardown began) ended.
    // The road of both: the teardown of what was, the server's account by ask, the token noted, then
    // the entry.
    QCoro::Task<> _signInWith(std::function<QCoro::Task<Account>()> ask, bool newAccount);
    QCoro::Task<> _afterSignIn(Account account, SessionGuard check, bool newAccount);
    // The user's sign-out.
    QCoro::Task<> signOut();
    QCoro::Task<> _signOut();
    // The home origin refused the session token of a running session.
    void onOriginUnauthorized();
    // The session check's sign-out after a refused token (token: the one the check sent).
    QCoro::Task<> _refusalSignOut(QString token);
    // The sign-out after a refusal during a running session.
    QCoro::Task<> _refusedSignOut();

    // The session teardown: the generation moves first, so every suspended step of the ended
    // session fails its guard; then the session's data is replaced whole and listeners are told.
    // Runs at once; the task is the bounded voice cleanup.
    QCoro::Task<> _forget();
    // Runs a sign-out action (sign-out, account deletion, a refused session) and gives the
    // action's own outcome; quitting waits for every action started this way.
    QCoro::Task<> _leave(std::function<QCoro::Task<>()> action);
    void _abortApiRequests();

    // The signed-in record of the home origin: the account last signed in here (offline mode).
    QString _signedInKey() const;
    QCoro::Task<std::optional<Account>> _signedInAccount();
    Pending _keepSignedIn(std::optional<Account> account);
    // Lowercase hex SHA-256 of the session token's UTF-8 bytes.
    QString _sessionDigest() const;
    // After a new token: notes the outcome of its save once the keychain has answered (not waited
    // for); a refusal makes the keychain problem "write" and tells the listeners.
    QCoro::Task<> noteSessionKept();
    // True exactly once while the last token save failed.
    bool takeKeychainWriteProblem();
    // The user's "save my sign-in": the current token is saved again, the keyring asked once more.
    void saveSignInAgain();
    // A keychain call waits for a prompt of the desktop (the system asks for its keyring).
    bool keychainWaiting() const;

    // Entry points of later parts of the session (each does the least for now).
    QCoro::Task<> _showPendingTexts(qint64 accountId);
    void _cancelPendingSends();
    // The voice of the ended session stops: the queue lets go of its entries, the player and the
    // recording end, the device-only voice keys are erased.
    QCoro::Task<> _endVoice();
    QCoro::Task<> forgetAllNotifications();
    int notificationWipes = 0; // removals of every delivered notification asked (tests, diagnostics)
    // The main window's activity reaches the state from the first entry on, once per process.
    void _watchWindowActivity();
    bool _windowWatched = false;
    void showUnreadInTab(int count);
    int shownUnread = 0; // the total last shown (tests, diagnostics)
    // Shows the notifications setting in the tray's switch (nothing until the tray is bound).
    void _syncTray();
    int traySyncs = 0; // tests, diagnostics

    // ---- The account's storage on the server (session_state_storage.cpp) ----
    static constexpr qint64 kStoragePollMs = 600'000;
    // A new client of the account's storage over the home client; files of other origins are
    // reached through the known origins' clients.
    StorageApi storageApi();
    // The summary last loaded in this session; none before the first load and after a teardown.
    const std::optional<StorageSummary> &storageSummary() const;
    // Takes a summary as if it was loaded; the caller notifies.
    void setStorageSummary(std::optional<StorageSummary> summary);
    // Loads the summary and tells the listeners; never fails (a failure keeps the last summary).
    QCoro::Task<> loadStorage();
    // A nudge about nearly full storage was shown in this signed-in session (the teardown resets it).
    bool storageNudgeClaimed() const;
    void claimStorageNudge();
    // Starts the 600 s refresh once; a tick loads only while the application is in front.
    void startStoragePolling();
    // Downloads a stored file from its home origin (resolved as storageApi's apiForHome does) and
    // answers its local path. The home's client stands in files().fileApis for the file while the
    // download runs, so the download does not depend on the state knowing the file's chat.
    QCoro::Task<QString> fetchStorageFile(ChatFile file, QString home);

signals:
    // The account's storage figures changed.
    void storageChanged();

private:
    // The session's part (session_state_fields.h): the offline restore, the session check, the
    // read receipts, the update and storage timers and the storage summary.
    struct Fields;
    Fields &_s();
    const Fields &_s() const;
    QCoro::Task<Done> _boot();
    // Saves every new session token of the home client, and removes the stored one for none.
    void _keepTokenSaved();
    // Waits for an account record of the secure store at most 3 s.
    QCoro::Task<> _wait(QCoro::Task<> task);
    QCoro::Task<> _noteSessionSave(Pending saved);
    // Reads the stored token into `into`.
    QCoro::Task<> _readToken(std::shared_ptr<std::optional<QString>> into);
    // With the keyring's prompt open: shows the cached session of the record offline.
    QCoro::Task<> _bootBeforeToken(QJsonObject record, bool haveRecord);
    // Waits for the token read and, when the keyring was waiting, for its answer; then the home
    // client holds the token (none after a refusal).
    QCoro::Task<> _tokenOnceAnswered(Pending tokenRead, std::shared_ptr<std::optional<QString>> token);
    // Shows the chat snapshot of the cached session before the server answered.
    void _showSnapshot(const ChatCacheData &snapshot, const QJsonObject &record);

public:
    // The concern's own data: the concerns use it, and tests arrange it.
    bool _sessionEnded = false;
    QString _keychainProblem;
    bool _keychainProblemTold = false;
    bool _tokenRead = false; // the keychain answered the token read (after its prompt, if one was open)
    bool _rememberNext = true;
    Pending _sessionSaved;   // the last save or removal of the stored session token
    Pending _signedInWrites; // the last queued write of the signed-in record
    Pending _pendingSignOut; // every running sign-out action, then the last teardown's finish
    Pending _teardownFinish; // the last teardown's slow part (record cleared, notifications removed)
    Pending _voiceCleanup;   // the last teardown's voice teardown (at most 7 s)
    Pending _unauthorizedSignOut;
    SharedRun<Done> _bootRun{true};
};

} // namespace doz
