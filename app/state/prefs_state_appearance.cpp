// The theme and wallpaper choices kept in step with the account's settings. A choice shows at
// once, waits on the device as a pending copy until the server confirms it, and goes to the server
// through one save loop per slot whose every pass sends the newest choice. Live echoes of this
// device's own saves are recognised by the values sent, and the sequence numbers keep a fetch that
// started before a choice or an echo from applying its older values.

#include "state/prefs_state.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "models/user_settings.h"
#include "state/prefs_state_fields.h"
#include "state/state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <exception>

namespace doz {

namespace {

// A text as a JSON string literal. The copies are written by hand because their members keep the
// order the readers of other versions expect, which a QJsonObject (sorted keys) would not.
QString jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QJsonObject decodeCopy(const std::optional<QString> &text)
{
    return QJsonDocument::fromJson(text.value_or(QStringLiteral("{}")).toUtf8()).object();
}

std::optional<QString> textMember(const QJsonObject &copy, const char *key)
{
    const QJsonValue value = copy.value(QLatin1String(key));
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// The server's message of a failed save, and whether it was a server refusal with status 400.
struct SaveFailure {
    QString message;
    bool badRequest = false;
};

SaveFailure describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &error) {
        return {error.message, error.status == 400};
    } catch (const std::exception &error) {
        return {QString::fromUtf8(error.what()), false};
    } catch (...) {
    }
    return {};
}

// Drops the echoes up to and including value; true when newer values of this device are still on
// their way back (the echo is then ignored).
bool olderEcho(QStringList &echoes, const QString &value)
{
    const qsizetype at = echoes.indexOf(value);
    if (at < 0)
        return false;
    echoes.remove(0, at + 1);
    return !echoes.isEmpty();
}

// A value whose save failed will not come back as an echo (a fetch may have emptied the list).
void forgetEcho(QStringList &echoes, const QString &value)
{
    const qsizetype at = echoes.lastIndexOf(value);
    if (at >= 0)
        echoes.removeAt(at);
}

} // namespace

QString PrefsState::_themeKey() const
{
    return QStringLiteral("zazazid.theme.pending.") + QString::number(_app.user() ? _app.user()->id : 0);
}

QString PrefsState::_wallpaperKey() const
{
    return QStringLiteral("zazazid.wallpaper.") + QString::number(_app.user() ? _app.user()->id : 0);
}

// --- Theme --------------------------------------------------------------------------------------

QCoro::Task<> PrefsState::chooseTheme(AppTheme theme)
{
    AppearanceLink *link = _app.appearance;
    if (!link)
        co_return;
    if (!_s()._themePending)
        _s()._themeBase = _s()._lastServerTheme;
    link->choose(theme);
    _s()._themePending = true;
    ++_themeSeq;
    _s()._themeReport = true;
    auto keep = _keepTheme();
    co_await keep;
    auto flush = _flushTheme();
    co_await flush;
}

QCoro::Task<> PrefsState::_flushTheme()
{
    if (_s()._themeSaving.done()) {
        if (!_app.user())
            co_return;
        _s()._themeSaving = Pending::of(_themeLoop());
    }
    const Pending run = _s()._themeSaving;
    auto wait = run.settled();
    co_await wait;
}

QCoro::Task<> PrefsState::_themeLoop()
{
    auto check = _app.guard(SessionGuard::account);
    AppearanceLink *link = _app.appearance;
    while (check && link && _s()._themePending) {
        const QString sent = storedWord(link->choice());
        _s()._themeEchoes.append(sent);
        std::optional<Prefs> answer;
        std::exception_ptr failure;
        try {
            auto save = _app.api->saveSettings(QJsonObject{{QStringLiteral("theme"), sent}});
            answer = co_await save;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!check)
            co_return; // another account: nothing of this one is touched
        if (failure) {
            forgetEcho(_s()._themeEchoes, sent);
            const SaveFailure said = describe(failure);
            if (said.badRequest)
                _s()._themeRefused = true;
            // A server without the setting refuses it with a message that names it: not the
            // user's business. Anything else is told once, for the user's own choice.
            if (_s()._themeReport && !(said.badRequest && said.message.contains(QLatin1String("theme"))))
                emit _app.notices(said.message);
            _s()._themeReport = false;
            break; // still pending: the next fresh value, echo or start tries again
        }
        _s()._themeReport = false;
        _s()._themeRefused = false;
        ++_themeSeq;
        _tookSettings(*answer);
        if (answer->settings.hasTheme) {
            _s()._lastServerTheme = answer->settings.theme;
            _s()._themeBase = answer->settings.theme;
        }
        if (storedWord(link->choice()) == sent)
            _s()._themePending = false;
    }
    if (!check)
        co_return;
    auto keep = _keepTheme();
    co_await keep;
    if (check)
        _app.notifyListeners();
}

void PrefsState::_serverTheme(const QString &value, bool echo, bool fresh)
{
    if (!fresh)
        ++_themeSeq;
    if (echo && olderEcho(_s()._themeEchoes, value))
        return;
    _s()._lastServerTheme = value;
    AppearanceLink *link = _app.appearance;
    if (!link)
        return;
    if (_s()._themePending) {
        if (value == storedWord(link->choice())) {
            _s()._themePending = false;
            detach(_keepTheme(), "theme copy");
            return;
        }
        if (_s()._themeRefused && !fresh)
            return;
        if (!_s()._themeBase || value == *_s()._themeBase || !_s()._themeSaving.done()) {
            // The server still has the old value: the pending choice goes to it.
            detach(_flushTheme(), "theme save");
            return;
        }
        // The theme changed elsewhere after this choice: the newer one wins.
        _s()._themePending = false;
        detach(_keepTheme(), "theme copy");
    }
    link->adopt(value);
}

QCoro::Task<> PrefsState::_restoreTheme()
{
    if (!_app.user() || !_app._localStore || _s()._themeRestoredFor == _app.user()->id)
        co_return;
    _s()._themeRestoredFor = _app.user()->id;
    auto check = _app.guard(SessionGuard::account);
    auto read = _app._localStore->read(_themeKey());
    const std::optional<QString> stored = co_await read;
    if (!check) // the state may be gone with its session
        co_return;
    AppearanceLink *link = _app.appearance;
    if (!link || _s()._themePending)
        co_return;
    const QJsonObject copy = decodeCopy(stored);
    // A copy for another theme is stale: the choice was changed since.
    if (textMember(copy, "theme") != storedWord(link->choice()))
        co_return;
    _s()._themePending = true;
    _s()._themeBase = textMember(copy, "base");
}

QCoro::Task<> PrefsState::_keepTheme()
{
    if (!_app.user() || !_app._localStore)
        co_return;
    QString copy = QStringLiteral("{}");
    if (_s()._themePending && _app.appearance) {
        copy = QStringLiteral("{\"theme\":") + jsonString(storedWord(_app.appearance->choice()));
        if (_s()._themeBase)
            copy += QStringLiteral(",\"base\":") + jsonString(*_s()._themeBase);
        copy += QLatin1Char('}');
    }
    auto write = _app._localStore->write(_themeKey(), copy);
    co_await write;
}

// --- Wallpaper ----------------------------------------------------------------------------------

QString PrefsState::activeWallpaper() const
{
    AppearanceLink *link = _app.appearance;
    if (link && link->lightPalette())
        return link->wallpaperId(settings().wallpaperLight);
    return _s()._darkWallpaper;
}

QCoro::Task<> PrefsState::setWallpaper(QString id)
{
    if (_app.appearance && _app.appearance->lightPalette()) {
        auto save = _saveLightWallpaper(id);
        co_await save;
        co_return;
    }
    if (!_s()._wallpaperPending)
        _s()._wallpaperBase = _s()._lastServerWallpaper;
    _s()._darkWallpaper = id;
    _s()._wallpaperPending = true;
    ++_wallpaperSeq;
    _app.notifyListeners();
    auto keep = _keepWallpaper();
    co_await keep;
    auto flush = _flushWallpaper();
    co_await flush;
}

QCoro::Task<> PrefsState::_saveLightWallpaper(QString id)
{
    // The light palette's slot has no device copy and no pending state.
    if (id == settings().wallpaperLight)
        co_return;
    auto check = _app.guard(SessionGuard::account);
    std::optional<QString> notice;
    try {
        auto save = _app.api->saveSettings(QJsonObject{{QStringLiteral("wallpaper_light"), id}});
        Prefs answer = co_await save;
        if (!check)
            co_return;
        _tookSettings(std::move(answer));
    } catch (const ApiException &error) {
        if (error.status == 0)
            throw;
        notice = error.message;
    }
    if (!check)
        co_return;
    if (notice)
        emit _app.notices(*notice);
    _app.notifyListeners();
}

QCoro::Task<> PrefsState::_flushWallpaper()
{
    if (_s()._wallpaperSaving.done()) {
        if (!_app.user())
            co_return;
        _s()._wallpaperSaving = Pending::of(_wallpaperLoop());
    }
    const Pending run = _s()._wallpaperSaving;
    auto wait = run.settled();
    co_await wait;
}

QCoro::Task<> PrefsState::_wallpaperLoop()
{
    auto check = _app.guard(SessionGuard::account);
    while (check && _s()._wallpaperPending) {
        const QString sent = _s()._darkWallpaper;
        _s()._wallpaperEchoes.append(sent);
        std::optional<Prefs> answer;
        std::exception_ptr failure;
        try {
            auto save = _app.api->saveSettings(QJsonObject{{QStringLiteral("wallpaper"), sent}});
            answer = co_await save;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!check)
            co_return;
        if (failure) {
            // Never shown; a refusal makes later echoes leave the pending choice alone.
            if (describe(failure).badRequest)
                _s()._wallpaperRefused = true;
            forgetEcho(_s()._wallpaperEchoes, sent);
            break;
        }
        _s()._wallpaperRefused = false;
        ++_wallpaperSeq;
        _tookSettings(*answer);
        _s()._lastServerWallpaper = answer->settings.wallpaper;
        _s()._wallpaperBase = answer->settings.wallpaper;
        if (_s()._darkWallpaper == sent)
            _s()._wallpaperPending = false;
    }
    if (!check)
        co_return;
    auto keep = _keepWallpaper();
    co_await keep;
    if (check)
        _app.notifyListeners();
}

QCoro::Task<> PrefsState::_serverWallpaper(QString value, bool echo, bool fresh)
{
    if (!fresh)
        ++_wallpaperSeq;
    if (echo && olderEcho(_s()._wallpaperEchoes, value))
        co_return;
    _s()._lastServerWallpaper = value;
    if (_s()._wallpaperPending) {
        if (_s()._wallpaperRefused && !fresh)
            co_return;
        if (!_s()._wallpaperBase || value == *_s()._wallpaperBase || !_s()._wallpaperSaving.done()) {
            auto flush = _flushWallpaper();
            co_await flush;
            co_return;
        }
        // Another device's newer wallpaper, or the echo of this one's save that already answered.
        _s()._wallpaperPending = false;
    }
    if (_s()._darkWallpaper != value) {
        _s()._darkWallpaper = value;
        _app.notifyListeners();
    }
    auto keep = _keepWallpaper();
    co_await keep;
}

QCoro::Task<> PrefsState::_restoreWallpaper()
{
    if (!_app.user() || !_app._localStore || _s()._wallpaperRestoredFor == _app.user()->id)
        co_return;
    _s()._wallpaperRestoredFor = _app.user()->id;
    auto check = _app.guard(SessionGuard::account);
    auto read = _app._localStore->read(_wallpaperKey());
    const std::optional<QString> stored = co_await read;
    if (!check)
        co_return;
    const QJsonObject copy = decodeCopy(stored);
    const std::optional<QString> id = textMember(copy, "id");
    if (!id)
        co_return;
    _s()._darkWallpaper = *id;
    _s()._wallpaperPending = copy.value(QLatin1String("pending")) == QJsonValue(true);
    const std::optional<QString> known = _s()._wallpaperPending ? textMember(copy, "base") : id;
    _s()._lastServerWallpaper = known;
    _s()._wallpaperBase = known;
    _app.notifyListeners();
}

QCoro::Task<> PrefsState::_keepWallpaper()
{
    if (!_app.user() || !_app._localStore)
        co_return;
    QString copy = QStringLiteral("{\"id\":") + jsonString(_s()._darkWallpaper);
    if (_s()._wallpaperPending) {
        copy += QStringLiteral(",\"pending\":true");
        if (_s()._wallpaperBase)
            copy += QStringLiteral(",\"base\":") + jsonString(*_s()._wallpaperBase);
    }
    copy += QLatin1Char('}');
    auto write = _app._localStore->write(_wallpaperKey(), copy);
    co_await write;
}

PrefsState::ChoiceSync PrefsState::themeSync() const
{
    const Fields &f = _s();
    return {f._themePending, f._themeBase, f._themeEchoes, f._themeRefused, !f._themeSaving.done(), f._lastServerTheme};
}

PrefsState::ChoiceSync PrefsState::wallpaperSync() const
{
    const Fields &f = _s();
    return {f._wallpaperPending, f._wallpaperBase,           f._wallpaperEchoes,
            f._wallpaperRefused, !f._wallpaperSaving.done(), f._lastServerWallpaper};
}

QString PrefsState::darkWallpaper() const
{
    return _s()._darkWallpaper;
}

} // namespace doz
