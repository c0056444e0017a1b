// Chat-file addresses and pictures, files the server deleted, deleted messages leaving an open
// conversation, the stranger files shown, and the directory searches.

#include "state/files.h"

#include "api/api.h"
#include "api/api_exception.h"
#include "state/downloads.h"
#include "models/chat_message.h"
#include "models/json_read.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/session.h"
#include "state/store_binding.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonValue>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include <map>
#include <memory>
#include <utility>

namespace doz {

// Keeps what the app needs to show chat files and retire them, and to let deleted messages animate
// out before they are removed. The working state sits in Fields, which the methods fetch from the
// app's current state on each call. A vanishing message gets a timer shared with its turn; the
// view's report or that timer puts its key in vanishedNow, and one flush then removes it from its
// chat, schedules the cache write and tells the listeners. Pictures are recorded by file id as
// they are made, so that a deleted file can be evicted in the sizes handed out. Downloads and
// searches go through the server client chosen for each.
struct FilesState::Fields {
    // (chat, message) -> the fallback timer of its vanish animation; one turn's deletions share one.
    std::map<std::pair<qint64, qint64>, std::shared_ptr<Timer>> vanishTimers;
    QSet<std::pair<qint64, qint64>> vanishedNow; // animations that ended, waiting for the next flush
    std::shared_ptr<Timer> vanishFallbackTimer;  // the timer of the current turn's deletions
    // File id to the distinct providers made for it; without this record the cache entries of a
    // particular width could not be found again for eviction.
    QHash<QString, QList<PictureProvider>> filePictures;
    // File id to the client that serves it; an entry reads as null once its Api object is
    // destroyed, so readers need a fallback.
    QHash<QString, QPointer<Api>> fileApis;
};

QHash<QString, QPointer<Api>> &FilesState::fileApis()
{
    return _s().fileApis;
}

const QHash<QString, QList<PictureProvider>> &FilesState::filePictures() const
{
    return _s().filePictures;
}

// Looks up the fields of whatever _app.current() is at that moment. Queued calls and timers
// therefore see the fields current when they run, and a reference should not be held across a
// co_await.
FilesState::Fields &FilesState::_s()
{
    return _app.current().part<Fields>();
}

const FilesState::Fields &FilesState::_s() const
{
    return _app.current().part<Fields>();
}

// Null when the message is not vanishing; messages deleted in the same turn return the same timer.
std::shared_ptr<Timer> FilesState::vanishTimer(qint64 chatId, qint64 messageId) const
{
    const auto found = _s().vanishTimers.find({chatId, messageId});
    return found == _s().vanishTimers.end() ? nullptr : found->second;
}

// Clears both places a key can wait in, so a flush already queued no longer removes this message.
void FilesState::forgetVanishing(const std::pair<qint64, qint64> &key)
{
    _dropVanishTimer(key);
    _s().vanishedNow.remove(key);
}

int FilesState::vanishingCount() const
{
    return int(_s().vanishTimers.size());
}

bool FilesState::hasTurnFallback() const
{
    return _s().vanishFallbackTimer != nullptr;
}

int FilesState::vanishedWaiting() const
{
    return int(_s().vanishedNow.size());
}

// --- Addresses, headers, pictures and links ---------------------------------------------------

QUrl FilesState::fileUrl(const ChatFile &file, bool thumb)
{
    return _app.origins().apiFor(file.botId).fileUrl(file.id, thumb);
}

HeaderList FilesState::imageHeaders(const ChatFile &file)
{
    return _app.origins().apiFor(file.botId).imageHeaders();
}

// Each distinct provider is remembered under the file id, so asking for widths 200 and 400 leaves
// two entries for _evictPictures, while asking for 200 twice leaves one.
PictureProvider FilesState::fileImage(const ChatFile &file, bool thumb, int width)
{
    Api &client = _app.origins().apiFor(file.botId);
    PictureProvider provider{{client.fileUrl(file.id, thumb), client.imageHeaders(), width}, &client};
    QList<PictureProvider> &made = _s().filePictures[file.id];
    if (!made.contains(provider))
        made.append(provider);
    return provider;
}

std::pair<HeaderList, QUrl> FilesState::linkImage(const QString &address)
{
    return {_app.api->imageHeaders(), _app.api->linkImageUrl(address)};
}

QCoro::Task<QUrl> FilesState::fileLink(ChatFile file)
{
    auto task = _app.origins().apiFor(file.botId).fileLink(file.id);
    const QUrl link = co_await std::move(task);
    co_return link;
}

// --- Files the server deleted -------------------------------------------------------------------

void FilesState::_evictPictures(const ChatFile &file)
{
    PictureCache &cache = PictureCache::shared();
    const auto made = _s().filePictures.constFind(file.id);
    if (made != _s().filePictures.cend()) {
        // Copied first, because removing the hash entry invalidates what the iterator points to.
        const QList<PictureProvider> providers = *made;
        _s().filePictures.remove(file.id);
        for (const PictureProvider &provider : providers)
            cache.evict(provider.key);
    }
    Api &client = _app.origins().apiFor(file.botId);
    const HeaderList headers = client.imageHeaders();
    // The full picture and the thumbnail at width 0 are evicted whether or not fileImage recorded
    // them.
    cache.evict({client.fileUrl(file.id, false), headers, 0});
    cache.evict({client.fileUrl(file.id, true), headers, 0});
}

void FilesState::markFilesGone(const QList<QString> &ids)
{
    // Going through a set drops repeated ids: "a", "a", "b" is recorded and marked as "a" and "b",
    // in no fixed order.
    const QSet<QString> gone(ids.cbegin(), ids.cend());
    _app.storeBinding().recorder().filesGone(QList<QString>(gone.cbegin(), gone.cend()));
    for (const ChatFile &file : _app.chatsState()._markFilesGone(gone))
        _evictPictures(file);
    _app.storeBinding()._scheduleCacheWrite();
    if (!_app.disposed())
        _app.notifyListeners();
}

// Entries that are not strings are skipped, so ["a", 7, "b"] marks "a" and "b". A missing or null
// list counts as empty; a value of another type throws before anything is marked.
void FilesState::onFilesGone(const QJsonObject &frame)
{
    QList<QString> ids;
    const QJsonValue list = frame.value(QLatin1String("file_ids"));
    if (list.isArray()) {
        for (const QJsonValue &id : list.toArray()) {
            if (id.isString())
                ids.append(id.toString());
        }
    } else if (!list.isUndefined() && !list.isNull()) {
        throw TypeError(QStringLiteral("file_ids is not a list"));
    }
    markFilesGone(ids);
}

// True only for status 410 with "gone" being exactly true in the body, and the file is then
// already marked. A plain 410, or "gone": 1, returns false and changes nothing.
bool FilesState::fileGoneError(const ChatFile &file, const std::exception &error)
{
    const auto *api = dynamic_cast<const ApiException *>(&error);
    if (!api || api->status != 410 || api->body.value(QLatin1String("gone")) != QJsonValue(true))
        return false;
    markFilesGone({file.id});
    return true;
}

QCoro::Task<bool> FilesState::checkChatFile(ChatFile file)
{
    if (file.gone)
        co_return false;
    // The state may be destroyed while the request is under way, so after the await it is reached
    // only through this pointer.
    QPointer<AppState> app(&_app);
    try {
        auto check = _app.origins().apiFor(file.botId).checkFile(file.id);
        co_await std::move(check);
    } catch (const ApiException &e) {
        // Only the server's word that the file is gone says no; a state gone meanwhile marks nothing.
        if (app && app->files().fileGoneError(file, e))
            co_return false;
        // Also reached when the state is gone, where a 410 with the gone flag must still answer
        // false. Other API errors, such as a 500, answer true because they do not prove the file
        // is missing.
        co_return !(e.status == 410 && e.body.value(QLatin1String("gone")) == QJsonValue(true));
    }
    co_return true;
}

FilesState::FilesState(AppState &app) : StateConcern(app)
{
    ChatsState &chats = _app.chatsState();
    QObject::connect(&chats, &ChatsState::messageVanishing, &_links,
                     [this](qint64 chatId, qint64 messageId) { _beginVanish(chatId, messageId); });
    QObject::connect(&chats, &ChatsState::vanishingDropped, &_links, [this](qint64 chatId, qint64 messageId) {
        forgetVanishing({chatId, messageId});
    });
    // The shown set is not part of Fields, so it has to be emptied by hand when the session
    // changes.
    QObject::connect(&_app, &AppState::sessionReplaced, &_links, [this] { shownStrangerFiles.setValue({}); });
}

// A chat with a gone record that is listed among the bots does not count as gone.
bool FilesState::isGone(qint64 chatId) const
{
    return _app.chatsState().goneRecord(chatId) && !_app.chatsState().bots().contains(chatId);
}

// --- Deleted messages leaving an open conversation ------------------------------------------------

void FilesState::_beginVanish(qint64 chatId, qint64 messageId)
{
    const std::pair<qint64, qint64> key{chatId, messageId};
    _app.storeBinding().markVanishing(key);
    // A repeated signal for the same message keeps its first timer, so the fallback is not pushed
    // back.
    if (!_s().vanishTimers.contains(key))
        _s().vanishTimers.emplace(key, _vanishFallback());
}

void FilesState::vanished(qint64 chatId, qint64 messageId)
{
    // Must be tested before the insert below: an empty set means no flush is queued yet. Three
    // reports in one turn queue one flush, and the second and third only add their keys.
    if (_s().vanishedNow.isEmpty()) {
        // Every report of this turn is flushed together.
        QMetaObject::invokeMethod(
            &_app, [this] { _flushVanished(); }, Qt::QueuedConnection);
    }
    _s().vanishedNow.insert({chatId, messageId});
}

std::shared_ptr<Timer> FilesState::_vanishFallback()
{
    if (_s().vanishFallbackTimer)
        return _s().vanishFallbackTimer;
    // The next turn's deletions get a timer of their own.
    QMetaObject::invokeMethod(
        &_app, [this] { _s().vanishFallbackTimer.reset(); }, Qt::QueuedConnection);
    auto timer = std::make_shared<Timer>();
    _s().vanishFallbackTimer = timer;
    // The callback holds the timer weakly, since a shared pointer inside the timer's own callback
    // would keep it alive forever.
    timer->start(kVanishFallbackMs, [this, weak = std::weak_ptr<Timer>(timer)] {
        // Held for the whole callback, because the flush erases the map entries that own this
        // timer.
        const std::shared_ptr<Timer> fired = weak.lock();
        for (const auto &[key, held] : _s().vanishTimers) {
            if (held == fired)
                _s().vanishedNow.insert(key);
        }
        _flushVanished();
    });
    return timer;
}

// A shared timer is cancelled only with its last message. If messages 5, 6 and 7 share one,
// dropping 5 and 6 leaves it running and dropping 7 cancels it.
void FilesState::_dropVanishTimer(const std::pair<qint64, qint64> &key)
{
    auto found = _s().vanishTimers.find(key);
    if (found == _s().vanishTimers.end())
        return;
    const std::shared_ptr<Timer> timer = found->second;
    _s().vanishTimers.erase(found);
    for (const auto &[other, held] : _s().vanishTimers) {
        if (held == timer)
            return;
    }
    if (timer)
        timer->cancel();
}

void FilesState::_flushVanished()
{
    if (_app.disposed()) {
        _s().vanishedNow.clear();
        return;
    }
    // A fallback timer may have flushed the keys before a queued flush arrives, which then has
    // nothing to do.
    if (_s().vanishedNow.isEmpty())
        return;
    QHash<qint64, QSet<qint64>> byChat;
    // The set is emptied before the work starts, so a report arriving during the flush finds it
    // empty and queues a flush of its own.
    const QSet<std::pair<qint64, qint64>> done = std::exchange(_s().vanishedNow, {});
    for (const auto &key : done) {
        _dropVanishTimer(key);
        _app.storeBinding().unmarkVanishing(key);
        byChat[key.first].insert(key.second);
    }
    // One call per chat: keys (3, 10), (3, 11) and (4, 7) become chat 3 with {10, 11} and chat 4
    // with {7}.
    for (auto chat = byChat.cbegin(); chat != byChat.cend(); ++chat)
        _app.chatsState()._removeVanished(chat.key(), *chat);
    _app.storeBinding()._scheduleCacheWrite();
    _app.notifyListeners();
}

// --- Files from strangers the user chose to load ----------------------------------------------

QSet<QString> FilesState::showStrangerFiles(const QList<QString> &ids)
{
    // Adds to what is already shown and returns the whole set: with "a" shown, asking for "b"
    // gives "a" and "b".
    QSet<QString> shown = shownStrangerFiles.value();
    for (const QString &id : ids)
        shown.insert(id);
    shownStrangerFiles.setValue(shown);
    return shown;
}

// --- Downloads -----------------------------------------------------------------------------------

namespace {

QCoro::Task<ApiReply> openChatFile(QPointer<AppState> app, ChatFile file, AbortSignal cancel)
{
    if (!app)
        throw ApiException::noConnection();
    // A live client recorded for the file wins; without one, the server responsible for the file's
    // bot is asked. _downloadOrigin follows the same order, so a job's key matches the server it
    // reads from.
    Api *client = app->files().fileApis().value(file.id).data();
    if (!client)
        client = &app->origins().apiFor(file.botId);
    auto opening = client->openFile(file.id, cancel);
    ApiReply reply = co_await std::move(opening);
    co_return reply;
}

// The files of the signed-in session, from the server that holds each.
class SessionDownloads final : public DownloadSource {
public:
    explicit SessionDownloads(AppState *app) : _app(app) {}
    QCoro::Task<ApiReply> open(ChatFile file, AbortSignal cancel) override
    {
        // The coroutine is a free function with its own copies, so its frame does not depend on
        // this source object staying alive.
        return openChatFile(_app, std::move(file), std::move(cancel));
    }
    QString originOf(const ChatFile &file) const override
    {
        return _app ? _app->files()._downloadOrigin(file) : QString();
    }

private:
    QPointer<AppState> _app;
};

} // namespace

// Created on first use, which also starts the registry's sweep of stale part files.
Downloads &AppState::downloads()
{
    if (!_downloads) {
        _downloads = std::make_unique<Downloads>(std::make_unique<SessionDownloads>(this));
    }
    return *_downloads;
}

// Empty when the recorded client is the account's own, that client's origin when it is another,
// and the bot's home when none is recorded.
QString FilesState::_downloadOrigin(const ChatFile &file)
{
    const Api *client = _s().fileApis.value(file.id).data();
    if (client && client != _app.api)
        return client->origin.toString();
    if (client)
        return QString();
    return _app.origins()._homeOf(file.botId);
}

void FilesState::_endDownloads()
{
    // Asked first because downloads() would otherwise create a registry just to end it.
    if (_app._hasDownloads())
        _app.downloads().endSession();
}

// --- Directory searches -----------------------------------------------------------------------

QCoro::Task<QList<BotInfo>> FilesState::searchBots(QString query)
{
    QPointer<AppState> app(&_app);
    // Taken before the request, so that an answer arriving after the guard has lapsed is still
    // returned but teaches the state nothing.
    auto check = _app.guard();
    auto task = _app.api->searchBots(query);
    const QList<BotInfo> found = co_await std::move(task);
    if (!app || !check)
        co_return found;
    for (const BotInfo &bot : found) {
        app->chatsState().learnPartner(bot);
        if (bot.isPerson)
            app->api->people->insert(bot.id);
    }
    if (!found.isEmpty())
        app->notifyListeners();
    co_return found;
}

// Results go straight to the caller; unlike searchBots, nothing is learned from them, so no guard
// is needed after the await.
QCoro::Task<QList<GroupPreview>> FilesState::searchGroups(QString query)
{
    auto task = _app.api->searchGroups(query);
    QList<GroupPreview> found = co_await std::move(task);
    co_return found;
}

QCoro::Task<QList<Member>> FilesState::searchAccounts(QString query)
{
    auto task = _app.api->searchAccounts(query);
    QList<Member> found = co_await std::move(task);
    co_return found;
}

} // namespace doz
