// The UI language: the device's at start, then the account's device copy, then its preferences.

#include "state/prefs_state.h"

#include "api/api.h"
#include "base/detach.h"
#include "state/chat_list_state.h"
#include "state/session_data.h"
#include "state/state.h"

#include "l10n/l10n.h"
#include "keyring/local_store.h"

namespace doz {

namespace {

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
    const QString language = languageForLocale(code);
    setDeviceLanguage(language);
    setAppLanguage(language);
}

PrefsFields &PrefsState::_s()
{
    return _app._session().prefs;
}

const PrefsFields &PrefsState::_s() const
{
    return _app.sessionData().prefs;
}

bool PrefsState::isMuted(qint64 chatId) const
{
    const QString mode = _s()._prefs.chats.value(chatId).mute;
    if (mode == QLatin1String("always"))
        return true;
    if (mode == QLatin1String("night"))
        return settings().isNight(_app._clock().toLocalTime());
    return false;
}

const Prefs &PrefsState::prefs() const
{
    return _s()._prefs;
}

void PrefsState::setPrefs(Prefs prefs)
{
    _s()._prefs = std::move(prefs);
    _app.chatList()._memo().clear();
}

bool PrefsState::prefsLoaded() const
{
    return _s()._prefsLoaded;
}

UserSettings PrefsState::settings() const
{
    if (_s()._voiceLocal.isEmpty())
        return _s()._prefs.settings;
    return _s()._prefs.settings.withVoice(_s()._voiceLocal);
}

void PrefsState::_keepLanguageCopy()
{
    if (!_s()._prefsLoaded || !_app.user())
        return;
    const QString language = _s()._prefs.settings.language;
    if (_s()._languageCopy != language) {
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

QCoro::Task<> PrefsState::_restoreLanguage(qint64 accountId)
{
    auto check = _app.guard();
    auto read = _app._localStore->read(QStringLiteral("zazazid.language.") + QString::number(accountId));
    const std::optional<QString> stored = co_await read;
    if (!check)
        co_return;
    const bool stillThatAccount = (_app.user() && _app.user()->id == accountId)
                                  || (!_app.user() && _app._session().session._offlineUserId == accountId);
    if (_s()._prefsLoaded || !stillThatAccount || !stored || stored->isEmpty())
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
    auto check = _app.guard(SessionGuard::account);
    auto start = [this]() -> QCoro::Task<Done> {
        auto fetch = _fetchPrefs();
        co_await fetch;
        co_return Done{};
    };
    if (!share && _s()._prefsLoad.running()) {
        try {
            auto earlier = _s()._prefsLoad.join(start);
            co_await earlier;
        } catch (...) {
        }
        if (!check)
            co_return;
    }
    auto run = _s()._prefsLoad.join(start);
    co_await run;
}

QCoro::Task<> PrefsState::_fetchPrefs()
{
    auto check = _app.guard(SessionGuard::account);
    auto fetch = _app.api->prefs();
    Prefs prefs = co_await fetch;
    if (!check)
        co_return;
    _takeServerPrefs(std::move(prefs));
    _app.notifyListeners();
}

} // namespace doz
