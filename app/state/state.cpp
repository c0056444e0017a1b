/*
 * Builds the application's state object out of its concern objects and carries session-wide
 * changes between them. The constructor makes the concerns in dependency order and wires the Api's
 * signals to them. An account change goes through setUser(), which updates the session, the Api,
 * the origins and the calls before it emits userChanged. A teardown first calls endSession() and
 * later replaceSession(), which puts an empty session in place; notifyListeners() spreads coarse
 * changes and the language.
 */
#include "state/state.h"

#include "state/downloads.h"

#include "api/api.h"
#include "l10n/l10n.h"
#include "state/accounts_state.h"
#include "state/blocks_state.h"
#include "state/self_update_state.h"
#include "state/bots_state.h"
#include "state/calls_state.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/files.h"
#include "state/folder_state.h"
#include "state/groups_state.h"
#include "state/home_state.h"
#include "state/live_events.h"
#include "state/notify_state.h"
#include "state/origins_state.h"
#include "state/people.h"
#include "state/plans_state.h"
#include "state/prefs_state.h"
#include "state/search_state.h"
#include "state/share_state.h"
#include "state/sends_state.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/store_binding.h"
#include "state/typing_state.h"
#include "state/voice_chats_state.h"
#include "state/voice_state.h"
#include "state/device_cache.h"
#include "store/device_store.h"
#include "state/sync_state.h"

#include <QDateTime>
#include <QPointer>

namespace doz {

// Members are initialised in the order the header declares them, whatever the order of this list.
// Each concern receives *this while later members do not exist yet, so its constructor must not
// reach for a concern made after it.
AppState::AppState(Api *api, LocalStore *localStore, ThemeController *themeController, QObject *parent)
    : QObject(parent), api(api), _localStore(localStore), themeController(themeController),
      _clock([] { return Clock::current().now(); }), _current(std::make_unique<Session>()),
      _sessionState(std::make_unique<SessionState>(*this)), _accounts(std::make_unique<AccountsState>(*this)),
      _storeBinding(std::make_unique<StoreBinding>(*this)), _preferences(std::make_unique<PrefsState>(*this)),
      _home(std::make_unique<HomeState>(*this)), _origins(std::make_unique<OriginsState>(*this)),
      _sync(std::make_unique<SyncState>(*this)), _chatsState(std::make_unique<ChatsState>(*this)),
      _blocks(std::make_unique<BlocksState>(*this)), _live(std::make_unique<LiveEvents>(*this)),
      _files(std::make_unique<FilesState>(*this)), _typing(std::make_unique<TypingState>(*this)),
      _search(std::make_unique<SearchState>(*this)), _groups(std::make_unique<GroupsState>(*this))
{
    // The store binding is made before the origins, as the live events are before the chat list,
    // so links that need both ends are made here in the body and not in their constructors.
    _storeBinding->_listenToOrigins();
    _chatList = std::make_unique<ChatListState>(*this);
    _live->_listenToChatList();
    _chatFolders = std::make_unique<FolderState>(*this);
    _sends = std::make_unique<SendsState>(*this);
    _people = std::make_unique<PeopleState>(*this);
    _makeDeviceCache();
    _calls = std::make_unique<CallsState>(*this);
    _plans = std::make_unique<PlansState>(*this);
    _voice = std::make_unique<VoiceState>(*this);
    _voiceChat = std::make_unique<VoiceChatsState>(*this);
    _notifications = std::make_unique<NotifyState>(*this);
    _bots = std::make_unique<BotsState>(*this);
    connect(_bots.get(), &BotsState::consentRefused, this, [this](qint64 chatId) { accounts().forgetConsent(chatId); });
    _chatsState->_bindBook();
    _sessionState->_listenToConcerns();
    // The owned services of the other subsystems (voice, downloads, calls ...) are made here as
    // they arrive.
    QObject::connect(api, &Api::tokenRefused, this, [this] { session().onOriginUnauthorized(); });
    // Every answer of the own origin feeds the reconnecting verdict (node clients get their own).
    QObject::connect(api, &Api::transportFailure, this, [this] { origins()._onTransportFailure(); });
    // A text send reports whether the person's app needs an update: the person has answered.
    QObject::connect(api, &Api::peerNeedsUpdate, this,
                     [this](qint64 chatId, bool needsUpdate) { live()._peerAnswered(chatId, needsUpdate); });
    QObject::connect(api, &Api::requestResult, this,
                     [this](bool success, bool degraded) { origins()._onNetworkResult(success, degraded, QString()); });
    // The device-kept voice choices, read once for the life of the process.
    detach(_preferences->_loadVoiceLocal(), "voice settings");
    detach(_preferences->_loadBargeIn(), "barge-in");
}

void AppState::_makeDeviceCache()
{
    // This can run again after the store was changed, so the old model is disposed before its
    // replacement takes over. On the first call there is none.
    if (_deviceCache)
        _deviceCache->dispose();
    store::DeviceStore &device = _storeBinding->deviceStore();
    // The cast gives null for any other store type, so only the store that keeps nothing gets the
    // model that keeps nothing.
    if (dynamic_cast<store::NoDeviceStore *>(&device)) {
        _deviceCache = std::make_unique<NoDeviceCache>(_localStore);
        return;
    }
    // The operations look up _storeBinding at each call instead of holding on to the device store.
    StoreDeviceCache::Operations operations{
        .clear = [this] { return _storeBinding->_clearDeviceStore(); },
        .clearChat = [this](qint64 chat) { return _storeBinding->_clearDeviceChat(chat); },
        .rebuild = [this] { return _storeBinding->_rebuildDeviceStore(); },
    };
    _deviceCache = std::make_unique<StoreDeviceCache>(_localStore, &device, std::move(operations));
}

AppState::~AppState()
{
    // The last second of changes goes to the store before it closes with us.
    _storeBinding->_lastFlush();
    // Steps still suspended must find the object gone when they resume.
    _disposed = true;
    // Tests the member rather than calling shares(), which would create the object during
    // destruction. Disposing here cuts its connections and timers while the other concerns still
    // exist.
    if (_shares)
        _shares->dispose();
}

ShareLinksState &AppState::shares()
{
    // Creating it is not a plain read: when the account has sharing enabled, the constructor
    // schedules a full refresh at once.
    if (!_shares)
        _shares = std::make_unique<ShareLinksState>(*this);
    return *_shares;
}

UpdateState &AppState::updates()
{
    if (!_updates)
        _updates = new UpdateState(*this);
    return *_updates;
}

const std::optional<Account> &AppState::user() const
{
    return _current->user();
}

void AppState::setUser(std::optional<Account> account)
{
    const std::optional<Account> &held = _current->user();
    // Another account, or the first one, starts with read receipts on. New data for the same id
    // keeps the current setting.
    if (account && (!held || held->id != account->id))
        _current->setReadReceipts(true);
    // Must be worked out before the session takes the account: held refers to the session's own
    // value, and account is moved from on the next line.
    const bool changes = account != held;
    _current->setUser(std::move(account));
    const std::optional<Account> &now = _current->user();
    // Zero stands for no account. The Api and the origins are updated before userChanged goes out,
    // so a listener that starts a request already works with the new account.
    api->accountId = now ? now->id : 0;
    api->groupFiles = now && now->features.groupFiles;
    _origins->setNodeAccount(api->accountId, api->groupFiles);
    // Calls and rooms exist exactly while the account's features allow them.
    _calls->_syncCalls();
    // Setting an equal account still runs the steps above but emits nothing.
    if (changes)
        emit userChanged();
}

bool AppState::signInShown() const
{
    return !_sessionState->booting && !_sessionState->restoredOffline() && !_current->user();
}

void AppState::endSession()
{
    // The generation moves first, so whatever reacts to the session's end already sees the new
    // number.
    ++_generation;
    _current->end();
}

void AppState::replaceSession()
{
    // The ended session's book empties the person-chat set with it.
    _chatsState->_emptyBook();
    _current->end();
    // The assignment destroys the old session, so a reference taken from current() earlier dangles
    // from here on.
    _current = std::make_unique<Session>();
    // The constructor bound the book of the first session only; each fresh session needs its own
    // binding.
    _chatsState->_bindBook();
    // Resets the Api's account id to 0 and turns group files off. Going from no account to no
    // account is no change, so setUser() emits nothing itself.
    setUser(std::nullopt);
    // The fresh session holds no account, whatever the ended one held.
    emit userChanged();
    // Comes last, so listeners find the fresh session in place and the account already cleared.
    emit sessionReplaced();
}

void AppState::notifyListeners()
{
    // A call made while signals are held leaves no trace here: the language update and the signals
    // wait until the next call.
    if (_chatsState->signalsHeld)
        return;
    // The chat list goes first so that its derived values are renewed before a listener of
    // changed() reads them.
    _chatList->_changed();
    _preferences->_keepLanguageCopy();
    const QString language = _preferences->languageInForce();
    // Set before both signals, so a slot that builds its texts anew already gets the language in
    // force.
    setAppLanguage(language);
    emit languageInForce(language);
    emit changed();
}

} // namespace doz
