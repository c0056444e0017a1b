// The session's start and end: the one boot run, the session check, sign-in and sign-up, and the
// one teardown every way out of a session goes through. The session generation is the guard:
// only the teardown raises it, and every step here compares it after each wait.

#include "state/state.h"

#include "api/api.h"
#include "api/api_race.h"
#include "engine/method_channel.h"
#include "models/json_read.h"
#include "cache/chat_cache_io.h"
#include "base/debug_log.h"
#include "net/live_socket.h"
#include "keyring/local_store.h"
#include "keyring/session_token_store.h"
#include "api/temporary_failure.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace doz {

namespace {

const QString kSignedInPrefix = QStringLiteral("zazazid.signed_in.");
const QString kStoreOffKey = QStringLiteral("zazazid.device-store-off");
constexpr qint64 kTokenClearMs = 3'000;

// The signed-in record as stored: {"id", "username", "name"}; anything else is no record.
std::optional<Account> signedInFrom(const std::optional<QString> &value)
{
    // An empty value is how _keepSignedIn(std::nullopt) marks a signed-out device, so it reads as
    // no record, the same as a missing key.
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
    account.limits.fileBytes = AppState::kOfflineFileBytes;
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
    // Unlike signedInFrom, a missing or mistyped name does not reject the record: the id already
    // comes from the cache, so the field is just left empty.
    account.username = username.isString() ? username.toString() : QString();
    account.name = name.isString() ? name.toString() : QString();
    account.limits.fileBytes = AppState::kOfflineFileBytes;
    return account;
}

// Queues one write behind another, so the stored value ends up as that of the last call. A
// sign-out's empty record followed at once by a sign-in's record must not land the other way
// round.
QCoro::Task<> writeAfter(Pending previous, LocalStore *store, QString key, QString value)
{
    auto before = previous.settled();
    co_await before;
    try {
        auto write = store->write(std::move(key), std::move(value));
        co_await write;
    } catch (...) {
        // A failed write must not stop the writes queued after it.
    }
}

QCoro::Task<std::optional<QString>> readAfter(Pending previous, LocalStore *store, QString key)
{
    // Waits for the queued writes first, so the read cannot return a record that a pending write
    // is about to replace. A failing read does throw from here; _signedInAccount catches it.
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
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine's frame, while captures live in the lambda object, which may be gone by
    // the time the coroutine resumes.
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
        // One limit covers both cleanups, so time spent on the previous one is taken from this
        // one's share. Running out of time is logged like a failure, and the sign-out goes on.
        auto bounded = together.within(AppState::kVoiceCleanupMs);
        co_await bounded;
    } catch (...) {
        debugPrint(QStringLiteral("voice: sign-out cleanup failed (") + failureTypeName(std::current_exception())
                   + QStringLiteral(")"));
    }
}

QCoro::Task<> teardownFinish(Pending record, Pending notifications)
{
    // Both waits use settled, so a failed record write does not keep the notifications from being
    // waited for.
    auto written = record.settled();
    co_await written;
    auto removed = notifications.settled();
    co_await removed;
}

} // namespace

// --- The boot ---------------------------------------------------------------------------------

QCoro::Task<> AppState::boot()
{
    // Callers that come while a boot is running join that run instead of starting a second one.
    auto run = _bootRun.join([this] { return _boot(); });
    co_await run;
}

ChatCacheIdentity &AppState::_snapshots()
{
    if (!_chatCache)
        _chatCache = chatCache();
    return *_chatCache;
}

void AppState::_keepTokenSaved()
{
    // Set with the state object rather than by the boot, so that a sign-in that overtakes the boot
    // still keeps its token.
    api->tokenListener = [self = QPointer<AppState>(this)](const QString &token) {
        if (!self)
            return;
        LocalStore &store = *self->_localStore;
        // The write is not awaited here, because the listener is a plain callback. It is kept in
        // _sessionSaved so that noteSessionKept can wait for it before it asks how the store did.
        if (token.isEmpty())
            self->_sessionSaved = Pending::of(clearSession(store));
        else
            self->_sessionSaved = Pending::of(saveSession(store, token));
    };
}

QCoro::Task<Done> AppState::_boot()
{
    // Tested again after the waits below, so a boot overtaken by the end of its session stops
    // before it puts stale values into the state.
    auto check = guard();

    auto servers = _restoreServers();
    co_await servers;
    if (!check)
        co_return Done{};
    auto remembered = _wait(loadRemembered());
    co_await remembered;
    if (!check)
        co_return Done{};
    Pending::of(_loadQuickLater());
    Pending::of(loadQuickKind());

    auto tokenRead = loadSession(*_localStore);
    const QString token = co_await tokenRead;
    if (!check)
        co_return Done{};
    // Assigned to the field directly, so the listener does not run and the token just read is not
    // written back to the store.
    api->token = token;
    _keychainProblem = sessionStoreProblem();

    const QString origin = api->origin.toString();
    auto lastUser = _snapshots().lastUserId(origin);
    const std::optional<qint64> lastUserId = co_await lastUser;
    if (!check)
        co_return Done{};
    _cachedUserId = lastUserId;

    auto recordRead = _localStore->read(_cacheSessionKey());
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
    auto storeOffRead = _localStore->read(kStoreOffKey);
    const std::optional<QString> storeOff = co_await storeOffRead;
    if (!check)
        co_return Done{};
    _storeOff = storeOff && *storeOff == QLatin1String("1");

    const QJsonValue recordUser = record.value(QLatin1String("user"));
    // The record counts only if it was made under the token in use: its "session" must equal the
    // hex SHA-256 of that token. A missing field reads as an empty string, which cannot equal a
    // 64-character digest.
    const bool sameSession = haveRecord && !token.isEmpty()
                             && record.value(QLatin1String("session")).toString() == _sessionDigest();
    std::optional<qint64> cachedUser;
    // The chat cache may know no last user, but it must not name another one. With record user 7,
    // a last user of 7 or none gives 7, while a last user of 9 gives nothing.
    if (haveRecord && json::isInt(recordUser) && (!_cachedUserId || *_cachedUserId == recordUser.toInteger()))
        cachedUser = recordUser.toInteger();

    if (!_storeOff && cachedUser && sameSession) {
        // The device store is tried first. When it yields nothing, control falls through to the
        // chat cache snapshot below and then to the server check.
        auto opened = _bootStoreFor(*cachedUser, record);
        const bool fromStore = co_await opened;
        if (!check)
            co_return Done{};
        if (fromStore) {
            _cachedUserId = cachedUser;
            auto language = _restoreLanguage(*cachedUser);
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

    // Stricter than the test for cachedUser: the snapshot is read for the cache's last user, so
    // here that id has to be present as well as equal to the record's.
    if (sameSession && _cachedUserId && json::isInt(recordUser) && recordUser.toInteger() == *_cachedUserId) {
        const qint64 userId = *_cachedUserId;
        auto read = _snapshots().read(userId, origin);
        const std::optional<ChatCacheData> snapshot = co_await read;
        if (!check)
            co_return Done{};
        if (snapshot) {
            _showSnapshot(*snapshot, record);
            // QCoro tasks start when they are created, so the two steps run side by side and the
            // waits below only collect them.
            auto language = _restoreLanguage(userId);
            auto texts = _showPendingTexts(userId);
            co_await language;
            co_await texts;
            if (!check)
                co_return Done{};
            // The cached chats can be shown from here on, while _authenticate still waits for the
            // server. Without a snapshot, booting stays true until that check has an outcome.
            booting = false;
            notifyListeners();
        }
    }

    if (check) {
        auto confirm = _authenticate();
        co_await confirm;
    }
    co_return Done{};
}

QCoro::Task<> AppState::_wait(QCoro::Task<> task)
{
    // Account records are waited for at most 3 s; what does not come counts as nothing.
    Pending pending = Pending::of(std::move(task));
    auto bounded = pending.settled(kAccountRecordWaitMs);
    co_await bounded;
}

void AppState::_showSnapshot(const ChatCacheData &snapshot, const QJsonObject &record)
{
    _entered = true;
    _cacheBound = true;
    setUser(provisionalAccount(snapshot.user, record));
    setChats(snapshot.chats);
    for (auto it = snapshot.messages.cbegin(); it != snapshot.messages.cend(); ++it)
        _windows.insert(it.key(), it.value());
    for (const ChatSummary &row : snapshot.chats)
        _sawReads(row.chat.id, row.read);
    for (auto it = snapshot.homes.cbegin(); it != snapshot.homes.cend(); ++it)
        _homes.insert(it.key(), it.value());
    // A window without a has-older flag counts as having older messages.
    for (auto it = snapshot.messages.cbegin(); it != snapshot.messages.cend(); ++it)
        _atStart.insert(it.key(), !snapshot.hasOlder.value(it.key(), true));
    // Each origin goes on from the epoch and pts saved with the snapshot, so that its sync
    // position matches the chats shown.
    for (auto it = snapshot.marks.cbegin(); it != snapshot.marks.cend(); ++it) {
        ServerSync &sync = _syncFor(it.key());
        if (!sync.disposed())
            sync.took(SyncMark{it.value().epoch, it.value().pts});
    }
}

// --- The session check -----------------------------------------------------------------------

QCoro::Task<> AppState::_authenticate()
{
    QPointer<AppState> self(this);
    // Not const: the two branches below that run a teardown themselves move it to the new
    // generation, so that live() keeps meaning "no one else ended the session".
    int expected = _generation;
    const QString token = api->token;
    auto live = [&] { return self && !self->_disposed && self->_generation == expected; };
    // While this is set, onOriginUnauthorized returns at once. A refusal of this very request is
    // thus handled below and does not start a second sign-out.
    _confirming = true;

    std::optional<Account> answer;
    // Kept for after the try block because C++ allows no co_await inside a catch handler, and the
    // offline path has to wait for the stored record.
    std::exception_ptr failure;
    try {
        auto me = api->me();
        auto watched = _syncRequest(std::move(me));
        answer = co_await watched;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _confirming = false;
    if (!live())
        co_return;

    if (failure) {
        restoredOffline = false;
        // Only a passing failure, such as no network, lets the device's record stand in, and only
        // if no cached account is on screen already. Other failures end the boot without it.
        if (temporarySendFailure(failure) && !_user) {
            auto read = _signedInAccount();
            const std::optional<Account> record = co_await read;
            if (!live())
                co_return;
            if (record) {
                restoredOffline = true;
                _offlineUserId = record->id;
                if (!_cachedUserId)
                    _cachedUserId = record->id;
                auto language = _restoreLanguage(record->id);
                auto texts = _showPendingTexts(record->id);
                co_await language;
                co_await texts;
                if (!live())
                    co_return;
            }
        }
        booting = false;
        // The home origin's sync gets the failure together with a function that runs this check
        // again.
        _syncFor(QString()).failed(QStringLiteral("me"), [this] { return _authenticate(); });
        notifyListeners();
        co_return;
    }

    _syncFor(QString()).succeeded(QStringLiteral("me"));
    restoredOffline = false;

    if (!answer) {
        // The server refused the token: sign out, and from here on compare with the generation the
        // teardown left (the action starts at once, so the teardown has run when _leave returns).
        auto leaving = _leave([this, token] { return _refusalSignOut(token); });
        // If the check began at generation 4, _forget has made it 5 by now. Left at 4, live()
        // would be false below and booting would stay true.
        expected = _generation;
        try {
            co_await leaving;
        } catch (...) {
        }
        if (!live())
            co_return;
        booting = false;
        notifyListeners();
        co_return;
    }

    const Account account = *answer;
    if (_cachedUserId && *_cachedUserId != account.id) {
        // The caches hold another user's chats: they go before this account is entered.
        auto cleanup = _forget();
        expected = _generation;
        co_await cleanup;
        if (!live())
            co_return;
        // If the wipe fails, the account is not entered, because another user's chats may still be
        // in the cache. The boot ends with nobody signed in.
        std::exception_ptr wipeFailure;
        try {
            auto wipe = _wipeChatCache();
            co_await wipe;
        } catch (...) {
            wipeFailure = std::current_exception();
        }
        if (wipeFailure) {
            zlog(QStringLiteral("cache wipe failed"), failureTypeName(wipeFailure));
            if (live()) {
                booting = false;
                notifyListeners();
            }
            co_return;
        }
    }
    if (!live())
        co_return;
    _sawStoreFlag(account);
    // Must come before _enter, which returns at once without a user. booting is cleared before it
    // too, since _enter waits for several steps, the chat list among them.
    setUser(account);
    _offlineUserId.reset();
    _keepSignedIn(account);
    booting = false;
    auto enter = _enter();
    co_await enter;
    if (live()) {
        booting = false;
        notifyListeners();
    }
}

QCoro::Task<> AppState::_refusalSignOut(QString token)
{
    QPointer<AppState> self(this);
    auto cleanup = _forget();
    // Read before the first wait, as the generation this teardown left. If a sign-in raises it
    // while the cleanup runs, the wipe below is skipped, since it would hit the cache of the newer
    // session.
    const int left = _generation;
    api->token.clear(); // in memory only: the listener does not run
    // Deleting the stored token starts now but is waited for last, for at most 3 seconds, so a
    // slow keyring delays the sign-out no longer than that. An empty token needs no deletion.
    Pending cleared = token.isEmpty() ? Pending::completed() : Pending::of(clearSession(*_localStore));
    co_await cleanup;
    if (self && !_disposed && _generation == left) {
        try {
            auto wipe = _wipeChatCache();
            co_await wipe;
        } catch (...) {
            zlog(QStringLiteral("cache wipe failed"), failureTypeName(std::current_exception()));
        }
    }
    auto deleted = cleared.settled(kTokenClearMs);
    co_await deleted;
}

// --- The signed-in record and the token --------------------------------------------------------

QString AppState::_signedInKey() const
{
    return kSignedInPrefix + api->origin.toString();
}

Pending AppState::_keepSignedIn(std::optional<Account> account)
{
    const QString value = account ? signedInText(*account) : QString();
    // Each write is chained to the one before, and _signedInWrites holds the end of that chain.
    // _signedInAccount waits on the same end before it reads.
    _signedInWrites = Pending::of(writeAfter(_signedInWrites, _localStore, _signedInKey(), value));
    return _signedInWrites;
}

QCoro::Task<std::optional<Account>> AppState::_signedInAccount()
{
    // Bounded: a locked keyring that never answers must not hold the splash up for good.
    std::optional<QString> value;
    try {
        auto read = readAfter(_signedInWrites, _localStore, _signedInKey());
        auto bounded = endpoint::withDeadline(std::move(read), kAccountRecordWaitMs, [] { return WaitTimedOut(); });
        value = co_await bounded;
    } catch (...) {
        co_return std::nullopt;
    }
    co_return signedInFrom(value);
}

QString AppState::_sessionDigest() const
{
    // The digest lets the cached record be matched to a token without the record holding the token
    // itself.
    return QString::fromLatin1(QCryptographicHash::hash(api->token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QCoro::Task<> AppState::noteSessionKept()
{
    QPointer<AppState> self(this);
    // Login and registration save the token through the listener. Asking for the store's problem
    // before that write has ended could report the outcome of an earlier one.
    auto saved = _sessionSaved.settled();
    co_await saved;
    if (!self)
        co_return;
    _keychainProblem = sessionStoreProblem();
    _keychainProblemTold = false;
}

bool AppState::takeKeychainWriteProblem()
{
    // Reports a failed write once per kept session: the first call returns true, later ones false,
    // until noteSessionKept resets the flag.
    if (_keychainProblem != QLatin1String("write") || _keychainProblemTold)
        return false;
    _keychainProblemTold = true;
    return true;
}

// --- Sign-in and sign-up -----------------------------------------------------------------------

QCoro::Task<> AppState::_prepareSignIn()
{
    QPointer<AppState> self(this);
    auto cleanup = _forget();
    co_await cleanup;
    // Another tap that came meanwhile tears down again: let it run before this one goes on.
    auto turn = engine::nextTurn();
    co_await turn;
    if (!self)
        co_return;
    // The old chats go before any login request is sent. If the wipe throws, the exception ends
    // signIn or signUp there, and no account is entered on top of them.
    auto wipe = _wipeChatCache();
    co_await wipe;
}

QCoro::Task<> AppState::signIn(QString username, QString password)
{
    QPointer<AppState> self(this);
    const int g = _generation;
    auto prepare = _prepareSignIn();
    co_await prepare;
    // _prepareSignIn raises the generation exactly once, so anything but g + 1 means another
    // teardown came between. With two taps from generation 4, the first expects 5, the second
    // makes it 6, and only the second goes on to log in.
    if (!self || _disposed || _generation != g + 1)
        co_return;
    auto login = api->login(std::move(username), std::move(password));
    const Account account = co_await login;
    if (!self)
        co_return;
    auto kept = noteSessionKept();
    co_await kept;
    if (!self)
        co_return;
    auto after = _afterSignIn(account, g + 1, false);
    co_await after;
}

QCoro::Task<> AppState::_afterSignIn(Account account, int expectedGeneration, bool newAccount)
{
    QPointer<AppState> self(this);
    auto live = [&] { return self && !self->_disposed && self->_generation == expectedGeneration; };
    if (!live())
        co_return;
    // refreshMe below does nothing without a user, so the account from the login answer is set
    // first.
    setUser(account);
    sessionEnded = false;
    _keepSignedIn(account);
    _remember(account);
    // Only a password sign-in can find quick keys of this user's forgotten cards.
    if (!newAccount)
        Pending::of(_dropStaleQuickKeys(account.id));
    // Replaces the login's account with the server's full answer. If the request fails, refreshMe
    // keeps quiet and the entry goes on; if the token is refused, the teardown raises the
    // generation and live() stops this.
    auto refresh = refreshMe();
    co_await refresh;
    if (!live())
        co_return;
    auto enter = _enter();
    co_await enter;
    if (!live())
        co_return;
    // A new account starts in the device's language.
    if (newAccount) {
        auto language = startInDeviceLanguage();
        co_await language;
        if (!live())
            co_return;
    }
    notifyListeners();
}

QCoro::Task<> AppState::signUp(QString username, QString password, QString name, bool acceptedTerms)
{
    QPointer<AppState> self(this);
    const int g = _generation;
    auto live = [&] { return self && !self->_disposed && self->_generation == g + 1; };
    auto prepare = _prepareSignIn();
    co_await prepare;
    if (!live())
        co_return;
    auto registered = api->registerAccount(std::move(username), std::move(password), std::move(name), acceptedTerms);
    const Account account = co_await registered;
    if (!self)
        co_return;
    auto kept = noteSessionKept();
    co_await kept;
    if (!self)
        co_return;
    // The last argument marks a new account: it skips the search for stale quick keys and adds the
    // switch to the device's language.
    auto after = _afterSignIn(account, g + 1, true);
    co_await after;
}

// --- Sign-out ----------------------------------------------------------------------------------

QCoro::Task<> AppState::signOut()
{
    auto leaving = _leave([this] { return _signOut(); });
    co_await leaving;
}

QCoro::Task<> AppState::_signOut()
{
    QPointer<AppState> self(this);
    // Owed drafts go out before the logout, while the token is still there to send them with.
    auto owed = _sendOwed();
    co_await owed;
    if (!self)
        co_return;
    try {
        // The client forgets the token whatever the answer; the listener removes the stored one.
        auto logout = api->logout();
        // A failed logout, for instance without a network, must not keep the user signed in on
        // this device, so the teardown follows either way.
        co_await logout;
    } catch (...) {
    }
    if (!self)
        co_return;
    // The user chose to leave, so the session is not reported as ended from outside;
    // onOriginUnauthorized sets the same flag to true.
    sessionEnded = false;
    auto cleanup = _forget();
    co_await cleanup;
    if (!self)
        co_return;
    auto wipe = _wipeChatCache();
    co_await wipe;
}

void AppState::onOriginUnauthorized()
{
    // Several requests can be refused at about the same time, and only the first starts a
    // sign-out. With no user there is nothing to leave, and during the session check _authenticate
    // deals with the refusal.
    if (_disposed || _confirming || !_user || _unauthorizedSignOut)
        return;
    sessionEnded = true;
    Pending work = Pending::of(_leave([this] { return _refusedSignOut(); }));
    _unauthorizedSignOut = work;
    auto forgetWhenDone = [](QPointer<AppState> self, Pending done) -> QCoro::Task<> {
        auto settled = done.settled();
        co_await settled;
        if (self && self->_unauthorizedSignOut == done)
            self->_unauthorizedSignOut = Pending();
    };
    forgetWhenDone(QPointer<AppState>(this), work);
}

QCoro::Task<> AppState::_refusedSignOut()
{
    auto cleanup = _forget();
    api->token.clear();
    // The token deletion and the cache wipe both start before the first wait, so they do not have
    // to wait for the voice cleanup, which may take its whole limit.
    Pending cleared = Pending::of(clearSession(*_localStore));
    Pending wipe = Pending::of(_wipeChatCache());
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

// Runs one way out of a session. The action starts at once, even if an earlier sign-out is still
// finishing; only _pendingSignOut is chained, so whoever waits on it waits for the earlier one,
// this one and the latest teardown's last steps.
QCoro::Task<> AppState::_leave(std::function<QCoro::Task<>()> action)
{
    const Pending previous = _pendingSignOut;
    const Pending own = Pending::of(action());
    auto chain = [](QPointer<AppState> self, Pending before, Pending mine) -> QCoro::Task<> {
        auto earlier = before.settled();
        co_await earlier;
        auto done = mine.settled();
        co_await done;
        if (!self)
            co_return;
        const Pending finish = self->_teardownFinish; // read now: the latest teardown's
        auto finished = finish.settled();
        co_await finished;
    };
    const Pending combined = Pending::of(chain(QPointer<AppState>(this), previous, own));
    _pendingSignOut = combined;
    auto forgetWhenDone = [](QPointer<AppState> self, Pending done) -> QCoro::Task<> {
        auto settled = done.settled();
        co_await settled;
        // Cleared only if it is still this chain. A later sign-out has put its own there, which
        // already includes this one, and that must stay.
        if (self && self->_pendingSignOut == done)
            self->_pendingSignOut = Pending();
    };
    forgetWhenDone(QPointer<AppState>(this), combined);
    // The caller waits for its own action only, not for the chain, and with wait instead of
    // settled, so that the action's failure reaches it.
    auto outcome = own.wait();
    co_await outcome;
}

// --- The teardown ------------------------------------------------------------------------------

void AppState::_abortApiRequests()
{
    api->abortRequests();
}

void AppState::_cancelSyncRequests()
{
    // Loops over a copy, because a cancel may resume code that changes _syncRequests, and that
    // would invalidate an iterator into it.
    const QList<std::function<void()>> cancels = _syncRequests.values();
    for (const auto &cancel : cancels)
        cancel();
    _syncRequests.clear();
}

ServerSync &AppState::_syncFor(const QString &origin)
{
    // Made on first use. The reference is good only until the next _forget, which destroys the
    // entries, so look it up again after a wait instead of keeping it.
    std::unique_ptr<ServerSync> &slot = _syncs[origin];
    if (!slot)
        slot = std::make_unique<ServerSync>();
    return *slot;
}

// Not a coroutine: the whole body runs before the call returns, and the returned task only waits
// for the voice cleanup. Callers rely on this when they read _generation right after the call,
// before awaiting. Adding a co_await here would break them.
QCoro::Task<> AppState::_forget()
{
    const Pending record = _keepSignedIn(std::nullopt);

    restoredOffline = false;
    _offlineUserId.reset();
    // Fresh runs, so that the next session does not join a load begun for this one and receive its
    // answer.
    _prefsLoad = SharedRun<Done>();
    _voicesLoad = SharedRun<Done>();

    ++_generation; // before any cancellation: code resumed by a cancelled request sees the new one

    _abortApiRequests();
    _cancelSyncRequests();
    _cancelPendingSends();

    _cacheBound = false;
    _forgetStore();

    for (auto &[origin, sync] : _syncs)
        sync->dispose();
    _syncs.clear();

    _vanishedKeys.clear();
    _keptOutKeys.clear();

    // The timers would go on firing with nobody signed in. Cancelling also matters for the next
    // entry, which starts the update and storage timers only when they are not active.
    _ticketTimer.cancel();
    _typingSweep.cancel();
    _updateTimer.cancel();
    // A chat asked for by the user who leaves must not open for the next one.
    _pendingOpen.reset();
    _pendingJump.reset();
    _pendingTab.reset();
    _storagePoll.cancel();

    const Pending previousVoice = _voiceCleanup;
    // Takes in the previous voice cleanup, so two quick sign-outs run their cleanups in order,
    // each wait being limited by voiceTeardown.
    const Pending cleanup = Pending::of(voiceTeardown(previousVoice, Pending::of(_forgetVoice())));
    _voiceCleanup = cleanup;
    auto forgetWhenDone = [](QPointer<AppState> self, Pending done) -> QCoro::Task<> {
        auto settled = done.settled();
        co_await settled;
        if (self && self->_voiceCleanup == done)
            self->_voiceCleanup = Pending();
    };
    forgetWhenDone(QPointer<AppState>(this), cleanup);
    // Kept apart from the returned task: callers of _forget do not wait for the record write or
    // the notifications, while the chain in _leave does.
    _teardownFinish = Pending::of(teardownFinish(record, Pending::of(forgetAllNotifications())));

    if (_socket) {
        _socket->close();
        _socket->deleteLater();
        // Set to null so that the next _enter does not close this socket again. deleteLater leaves
        // the object alive until control is back in the event loop, in case the teardown was
        // reached from one of its callbacks.
        _socket = nullptr;
    }
    _socketsDown.clear();
    _socketsSuspect.clear();
    _downSince.clear();
    _networkAway = false;
    _socketUp = false;
    _socketStarted = false;
    _socketWasUp = false;
    reconnecting.setValue(false);

    _watched.clear();
    _homes.clear();
    _knownOrigins.clear();

    setUser(std::nullopt);
    _confirming = false;
    // Run numbers start again at 1, so an old answer could match a new run by number alone;
    // refreshMe also compares the generation, which drops it.
    _meRefreshes = 0;

    setChats({});
    _blocks.clear();
    setPrefs(Prefs{});
    // With this false and the copy below gone, languageInForce falls back to the device's
    // language.
    _prefsLoaded = false;
    _languageCopy.reset();
    _voiceLocal = {};

    _windows.clear();
    _heldNewer.clear();
    _heldCount = 0;
    _atStart.clear();
    _hasNewer.clear();

    _unread.clear();
    _readIds.clear();
    _peerReadIds.clear();
    showUnreadInTab(0);

    tab = HomeTab::bot;
    missedCalls = 0;
    missedRooms = 0;

    // Comes last, so that listeners that read the state now find all of it cleared, not a mix of
    // the old session and none.
    notifyListeners();
    return cleanup.settled();
}

} // namespace doz
