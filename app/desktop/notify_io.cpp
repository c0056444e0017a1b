#include "desktop/notify_io.h"

#include "avatars/avatar_book.h"
#include "avatars/avatar_files.h"
#include "base/await_gate.h"
#include "base/detach.h"
#include "base/serial_chain.h"
#include "engine/clock.h"

#include <memory>
#include <utility>

namespace doz {

namespace {

// The tail of the posts and withdrawals, for the life of the process.
SerialChain &notifyOrder()
{
    static SerialChain chain;
    return chain;
}

// The picture lookup and the limit race; whichever ends first opens the gate.
struct PictureRace {
    Gate gate;
    bool finished = false;
    std::optional<QString> path;
};

QCoro::Task<> lookUpPicture(QString key, std::shared_ptr<PictureRace> race)
{
    try {
        auto looking = avatarPath(key);
        race->path = co_await looking;
    } catch (...) {
        race->path.reset();
    }
    race->finished = true;
    race->gate.open();
}

// The 128-pixel file of the newest key seen for the id (else the given key), or none when there is
// no picture, it fails, or it takes longer than the limit on the engine clock.
QCoro::Task<std::optional<QString>> _pictureFile(QString avatarKey, std::optional<qint64> id)
{
    const QString key = id ? AvatarBook::instance().of(*id, avatarKey) : avatarKey;
    if (key.isEmpty())
        co_return std::nullopt;
    auto race = std::make_shared<PictureRace>();
    // Runs on alone when the limit wins; its load is kept for the next request of the same picture.
    detach(lookUpPicture(key, race), "notification picture");
    Timer limit;
    if (!race->finished) {
        limit.start(kNotifyPictureMs, [race] { race->gate.open(); });
        auto waiting = race->gate.wait();
        co_await waiting;
    }
    limit.cancel();
    if (!race->finished)
        co_return std::nullopt;
    co_return std::move(race->path);
}

} // namespace

QCoro::Task<> _inOrder(std::function<QCoro::Task<>()> job)
{
    // The turn ends when this frame does, a failure included.
    SerialChain::Turn turn = notifyOrder().take();
    auto before = turn.wait();
    co_await before;
    auto running = job();
    co_await running;
}

QCoro::Task<bool> notifyMessage(QString title, QString body, std::optional<QString> id, NotifyExtras extras)
{
    // The picture is looked for at once, while the jobs ahead of this post run.
    auto picture = _pictureFile(extras.avatarKey, extras.avatarId);
    bool posted = false;
    auto job = [&]() -> QCoro::Task<> {
        const std::optional<QString> path = co_await picture;
        auto posting = MacBridge::shared().notify(title, body, path, id, std::move(extras.onClick), extras.silent);
        posted = co_await posting;
    };
    auto queued = _inOrder(job);
    co_await queued;
    co_return posted;
}

QCoro::Task<> forgetNotification(QString id)
{
    auto job = [&id]() -> QCoro::Task<> {
        auto forgetting = MacBridge::shared().forget(id);
        co_await forgetting;
    };
    auto queued = _inOrder(job);
    co_await queued;
}

QCoro::Task<> forgetAllNotifications()
{
    auto job = []() -> QCoro::Task<> {
        auto forgetting = MacBridge::shared().forgetAll();
        co_await forgetting;
    };
    auto queued = _inOrder(job);
    co_await queued;
}

QCoro::Task<QString> notifyPermission()
{
    auto asking = MacBridge::shared().notificationStatus();
    co_return co_await asking;
}

QCoro::Task<NotifyStyle> notifyStyle()
{
    auto asking = MacBridge::shared().notificationStyle();
    co_return co_await asking;
}

QCoro::Task<bool> requestNotifyPermission()
{
    auto asking = MacBridge::shared().requestNotifications();
    co_return co_await asking;
}

QCoro::Task<std::optional<QString>> callPicture(QString avatarKey, std::optional<qint64> id)
{
    auto looking = _pictureFile(std::move(avatarKey), id);
    co_return co_await looking;
}

} // namespace doz
