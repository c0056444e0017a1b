// Accounts remembered on this device, the bookkeeping of quick sign-in keys, account deletion,
// password change and the bots' consent records, as far as the state object holds them.

#include "state/accounts_state.h"
#include "state/voice_state.h"
#include "voice/voice_queue.h"

#include "accounts/remembered_book.h"
#include "state/prefs_state.h"
#include "accounts/consent_records.h"
#include "state/session.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"

#include "state/bounded.h"
#include "api/api.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "keyring/local_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <typeinfo>

namespace doz {

QCoro::Task<> AccountParts::eraseVoiceAccount(qint64 userId)
{
    return _app.voice().voiceQueue().eraseAccount(userId);
}

bool AccountParts::holdsOwed() const
{
    return _app.preferences()._holdsOwed();
}

// The owed write is started first and its completion is asked for afterwards, so the awaited task
// is obtained only once this request has been made.
QCoro::Task<> AccountParts::keepOwed(bool erase)
{
    PrefsState *preferences = &_app.preferences();
    preferences->_keepOwed(erase);
    auto written = preferences->_owedWritten();
    co_await written;
}

QCoro::Task<> AccountParts::forgetToken()
{
    co_return;
}

std::optional<BotInfo> AccountParts::botInfo(qint64) const
{
    return std::nullopt;
}

AccountsState::AccountsState(AppState &app) : StateConcern(app), _parts(std::make_unique<AccountParts>(app)) {}

namespace {

// The port a scheme implies, or -1 for a scheme not listed here. _homeOrigin has already ruled out
// -1 when it compares, so an explicit port on an unlisted scheme stays in the origin.
int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    return -1;
}

// Rethrows the stored exception to recover its type and gives back only a type name for the log,
// not the message. The pointer must not be null, since rethrowing a null one is undefined;
// clearWallpaperCopy checks that before calling.
QString failureName(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RecordWaitOver &) {
        return QStringLiteral("TimeoutException");
    } catch (const std::exception &e) {
        return QString::fromLatin1(typeid(e).name());
    } catch (...) {
    }
    return QStringLiteral("Object");
}

// The account's pending wallpaper copy becomes "{}"; a slow or failing keychain is only logged.
QCoro::Task<> clearWallpaperCopy(LocalStore *store, QString key)
{
    std::exception_ptr failure;
    try {
        auto write = asDone(store->write(key, QStringLiteral("{}")));
        auto raced = endpoint::withDeadline(std::move(write), kAccountRecordWaitMs, [] { return RecordWaitOver{}; });
        co_await raced;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        debugPrint(QStringLiteral("zazazid: wallpaper cleanup failed (") + failureName(failure) + QLatin1Char(')'));
}

// A consent request within the consent limit; the time-out fails like a request without an answer.
template<typename T>
QCoro::Task<T> consentCall(QCoro::Task<T> task)
{
    auto raced = endpoint::withDeadline(std::move(task), AccountsState::kConsentWaitMs,
                                        [] { return ApiException::noConnection(true); });
    T value = co_await raced;
    co_return value;
}

// Drops the bool so the task fits a list of plain tasks. A false result is ignored, while an
// exception still reaches whoever awaits it.
QCoro::Task<> settled(QCoro::Task<bool> task)
{
    co_await task;
}

} // namespace

// --- Remembered accounts ---------------------------------------------------------------------------

QString AccountsState::_homeOrigin() const
{
    // QUrl reports -1 when the address names no port. An https origin with port 443 and one
    // without a port give the same text, so they share one set of records; port 8443 is appended
    // as ":8443".
    const QUrl &url = _app.api->origin;
    QString text = url.scheme() + QStringLiteral("://") + url.host();
    const int port = url.port();
    if (port != -1 && port != defaultPort(url.scheme()))
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

RememberedBook AccountsState::_rememberedBook() const
{
    return RememberedBook(*_app._localStore, _homeOrigin());
}

// Changes only the list in memory; callers update the stored book themselves. A given card
// replaces the one with the same user id, and then the without argument is ignored. With cards 1,
// 2, 3 and a new card for 2, the list is built as 2, 1, 3 and then sorted.
void AccountsState::_rememberHere(std::optional<RememberedAccount> card, std::optional<qint64> without)
{
    const std::optional<qint64> drop = card ? std::optional<qint64>(card->userId) : without;
    QList<RememberedAccount> next;
    if (card)
        next.append(*card);
    for (const RememberedAccount &other : std::as_const(_remembered)) {
        if (!drop || other.userId != *drop)
            next.append(other);
    }
    // Sorting comes before the cut, so the cards dropped beyond kPerOrigin are the least recently
    // used ones.
    sortNewestFirst(next);
    if (next.size() > RememberedBook::kPerOrigin)
        next.resize(RememberedBook::kPerOrigin);
    _remembered = next;
}

std::optional<RememberedAccount> AccountsState::_myCard() const
{
    if (!_app.user())
        return std::nullopt;
    for (const RememberedAccount &card : _remembered) {
        if (card.userId == _app.user()->id)
            return card;
    }
    return std::nullopt;
}

QCoro::Task<> AccountsState::loadRemembered()
{
    QPointer<AppState> self(&_app); // the cards belong to the device, not to a session
    auto load = _rememberedBook().load();
    auto limited = bounded(std::move(load));
    std::optional<QList<RememberedAccount>> cards = co_await limited;
    // The pointer is tested first because _app is only a reference and must not be touched once
    // the state object is gone. An empty answer from the bounded read leaves the cards already in
    // memory as they are.
    if (!self || _app.disposed() || !cards)
        co_return;
    if (cards->size() > RememberedBook::kPerOrigin)
        cards->resize(RememberedBook::kPerOrigin);
    _remembered = *cards;
    _app.notifyListeners();
}

// Records a sign-in. When the session says not to remember it, an existing card for the account is
// removed from memory and from the book instead. Storage work is detached, so the caller sees the
// new list in memory at once.
void AccountsState::_remember(const Account &account)
{
    if (!_app.session().rememberNext()) {
        _rememberHere(std::nullopt, account.id);
        detach(_rememberedBook().forget(account.id), "card forget");
        return;
    }
    // The new card replaces the old one whole, so the quick key id has to be carried over or the
    // account would lose its link to the key on this device.
    QString keyId;
    for (const RememberedAccount &card : std::as_const(_remembered)) {
        if (card.userId == account.id) {
            keyId = card.quickKeyId;
            break;
        }
    }
    RememberedAccount card;
    card.userId = account.id;
    card.username = account.username;
    card.displayName = account.name;
    card.avatarKey = account.avatar;
    card.quickKeyId = keyId;
    // Milliseconds become seconds with a fraction: 1500 ms is stored as 1.5.
    card.lastUsedAt = double(_app._clock().toMSecsSinceEpoch()) / 1000.0;
    _rememberHere(card);
    detach(_rememberedBook().keep(card), "card keep");
}

// Brings an existing card up to date with changed account details. Unlike _remember it creates no
// card, so an account that is not remembered stays that way. The account is taken by value because
// the coroutine still needs it after suspending.
QCoro::Task<> AccountsState::_rememberChanged(Account account)
{
    std::optional<RememberedAccount> card;
    for (const RememberedAccount &c : std::as_const(_remembered)) {
        if (c.userId == account.id) {
            card = c;
            break;
        }
    }
    if (!card)
        co_return;
    // Nothing shown on the card differs, so the write to storage is spared.
    if (card->username == account.username && card->displayName == account.name && card->avatarKey == account.avatar)
        co_return;
    const RememberedAccount changed = card->copyWith(account.username, account.name, account.avatar);
    _rememberHere(changed);
    auto keep = boundedDone(_rememberedBook().keep(changed));
    co_await keep;
}

QCoro::Task<> AccountsState::forgetRemembered(qint64 userId)
{
    // The key id lives on the card, so it must be read before _rememberHere removes the card
    // below.
    for (const RememberedAccount &card : std::as_const(_remembered)) {
        if (card.userId != userId || card.quickKeyId.isEmpty())
            continue;
        // The device key goes now; the server's copy at the user's next password sign-in here.
        detach(_quickKeys->remove(quickAlias(card.quickKeyId)), "quick key remove");
        // Notes the key id as stale for this user, which is where _dropStaleQuickKeys later finds
        // the ids to delete on the server.
        detach(_quickStale(userId, card.quickKeyId), "quick stale");
        break;
    }
    _rememberHere(std::nullopt, userId);
    if (!_app.disposed())
        _app.notifyListeners();
    // Storage comes last: the list in memory has changed and listeners have been told before the
    // bounded write is awaited.
    auto forget = boundedDone(_rememberedBook().forget(userId));
    co_await forget;
}

// --- Quick sign-in keys ---------------------------------------------------------------------------

QCoro::Task<> AccountsState::loadQuickKind()
{
    QPointer<AppState> self(&_app); // the device's ability, not the session's
    QuickKind kind = QuickKind::none;
    try {
        auto status = _quickKeys->status();
        kind = co_await status;
    } catch (...) {
        // A device that cannot report its status is treated as having no quick sign-in.
        kind = QuickKind::none;
    }
    if (!self || _app.disposed())
        co_return;
    quickKind = kind;
    _app.notifyListeners();
}

QCoro::Task<> AccountsState::_loadQuickLater()
{
    QPointer<AppState> self(&_app); // the origin's choices outlive sessions
    const QString origin = _homeOrigin();
    auto read = _readJsonMapOrNull(QString::fromLatin1(quick_stale::kLaterKey));
    std::optional<QJsonObject> record = co_await read;
    if (!self || _app.disposed())
        co_return;
    // The record maps each origin to an array of user ids. A missing origin yields an empty array,
    // entries that are not integers are skipped, and ids already in the set stay. An unreadable
    // record adds nothing, yet loading still counts as finished.
    if (record) {
        for (const QJsonValue &id : record->value(origin).toArray()) {
            if (json::isInt(id))
                _quickLater.insert(id.toInteger());
        }
    }
    _quickLaterLoaded = true;
    _app.notifyListeners();
}

// Sets the key id on the card in memory and in the book; changePassword passes an empty id to
// clear it. Listeners are not notified here, so the caller does that.
void AccountsState::_quickCardKey(qint64 userId, const QString &keyId)
{
    for (RememberedAccount &card : _remembered) {
        if (card.userId == userId)
            card = card.copyWith(std::nullopt, std::nullopt, std::nullopt, keyId);
    }
    detach(_rememberedBook().setQuickKey(userId, keyId), "card quick key");
}

// Separates "unreadable" from "empty". No answer in time or malformed JSON gives nullopt; absent
// or empty text gives an empty object, and so does valid JSON of another shape, such as "[1]". A
// caller that writes the record back needs the difference, or one failed read would wipe it.
QCoro::Task<std::optional<QJsonObject>> AccountsState::_readJsonMapOrNull(QString key)
{
    auto read = bounded(_app._localStore->read(key));
    // The outer optional is the bounded wait's, empty when no answer came; the inner one is the
    // store's, empty when the key has no value.
    std::optional<std::optional<QString>> answer = co_await read;
    if (!answer)
        co_return std::nullopt;
    const QString text = answer->value_or(QString());
    if (text.isEmpty())
        co_return QJsonObject{};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        co_return std::nullopt;
    co_return doc.isObject() ? doc.object() : QJsonObject{};
}

// Treats an unreadable record as empty, which suits callers that only read. Code that writes the
// record back should use _readJsonMapOrNull, as _quickStale does.
QCoro::Task<QJsonObject> AccountsState::_readJsonMap(QString key)
{
    auto read = _readJsonMapOrNull(std::move(key));
    std::optional<QJsonObject> record = co_await read;
    co_return record.value_or(QJsonObject{});
}

QCoro::Task<> AccountsState::_quickStale(qint64 userId, QString keyId, bool remove)
{
    // Everything this change needs is taken now: it runs on even when the state object goes.
    LocalStore *store = _app._localStore;
    const QString origin = _homeOrigin();
    const QString key = QString::fromLatin1(quick_stale::kKey);
    QPointer<AppState> self(&_app);
    // Each change reads the whole record, alters it and writes it back. Without taking turns, two
    // changes could read the same record and the later write would lose the earlier one's id. The
    // turn is taken before the first suspension, so changes run in the order they were called, and
    // it is held until this coroutine ends.
    SerialChain::Turn turn = _staleChanges.take();
    auto previous = turn.wait();
    co_await previous;
    if (!self)
        co_return;
    try {
        auto read = _readJsonMapOrNull(key);
        std::optional<QJsonObject> record = co_await read;
        if (!record) // unreadable: left alone rather than overwritten
            co_return;
        const QJsonObject next = quick_stale::withChange(*record, origin, userId, keyId, remove);
        auto write = boundedDone(
            store->write(key, QString::fromUtf8(QJsonDocument(next).toJson(QJsonDocument::Compact))));
        co_await write;
    } catch (...) {
    }
}

// Deletes on the server the keys noted as stale for this user, one after another. The ids come
// from one snapshot, but each removal goes through _quickStale, which reads the record afresh, so
// ids added meanwhile are kept.
QCoro::Task<> AccountsState::_dropStaleQuickKeys(qint64 userId)
{
    QPointer<AppState> self(&_app);
    const QString origin = _homeOrigin();
    auto read = _readJsonMap(QString::fromLatin1(quick_stale::kKey));
    const QJsonObject record = co_await read;
    for (const QString &keyId : quick_stale::idsOf(record, origin, userId)) {
        // Checked again for every key, because each round suspends and the user may have signed
        // out or changed in between.
        if (!self || _app.disposed() || !_app.user() || _app.user()->id != userId)
            co_return;
        bool gone = false;
        try {
            auto remove = _app.api->quickDelete(keyId);
            co_await remove;
            gone = true;
        } catch (const ApiException &e) {
            // Any other failure leaves the id in the record, so a later call tries it again. A 404
            // counts as done, otherwise the id would be retried for good.
            gone = e.status == 404; // the server has no such key any more
        } catch (...) {
        }
        if (!self)
            co_return;
        if (gone) {
            auto drop = _quickStale(userId, keyId, true);
            co_await drop;
        }
    }
}

// --- Account deletion and password change ---------------------------------------------------------

QCoro::Task<> AccountsState::deleteAccount(QString password)
{
    // The session runs the deletion as its leave action. The password is captured by copy because
    // the action may run after this parameter would otherwise be needed.
    auto leave = _app.session()._leave([this, password] { return _deleteAccount(password); });
    co_await leave;
}

// The server request comes first and its failure leaves by exception. After it, device clean-up is
// best effort: the steps that need the signed-in user run before the session is torn down, and the
// chat cache is wiped last.
QCoro::Task<> AccountsState::_deleteAccount(QString password)
{
    QPointer<AppState> self(&_app); // a sign-out action runs to its end whatever the session
    const std::optional<qint64> accountId = _app.user() ? std::optional<qint64>(_app.user()->id)
                                                        : _app.current().offlineUserId();
    {
        // A refused deletion (wrong password) ends here: nothing on the device is touched.
        auto request = _app.api->deleteAccount(password);
        co_await request;
    }
    if (!self)
        co_return;
    LocalStore *store = _app._localStore;

    // QCoro tasks start running when they are created, so these are already under way while the
    // steps below proceed. They are only awaited after the teardown.
    std::vector<QCoro::Task<>> cleanups;
    if (accountId) {
        cleanups.push_back(
            clearWallpaperCopy(store, QStringLiteral("zazazid.wallpaper.") + QString::number(*accountId)));
        auto language = store->write(QStringLiteral("zazazid.language.") + QString::number(*accountId), QString());
        cleanups.push_back(settled(boundedDone(std::move(language))));
    }
    // The offline id is enough for the two stored keys above, but the card and the voice clips are
    // handled only with a signed-in user.
    if (_app.user()) {
        // Copied because the user object may be gone after the awaits below.
        const qint64 userId = _app.user()->id;
        cleanups.push_back(forgetRemembered(userId));
        // A deleted account's queued clips go with it, also those not in memory.
        try {
            auto erase = _parts->eraseVoiceAccount(userId);
            co_await erase;
        } catch (...) {
            // The account is gone on the server: the rest of the clean-up still runs.
        }
        if (!self)
            co_return;
    }

    // Drafts are scanned now, while the session's preferences are still there. One group chat
    // draft is enough to ask for the erase, even when nothing is owed.
    bool groupDrafts = false;
    for (auto it = _app.preferences().prefs().drafts.cbegin(); it != _app.preferences().prefs().drafts.cend(); ++it)
        groupDrafts = groupDrafts || isGroupChat(it.key());
    if (_parts->holdsOwed() || groupDrafts) {
        try {
            auto erase = _parts->keepOwed(true);
            co_await erase;
        } catch (...) {
        }
        if (!self)
            co_return;
    }

    try {
        auto forget = _parts->forgetToken();
        co_await forget;
    } catch (...) {
    }
    if (!self)
        co_return;

    {
        // Runs after the steps above because they read the user and the drafts from the session.
        auto teardown = _app.session()._forget();
        co_await teardown;
    }
    for (auto &cleanup : cleanups)
        co_await cleanup;
    if (!self)
        co_return;
    auto wipe = _app.storeBinding()._wipeChatCache();
    co_await wipe;
}

// A refused change throws out of the request, so the quick key and the card are touched only after
// the server has accepted the new password.
QCoro::Task<> AccountsState::changePassword(QString current, QString next)
{
    QPointer<AppState> self(&_app);
    {
        auto request = _app.api->changePassword(current, next);
        co_await request;
    }
    if (!self || !_app.user())
        co_return;
    // _myCard returns a copy, so the card stays valid across the await below even if the list
    // changes.
    if (const auto card = _myCard(); card && !card->quickKeyId.isEmpty()) {
        try {
            auto remove = _quickKeys->remove(quickAlias(card->quickKeyId));
            co_await remove;
        } catch (...) {
            // The password is changed either way; the key id on the card is stale now.
        }
        if (!self)
            co_return;
        // Done whether or not the device key could be removed, so the card no longer offers it.
        _quickCardKey(card->userId, QString());
    }
    if (_app.user())
        _app.notifyListeners();
}

// Stores the text the server returns rather than the one sent. The guard is taken before the
// request, so an answer arriving after the account has changed is not applied to the wrong user.
QCoro::Task<> AccountsState::saveAbout(QString text)
{
    const SessionGuard guard = _app.guard(SessionGuard::account);
    QString stored;
    {
        auto request = _app.api->putAbout(text);
        stored = co_await request;
    }
    if (!guard || !_app.user())
        co_return;
    _app.setUser(_app.user()->withAbout(stored));
    _app.notifyListeners();
}

// --- Bot consent ----------------------------------------------------------------------------------

struct AccountsState::Fields {
    // Kept as a part of the current session object, not of AccountsState, so consent answers
    // belong to the session that received them.
    ConsentRecords consentRecords;
};

// The reference belongs to whichever session is current at the call. Coroutines therefore call
// this again after an await instead of holding on to the result.
ConsentRecords &AccountsState::_consents()
{
    return _app.current().part<Fields>().consentRecords;
}

// The user's own chat, group chats and people need no request. Otherwise the local records decide
// before the server is asked, and only a "not needed" answer is recorded; a "needed" one is asked
// again next time.
QCoro::Task<bool> AccountsState::consentNeeded(qint64 chatId)
{
    if ((_app.user() && chatId == _app.user()->id) || isGroupChat(chatId) || _app.api->isPerson(chatId))
        co_return false;
    // This test must precede the one for consented chats: a chat marked by forgetConsent needs
    // consent whatever else is recorded.
    if (_consents().asked.contains(chatId))
        co_return true;
    if (_consents().consented.contains(chatId))
        co_return false;
    auto check = _app.guard();
    bool needed = false;
    try {
        auto ask = consentCall(_app.api->consentNeeded(chatId));
        needed = co_await ask;
    } catch (...) {
        co_return false; // not _remembered: asked again next time
    }
    if (needed)
        co_return true;
    // Recorded only if the session that asked is still the current one, since _consents() would
    // otherwise reach another session's records.
    if (check)
        _consents().consented.insert(chatId);
    co_return false;
}

// Returns the bots that still need consent. The recorded key must equal the present one for the
// request to be skipped, so a differing key leads to a new question.
QCoro::Task<QList<Member>> AccountsState::groupConsentNeeded(qint64 groupChatId)
{
    const std::optional<BotInfo> info = _parts->botInfo(groupChatId);
    const QString key = info ? groupBotKey(info->botMembers()) : QString();
    const auto recorded = _consents().groups.constFind(groupChatId);
    if (recorded != _consents().groups.cend() && *recorded == key)
        co_return QList<Member>{};
    auto check = _app.guard();
    QList<Member> bots;
    try {
        auto ask = consentCall(_app.api->groupConsentNeeded(groupChatId));
        bots = co_await ask;
    } catch (...) {
        // A failure looks to the caller like "nobody needs consent", but it is not recorded, so
        // the next call asks again.
        co_return QList<Member>{};
    }
    if (bots.isEmpty() && check)
        _consents().groups.insert(groupChatId, key);
    co_return bots;
}

// A failure or time-out reaches the caller as an exception and leaves the records unchanged.
QCoro::Task<> AccountsState::giveConsent(qint64 chatId)
{
    auto check = _app.guard();
    {
        auto give = consentCall(asDone(_app.api->giveConsent(chatId)));
        co_await give;
    }
    if (!check)
        co_return;
    // Both changes are needed: consentNeeded looks at asked first and would go on returning true
    // if the chat stayed there.
    _consents().asked.remove(chatId);
    _consents().consented.insert(chatId);
}

QCoro::Task<> AccountsState::giveGroupConsent(qint64 groupChatId, QList<Member> members)
{
    QList<qint64> ids;
    for (const Member &m : members)
        ids.append(m.id);
    auto check = _app.guard();
    auto give = consentCall(_app.api->giveGroupConsent(groupChatId, ids));
    const QList<Member> still = co_await give;
    // The server answers with the members still lacking consent. If three are sent and one comes
    // back, nothing is recorded here, and the group is settled only by an empty answer.
    if (!check || !still.isEmpty())
        co_return;
    const std::optional<BotInfo> info = _parts->botInfo(groupChatId);
    _consents().groups.insert(groupChatId, info ? groupBotKey(info->botMembers()) : QString());
}

// Makes consentNeeded return true for this chat without a request until giveConsent succeeds.
// Dropping the group entry makes groupConsentNeeded ask the server again.
void AccountsState::forgetConsent(qint64 chatId)
{
    ConsentRecords &records = _consents();
    records.consented.remove(chatId);
    records.asked.insert(chatId);
    records.groups.remove(chatId);
}

} // namespace doz
