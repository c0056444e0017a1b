// The UI language: the device's at start, then the account's device copy, then its preferences.

#include "state/prefs_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "models/chat_message.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/live_events.h"
#include "state/prefs_state_fields.h"
#include "state/session.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"

#include "l10n/l10n.h"
#include "keyring/local_store.h"

namespace doz {

namespace {

// A fetch waits this long for the wallpaper's follow-up (the follow-up goes on).
constexpr qint64 kWallpaperWaitMs = 5000;

// The local static is built on first use, and the reference it gives is the one storage that
// deviceLanguage and setDeviceLanguage share. Until something sets it, the value is "vi".
QString &deviceLanguageValue()
{
    static QString value = QStringLiteral("vi");
    return value;
}

} // namespace

QString deviceLanguage()
{
    return deviceLanguageValue();
}

void setDeviceLanguage(const QString &language)
{
    deviceLanguageValue() = language;
}

void chooseStartLanguage(const QString &localeName)
{
    // "vi_VN" -> "vi"; "C" and "" have no language and give "en".
    const QString code = localeName.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
    // The two cuts leave just the language part of mixed names too: "zh-Hant_TW" becomes "zh-Hant"
    // at the underscore, then "zh" at the hyphen.
    const QString language = languageForLocale(code);
    setDeviceLanguage(language);
    setAppLanguage(language);
}

// Looked up in the current session on every call. Call it again after a co_await instead of
// keeping the reference, since another session may be current by then.
PrefsState::Fields &PrefsState::_s()
{
    return _app.current().part<Fields>();
}

const PrefsState::Fields &PrefsState::_s() const
{
    return _app.current().part<Fields>();
}

bool PrefsState::isMuted(qint64 chatId) const
{
    // value() gives a default entry for a chat that has none and inserts nothing, so asking about
    // an unknown chat leaves the preferences as they were.
    const QString mode = _s()._prefs.chats.value(chatId).mute;
    if (mode == QLatin1String("always"))
        return true;
    // Night mode depends on the clock, so the answer can change with no change to the preferences
    // and no signal.
    if (mode == QLatin1String("night"))
        return settings().isNight(_app._clock().toLocalTime());
    return false;
}

const Prefs &PrefsState::prefs() const
{
    return _s()._prefs;
}

// The new preferences are in place before either signal goes out, so a directly connected slot
// already reads the new values.
void PrefsState::setPrefs(Prefs prefs)
{
    _s()._prefs = std::move(prefs);
    emit prefsChanged();
    emit readingVoiceChanged();
}

bool PrefsState::prefsLoaded() const
{
    return _s()._prefsLoaded;
}

void PrefsState::setPrefsLoaded(bool loaded)
{
    _s()._prefsLoaded = loaded;
}

std::optional<QString> PrefsState::languageCopy() const
{
    return _s()._languageCopy;
}

void PrefsState::setLanguageCopy(const QString &language)
{
    _s()._languageCopy = language;
}

void PrefsState::_keepLanguageCopy()
{
    // Before the preferences arrive, the language held here is not yet the account's word, and
    // writing it would overwrite a good device copy.
    if (!_s()._prefsLoaded || !_app.user())
        return;
    const QString language = _s()._prefs.settings.language;
    if (_s()._languageCopy != language) {
        // Recorded before the write is started, so another change signal with the same language
        // starts no second write.
        _s()._languageCopy = language;
        _writeLanguageCopy(language);
    }
}

QString PrefsState::languageInForce() const
{
    if (_s()._prefsLoaded)
        return _s()._prefs.settings.language;
    if (_s()._languageCopy)
        return *_s()._languageCopy;
    return deviceLanguage();
}

QString PrefsState::_languageKey() const
{
    return _app.user() ? QStringLiteral("zazazid.language.") + QString::number(_app.user()->id) : QString();
}

void PrefsState::_writeLanguageCopy(const QString &language)
{
    if (!_app._localStore || !_app.user())
        return;
    detach(_app._localStore->write(_languageKey(), language), "language copy");
}

QCoro::Task<> PrefsState::_restoreLanguage(std::optional<qint64> accountId)
{
    // Without an id and with nobody signed in, accountId stays empty and the next test ends the
    // call.
    if (!accountId && _app.user())
        accountId = _app.user()->id;
    if (!accountId || _s()._prefsLoaded || !_app._localStore)
        co_return;
    auto check = _app.guard();
    auto read = _app._localStore->read(QStringLiteral("zazazid.language.") + QString::number(*accountId));
    const std::optional<QString> stored = co_await read;
    if (!check)
        co_return;
    const bool stillThatAccount = (_app.user() && _app.user()->id == *accountId)
                                  || (!_app.user() && _app.current().offlineUserId() == *accountId);
    // Tested again because the read suspends: the preferences may have arrived or the account
    // changed meanwhile, and a late device copy must not override either.
    if (_s()._prefsLoaded || !stillThatAccount || !stored || stored->isEmpty())
        co_return;
    if (_s()._languageCopy == *stored)
        co_return;
    _s()._languageCopy = *stored;
    _app.notifyListeners();
}

QCoro::Task<> PrefsState::startInDeviceLanguage()
{
    if (!_s()._prefsLoaded || _s()._prefs.settings.language == deviceLanguage())
        co_return;
    auto check = _app.guard(SessionGuard::account);
    auto save = _app.api->saveSettings(QJsonObject{{QStringLiteral("language"), deviceLanguage()}});
    const Prefs prefs = co_await save;
    if (!check)
        co_return;
    _takeServerPrefs(prefs);
    _app.notifyListeners();
}

QCoro::Task<> PrefsState::loadPrefs(bool share)
{
    // Taken before the new run is made, because that run has to wait for the earlier one and not
    // for itself.
    const Pending running = _s()._prefsLoad.done() ? Pending() : _s()._prefsLoad;
    if (share && running) {
        auto joined = running.settled();
        co_await joined;
        co_return;
    }
    // A plain call waits for the fetch in progress and then asks again, so its answer was fetched
    // after the call.
    const Pending run = Pending::of(_queuedFetch(running, _app.guard(SessionGuard::account)));
    // _prefsLoad holds the newest run. With A fetching, a plain call B waits for A and a further
    // plain call C waits for B; a shared call then joins C.
    if (!run.done())
        _s()._prefsLoad = run;
    auto wait = run.settled();
    co_await wait;
}

QCoro::Task<> PrefsState::_queuedFetch(Pending earlier, SessionGuard check)
{
    if (earlier) {
        auto wait = earlier.settled();
        co_await wait;
        // The guard was taken when the load was asked for, so a request queued under one account
        // does not fetch for the next.
        if (!check)
            co_return;
    }
    auto fetch = _fetchPrefs();
    co_await fetch;
}

QCoro::Task<> PrefsState::_fetchPrefs()
{
    if (!_app.user())
        co_return;
    auto check = _app.guard(SessionGuard::account);
    // The device copies show before the server answers: language, wallpaper, theme.
    auto language = _restoreLanguage(_app.user()->id);
    co_await language;
    if (!check)
        co_return;
    auto wallpaper = _restoreWallpaper();
    co_await wallpaper;
    if (!check)
        co_return;
    auto theme = _restoreTheme();
    co_await theme;
    if (!check)
        co_return;
    // Noted after the device copies are restored and before the request leaves. If a choice moves
    // a number from 4 to 5 during the fetch, the comparison below fails and the fetched value is
    // not applied over it.
    const int wallpaperSeq = _wallpaperSeq;
    const int themeSeq = _themeSeq;

    std::optional<Prefs> answer;
    // Any failure just leaves the answer empty, which is how loadPrefs keeps its promise never to
    // fail.
    try {
        auto fetch = _app.api->prefs();
        answer = co_await fetch;
    } catch (...) {
    }
    if (!check)
        co_return;
    if (!answer) {
        // The drafts still owed show over what is in force; nothing else changes.
        const auto &owed = _s()._owedDrafts;
        if (owed.isEmpty())
            co_return;
        Prefs shown = _s()._prefs;
        for (auto it = owed.cbegin(); it != owed.cend(); ++it)
            shown.drafts.insert(it.key(), it->second);
        // An owed draft may be an empty text, meaning the user cleared it. With ("hi", "") owed
        // for a chat, the insert puts "" over the old draft and this step removes the entry, so no
        // draft shows.
        shown.drafts.removeIf([](QHash<qint64, QString>::iterator draft) { return draft.value().isEmpty(); });
        setPrefs(std::move(shown));
        _app.notifyListeners();
        co_return;
    }

    _takeServerPrefs(std::move(*answer));
    // A choice or an echo that came while the fetch was under way is newer than its values.
    if (themeSeq == _themeSeq) {
        _s()._themeEchoes.clear();
        const UserSettings inForce = settings();
        if (inForce.hasTheme)
            _serverTheme(inForce.theme, false, true);
    }
    if (wallpaperSeq == _wallpaperSeq) {
        _s()._wallpaperEchoes.clear();
        // The run starts here and is held apart from the wait, so when the time is up only the
        // wait ends.
        const Pending follow = Pending::of(_serverWallpaper(_s()._prefs.settings.wallpaper, false, true));
        auto bounded = follow.settled(kWallpaperWaitMs);
        co_await bounded;
        if (!check)
            co_return;
    }
    _app.notifyListeners();
}

void PrefsState::_tookSettings(Prefs answer)
{
    _takeServerPrefs(std::move(answer));
}

QCoro::Task<> PrefsState::saveSettings(QJsonObject changes)
{
    auto check = _app.guard(SessionGuard::account);
    std::optional<QString> notice;
    try {
        auto save = _app.api->saveSettings(changes);
        Prefs answer = co_await save;
        // An answer for a session that ended (another account may be signed in now) is dropped.
        if (!check)
            co_return;
        _tookSettings(std::move(answer));
    } catch (const ApiException &error) {
        // A refusal is the server's word for the user; no connection at all is the caller's.
        if (error.status == 0)
            throw;
        notice = error.message;
    }
    // The refusal path arrives here without a check of its own, and its message must not appear in
    // another account's session.
    if (!check)
        co_return;
    if (notice)
        emit _app.notices(*notice);
    emit settingsSaved();
    _app.notifyListeners();
}

QCoro::Task<Privacy> PrefsState::putPrivacy(QJsonObject changes)
{
    auto check = _app.guard(SessionGuard::account);
    auto save = _app.api->putPrivacy(changes);
    const Privacy answer = co_await save;
    // The caller still gets the server's answer, but nothing of it is applied to the session now
    // current.
    if (!check)
        co_return answer;
    // Read before the next line overwrites it; the test below needs the earlier state.
    const bool wereOn = _app.current().readReceipts();
    _app.current().setReadReceipts(answer.readReceipts);
    if (answer.readReceipts) {
        // Receipts already on, with a change to some other key, need no refresh. Going from off to
        // on refreshes, and so does a change that sends read_receipts as true while they were on.
        if (wereOn && changes.value(QLatin1String("read_receipts")) != QJsonValue(true))
            co_return answer;
        // Group read marks of partners come back with the chat list.
        if (_app.user() && _app.user()->features.groupFiles) {
            auto refresh = _app.chatsState().refreshChats(QString());
            co_await refresh;
        }
        co_return answer;
    }
    // Reached only with receipts off. The marks are dropped first, so the cache write and the
    // listeners that follow work from the state without them.
    _app.chatsState()._forgetGroupPeerReads();
    _app.storeBinding()._scheduleCacheWrite();
    _app.notifyListeners();
    co_return answer;
}

} // namespace doz
