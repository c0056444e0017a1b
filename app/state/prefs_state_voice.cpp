// The voice settings: server-kept like the other settings, but a server may not know a voice key
// yet, and an older one knows only the gender aliases instead of named voices. Such values are
// kept on the device and laid over the server's settings until the server holds them. Also the
// device-only barge-in choice, the reading-aloud and transcription features, and the voice list.

#include "state/prefs_state.h"

#include "api/api.h"
#include "base/debug_log.h"
#include "base/detach.h"
#include "keyring/local_store.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "state/prefs_state_fields.h"
#include "state/state.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include <exception>

namespace doz {

namespace {

const QString kVoiceLocalKey = QStringLiteral("zazazid.voice_settings");
const QString kBargeInKey = QStringLiteral("zazazid.voice_barge_in");

// The keys a device may keep for a server that does not know them.
bool isVoiceKey(const QString &key)
{
    static const QStringList keys{QStringLiteral("tts_voice"),        QStringLiteral("tts_rate"),
                                  QStringLiteral("voice_auto_text"),  QStringLiteral("voice_autoread"),
                                  QStringLiteral("voice_silence_ms"), QStringLiteral("voice_hold_to_talk")};
    return keys.contains(key);
}

} // namespace

UserSettings PrefsState::settings() const
{
    const UserSettings &server = _s()._prefs.settings;
    const QJsonObject &local = _s()._voiceLocal;
    if (local.isEmpty())
        return server;
    QJsonObject overlay;
    for (auto it = local.begin(); it != local.end(); ++it) {
        if (!server.sentKeys.contains(it.key()) || _namedOverAlias(it.key(), it.value(), server))
            overlay.insert(it.key(), it.value());
    }
    return overlay.isEmpty() ? server : server.withVoice(overlay);
}

std::optional<QString> PrefsState::_voiceAlias(const QString &voiceId) const
{
    if (voiceId == QLatin1String("female") || voiceId == QLatin1String("male"))
        return std::nullopt;
    std::optional<VoiceChoice> voice;
    if (_s().voices)
        voice = _s().voices->find(voiceId);
    if (!voice)
        voice = VoiceList::builtIn().find(voiceId);
    return voice && voice->gender == QLatin1String("male") ? QStringLiteral("male") : QStringLiteral("female");
}

bool PrefsState::_namedOverAlias(const QString &key, const QJsonValue &value, const UserSettings &server) const
{
    if (key != QLatin1String("tts_voice") || !value.isString())
        return false;
    const std::optional<QString> alias = _voiceAlias(value.toString());
    // The server holds only the gender (read as that gender's default voice).
    return alias && server.ttsVoice == ttsVoiceOf(QJsonValue(*alias));
}

void PrefsState::_pruneVoiceLocal(const UserSettings &server)
{
    QJsonObject &local = _s()._voiceLocal;
    QStringList held;
    for (auto it = local.begin(); it != local.end(); ++it) {
        if (server.sentKeys.contains(it.key()) && !_namedOverAlias(it.key(), it.value(), server))
            held << it.key();
    }
    if (held.isEmpty())
        return;
    for (const QString &key : held)
        local.remove(key);
    _writeVoiceLocal();
}

void PrefsState::_writeVoiceLocal()
{
    emit readingVoiceChanged(); // the keys kept here were just changed
    if (!_app._localStore)
        return;
    const QString value = QString::fromUtf8(QJsonDocument(_s()._voiceLocal).toJson(QJsonDocument::Compact));
    detach(_app._localStore->write(kVoiceLocalKey, value), "voice settings");
}

QCoro::Task<> PrefsState::saveVoiceSettings(QJsonObject changes)
{
    auto check = _app.guard(SessionGuard::account);
    bool saved = false;
    std::optional<ApiException> refusal;
    try {
        auto save = _app.api->saveSettings(changes);
        Prefs answer = co_await save;
        if (!check)
            co_return;
        _tookSettings(std::move(answer));
        QJsonObject &local = _s()._voiceLocal;
        bool kept = false;
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (local.contains(it.key())) {
                local.remove(it.key());
                kept = true;
            }
        }
        if (kept)
            _writeVoiceLocal();
        saved = true;
    } catch (const ApiException &error) {
        // Only the server's refusals are handled here; no connection at all is the caller's.
        if (error.status == 0)
            throw;
        refusal = error;
    }
    if (refusal) {
        if (!check)
            co_return;
        if (refusal->status == 400 && refusal->message.startsWith(QStringLiteral("Không có cài đặt"))) {
            // The server has no such setting: the value lives on the device.
            QJsonObject &local = _s()._voiceLocal;
            for (auto it = changes.begin(); it != changes.end(); ++it)
                local.insert(it.key(), it.value());
            _writeVoiceLocal();
            saved = true;
        } else {
            auto alias = _savedAsAlias(changes, *refusal, check);
            const bool handled = co_await alias;
            if (!check)
                co_return;
            if (!handled)
                emit _app.notices(refusal->message);
        }
    }
    const QJsonValue rate = changes.value(QLatin1String("tts_rate"));
    if (rate.isDouble())
        emit speechRateChanged(saved ? rate.toDouble() : settings().ttsRate);
    _app.notifyListeners();
}

QCoro::Task<bool> PrefsState::_savedAsAlias(QJsonObject changes, ApiException error, SessionGuard check)
{
    const QJsonValue voice = changes.value(QLatin1String("tts_voice"));
    if (!voice.isString())
        co_return false;
    const std::optional<QString> alias = _voiceAlias(voice.toString());
    // The server does not know this voice: it gets the gender, the device keeps the voice.
    if (error.status != 400 || !alias || !error.message.toLower().contains(QStringLiteral("giọng")))
        co_return false;
    QJsonObject asAlias = changes;
    asAlias.insert(QStringLiteral("tts_voice"), *alias);
    try {
        auto save = _app.api->saveSettings(asAlias);
        Prefs answer = co_await save;
        if (!check)
            co_return true;
        _takeServerPrefs(std::move(answer));
        _s()._prefsLoaded = true;
        _s()._voiceLocal.insert(QStringLiteral("tts_voice"), voice);
        _writeVoiceLocal();
    } catch (const ApiException &second) {
        if (second.status == 0)
            throw;
        if (check)
            emit _app.notices(second.message);
    }
    co_return true;
}

QCoro::Task<> PrefsState::_loadVoiceLocal()
{
    if (!_app._localStore)
        co_return;
    auto check = _app.guard();
    try {
        auto read = _app._localStore->read(kVoiceLocalKey);
        const std::optional<QString> stored = co_await read;
        if (!check || !stored || stored->isEmpty())
            co_return;
        const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
        if (!document.isObject())
            co_return;
        const QJsonObject copy = document.object();
        QJsonObject &local = _s()._voiceLocal;
        for (auto it = copy.begin(); it != copy.end(); ++it) {
            // A value set meanwhile wins over the stored one.
            if (isVoiceKey(it.key()) && !it.value().isNull() && !local.contains(it.key()))
                local.insert(it.key(), it.value());
        }
        if (!local.isEmpty()) {
            emit readingVoiceChanged();
            _app.notifyListeners();
        }
    } catch (...) {
        zlog(QStringLiteral("voice settings"), failureTypeName(std::current_exception()));
    }
}

QCoro::Task<> PrefsState::_loadBargeIn()
{
    if (!_app._localStore)
        co_return;
    // The choice is the device's, not the session's: only the state object's end stops it.
    const QPointer<AppState> self(&_app);
    auto read = _app._localStore->read(kBargeInKey);
    const std::optional<QString> stored = co_await read;
    if (!self || self->disposed() || _bargeIn)
        co_return;
    if (stored == QLatin1String("on") || stored == QLatin1String("off")) {
        _bargeIn = stored == QLatin1String("on");
        _app.notifyListeners();
    }
}

void PrefsState::setVoiceBargeIn(bool on)
{
    _bargeIn = on;
    if (_app._localStore)
        detach(_app._localStore->write(kBargeInKey, on ? QStringLiteral("on") : QStringLiteral("off")), "barge-in");
    _app.notifyListeners();
}

bool PrefsState::ttsOn() const
{
    return _app.user() && _app.user()->features.tts;
}

bool PrefsState::sttOn() const
{
    return _app.user() && _app.user()->features.stt;
}

const QJsonObject &PrefsState::voiceLocal() const
{
    return _s()._voiceLocal;
}

void PrefsState::setVoiceLocal(QJsonObject local)
{
    _s()._voiceLocal = std::move(local);
    emit readingVoiceChanged();
}

const std::optional<VoiceList> &PrefsState::voices() const
{
    return _s().voices;
}

bool PrefsState::voicesFailed() const
{
    return _s().voicesFailed;
}

QCoro::Task<> PrefsState::loadVoices()
{
    if (_s()._voicesLoad.done())
        _s()._voicesLoad = Pending::of(_voicesRun(_app.guard()));
    const Pending run = _s()._voicesLoad;
    auto wait = run.settled();
    co_await wait;
}

QCoro::Task<> PrefsState::_voicesRun(SessionGuard check)
{
    std::optional<VoiceList> list;
    try {
        auto load = _app.api->voices();
        list = co_await load;
    } catch (...) {
    }
    if (!check)
        co_return;
    if (list)
        _s().voices = std::move(*list);
    _s().voicesFailed = !list;
    emit readingVoiceChanged();
    _app.notifyListeners();
}

QCoro::Task<> PrefsState::_eraseVoiceSettings()
{
    // With nothing kept there is nothing to blank: a first start writes nothing to the keychain.
    const bool held = !_s()._voiceLocal.isEmpty();
    _s()._voiceLocal = QJsonObject();
    _s().voices.reset();
    _s().voicesFailed = false;
    emit readingVoiceChanged();
    if (!held || !_app._localStore)
        co_return;
    auto write = _app._localStore->write(kVoiceLocalKey, QStringLiteral("{}"));
    co_await write;
}

} // namespace doz
