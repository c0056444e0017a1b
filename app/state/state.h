#pragma once

// AppState: the one application-wide state object. Every screen gets the same instance, reads its
// fields, calls its operations and listens to `changed`, the one redraw trigger. It is made once by
// the program entry and lives as long as the process; signing out empties the session inside it.
//
// This header is the hub. Feature operations live in their own sources (state_<feature>.cpp as
// members, or free functions taking AppState&), and every asynchronous step guards itself with
// `guard()` (see state_guard.h).

#include "accounts/consent_records.h"
#include "accounts/quick_keys.h"
#include "accounts/remembered_book.h"
#include "engine/clock.h"
#include "home/home_tabs.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "base/serial_chain.h"
#include "base/pending.h"
#include "state/state_guard.h"
#include "api/api_endpoints.h"
#include "store/store_recorder.h"
#include "store/store_window.h"
#include "sync/sync.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;
class ChatCacheIdentity;
struct ChatCacheData;
class LiveSocket;
class LocalStore;
class ThemeController;
namespace store {
class DeviceStore;
}

// The Saved chat's part of one sync difference of the home origin.
struct SavedDiff {
    QList<ChatMessage> messages;
    QList<qint64> deleted;
    bool tooLong = false;
    bool known = false; // the server listed the stale ids
    QList<qint64> stale;
    std::optional<ChatMessage> lastMessage;
};

// The language of the platform locale at start, "vi" or "en"; never changed afterwards. The
// language in force is appLanguage (l10n.h), which every change signal sets.
QString deviceLanguage();
void setDeviceLanguage(const QString &language);
// Start-up: both languages from the platform locale's language code ("vi_VN" and "vi" give "vi").
void chooseStartLanguage(const QString &localeName);

// A value that tells its listeners when it changes (the reconnecting flag, counters, ...).
class ValueSignal : public QObject {
    Q_OBJECT
signals:
    void changed();
};

template<typename T>
class ValueNotifier : public ValueSignal {
public:
    explicit ValueNotifier(T value = T{}) : _value(std::move(value)) {}
    const T &value() const { return _value; }
    // Tells the listeners only when the value differs.
    void setValue(T value)
    {
        if (value == _value)
            return;
        _value = std::move(value);
        emit changed();
    }

private:
    T _value;
};

// A key of the memo cache: a tag and the arguments, compared by value.
struct MemoKey {
    using Arg = std::variant<qint64, QString>;
    QString tag;
    std::vector<Arg> args;
    bool operator<(const MemoKey &other) const
    {
        if (tag != other.tag)
            return tag < other.tag;
        return args < other.args;
    }
};

class AppState : public QObject {
    Q_OBJECT
public:
    AppState(Api *api, LocalStore *localStore, ThemeController *themeController, QObject *parent = nullptr);
    ~AppState() override;

    // --- Construction inputs and platform seams -----------------------------------------------
    Api *const api;                        // the account's own origin ("")
    LocalStore *const _localStore;         // the device's secure key-value store
    ThemeController *const themeController; // the root view listens to it
    std::function<QDateTime()> _clock;     // local time; tests set a manual one
    // The desktop's language display (tray menu, bridge); nothing until the desktop side is bound.
    std::function<void(const QString &language)> showLanguage;

    // --- Session and sign-in -------------------------------------------------------------------
    int generation() const { return _generation; }
    bool disposed() const { return _disposed; }
    bool booting = true;          // the stored session is still being restored; false once, for good
    bool restoredOffline = false; // the last account came back without the server
    const std::optional<Account> &user() const { return _user; }
    void setUser(std::optional<Account> account);
    std::optional<qint64> _offlineUserId; // the account held while restored offline
    bool _confirming = false;             // the session check's `me` is in flight
    bool sessionEnded = false;            // the server refused a running session (the sign-in screen says so)
    QString _keychainProblem;             // "", "read" or "write"
    bool _keychainProblemTold = false;
    int _meRefreshes = 0;
    bool _rememberNext = true;
    bool _readReceipts = true;
    Pending _sessionSaved;    // the last save or removal of the stored session token
    Pending _signedInWrites;  // the last queued write of the signed-in record
    Pending _pendingSignOut;  // every running sign-out action, then the last teardown's finish
    Pending _teardownFinish;  // the last teardown's slow part (record cleared, notifications removed)
    Pending _voiceCleanup;    // the last teardown's voice teardown (at most 7 s)
    Pending _unauthorizedSignOut;
    static constexpr qint64 kAccountRecordWaitMs = 3'000;
    static constexpr qint64 kVoiceCleanupMs = 7'000;
    static constexpr qint64 kSyncRequestMs = 20'000;
    static constexpr qint64 kOfflineFileBytes = 52'428'800;

    // The sign-in screen is the one the gate shows (the tray asks).
    bool signInShown() const { return !booting && !restoredOffline && !_user; }

    // A guard of the current session for a step that is about to wait.
    SessionGuard guard(SessionGuard::Need need = SessionGuard::session) { return SessionGuard(*this, need); }
    // A callback for a long-lived object (socket, sync driver, timer) that ignores every call
    // once the session it was made in has ended.
    template<typename F>
    auto guarded(F fn, SessionGuard::Need need = SessionGuard::session)
    {
        return [check = this->guard(need), fn = std::move(fn)](auto &&...args) {
            if (check)
                fn(std::forward<decltype(args)>(args)...);
        };
    }

    // Restores the stored session; runs once, later callers join that run.
    QCoro::Task<> boot();
    bool bootStarted() const { return _bootRun.started(); }
    // Confirms the stored session with the server; absorbs every failure (retried as job "me").
    QCoro::Task<> _authenticate();
    // Enters the signed-in session of `user`: store, origins, lists, timers, the live socket.
    QCoro::Task<> _enter();
    // Fetches the signed-in account again; failures are ignored.
    QCoro::Task<> refreshMe();
    // The known origins: from the server, and the device copy.
    QCoro::Task<> loadServers();
    QCoro::Task<> _restoreServers();
    QString _serversKey() const;
    // After a sign-up: the device's language becomes the account's when the server has another.
    QCoro::Task<> startInDeviceLanguage();

    // Sign-in and sign-up: the old session is torn down and the caches wiped first. They fail with
    // the server's ApiException; a sign-in overtaken by another session change ends silently.
    QCoro::Task<> signIn(QString username, QString password);
    QCoro::Task<> signUp(QString username, QString password, QString name, bool acceptedTerms);
    QCoro::Task<> _prepareSignIn();
    QCoro::Task<> _afterSignIn(Account account, int expectedGeneration, bool newAccount);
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
    // session fails its guard; then the session state is emptied and listeners are told. Runs at
    // once; the task is the bounded voice cleanup.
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
    // After a new token: waits for its save and notes a failed one.
    QCoro::Task<> noteSessionKept();
    // True exactly once while the last token save failed.
    bool takeKeychainWriteProblem();

    // --- Sync drivers of the origins ------------------------------------------------------------
    // The sync of an origin ("" = the account's own), made on first use.
    ServerSync &_syncFor(const QString &origin);
    std::map<QString, std::unique_ptr<ServerSync>> _syncs;
    // A sync request under the 20 s watchdog; fails with SyncTimedOut, or SyncCancelled when the
    // session ends first. A late answer is dropped.
    template<typename T>
    QCoro::Task<T> _syncRequest(QCoro::Task<T> request);
    void _cancelSyncRequests();
    QHash<quint64, std::function<void()>> _syncRequests;
    quint64 _syncRequestSerial = 0;

    // --- Entry points of later parts of the session (each does the least for now) --------------
    QCoro::Task<> _showPendingTexts(qint64 accountId);
    QCoro::Task<> _sendOwed();
    void _cancelPendingSends();
    QCoro::Task<> _forgetVoice();
    QCoro::Task<> forgetAllNotifications();
    void showUnreadInTab(int count);
    QCoro::Task<> checkForUpdate();
    QCoro::Task<> loadStorage();
    void startStoragePolling();
    QCoro::Task<> loadPrefs();
    QCoro::Task<> refreshChats();
    void _sawReads(qint64 chatId, const ReadState &read);
    void onEvent(const QJsonObject &frame);
    void onOriginSocket(const QString &origin, bool up);
    void _socketSuspect(const QString &origin, bool suspect);
    int updateChecks = 0;  // checks asked (tests, diagnostics)
    int storageLoads = 0;

    // --- Remembered accounts and quick sign-in keys --------------------------------------------
    // The current origin's remembered cards from the device (bounded); boot waits for it.
    QCoro::Task<> loadRemembered();
    // After a sign-in or sign-up: keeps or forgets the account's card as the remember flag says.
    void _remember(const Account &account);
    // The signed-in user's profile changed on the server: the card follows.
    QCoro::Task<> _rememberChanged(const Account &account);
    QCoro::Task<> forgetRemembered(qint64 userId);
    QCoro::Task<> loadQuickKind();
    QCoro::Task<> _loadQuickLater();
    // After a password sign-in: deletes on the server the user's quick keys of forgotten cards.
    QCoro::Task<> _dropStaleQuickKeys(qint64 userId);

    // This origin's cards, newest first, at most five. They belong to the device, not to a
    // session: signing out leaves them for the sign-in screen.
    QList<RememberedAccount> remembered;
    // The book of the home origin on the device's secure store.
    RememberedBook _rememberedBook() const;
    // The origin text of the home client: scheme, "://", host and a port other than the default.
    QString _homeOrigin() const;
    // The memory list with the card first and without the other cards of its user (or, with no
    // card, without the cards of `without`); listeners are not told.
    void _rememberHere(std::optional<RememberedAccount> card, std::optional<qint64> without = std::nullopt);
    // The signed-in user's card, if remembered.
    std::optional<RememberedAccount> _myCard() const;

    // Quick sign-in is never offered: the device key store has no ability.
    QuickKind quickKind = QuickKind::none;
    QuickKeyStore *_quickKeys = &quickKey();
    QSet<qint64> _quickLater; // users of this origin who put off a quick sign-in offer
    bool _quickLaterLoaded = false;
    QString quickLabel() const { return {}; }
    bool quickSwitchShown() const { return false; }
    bool offerQuick() const { return false; }
    std::optional<RememberedAccount> takeAutoQuick() { return std::nullopt; }
    // Replaces the card's quick key id in memory and (not waited for) in the book.
    void _quickCardKey(qint64 userId, const QString &keyId);
    // Adds the key id to the user's stale ids (or removes it); changes apply one at a time.
    QCoro::Task<> _quickStale(qint64 userId, QString keyId, bool remove = false);
    SerialChain _staleChanges;
    // A JSON object record read within 3 s: none when the read failed, timed out or the text does
    // not decode; empty for a missing value or one that is no object.
    QCoro::Task<std::optional<QJsonObject>> _readJsonMapOrNull(QString key);
    QCoro::Task<QJsonObject> _readJsonMap(QString key); // empty instead of none

    // --- Account deletion, password change and bot consent -------------------------------------
    // Deletes the account (a sign-out action) and what this device keeps of it; a refused
    // deletion (wrong password) throws the server's error and leaves everything as it was.
    QCoro::Task<> deleteAccount(QString password);
    QCoro::Task<> _deleteAccount(QString password);
    QCoro::Task<> changePassword(QString current, QString next);
    // Whether a bot chat needs the user's consent before the bot may read messages. Never fails:
    // a server that does not answer in 5 s counts as no consent needed, asked again next time.
    QCoro::Task<bool> consentNeeded(qint64 chatId);
    // The group's bots that still need consent (empty when none, or when the server does not answer).
    QCoro::Task<QList<Member>> groupConsentNeeded(qint64 groupChatId);
    QCoro::Task<> giveConsent(qint64 chatId);
    QCoro::Task<> giveGroupConsent(qint64 groupChatId, QList<Member> members);
    // A request to the bot chat failed with "consent_required": ask before the next message.
    void forgetConsent(qint64 chatId);
    // This session's consent records (a new session starts them empty).
    ConsentRecords &_consents();
    static constexpr qint64 kConsentWaitMs = 5000;

    // Parts of other features that deletion calls; until they are bound these do nothing.
    // VoiceQueue.eraseAccount: removes the account's voice outbox entries, retries and clips.
    std::function<QCoro::Task<>(qint64 userId)> _eraseVoiceAccount;
    // Owed drafts: whether any are held, and _keepOwed, the write of the account's unsent-drafts
    // record (with erase: an empty one, the held drafts forgotten too).
    std::function<bool()> _holdsOwed;
    std::function<QCoro::Task<>(bool erase)> _keepOwed;
    // Forgets the device's push registration (without a push channel: the held push token).
    std::function<QCoro::Task<>()> _forgetToken;
    // The bot directory's record of a chat, for the bot members of a group.
    std::function<std::optional<BotInfo>(qint64 chatId)> _botInfo;

    // --- Change signal -------------------------------------------------------------------------
    // Clears the memo cache, keeps the UI language in step and tells the listeners (unless held).
    void notifyListeners();
    bool _holdNotify = false; // held during a batch: the memo still clears, nobody is told

    // A derived value cached until the next change signal or replacement of chats, prefs or
    // folders. Equal keys give the same object until then.
    template<typename T>
    const T &_memo(const MemoKey &key, const std::function<T()> &compute)
    {
        auto found = _memoCache.find(key);
        if (found == _memoCache.end())
            found = _memoCache.emplace(key, std::any(compute())).first;
        return *std::any_cast<T>(&found->second);
    }
    int memoSize() const { return int(_memoCache.size()); }

    // --- Preferences and language --------------------------------------------------------------
    const Prefs &prefs() const { return _prefs; }
    void setPrefs(Prefs prefs); // clears the memo; the caller notifies
    bool _prefsLoaded = false;  // this session's preferences arrived (or a settings save succeeded)
    std::optional<QString> _languageCopy; // the account's language as last written to the device
    QJsonObject _voiceLocal;              // voice keys kept on the device, laid over the server's
    std::optional<VoiceList> voices;
    bool voicesFailed = false;
    std::optional<bool> _bargeIn;
    SharedRun<Done> _prefsLoad;
    SharedRun<Done> _voicesLoad;

    // The settings in force: the server's, with the device-kept voice keys over them.
    UserSettings settings() const;
    // Preferences when loaded, else the device copy of the account's language, else the device's.
    QString languageInForce() const;
    // "zazazid.language." + the signed-in account's id ("" when signed out).
    QString _languageKey() const;
    // Reads the account's device copy of its language and shows it while the preferences are not
    // known and the account (signed in or restored offline) is still that one.
    QCoro::Task<> _restoreLanguage(qint64 accountId);

    // --- Chats, message windows and reads ------------------------------------------------------
    const QList<ChatSummary> &chats() const { return _chats; }
    void setChats(QList<ChatSummary> chats); // clears the memo; the caller notifies
    QHash<qint64, QList<ChatMessage>> _windows;
    QHash<qint64, QMap<qint64, std::pair<qint64, ChatMessage>>> _heldNewer;
    qint64 _heldCount = 0;
    QHash<qint64, bool> _atStart;  // the window reaches the chat's first message
    QHash<qint64, bool> _hasNewer; // the window shows older history; newer messages lie beyond it
    QHash<qint64, qint64> _unread;
    QHash<qint64, qint64> _readIds;
    QHash<qint64, qint64> _peerReadIds;
    QList<Member> _blocks;

    // --- Device store and chat snapshot binding ------------------------------------------------
    // The account's message store on its worker, the recorder that batches its writes and the
    // chat snapshot kept while the store is not in use. Made by the constructor.
    std::unique_ptr<store::DeviceStore> _store;
    std::unique_ptr<store::StoreRecorder> _recorder;
    std::shared_ptr<ChatCacheIdentity> _chatCache;
    // The snapshot cache (made on first use when none was put in).
    ChatCacheIdentity &_snapshots();
    // Puts in a device store and a snapshot cache (the constructor; tests hand in their own). The
    // recorder records nothing when the store keeps nothing.
    void _useStores(std::unique_ptr<store::DeviceStore> store, std::unique_ptr<ChatCacheIdentity> cache);

    bool _storeOff = false;      // the account has the store switched off; survives teardown
    bool _storeOpening = false;  // an open was started in this session (kept whatever its outcome)
    bool _storeBooted = false;   // the store holds this session's data: no snapshot is written
    std::optional<QString> _storeDigest; // the session digest last written to the cache-session record
    bool _diskFullTold = false;
    QList<qint64> _dirtySummaries; // summaries to record at the next flush, in the order they changed
    QSet<qint64> _dirtySet;
    bool _homesDirty = false;
    Timer _flushTimer;
    // The running write of the snapshot or of the cache-session record; writes chain on it.
    std::shared_ptr<SharedOutcome<Done>> _cacheWrite;
    bool _entered = false;               // the signed-in session was entered; cache writes are allowed
    std::optional<qint64> _cachedUserId; // the user whose chats the device caches hold

    // What the binding reads of parts kept elsewhere: (chat, message) pairs being removed with an
    // animation and pairs known deleted (neither is ever stored), chats that more than one home
    // lists, the bot directory and the Saved chat's info.
    QSet<std::pair<qint64, qint64>> _vanishedKeys;
    QSet<std::pair<qint64, qint64>> _keptOutKeys;
    QSet<qint64> _multiHome;
    QHash<qint64, BotInfo> bots;
    QSet<qint64> botChats;
    std::optional<SavedInfo> _savedInfo;
    bool _cacheBound = false; // set and cleared with the entered flag by the session code

    // The store is open and not switched off.
    bool _storeOn() const;
    // Applies the account's device-store feature (the "device_store_off" server feature).
    void _sawStoreFlag(const Account &account);
    // Opens the device store for the signed-in user, at most once per session; never fails.
    QCoro::Task<> _openStore();
    // A store that opened: applies the stored size limit and schedules a flush.
    void _storeOpened();
    // Arms the one-second flush of recorded changes (or of the chat snapshot).
    void _scheduleCacheWrite();
    void _flushStore();
    // The window went to the background, hid to the tray or the program quits: flush now, then
    // checkpoint the store (or write the snapshot while the store is not in use).
    QCoro::Task<> _flushNow();
    // The device store's disk-full notice: the warning goes out once per session.
    void _storeDiskFull(bool full);
    // Chats the store's eviction emptied: pages read before it are not written.
    void _storeEvicted();
    // At start, before any server request: opens the store for the cached session's user and
    // fills the state from it. False when the store is off, does not open or holds nothing usable;
    // the caller then falls back to the chat snapshot.
    QCoro::Task<bool> _bootStoreFor(qint64 userId, QJsonObject cacheSession);
    bool _bootFromStore(const store::StoreBoot &boot, qint64 userId, const QJsonObject &cacheSession);
    // Blanks the cache-session record and wipes the device store and the chat snapshot (bounded).
    QCoro::Task<> _wipeChatCache();
    // The teardown's part: recorder, flags, flush timer and bound digest of the ended session.
    void _forgetStore();
    // Writes the chat snapshot while the store is not in use.
    QCoro::Task<> flushChatCache();
    // "chat-cache-session:" + the home origin, and its record for an account.
    QString _cacheSessionKey() const;
    QCoro::Task<> _keepCacheSession(const Account &account);
    void _bindStore(const Account &account);
    // Clears the memo of derived values without telling anyone.
    void _clearMemo();

    // Recording what the server told and reading stored history back.
    bool _keptForStore(const ChatMessage &message) const;
    static std::optional<store::StoreMark> _storeMark(const std::optional<SyncMark> &mark);
    bool _liveMark(const QString &home);
    using StoreRead = std::function<QCoro::Task<std::optional<store::StoreWindow>>(QString home)>;
    QCoro::Task<std::optional<store::StoreWindow>> _readStore(qint64 chat, StoreRead read);
    QList<ChatMessage> _fromStore(qint64 chat, const store::StoreWindow &window) const;
    void _storePage(qint64 chat, const QString &home, store::PageKind kind, qint64 asked, int generation,
        const QList<ChatMessage> &messages, bool hasNewer, bool hasOlder, std::optional<qint64> after = {},
        std::optional<qint64> before = {}, bool confirms = false, std::optional<ChatSummary> summary = {},
        bool usedNow = false);
    void _storeLists(const std::map<QString, std::optional<ChatList>> &lists,
        const std::map<qint64, QSet<QString>> &listed, const QList<qint64> &removed, bool complete,
        const QList<ChatSummary> &chats);
    void _recordSummaries();
    void _storeSaved(const QString &home, const std::optional<SavedDiff> &diff);
    void _storeDelete(qint64 chat, qint64 id, std::optional<QString> home = {});
    void _confirmStoreHome(qint64 chat, const QString &home);
    // A chat's summary or read state changed: recorded at the next flush.
    void _summaryChanged(qint64 chat);
    // The chat list's row rebuilt for keeping: kept last message, read records, no room block.
    ChatSummary _keptSummary(const ChatSummary &row) const;
    // The Saved chat's row for the store, with the given last message.
    ChatSummary _savedRow(const std::optional<ChatMessage> &last) const;

    // --- Origins, sync drivers and sockets -----------------------------------------------------
    QSet<QString> _knownOrigins;
    QPointer<LiveSocket> _socket; // the home origin's live socket
    QSet<QString> _watched;
    QHash<qint64, QString> _homes; // "" is the home origin
    Timer _ticketTimer;
    bool _socketStarted = false;
    bool _socketUp = false;
    bool _socketWasUp = false;
    ValueNotifier<bool> reconnecting{false};
    ValueNotifier<int> _socketUps{0};
    bool _inFront = true;
    QHash<QString, QDateTime> _downSince;
    QSet<QString> _socketsDown;
    QSet<QString> _socketsSuspect;
    bool _networkAway = false;
    QDateTime _lastNetworkBack;

    // --- Typing --------------------------------------------------------------------------------
    Timer _typingSweep;
    ValueNotifier<int> typingChanged{0};

    // --- Folders and home navigation -----------------------------------------------------------
    HomeTab tab = HomeTab::bot;
    std::optional<qint64> _pendingOpen;
    std::optional<qint64> _pendingJump;  // the message to jump to with the pending open
    std::optional<HomeTab> _pendingTab;  // the section of the pending open
    // Asks the home screen to open a chat; kept as the pending open while nobody listens.
    void requestOpen(qint64 chatId, std::optional<qint64> at = {}, std::optional<HomeTab> section = {});
    // The pending open, taken by the home screen when it starts listening.
    std::optional<qint64> takePendingOpen();
    // Asks for the settings panel; nothing while signed out.
    void requestSettings();

    // --- Calls and rooms -----------------------------------------------------------------------
    int missedCalls = 0;
    int missedRooms = 0;
    int callLogVersion = 0;
    bool _seenPosting = false;
    int _callsSeq = 0;
    bool _callsStarting = false;
    std::optional<qint64> _callsAccount;

    // --- Desktop, notifications and update -----------------------------------------------------
    Timer _updateTimer;
    bool _pageWatchStarted = false;
    QString _latestVersion;

    // --- Storage -------------------------------------------------------------------------------
    Timer _storagePoll;
    ValueNotifier<QSet<QString>> strangerFiles;

signals:
    // The change signal: every screen rebuilds what it shows of the state.
    void changed();
    // Streams.
    void newMessages(const doz::ChatMessage &message);
    void copyFailed(const doz::CopyFailed &failure);
    void peerReads(qint64 chatId, qint64 messageId);
    void notices(const QString &text);
    void warnings(const QString &text);
    void _openRequests(qint64 chatId);
    void _settingsRequests();

private:
    QCoro::Task<Done> _boot();
    // Saves every new session token of the home client, and removes the stored one for none.
    void _keepTokenSaved();
    // Waits for an account record of the secure store at most 3 s.
    QCoro::Task<> _wait(QCoro::Task<> task);
    // Shows the chat snapshot of the cached session before the server answered.
    void _showSnapshot(const ChatCacheData &snapshot, const QJsonObject &record);
    // Writes the device copy of the account's language; failures are ignored.
    void _writeLanguageCopy(const QString &language);

    int _generation = 0; // moved only by _forget; never reset
    bool _disposed = false;
    std::optional<Account> _user;
    QList<ChatSummary> _chats;
    Prefs _prefs;
    std::map<MemoKey, std::any> _memoCache;
    SharedRun<Done> _bootRun{true};
    ConsentRecords _consentRecords;
    int _consentGeneration = 0;
};

namespace detail {

template<typename T>
struct SyncWatch {
    Gate gate;
    bool answered = false;
    int ended = 0; // 1: timed out, 2: cancelled
    std::optional<T> value;
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<> feedSyncWatch(QCoro::Task<T> request, std::shared_ptr<SyncWatch<T>> watch)
{
    try {
        T value = co_await request;
        watch->value.emplace(std::move(value));
    } catch (...) {
        watch->error = std::current_exception();
    }
    watch->answered = true;
    watch->gate.open();
}

} // namespace detail

template<typename T>
QCoro::Task<T> AppState::_syncRequest(QCoro::Task<T> request)
{
    auto watch = std::make_shared<detail::SyncWatch<T>>();
    auto feeder = detail::feedSyncWatch(std::move(request), watch);
    if (!watch->answered) {
        Timer watchdog;
        watchdog.start(kSyncRequestMs, [watch] {
            if (watch->answered || watch->ended)
                return;
            watch->ended = 1;
            watch->gate.open();
        });
        const quint64 id = ++_syncRequestSerial;
        _syncRequests.insert(id, [watch] {
            if (watch->answered || watch->ended)
                return;
            watch->ended = 2;
            watch->gate.open();
        });
        QPointer<AppState> self(this);
        auto waiter = watch->gate.wait();
        co_await waiter;
        watchdog.cancel();
        if (self)
            self->_syncRequests.remove(id);
    }
    if (watch->ended == 1)
        throw SyncTimedOut();
    if (watch->ended == 2)
        throw SyncCancelled();
    if (watch->error)
        std::rethrow_exception(watch->error);
    co_return std::move(*watch->value);
}

} // namespace doz
