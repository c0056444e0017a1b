// The session's start and end: the one boot run, the session check, sign-in and sign-up, and the
// one teardown every way out of a session goes through. The session generation is the guard:
// only the teardown raises it, and every step here compares it after each wait.

#include "state/session_state.h"

#include "state/accounts_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/folder_state.h"
#include "state/notify_state.h"
#include "state/origins_state.h"
#include "state/search_state.h"
#include "state/sync_state.h"
#include "state/prefs_state.h"
#include "state/session.h"
#include "state/session_state_fields.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "state/typing_state.h"

#include "api/api.h"
#include "api/api_race.h"
#include "avatars/avatar_book.h"
#include "engine/method_channel.h"
#include "models/json_read.h"
#include "cache/chat_cache_io.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "api/live_socket.h"
#include "keyring/local_store.h"
#include "keyring/session_token_store.h"
#include "net/temporary_failure.h"

#include <QJsonDocument>
#include <QPointer>

namespace doz {

namespace {

const QString kSignedInPrefix = QStringLiteral("zazazid.signed_in.");
constexpr qint64 kTokenClearMs = 3'000;

// The signed-in record as stored: {"id", "username", "name"}; anything else is no record.
std::optional<Account> signedInFrom(const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(value->toUtf8());
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue id = o.value(QLatin1String("id"));
    const QJsonValue username = o.value(QLatin1String("username"));
    const QJsonValue name = o.value(QLatin1String("name"));
    if (!json::isInt(id) || id.toInteger() <= 0 || !username.isString() || !name.isString())
        return std::nullopt;
    Account account;
    account.id = id.toInteger();
    account.username = username.toString();
    account.name = name.toString();
    account.limits.fileBytes = SessionState::kOfflineFileBytes;
    return account;
}

QString signedInText(const Account &account)
{
    const QJsonObject o{{QStringLiteral("id"), account.id},
                        {QStringLiteral("username"), account.username},
                        {QStringLiteral("name"), account.name}};
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The account shown from the device's caches before the server confirmed it.
Account provisionalAccount(qint64 id, const QJsonObject &record)
{
    Account account;
    account.id = id;
    const QJsonValue username = record.value(QLatin1String("username"));
    const QJsonValue name = record.value(QLatin1String("name"));
    account.username = username.isString() ? username.toString() : QString();
    account.name = name.isString() ? name.toString() : QString();
    account.limits.fileBytes = SessionState::kOfflineFileBytes;
    return account;
}

QCoro::Task<> writeAfter(Pending previous, QPointer<AppState> app, QString key, QString value)
{
    auto before = previous.settled();
    co_await before;
    if (!app)
        co_return; // the store it wrote to may have gone with it
    LocalStore *store = app->_localStore;
    try {
        auto write = store->write(std::move(key), std::move(value));
        co_await write;
    } catch (...) {
        // A failed write must not stop the writes queued after it.
    }
}

QCoro::Task<std::optional<QString>> readAfter(Pending previous, LocalStore *store, QString key)
{
    auto before = previous.settled();
    co_await before;
    auto read = store->read(std::move(key));
    std::optional<QString> value = co_await read;
    co_return value;
}

// The voice teardown of one sign-out: the previous one still running and this one's, together
// at most kVoiceCleanupMs.
QCoro::Task<> voiceTeardown(Pending previous, Pending voice)
{
    auto both = [](Pending before, Pending mine) -> QCoro::Task<> {
        try {
            auto earlier = before.wait();
            co_await earlier;
        } catch (...) {
            debugPrint(QStringLiteral("voice: previous cleanup failed (") + failureTypeName(std::current_exception())
                       + QStringLiteral(")"));
        }
        auto own = mine.wait();
        co_await own;
    };
    Pending together = Pending::of(both(std::move(previous), std::move(voice)));
    try {
        auto bounded = together.within(SessionState::kVoiceCleanupMs);
        co_await bounded;
    } catch (...) {
        debugPrint(QStringLiteral("voice: sign-out cleanup failed (") + failureTypeName(std::current_exception())
                   + QStringLiteral(")"));
    }
}

QCoro::Task<> teardownFinish(Pending record, Pending notifications)
{
    auto written = record.settled();
    co_await written;
    auto removed = notifications.settled();
    co_await removed;
}

} // namespace

SessionState::SessionState(AppState &app) : StateConcern(app)
{
    _keepTokenSaved();
}

SessionState::Fields &SessionState::_s()
{
    return _app.current().part<Fields>();
}

const SessionState::Fields &SessionState::_s() const
{
    return _app.current().part<Fields>();
}

bool SessionState::restoredOffline() const
{
    return _s().restoredOffline;
}

void SessionState::setRestoredOffline(bool restored)
{
    _s().restoredOffline = restored;
}

std::optional<qint64> SessionState::offlineUserId() const
{
    return _app.current().offlineUserId();
}

bool SessionState::confirming() const
{
    return _s().confirming;
}

bool SessionState::readReceipts() const
{
    return _app.current().readReceipts();
}

void SessionState::setReadReceipts(bool on)
{
    _app.current().setReadReceipts(on);
}

bool SessionState::updateChecksRunning() const
{
    return _s().updateTimer.isActive();
}

bool SessionState::storagePolling() const
{
    return _s().storagePoll.isActive();
}

// --- The boot ---------------------------------------------------------------------------------

QCoro::Task<> SessionState::boot()
{
    auto run = _bootRun.join([this] { return _boot(); });
    co_await run;
}

void SessionState::_keepTokenSaved()
{
    // Set with the state object rather than by the boot, so that a sign-in that overtakes the boot
    // still keeps its token.
    QObject::connect(_app.api, &Api::tokenChanged, &_app, [self = &_app](const QString &token) {
        LocalStore &store = *self->_localStore;
        const QString origin = self->api->origin.toString();
        if (token.isEmpty())
            self->session()._sessionSaved = Pending::of(clearSession(store, origin));
        else
            self->session()._sessionSaved = Pending::of(saveSession(store, origin, token));
    });
}

QCoro::Task<Done> SessionState::_boot()
{
    auto check = _app.guard();
    _app.origins()._watchNetwork();

    // The token read is the one wait on the keychain. A keyring whose prompt is open does not
    // answer it: the cached session then opens offline, and the token comes when it is unlocked.
    auto token = std::make_shared<std::optional<QString>>();
    const Pending tokenRead = Pending::of(_readToken(token));
    auto quick = tokenRead.settled(kTokenWaitMs);
    co_await quick;
    if (!check)
        co_return Done{};
    if (token->has_value() && sessionStoreProblem().isEmpty()) {
        // Once per device, with the keyring open: what older versions kept there moves to the files.
        auto move = _app._localStore->moveOutOfKeychain();
        co_await move;
        if (!check)
            co_return Done{};
    }

    auto servers = _app.origins()._restoreServers();
    co_await servers;
    if (!check)
        co_return Done{};
    auto remembered = _wait(_app.accounts().loadRemembered());
    co_await remembered;
    if (!check)
        co_return Done{};
    detach(_app.accounts()._loadQuickLater(), "quick later");
    detach(_app.accounts().loadQuickKind(), "quick kind");

    const QString origin = _app.api->origin.toString();
    auto lastUser = _app.storeBinding()._snapshots().lastUserId(origin);
    const std::optional<qint64> lastUserId = co_await lastUser;
    if (!check)
        co_return Done{};
    _app.storeBinding()._cachedUserId = lastUserId;

    auto recordRead = _app._localStore->read(_app.storeBinding()._cacheSessionKey());
    const std::optional<QString> recordText = co_await recordRead;
    if (!check)
        co_return Done{};
    QJsonObject record;
    bool haveRecord = false;
    if (recordText) {
        const QJsonDocument doc = QJsonDocument::fromJson(recordText->toUtf8());
        haveRecord = doc.isObject();
        if (haveRecord)
            record = doc.object();
    }
    auto storeOffRead = _app._localStore->read(kStoreOffKey);
    const std::optional<QString> storeOff = co_await storeOffRead;
    if (!check)
        co_return Done{};
    _app.storeBinding()._storeOff = storeOff && *storeOff == QLatin1String("1");

    if (!token->has_value()) {
        auto offline = _bootBeforeToken(record, haveRecord);
        co_await offline;
        if (!check)
            co_return Done{};
        auto unlocked = _tokenOnceAnswered(tokenRead, token);
        co_await unlocked;
        if (!check)
            co_return Done{};
        if (_app.user() && !_tokenRead) {
            // The unlock was refused: the cached session closes, the sign-in form shows.
            auto cleanup = _forget();
            co_await cleanup;
            if (_app.disposed())
                co_return Done{};
            booting = false;
            _app.notifyListeners();
            co_return Done{};
        }
        if (check) {
            auto confirm = _authenticate();
            co_await confirm;
        }
        co_return Done{};
    }
    _app.api->token = **token;
    _keychainProblem = sessionStoreProblem();

    const QJsonValue recordUser = record.value(QLatin1String("user"));
    const bool sameSession = haveRecord && !_app.api->token.isEmpty()
                             && record.value(QLatin1String("session")).toString() == _sessionDigest();
    std::optional<qint64> cachedUser;
    if (haveRecord && json::isInt(recordUser)
        && (!_app.storeBinding()._cachedUserId || *_app.storeBinding()._cachedUserId == recordUser.toInteger()))
        cachedUser = recordUser.toInteger();

    if (!_app.storeBinding()._storeOff && cachedUser && sameSession) {
        auto opened = _app.storeBinding()._bootStoreFor(*cachedUser, record);
        const bool fromStore = co_await opened;
        if (!check)
            co_return Done{};
        if (fromStore) {
            _app.storeBinding()._cachedUserId = cachedUser;
            auto language = _app.preferences()._restoreLanguage(*cachedUser);
            auto texts = _showPendingTexts(*cachedUser);
            co_await language;
            co_await texts;
            if (check) {
                auto confirm = _authenticate();
                co_await confirm;
            }
            co_return Done{};
        }
    }

    if (sameSession && _app.storeBinding()._cachedUserId && json::isInt(recordUser)
        && recordUser.toInteger() == *_app.storeBinding()._cachedUserId) {
        const qint64 userId = *_app.storeBinding()._cachedUserId;
        auto read = _app.storeBinding()._snapshots().read(userId, origin);
        const std::optional<ChatCacheData> snapshot = co_await read;
        if (!check)
            co_return Done{};
        if (snapshot) {
            _showSnapshot(*snapshot, record);
            auto language = _app.preferences()._restoreLanguage(userId);
            auto texts = _showPendingTexts(userId);
            co_await language;
            co_await texts;
            if (!check)
                co_return Done{};
            booting = false;
            _app.notifyListeners();
        }
    }

    if (check) {
        auto confirm = _authenticate();
        co_await confirm;
    }
    co_return Done{};
}

QCoro::Task<> SessionState::_readToken(std::shared_ptr<std::optional<QString>> into)
{
    auto read = loadSession(*_app._localStore, _app.api->origin.toString());
    *into = co_await read;
}

QCoro::Task<> SessionState::_bootBeforeToken(QJsonObject record, bool haveRecord)
{
    // The record was written under the stored token; without the token to compare, the cached
    // chats of its user show offline, as after a temporary failure, and the check comes later.
    auto check = _app.guard();
    const QJsonValue recordUser = record.value(QLatin1String("user"));
    if (!haveRecord || !json::isInt(recordUser))
        co_return;
    const qint64 userId = recordUser.toInteger();
    if (_app.storeBinding()._cachedUserId && *_app.storeBinding()._cachedUserId != userId)
        co_return;
    bool shown = false;
    if (!_app.storeBinding()._storeOff) {
        auto opened = _app.storeBinding()._bootStoreFor(userId, record);
        shown = co_await opened;
        if (!check)
            co_return;
    }
    if (!shown) {
        auto read = _app.storeBinding()._snapshots().read(userId, _app.api->origin.toString());
        const std::optional<ChatCacheData> snapshot = co_await read;
        if (!check || !snapshot)
            co_return;
        _showSnapshot(*snapshot, record);
    }
    _app.storeBinding()._cachedUserId = userId;
    auto language = _app.preferences()._restoreLanguage(userId);
    auto texts = _showPendingTexts(userId);
    co_await language;
    co_await texts;
    if (!check)
        co_return;
    booting = false;
    _app.notifyListeners();
}

QCoro::Task<> SessionState::_tokenOnceAnswered(Pending tokenRead, std::shared_ptr<std::optional<QString>> token)
{
    // A sign-in made meanwhile has a token of its own: nothing read here may replace it.
    auto check = _app.guard();
    auto read = tokenRead.settled();
    co_await read;
    if (!check)
        co_return;
    LocalStore &store = *_app._localStore;
    bool open = !store.waitingForUnlock();
    if (!open) {
        // Asked again only once the prompt that is open has been answered.
        auto answer = store.keyringAnswer();
        open = co_await answer;
        if (!check)
            co_return;
        if (open) {
            auto again = loadSession(store, _app.api->origin.toString());
            *token = co_await again;
            if (!check)
                co_return;
        }
    }
    _tokenRead = open && sessionStoreProblem().isEmpty();
    _app.api->token = token->value_or(QString());
    _keychainProblem = sessionStoreProblem();
    if (_tokenRead) {
        auto move = store.moveOutOfKeychain();
        const bool moved = co_await move;
        if (check && moved)
            detach(_app.accounts().loadRemembered(), "remembered after unlock");
    }
}

QCoro::Task<> SessionState::_wait(QCoro::Task<> task)
{
    // Account records are waited for at most 3 s; what does not come counts as nothing.
    Pending pending = Pending::of(std::move(task));
    auto bounded = pending.settled(kAccountRecordWaitMs);
    co_await bounded;
}

void SessionState::_showSnapshot(const ChatCacheData &snapshot, const QJsonObject &record)
{
    _app.storeBinding().enter();
    _app.setUser(provisionalAccount(snapshot.user, record));
    _app.chatsState().setChats(snapshot.chats);
    // A window without a has-older flag counts as having older messages.
    for (auto it = snapshot.messages.cbegin(); it != snapshot.messages.cend(); ++it)
        _app.chatsState().putWindow(it.key(), it.value(), !snapshot.hasOlder.value(it.key(), true));
    for (const ChatSummary &row : snapshot.chats)
        _app.chatsState()._sawReads(row.chat.id, row.read);
    for (auto it = snapshot.homes.cbegin(); it != snapshot.homes.cend(); ++it)
        _app.origins().recordHome(it.key(), it.value());
    for (auto it = snapshot.marks.cbegin(); it != snapshot.marks.cend(); ++it) {
        ServerSync &sync = _app.sync()._syncFor(it.key());
        if (!sync.disposed())
            sync.took(SyncMark{it.value().epoch, it.value().pts});
    }
}

// --- The session check -----------------------------------------------------------------------

QCoro::Task<> SessionState::_authenticate()
{
    QPointer<AppState> self(&_app); // the confirming flag is cleared whatever the session
    auto check = _app.guard();
    const QString token = _app.api->token;
    _s().confirming = true;

    std::optional<Account> answer;
    std::exception_ptr failure;
    try {
        auto me = _app.api->me();
        auto watched = _app.sync()._syncRequest(std::move(me));
        answer = co_await watched;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _s().confirming = false;
    if (!check)
        co_return;

    if (failure) {
        _s().restoredOffline = false;
        if (temporarySendFailure(failure) && !_app.user()) {
            auto read = _signedInAccount();
            const std::optional<Account> record = co_await read;
            if (!check)
                co_return;
            if (record) {
                _s().restoredOffline = true;
                _app.current().setOfflineUserId(record->id);
                if (!_app.storeBinding()._cachedUserId)
                    _app.storeBinding()._cachedUserId = record->id;
                auto language = _app.preferences()._restoreLanguage(record->id);
                auto texts = _showPendingTexts(record->id);
                co_await language;
                co_await texts;
                if (!check)
                    co_return;
            }
        }
        booting = false;
        _app.sync()._syncFor(QString()).failed(QStringLiteral("me"), [this] { return _authenticate(); });
        _app.notifyListeners();
        co_return;
    }

    _app.sync()._syncFor(QString()).succeeded(QStringLiteral("me"));
    _s().restoredOffline = false;

    if (!answer) {
        // The server refused the token: sign out, and from here on guard the session the teardown
        // left (the action starts at once, so the teardown has run when _leave returns).
        auto leaving = _leave([this, token] { return _refusalSignOut(token); });
        check = _app.guard();
        try {
            co_await leaving;
        } catch (...) {
        }
        if (!check)
            co_return;
        booting = false;
        _app.notifyListeners();
        co_return;
    }

    const Account account = *answer;
    if (_app.storeBinding()._cachedUserId && *_app.storeBinding()._cachedUserId != account.id) {
        // The caches hold another user's chats: they go before this account is entered.
        auto cleanup = _forget();
        check = _app.guard();
        co_await cleanup;
        if (!check)
            co_return;
        std::exception_ptr wipeFailure;
        try {
            auto wipe = _app.storeBinding()._wipeChatCache();
            co_await wipe;
        } catch (...) {
            wipeFailure = std::current_exception();
        }
        if (wipeFailure) {
            zlog(QStringLiteral("cache wipe failed"), failureTypeName(wipeFailure));
            if (check) {
                booting = false;
                _app.notifyListeners();
            }
            co_return;
        }
    }
    if (!check)
        co_return;
    _app.storeBinding()._sawStoreFlag(account);
    _app.setUser(account);
    _app.current().setOfflineUserId(std::nullopt);
    _keepSignedIn(account);
    booting = false;
    auto enter = _enter();
    co_await enter;
    if (check) {
        booting = false;
        _app.notifyListeners();
    }
}

QCoro::Task<> SessionState::_refusalSignOut(QString token)
{
    auto cleanup = _forget();
    auto check = _app.guard(); // the session this teardown left
    _app.api->token.clear();   // in memory only: the listener does not run
    Pending cleared = token.isEmpty() ? Pending::completed()
                                      : Pending::of(clearSession(*_app._localStore, _app.api->origin.toString()));
    co_await cleanup;
    if (check) {
        try {
            auto wipe = _app.storeBinding()._wipeChatCache();
            co_await wipe;
        } catch (...) {
            zlog(QStringLiteral("cache wipe failed"), failureTypeName(std::current_exception()));
        }
    }
    auto deleted = cleared.settled(kTokenClearMs);
    co_await deleted;
}

// --- The signed-in record and the token --------------------------------------------------------

QString SessionState::_signedInKey() const
{
    return kSignedInPrefix + _app.api->origin.toString();
}

Pending SessionState::_keepSignedIn(std::optional<Account> account)
{
    const QString value = account ? signedInText(*account) : QString();
    _signedInWrites = Pending::of(writeAfter(_signedInWrites, QPointer<AppState>(&_app), _signedInKey(), value));
    return _signedInWrites;
}

QCoro::Task<std::optional<Account>> SessionState::_signedInAccount()
{
    // Bounded: a locked keyring that never answers must not hold the splash up for good.
    std::optional<QString> value;
    try {
        auto read = readAfter(_signedInWrites, _app._localStore, _signedInKey());
        auto bounded = endpoint::withDeadline(std::move(read), kAccountRecordWaitMs, [] { return WaitTimedOut(); });
        value = co_await bounded;
    } catch (...) {
        co_return std::nullopt;
    }
    co_return signedInFrom(value);
}

QString SessionState::_sessionDigest() const
{
    return sessionDigest(_app.api->token);
}

QCoro::Task<> SessionState::noteSessionKept()
{
    // Not waited for: a keyring prompt that waits for the user holds no sign-in back. Its answer
    // is noted when it comes.
    detach(_noteSessionSave(_sessionSaved), "session save");
    co_return;
}

QCoro::Task<> SessionState::_noteSessionSave(Pending saved)
{
    QPointer<AppState> self(&_app); // the store's problem outlives sessions
    auto done = saved.settled();
    co_await done;
    if (!self || !(_sessionSaved == saved))
        co_return;
    _keychainProblem = sessionStoreProblem();
    _keychainProblemTold = false;
    if (_keychainProblem == QLatin1String("write"))
        self->notifyListeners();
}

void SessionState::saveSignInAgain()
{
    const QString token = _app.api->token;
    if (token.isEmpty())
        return;
    // The user asked for it: the keyring may be asked again, once.
    _app._localStore->tryAgain();
    _sessionSaved = Pending::of(saveSession(*_app._localStore, _app.api->origin.toString(), token));
    detach(noteSessionKept(), "session save");
}

bool SessionState::keychainWaiting() const
{
    return _app._localStore->waitingForUnlock();
}

bool SessionState::takeKeychainWriteProblem()
{
    if (_keychainProblem != QLatin1String("write") || _keychainProblemTold)
        return false;
    _keychainProblemTold = true;
    return true;
}

// --- Sign-in and sign-up -----------------------------------------------------------------------

QCoro::Task<> SessionState::_prepareSignIn()
{
    QPointer<AppState> self(&_app); // the wipe runs whatever session came meanwhile
    auto cleanup = _forget();
    co_await cleanup;
    // Another tap that came meanwhile tears down again: let it run before this one goes on.
    auto turn = engine::nextTurn();
    co_await turn;
    if (!self)
        co_return;
    auto wipe = _app.storeBinding()._wipeChatCache();
    co_await wipe;
}

QCoro::Task<> SessionState::signIn(QString username, QString password)
{
    auto signingIn = _signInWith([this, username = std::move(username),
                                  password = std::move(password)] { return _app.api->login(username, password); },
                                 false);
    co_await signingIn;
}

QCoro::Task<> SessionState::_signInWith(std::function<QCoro::Task<Account>()> ask, bool newAccount)
{
    QPointer<AppState> self(&_app); // the token's save is noted whatever the session
    // A new sign-in is the user acting again: a keyring refused earlier may be asked once more.
    _app._localStore->tryAgain();
    auto prepare = _prepareSignIn();
    auto check = _app.guard(); // the session the preparing teardown began
    co_await prepare;
    if (!check)
        co_return;
    auto asking = ask();
    const Account account = co_await asking;
    if (!self)
        co_return;
    auto kept = noteSessionKept();
    co_await kept;
    if (!self)
        co_return;
    auto after = _afterSignIn(account, check, newAccount);
    co_await after;
}

QCoro::Task<> SessionState::_afterSignIn(Account account, SessionGuard check, bool newAccount)
{
    if (!check)
        co_return;
    _app.setUser(account);
    _sessionEnded = false;
    _keepSignedIn(account);
    _app.accounts()._remember(account);
    // Only a password sign-in can find quick keys of this user's forgotten cards.
    if (!newAccount)
        detach(_app.accounts()._dropStaleQuickKeys(account.id), "quick drop");
    auto refresh = refreshMe();
    co_await refresh;
    if (!check)
        co_return;
    auto enter = _enter();
    co_await enter;
    if (!check)
        co_return;
    // A new account starts in the device's language.
    if (newAccount) {
        auto language = _app.preferences().startInDeviceLanguage();
        co_await language;
        if (!check)
            co_return;
    }
    _app.notifyListeners();
}

QCoro::Task<> SessionState::signUp(QString username, QString password, QString name, bool acceptedTerms)
{
    auto signingUp = _signInWith(
        [this, username = std::move(username), password = std::move(password), name = std::move(name), acceptedTerms] {
            return _app.api->registerAccount(username, password, name, acceptedTerms);
        },
        true);
    co_await signingUp;
}

// --- Sign-out ----------------------------------------------------------------------------------

QCoro::Task<> SessionState::signOut()
{
    auto leaving = _leave([this] { return _signOut(); });
    co_await leaving;
}

QCoro::Task<> SessionState::_signOut()
{
    QPointer<AppState> self(&_app); // a sign-out runs to its end whatever session came meanwhile
    auto owed = _app.preferences().sendOwed();
    co_await owed;
    if (!self)
        co_return;
    try {
        // The client forgets the token whatever the answer; the listener removes the stored one.
        auto logout = _app.api->logout();
        co_await logout;
    } catch (...) {
    }
    if (!self)
        co_return;
    // The logout's listener set off the stored token's removal: the sign-out ends once it landed,
    // or after a bound, since a keyring whose prompt is open never answers.
    const Pending removal = _sessionSaved;
    _sessionEnded = false;
    auto cleanup = _forget();
    co_await cleanup;
    if (!self)
        co_return;
    auto wipe = _app.storeBinding()._wipeChatCache();
    co_await wipe;
    auto removed = removal.settled(kTokenClearMs);
    co_await removed;
}

void SessionState::onOriginUnauthorized()
{
    if (_app.disposed() || _s().confirming || !_app.user() || _unauthorizedSignOut)
        return;
    // A session being left (its logout drops the token) ends once, by what is leaving it; were the
    // leaving refused, the session's next request is refused again.
    if (_app.current().leaving())
        return;
    // A cached session opened before its token could be read (a locked keyring) sends no token: a
    // refusal of such a request says nothing of the session, which is checked once the token comes.
    if (_app.api->token.isEmpty())
        return;
    _sessionEnded = true;
    Pending work = Pending::of(_leave([this] { return _refusedSignOut(); }));
    _unauthorizedSignOut = work;
    auto forgetWhenDone = [](QPointer<AppState> self, Pending done) -> QCoro::Task<> {
        auto settled = done.settled();
        co_await settled;
        if (self && self->session()._unauthorizedSignOut == done)
            self->session()._unauthorizedSignOut = Pending();
    };
    detach(forgetWhenDone(QPointer<AppState>(&_app), work), "refusal end");
}

QCoro::Task<> SessionState::_refusedSignOut()
{
    auto cleanup = _forget();
    _app.api->token.clear();
    Pending cleared = Pending::of(clearSession(*_app._localStore, _app.api->origin.toString()));
    Pending wipe = Pending::of(_app.storeBinding()._wipeChatCache());
    co_await cleanup;
    auto deleted = cleared.settled(kTokenClearMs);
    co_await deleted;
    try {
        auto wiped = wipe.wait();
        co_await wiped;
    } catch (...) {
        zlog(QStringLiteral("cache wipe failed"), failureTypeName(std::current_exception()));
    }
}

QCoro::Task<> SessionState::_leave(std::function<QCoro::Task<>()> action)
{
    const Pending previous = _pendingSignOut;
    // The session being left says so while the action runs (a refused deletion leaves it running).
    QPointer<Session> leaving(&_app.current());
    leaving->beginLeaving();
    const Pending own = Pending::of(action());
    auto chain = [](QPointer<AppState> self, Pending before, Pending mine) -> QCoro::Task<> {
        auto earlier = before.settled();
        co_await earlier;
        auto done = mine.settled();
        co_await done;
        if (!self)
            co_return;
        const Pending finish = self->session()._teardownFinish; // read now: the latest teardown's
        auto finished = finish.settled();
        co_await finished;
    };
    const Pending combined = Pending::of(chain(QPointer<AppState>(&_app), previous, own));
    _pendingSignOut = combined;
    auto forgetWhenDone = [](QPointer<AppState> self, Pending done) -> QCoro::Task<> {
        auto settled = done.settled();
        co_await settled;
        if (self && self->session()._pendingSignOut == done)
            self->session()._pendingSignOut = Pending();
    };
    detach(forgetWhenDone(QPointer<AppState>(&_app), combined), "sign-out end");
    auto ended = [](QPointer<Session> session, Pending mine) -> QCoro::Task<> {
        auto settled = mine.settled();
        co_await settled;
        if (session)
            session->endLeaving();
    };
    detach(ended(leaving, own), "sign-out action end");
    auto outcome = own.wait();
    co_await outcome;
}

// --- The teardown ------------------------------------------------------------------------------

void SessionState::_abortApiRequests()
{
    _app.api->abortRequests();
}

QCoro::Task<> SessionState::_forget()
{
    const Pending record = _keepSignedIn(std::nullopt);

    _app.endSession(); // before any cancellation: code resumed by a cancelled request finds it ended

    // Before the requests are aborted: an aborted download would start a queued one.
    _app.files()._endDownloads();
    _abortApiRequests();
    _cancelPendingSends();
    _app.sync()._endSyncs();
    _app.origins()._closeOrigins();
    _app.notifications()._signedOut();
    AvatarBook::instance().clear();

    const Pending previousVoice = _voiceCleanup;
    const Pending cleanup = Pending::of(voiceTeardown(previousVoice, Pending::of(_endVoice())));
    _voiceCleanup = cleanup;
    auto forgetWhenDone = [](QPointer<AppState> self, Pending done) -> QCoro::Task<> {
        auto settled = done.settled();
        co_await settled;
        if (self && self->session()._voiceCleanup == done)
            self->session()._voiceCleanup = Pending();
    };
    detach(forgetWhenDone(QPointer<AppState>(&_app), cleanup), "voice end");
    _teardownFinish = Pending::of(teardownFinish(record, Pending::of(forgetAllNotifications())));

    // Everything the ended session held goes at once; its timers stop with it.
    _app.replaceSession();
    showUnreadInTab(0);

    _app.notifyListeners();
    return cleanup.settled();
}

} // namespace doz
