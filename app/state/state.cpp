#include "state/state.h"

#include "api/api.h"
#include "l10n/l10n.h"
#include "cache/chat_cache_io.h"
#include "store/device_store.h"

namespace doz {

SessionGuard::SessionGuard(AppState &state, Need need)
    : _state(&state), _need(need), _generation(state.generation())
{
    if (need != session && state.user())
        _userId = state.user()->id;
    if (need == accountToken)
        _token = state.api->token;
}

bool SessionGuard::live() const
{
    const AppState *state = _state.data();
    if (!state || state->disposed() || state->generation() != _generation)
        return false;
    if (_need == session)
        return true;
    if (!_userId || !state->user() || state->user()->id != *_userId)
        return false;
    return _need != accountToken || state->api->token == _token;
}

AppState::AppState(Api *api, LocalStore *localStore, ThemeController *themeController, QObject *parent)
    : QObject(parent), api(api), _localStore(localStore), themeController(themeController),
      _clock([] { return Clock::current().now(); })
{
    // Under the test runner nothing is kept on disk: the store that keeps nothing, a recorder that
    // records nothing and the snapshot cache in memory.
    if (underTestRunner())
        _useStores(std::make_unique<store::NoDeviceStore>(), chatCache());
    else
        _useStores(store::deviceStore(), chatCache());
    // The owned services of the other subsystems (voice, downloads, calls ...) are made here as
    // they arrive.
    api->refusedTokenListener = [self = QPointer<AppState>(this)] {
        if (self)
            self->onOriginUnauthorized();
    };
    _keepTokenSaved();
}

AppState::~AppState()
{
    // The last second of changes goes to the store before it closes with us.
    if (_store && _storeOn())
        _flushStore();
    if (_store)
        _store->disconnect(this);
    // Steps still suspended must find the object gone when they resume.
    _disposed = true;
}

void AppState::setUser(std::optional<Account> account)
{
    if (account && (!_user || _user->id != account->id))
        _readReceipts = true;
    _user = std::move(account);
    api->accountId = _user ? _user->id : 0;
    api->groupFiles = _user && _user->features.groupFiles;
}

void AppState::setChats(QList<ChatSummary> chats)
{
    _chats = std::move(chats);
    _memoCache.clear();
}

void AppState::setPrefs(Prefs prefs)
{
    _prefs = std::move(prefs);
    _memoCache.clear();
}

UserSettings AppState::settings() const
{
    if (_voiceLocal.isEmpty())
        return _prefs.settings;
    return _prefs.settings.withVoice(_voiceLocal);
}

void AppState::_storeDiskFull(bool full)
{
    if (!full || _diskFullTold || _disposed)
        return;
    _diskFullTold = true;
    emit warnings(doz::tr("Máy gần hết chỗ trống, tin mới tạm không được lưu."));
}

void AppState::notifyListeners()
{
    _memoCache.clear();
    if (_holdNotify)
        return;
    if (_prefsLoaded && _user) {
        const QString language = _prefs.settings.language;
        if (_languageCopy != language) {
            _languageCopy = language;
            _writeLanguageCopy(language);
        }
    }
    const QString language = languageInForce();
    setAppLanguage(language);
    if (showLanguage)
        showLanguage(language);
    emit changed();
}

} // namespace doz
