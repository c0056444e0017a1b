// The UI language: the device's at start, then the account's device copy, then its preferences.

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

// Not awaited by anybody: the store never fails, but a stray error must not escape either.
QCoro::Task<> writeBestEffort(LocalStore *store, QString key, QString value)
{
    try {
        auto task = store->write(std::move(key), std::move(value));
        co_await task;
    } catch (...) {
    }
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

QString AppState::languageInForce() const
{
    if (_prefsLoaded)
        return _prefs.settings.language;
    if (_languageCopy)
        return *_languageCopy;
    return deviceLanguage();
}

QString AppState::_languageKey() const
{
    return _user ? QStringLiteral("zazazid.language.") + QString::number(_user->id) : QString();
}

void AppState::_writeLanguageCopy(const QString &language)
{
    if (!_localStore || !_user)
        return;
    writeBestEffort(_localStore, _languageKey(), language);
}

QCoro::Task<> AppState::_restoreLanguage(qint64 accountId)
{
    auto check = guard();
    auto read = _localStore->read(QStringLiteral("zazazid.language.") + QString::number(accountId));
    const std::optional<QString> stored = co_await read;
    if (!check)
        co_return;
    const bool stillThatAccount = (_user && _user->id == accountId) || (!_user && _offlineUserId == accountId);
    if (_prefsLoaded || !stillThatAccount || !stored || stored->isEmpty())
        co_return;
    _languageCopy = *stored;
    notifyListeners();
}

} // namespace doz
