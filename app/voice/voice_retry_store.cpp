/*
 * Wraps an outbox store so that an entry can carry two flags in a key-value store, each set by
 * writing "1". Put, hold, release and remove for one entry queue on a chain found by its held key,
 * so their writes land in call order, while different entries do not wait for each other. Loading
 * first waits for the chains it finds, then reads the flags back into the returned entries and the
 * in-memory retry set.
 */
#include "voice/voice_retry_store.h"

#include "base/serial_chain.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"

#include <optional>
#include <utility>
#include <vector>

namespace doz {

// Coroutines here take the core as a shared_ptr by value, so their frames keep it alive when the
// store object goes first.
struct VoiceRetryStore::Core {
    // One entry's changes, one after another; dropped after its last queued turn.
    struct Turns {
        SerialChain chain;
        // Turns taken and not yet ended, the running one included.
        int queued = 0;
    };

    VoiceOutboxStore *outbox;
    LocalStore *store;
    // Answers enabled() without storage: load and enable fill it, remove empties it, and put
    // decides from it whether to write the marker.
    QSet<QString> retryMode; // retry-mode keys
    std::map<QString, std::shared_ptr<Turns>> turns;

    // Holds one turn of an entry; ending it lets the next one run and forgets the chain after the last.
    class TurnHold {
    public:
        TurnHold(std::shared_ptr<Core> core, QString key) : _core(std::move(core)), _key(std::move(key))
        {
            // The turn is taken here and not in wait(), so an entry's operations keep the order in
            // which they were called.
            std::shared_ptr<Turns> &slot = _core->turns[_key];
            if (!slot)
                slot = std::make_shared<Turns>();
            _turns = slot;
            ++_turns->queued;
            _turn.emplace(_turns->chain.take());
        }
        ~TurnHold()
        {
            _turn.reset(); // ends the turn
            // This hold is still counted while its turn ends, so a next turn that runs at once
            // cannot bring the count to zero. The pointer comparison makes sure only this chain's
            // own slot is erased.
            if (--_turns->queued == 0) {
                const auto found = _core->turns.find(_key);
                if (found != _core->turns.end() && found->second == _turns)
                    _core->turns.erase(found);
            }
        }
        TurnHold(const TurnHold &) = delete;
        TurnHold &operator=(const TurnHold &) = delete;
        ChainGate::Awaiter wait() const { return _turn->wait(); }

    private:
        std::shared_ptr<Core> _core;
        QString _key;
        std::shared_ptr<Turns> _turns;
        std::optional<SerialChain::Turn> _turn;
    };

    // The caller must already hold the entry's turn: taking another one here would wait for the
    // caller itself. Reading first saves a write for entries that were not held.
    static QCoro::Task<> clearHeld(std::shared_ptr<Core> self, OutboxEntry entry)
    {
        const QString key = heldKey(entry);
        const std::optional<QString> held = co_await self->store->read(key);
        if (held.value_or(QString()) == QLatin1String("1"))
            co_await self->store->write(key, QString());
    }

    static QCoro::Task<OutboxEntry> put(std::shared_ptr<Core> self, OutboxEntry entry)
    {
        const TurnHold hold(self, heldKey(entry));
        co_await hold.wait();
        const QString key = retryModeKey(entry);
        // The marker is written before the entry, so a stop between the two writes cannot leave a
        // new entry saved without its retry mode.
        if (self->retryMode.contains(key))
            co_await self->store->write(key, QStringLiteral("1"));
        co_return co_await self->outbox->put(std::move(entry));
    }
    static QCoro::Task<> hold(std::shared_ptr<Core> self, OutboxEntry entry)
    {
        const TurnHold turn(self, heldKey(entry));
        co_await turn.wait();
        co_await self->store->write(heldKey(entry), QStringLiteral("1"));
    }
    static QCoro::Task<> release(std::shared_ptr<Core> self, OutboxEntry entry)
    {
        const TurnHold turn(self, heldKey(entry));
        co_await turn.wait();
        co_await clearHeld(self, entry);
    }
    static QCoro::Task<> remove(std::shared_ptr<Core> self, OutboxEntry entry)
    {
        const TurnHold turn(self, heldKey(entry));
        co_await turn.wait();
        // The entry goes before its markers. If this throws, the markers stay, and a held entry
        // still loads as failed instead of as an ordinary unsent one.
        co_await self->outbox->remove(entry);
        co_await clearHeld(self, entry);
        const QString key = retryModeKey(entry);
        if (self->retryMode.remove(key))
            co_await self->store->write(key, QString());
    }
    static QCoro::Task<QList<OutboxEntry>> load(std::shared_ptr<Core> self)
    {
        // Every change asked for so far lands first.
        std::vector<std::shared_ptr<Turns>> pending;
        // Copied out first, because a turn that ends during the waits below can erase its slot
        // while this coroutine is suspended.
        for (const auto &[key, turns] : self->turns)
            pending.push_back(turns);
        for (const std::shared_ptr<Turns> &turns : pending) {
            co_await turns->chain.idle();
        }
        QList<OutboxEntry> entries = co_await self->outbox->load();
        for (OutboxEntry &entry : entries) {
            const QString modeKey = retryModeKey(entry);
            // A missing key or a value other than "1" counts as not set.
            if ((co_await self->store->read(modeKey)).value_or(QString()) == QLatin1String("1"))
                self->retryMode.insert(modeKey);
            if ((co_await self->store->read(heldKey(entry))).value_or(QString()) == QLatin1String("1")) {
                // Changes only the returned copy; nothing is saved back to the outbox here.
                entry.state = OutboxState::failed;
                entry.needsUser = true;
                entry.failureText = doz::tr("Chưa gửi được");
            }
        }
        co_return entries;
    }
};

VoiceRetryStore::VoiceRetryStore(VoiceOutboxStore *outbox, LocalStore *store) : _core(std::make_shared<Core>())
{
    _core->outbox = outbox;
    _core->store = store;
}

VoiceRetryStore::~VoiceRetryStore() = default;

QString VoiceRetryStore::retryModeKey(const OutboxEntry &entry)
{
    // Account 7 with client id 12 gives zazazid.voice_retry.composer.7.12, so equal client ids
    // under two accounts keep separate markers.
    return QStringLiteral("zazazid.voice_retry.composer.%1.%2").arg(entry.account).arg(entry.clientId);
}

QString VoiceRetryStore::heldKey(const OutboxEntry &entry)
{
    // Also names the entry's chain in the turns map.
    return QStringLiteral("zazazid.voice_retry.held.%1.%2").arg(entry.account).arg(entry.clientId);
}

QCoro::Task<QList<OutboxEntry>> VoiceRetryStore::load()
{
    return Core::load(_core);
}

QCoro::Task<OutboxEntry> VoiceRetryStore::put(OutboxEntry entry)
{
    return Core::put(_core, std::move(entry));
}

QCoro::Task<> VoiceRetryStore::remove(OutboxEntry entry)
{
    return Core::remove(_core, std::move(entry));
}

bool VoiceRetryStore::enabled(const OutboxEntry &entry) const
{
    return _core->retryMode.contains(retryModeKey(entry));
}

void VoiceRetryStore::enable(const OutboxEntry &entry)
{
    _core->retryMode.insert(retryModeKey(entry));
}

QCoro::Task<> VoiceRetryStore::hold(OutboxEntry entry)
{
    return Core::hold(_core, std::move(entry));
}

QCoro::Task<> VoiceRetryStore::release(OutboxEntry entry)
{
    return Core::release(_core, std::move(entry));
}

} // namespace doz
