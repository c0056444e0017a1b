#include "keyring/local_store_io.h"

#include "engine/clock.h"
#include "base/debug_log.h"
#include "base/detach.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

#include <qt6keychain/keychain.h>

#include <coroutine>
#include <utility>

namespace doz {

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString secretServiceIface = QStringLiteral("org.freedesktop.Secret.Service");
const QString secretItemIface = QStringLiteral("org.freedesktop.Secret.Item");
// The attributes QtKeychain's Secret Service backend gives each item: the service name and the key.
const QString serviceAttribute = QStringLiteral("server");
const QString keyAttribute = QStringLiteral("user");
// The bus's own limit on one call; the store bounds its waits on the engine clock.
constexpr int dbusWaitMs = 25000;

using StringMap = QMap<QString, QString>;

void resumeLater(std::coroutine_handle<> h)
{
    if (auto *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [h] { h.resume(); }, Qt::QueuedConnection);
    else
        h.resume();
}

// Waits for one backend answer, or for the bound on the current clock; none when the bound came
// first. An answer after the bound goes to late.
struct BoundedAsk {
    struct State {
        bool settled = false;
        bool closed = false; // the store went before the keychain answered
        std::optional<KeychainAnswer> answer;
        std::coroutine_handle<> waiter;
        Clock *clock = nullptr;
        TimerId timer = 0;
    };

    std::function<void(KeychainBackend::Done)> call;
    qint64 ms;
    std::function<void(const KeychainAnswer &)> late;
    std::function<void()> timedOut; // told when the bound passes, before the waiter resumes
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        auto s = state;
        s->waiter = h;
        s->clock = &Clock::current();
        s->timer = s->clock->singleShot(ms, nullptr, [s, timedOut = timedOut] {
            if (s->settled)
                return;
            s->settled = true;
            if (timedOut)
                timedOut();
            resumeLater(s->waiter);
        });
        call([s, late = late](KeychainAnswer answer) {
            if (s->settled) {
                if (late)
                    late(answer);
                return;
            }
            s->settled = true;
            s->answer = std::move(answer);
            s->clock->cancel(s->timer);
            resumeLater(s->waiter);
        });
    }
    std::optional<KeychainAnswer> await_resume() { return std::move(state->answer); }
};

// The name a person sees for the item in a password manager.
QString labelFor(const QString &key)
{
    static const QString sessionPrefix = QStringLiteral("zazazid.session.");
    if (key.startsWith(sessionPrefix))
        return QStringLiteral("DOZ Chat session — ") + key.mid(sessionPrefix.size());
    return QStringLiteral("DOZ Chat — ") + key;
}

// QtKeychain names every item after the service; give the item just written a readable label.
// Only unlocked items are touched (the write just unlocked them), so this never prompts; a failure
// leaves the old label.
void relabel(QDBusConnection bus, const QString &service, const QString &key, QObject *context)
{
    auto search = QDBusMessage::createMethodCall(secretsName, secretsPath, secretServiceIface,
                                                 QStringLiteral("SearchItems"));
    search << QVariant::fromValue(StringMap{{serviceAttribute, service}, {keyAttribute, key}});
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(search, dbusWaitMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, bus, key]() mutable {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return;
        const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().constFirst());
        for (const QDBusObjectPath &item : unlocked) {
            auto set = QDBusMessage::createMethodCall(
                secretsName, item.path(), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
            set << secretItemIface << QStringLiteral("Label") << QVariant::fromValue(QDBusVariant(labelFor(key)));
            bus.asyncCall(set, dbusWaitMs);
        }
    });
}

KeychainAnswer answerOf(QKeychain::Job *job)
{
    KeychainAnswer answer;
    switch (job->error()) {
    case QKeychain::NoError:
        answer.status = KeychainAnswer::Ok;
        break;
    case QKeychain::EntryNotFound:
        answer.status = KeychainAnswer::NotFound;
        break;
    case QKeychain::NoBackendAvailable:
        answer.status = KeychainAnswer::NoService;
        break;
    default:
        answer.status = KeychainAnswer::Failed;
        break;
    }
    return answer;
}

} // namespace

KeychainBackend::~KeychainBackend() = default;

// --- SecretServiceBackend ---

SecretServiceBackend::SecretServiceBackend(QString service, QDBusConnection bus, QObject *parent)
    : QObject(parent), _service(std::move(service)), _bus(std::move(bus))
{
    qDBusRegisterMetaType<StringMap>();
}

SecretServiceBackend::~SecretServiceBackend() = default;

void SecretServiceBackend::whenProbed(std::function<void()> go, Done done)
{
    switch (_presence) {
    case Presence::Present:
        go();
        return;
    case Presence::Absent:
    case Presence::Unknown:
    case Presence::Probing:
        _afterProbe.push_back([this, go = std::move(go), done = std::move(done)] {
            if (_presence == Presence::Present)
                go();
            else
                done(KeychainAnswer{KeychainAnswer::NoService, {}, {}});
        });
        if (_presence == Presence::Unknown)
            probe();
        return;
    }
}

void SecretServiceBackend::probe()
{
    _presence = Presence::Probing;
    auto finish = [this](bool present) {
        _presence = present ? Presence::Present : Presence::Absent;
        auto waiting = std::move(_afterProbe);
        _afterProbe.clear();
        for (auto &fn : waiting)
            fn();
        // A service that comes later (a keyring daemon started after us) is found by the next call.
        if (!present) {
            _presence = Presence::Unknown;
            if (!_afterProbe.empty())
                probe();
        }
    };
    if (!_bus.isConnected()) {
        finish(false);
        return;
    }
    // A ping starts the service when the bus knows how to, and tells whether anything answers.
    auto ping = QDBusMessage::createMethodCall(secretsName, secretsPath, QStringLiteral("org.freedesktop.DBus.Peer"),
                                               QStringLiteral("Ping"));
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(ping, dbusWaitMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, finish] {
        watcher->deleteLater();
        finish(!watcher->isError());
    });
}

void SecretServiceBackend::read(const QString &key, Done done)
{
    whenProbed(
        [this, key, done] {
            auto *job = new QKeychain::ReadPasswordJob(_service);
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(key);
            connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job *j) {
                KeychainAnswer answer = answerOf(j);
                if (answer.status == KeychainAnswer::Ok)
                    answer.value = static_cast<QKeychain::ReadPasswordJob *>(j)->textData();
                done(answer);
            });
            job->start();
        },
        done);
}

void SecretServiceBackend::write(const QString &key, const QString &value, Done done)
{
    whenProbed(
        [this, key, value, done] {
            auto *job = new QKeychain::WritePasswordJob(_service);
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(key);
            job->setTextData(value);
            connect(job, &QKeychain::Job::finished, this, [this, key, done](QKeychain::Job *j) {
                const KeychainAnswer answer = answerOf(j);
                if (answer.status == KeychainAnswer::Ok)
                    relabel(_bus, _service, key, this);
                done(answer);
            });
            job->start();
        },
        done);
}

void SecretServiceBackend::remove(const QString &key, Done done)
{
    whenProbed(
        [this, key, done] {
            auto *job = new QKeychain::DeletePasswordJob(_service);
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            job->setKey(key);
            connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job *j) { done(answerOf(j)); });
            job->start();
        },
        done);
}

void SecretServiceBackend::listKeys(Done done)
{
    // QtKeychain cannot list items, so ask the Secret Service for the items of our service and
    // read each item's key attribute (attributes are readable even while a collection is locked).
    whenProbed(
        [this, done] {
            auto search = QDBusMessage::createMethodCall(secretsName, secretsPath, secretServiceIface,
                                                         QStringLiteral("SearchItems"));
            search << QVariant::fromValue(StringMap{{serviceAttribute, _service}});
            auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(search, dbusWaitMs), this);
            connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, done] {
                watcher->deleteLater();
                const QDBusMessage reply = watcher->reply();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
                    done(KeychainAnswer{KeychainAnswer::Failed, {}, {}});
                    return;
                }
                QList<QDBusObjectPath> items;
                for (const QVariant &arg : reply.arguments())
                    items += qdbus_cast<QList<QDBusObjectPath>>(arg);
                struct Gather {
                    int left;
                    QStringList keys;
                    bool failed = false;
                };
                auto gather = std::make_shared<Gather>(Gather{int(items.size()), {}});
                if (items.isEmpty()) {
                    done(KeychainAnswer{KeychainAnswer::Ok, {}, {}});
                    return;
                }
                for (const QDBusObjectPath &item : items) {
                    auto get = QDBusMessage::createMethodCall(secretsName, item.path(),
                                                              QStringLiteral("org.freedesktop.DBus.Properties"),
                                                              QStringLiteral("Get"));
                    get << secretItemIface << QStringLiteral("Attributes");
                    auto *one = new QDBusPendingCallWatcher(_bus.asyncCall(get, dbusWaitMs), this);
                    connect(one, &QDBusPendingCallWatcher::finished, this, [one, gather, done, this] {
                        one->deleteLater();
                        QDBusPendingReply<QDBusVariant> attrs = *one;
                        if (attrs.isValid()) {
                            const auto map = qdbus_cast<StringMap>(attrs.value().variant());
                            if (map.value(serviceAttribute) == _service && map.contains(keyAttribute))
                                gather->keys << map.value(keyAttribute);
                        } else {
                            gather->failed = true;
                        }
                        if (--gather->left == 0)
                            done(KeychainAnswer{gather->failed && gather->keys.isEmpty() ? KeychainAnswer::Failed
                                                                                         : KeychainAnswer::Ok,
                                                {},
                                                gather->keys});
                    });
                }
            });
        },
        done);
}

// --- KeychainStore ---

// A call waiting for its turn to talk to the keychain while another call is out: it is let through,
// or its bound runs out first.
struct KeychainStore::DoorWait {
    enum Outcome { Waiting, Open, TimedOut, Closed, Refused };
    Outcome outcome = Waiting;
    std::coroutine_handle<> waiter;
    Clock *clock = nullptr;
    TimerId timer = 0;

    void settle(Outcome how)
    {
        if (outcome != Waiting)
            return;
        outcome = how;
        // A closing store may outlive the clock its timer is on: that timer finds the wait settled.
        if (how == Open)
            clock->cancel(timer);
        resumeLater(waiter);
    }
};

struct KeychainStore::DoorAwaiter {
    KeychainStore *store;
    qint64 ms;
    std::shared_ptr<DoorWait> wait = std::make_shared<DoorWait>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h)
    {
        auto w = wait;
        w->waiter = h;
        w->clock = &Clock::current();
        w->timer = w->clock->singleShot(ms, nullptr, [w] { w->settle(DoorWait::TimedOut); });
        store->_door.push_back(w);
    }
    DoorWait::Outcome await_resume() const { return wait->outcome; }
};

KeychainStore::KeychainStore(std::unique_ptr<KeychainBackend> backend) : _backend(std::move(backend)) {}

KeychainStore::~KeychainStore()
{
    *_alive = false;
    // Calls waiting for their turn end now, as closed, rather than when their bound runs out.
    for (const std::shared_ptr<DoorWait> &wait : std::exchange(_door, {}))
        wait->settle(DoorWait::Closed);
    if (const auto closeOut = std::exchange(_closeOut, {}))
        closeOut();
    if (const auto end = std::exchange(_promptEnd, {}))
        end->succeed(false);
}

QCoro::Task<KeychainStore::Asked> KeychainStore::ask(std::function<void(KeychainBackend::Done)> call, Hooks hooks)
{
    const auto alive = _alive;
    // The user said no to the keyring: asking again would only bring its prompt back.
    const Asked refusedAnswer{true, KeychainAnswer{KeychainAnswer::Failed, {}, {}}};
    if (_refused)
        co_return refusedAnswer;
    if (_out) {
        // The call that is out may be showing an unlock prompt: wait for its answer rather than
        // raise a second prompt. A grant leaves the keychain taken on this call's behalf.
        DoorAwaiter door{this, keychainWaitMs};
        const DoorWait::Outcome outcome = co_await door;
        if (*alive && outcome == DoorWait::Refused)
            co_return refusedAnswer;
        if (!*alive || outcome != DoorWait::Open)
            co_return Asked{false, std::nullopt};
    } else {
        _out = true;
    }
    BoundedAsk waiter{std::move(call), keychainWaitMs,
                      [this, alive, late = std::move(hooks.late)](const KeychainAnswer &answer) {
                          if (!*alive)
                              return;
                          if (late)
                              late(answer);
                          _answered(answer);
                      },
                      [this, alive, timedOut = std::move(hooks.timedOut)] {
                          if (!*alive)
                              return;
                          // Its prompt is open: the keychain stays taken until it is answered.
                          _suspect = true;
                          if (!_promptEnd)
                              _promptEnd = std::make_shared<SharedOutcome<bool>>();
                          if (timedOut)
                              timedOut();
                      }};
    _closeOut = [weak = std::weak_ptr<BoundedAsk::State>(waiter.state)] {
        const auto s = weak.lock();
        if (!s || s->settled || !s->waiter)
            return;
        s->settled = true;
        s->closed = true;
        s->clock->cancel(s->timer);
        resumeLater(s->waiter);
    };
    auto answer = co_await waiter;
    if (!*alive || waiter.state->closed)
        co_return Asked{false, std::nullopt};
    _closeOut = {};
    if (answer)
        _answered(*answer);
    co_return Asked{true, answer};
}

void KeychainStore::_answered(const KeychainAnswer &answer)
{
    _out = false;
    if (answer.status == KeychainAnswer::Failed && _suspect) {
        // A prompt was open and the user dismissed it: the calls waiting behind it end refused
        // rather than each raise the prompt again, and nothing held is written.
        _refused = true;
        _suspect = false;
        _held.clear();
        for (const std::shared_ptr<DoorWait> &wait : std::exchange(_door, {}))
            wait->settle(DoorWait::Refused);
        if (const auto end = std::exchange(_promptEnd, {}))
            end->succeed(false);
        return;
    }
    // The next call goes, in the order they came.
    while (!_door.empty()) {
        const std::shared_ptr<DoorWait> next = _door.front();
        _door.erase(_door.begin());
        if (next->outcome != DoorWait::Waiting)
            continue; // its bound ran out
        _out = true;
        next->settle(DoorWait::Open);
        break;
    }
    if (answer.status != KeychainAnswer::Failed)
        _unlocked();
}

void KeychainStore::_unlocked()
{
    _suspect = false;
    for (auto it = _held.cbegin(); it != _held.cend(); ++it) {
        if (_flushing.contains(it.key()))
            continue;
        _flushing.insert(it.key());
        detach(_writeHeld(it.key()), "keychain catch-up");
    }
    if (const auto end = std::exchange(_promptEnd, {}))
        end->succeed(true);
}

QCoro::Task<bool> KeychainStore::keyringAnswer()
{
    if (_refused)
        co_return false;
    if (!_suspect)
        co_return true;
    if (!_promptEnd)
        _promptEnd = std::make_shared<SharedOutcome<bool>>();
    const std::shared_ptr<SharedOutcome<bool>> end = _promptEnd;
    const bool open = co_await SharedOutcome<bool>::wait(end);
    co_return open;
}

QCoro::Task<std::optional<QStringList>> KeychainStore::listKeys()
{
    const auto alive = _alive;
    auto pending = ask([this](KeychainBackend::Done done) { _backend->listKeys(std::move(done)); });
    const Asked listing = co_await pending;
    if (!*alive || !listing.reached || !problemOf(listing.answer, false).isEmpty())
        co_return std::nullopt;
    co_return listing.answer->keys; // co_return-ok: a const local copies
}

QString KeychainStore::problemOf(const std::optional<KeychainAnswer> &answer, bool notFoundIsOk)
{
    if (!answer)
        return QStringLiteral("the keychain did not answer within %1 s").arg(keychainWaitMs / 1000);
    switch (answer->status) {
    case KeychainAnswer::Ok:
        return QString();
    case KeychainAnswer::NotFound:
        return notFoundIsOk ? QString() : QStringLiteral("the keychain has no such item");
    case KeychainAnswer::NoService:
        if (!_saidNoService) {
            _saidNoService = true;
            zlog(QStringLiteral("secure store"), QStringLiteral("no secret service; values are kept in memory"));
        }
        return QStringLiteral("no secret service");
    case KeychainAnswer::Failed:
        break;
    }
    return QStringLiteral("the keychain refused");
}

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key)
{
    auto checked = readChecked(std::move(key));
    SecureRead answer = co_await std::move(checked);
    co_return std::move(answer.value);
}

QCoro::Task<> KeychainStore::write(QString key, QString value)
{
    auto checked = writeChecked(std::move(key), std::move(value));
    co_await std::move(checked);
}

QCoro::Task<SecureRead> KeychainStore::readChecked(QString key)
{
    if (_held.contains(key)) {
        // The keychain holds an older value, if any: the newest one is here.
        co_return SecureRead{_mirror.value(key), _suspect ? QString::fromLatin1(kWaitingForUnlock) : QString()};
    }
    const auto alive = _alive;
    auto pending = ask([this, key](KeychainBackend::Done done) { _backend->read(key, std::move(done)); });
    const Asked asked = co_await pending;
    if (!*alive)
        co_return SecureRead{std::nullopt, QString::fromLatin1(kClosed)};
    if (!asked.reached)
        co_return SecureRead{_mirror.value(key), QString::fromLatin1(kWaitingForUnlock)};
    const std::optional<KeychainAnswer> &answer = asked.answer;
    const QString problem = problemOf(answer, true);
    if (!problem.isEmpty()) // a failed, missing or silent keychain: what this run knows
        co_return SecureRead{_mirror.value(key), problem};
    if (_held.contains(key)) // written while this read was out
        co_return SecureRead{_mirror.value(key), QString()};
    if (answer->status == KeychainAnswer::NotFound) {
        _persisted.insert(key, QString());
        co_return SecureRead{_mirror.value(key), QString()};
    }
    _mirror.put(key, answer->value);
    _persisted.insert(key, answer->value);
    co_return SecureRead{answer->value, QString()};
}

QCoro::Task<QString> KeychainStore::writeChecked(QString key, QString value)
{
    const auto persisted = _persisted.constFind(key);
    if (persisted != _persisted.cend() && *persisted == value && _mirror.value(key) == value && !_held.contains(key))
        co_return QString();
    _mirror.put(key, value);
    const auto alive = _alive;
    SerialChain::Turn turn = _chain.take();
    auto previous = turn.wait();
    co_await previous;
    if (!*alive)
        co_return QString::fromLatin1(kClosed);
    auto writing = _writeInTurn(key, value);
    co_return co_await writing;
}

QCoro::Task<> KeychainStore::_writeHeld(QString key)
{
    const auto alive = _alive;
    SerialChain::Turn turn = _chain.take();
    auto previous = turn.wait();
    co_await previous;
    if (!*alive)
        co_return;
    _flushing.remove(key);
    if (!_held.contains(key))
        co_return; // a later write took it to the keychain
    auto writing = _writeInTurn(key, _held.value(key));
    co_await writing;
}

QCoro::Task<QString> KeychainStore::_writeInTurn(QString key, QString value)
{
    // A key the keychain is known not to hold needs no delete (asked after the writes queued before
    // this one): nothing reaches the keychain, so a first start does not make the desktop create
    // or unlock a keyring.
    if (value.isEmpty() && _persisted.contains(key) && _persisted.value(key).isEmpty()) {
        _held.remove(key);
        co_return QString();
    }
    const auto alive = _alive;
    Hooks hooks;
    // Out past its bound: held until the keyring answers. When it lands late it is the newest value
    // in the keychain only while no later write of the key is held.
    hooks.timedOut = [this, key, value] {
        _persisted.remove(key);
        _held.insert(key, value);
    };
    hooks.late = [this, key, value](const KeychainAnswer &answer) {
        if (answer.status == KeychainAnswer::Ok || (value.isEmpty() && answer.status == KeychainAnswer::NotFound)) {
            _persisted.insert(key, value);
            if (_held.value(key) == value)
                _held.remove(key);
        }
    };
    Asked asked;
    if (value.isEmpty()) {
        auto pending = ask([this, key](KeychainBackend::Done done) { _backend->remove(key, std::move(done)); },
                           std::move(hooks));
        asked = co_await pending;
    } else {
        auto pending = ask(
            [this, key, value](KeychainBackend::Done done) { _backend->write(key, value, std::move(done)); },
            std::move(hooks));
        asked = co_await pending;
    }
    if (!*alive)
        co_return QString::fromLatin1(kClosed);
    if (!asked.reached) {
        // Kept for the keyring's answer: written once it unlocks.
        _persisted.remove(key);
        _held.insert(key, value);
        co_return QString::fromLatin1(kWaitingForUnlock);
    }
    if (!asked.answer)
        co_return problemOf(asked.answer, false); // held when the bound passed
    _held.remove(key);
    const QString problem = problemOf(asked.answer, value.isEmpty());
    if (problem.isEmpty())
        _persisted.insert(key, value);
    else
        _persisted.remove(key); // the next write of this value tries the keychain again
    co_return problem;
}

QCoro::Task<> KeychainStore::removeLegacyUploads()
{
    _mirror.dropLegacyUploads();
    for (auto it = _held.begin(); it != _held.end();) {
        if (isLegacyUploadKey(it.key()))
            it = _held.erase(it);
        else
            ++it;
    }
    const auto alive = _alive;
    SerialChain::Turn turn = _chain.take();
    auto previous = turn.wait();
    co_await previous;
    if (!*alive)
        co_return;
    for (auto it = _persisted.begin(); it != _persisted.end();) {
        if (isLegacyUploadKey(it.key()))
            it = _persisted.erase(it);
        else
            ++it;
    }
    auto pendingList = ask([this](KeychainBackend::Done done) { _backend->listKeys(std::move(done)); });
    const Asked listing = co_await pendingList;
    if (!*alive || !listing.reached || !problemOf(listing.answer, false).isEmpty())
        co_return;
    for (const QString &key : std::as_const(listing.answer->keys)) {
        if (!isLegacyUploadKey(key))
            continue;
        // One failed delete does not stop the others.
        auto pendingRemove = ask([this, key](KeychainBackend::Done done) { _backend->remove(key, std::move(done)); });
        const Asked removed = co_await pendingRemove;
        if (!*alive)
            co_return;
        if (!removed.reached || !removed.answer || removed.answer->status == KeychainAnswer::NoService)
            co_return; // a keychain that is gone or silent will not take the rest either
    }
}

KeychainStore &sharedKeychain()
{
    // Kept until the process ends: components hold it through their whole life.
    static auto *store = new KeychainStore(std::make_unique<SecretServiceBackend>());
    return *store;
}

} // namespace doz
