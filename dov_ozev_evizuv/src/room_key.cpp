/*
 * Holds room keys by epoch, with at most one epoch marked as committed. put() adds a key, commit()
 * makes it current and starts the grace of the older ones, and prune() drops those whose time is
 * up. No timer runs: lookups, put(), commit() and expiredEpochs() prune first, so expiry takes
 * effect at the next such call.
 */
#include "room_key.h"

#include "bytes.h"
#include "errors.h"

#include <algorithm>
#include <utility>

namespace doz::dov {

RoomKey::RoomKey(QByteArrayView bytes, std::int64_t epoch) : m_bytes(bytes.toByteArray()), m_epoch(epoch)
{
    if (epoch < 1 || epoch > 4294967295LL)
        throw RangeError("epoch", "epoch ngoài 1..4294967295");
    if (m_bytes.size() != 32)
        throw InvalidArgument("Khoá cuộc cần 32 byte");
}

KeyRing::KeyRing(KeyClock clock) : m_clock(std::move(clock)) {}

void KeyRing::prune()
{
    const auto now = m_clock();
    auto it = m_expiry.begin();
    while (it != m_expiry.end()) {
        // The deadline itself counts as expired: a key superseded at 1000 is gone at 6000.
        if (now >= it->second) {
            m_keys.erase(it->first);
            m_expired.append(it->first);
            it = m_expiry.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<RoomKey> KeyRing::current()
{
    prune();
    if (!m_committed)
        return std::nullopt;
    return byEpoch(*m_committed);
}

std::optional<RoomKey> KeyRing::byEpoch(std::int64_t epoch)
{
    prune();
    const auto it = m_keys.find(epoch);
    if (it == m_keys.end())
        return std::nullopt;
    return it->second;
}

bool KeyRing::has(std::int64_t epoch)
{
    return byEpoch(epoch).has_value();
}

void KeyRing::put(const RoomKey &key)
{
    prune();
    const auto e = key.epoch();
    const auto held = m_keys.find(e);
    // An older epoch that is still held passes on to the comparison below; only one already gone
    // is turned away.
    if (m_committed && e < *m_committed && held == m_keys.end())
        throw InvalidState("Không phục hồi lượt đã hết hạn");
    if (held != m_keys.end()) {
        if (bytesEqual(held->second.bytes(), key.bytes()))
            return;
        throw InvalidState("Lượt đã có khoá khác");
    }
    m_keys.emplace(e, key);
    while (m_keys.size() > kMaxKeys) {
        auto victim = m_keys.begin();
        // The map is sorted, so begin() is the smallest epoch. With epoch 1 committed and 1 to 17
        // held, 2 goes.
        if (m_committed && victim->first == *m_committed)
            ++victim;
        const auto gone = victim->first;
        m_keys.erase(victim);
        std::erase_if(m_expiry, [gone](const auto &entry) { return entry.first == gone; });
        m_expired.append(gone);
    }
}

void KeyRing::remove(std::int64_t epoch)
{
    m_keys.erase(epoch);
    std::erase_if(m_expiry, [epoch](const auto &entry) { return entry.first == epoch; });
    if (m_committed == epoch)
        m_committed.reset();
}

void KeyRing::commit(std::int64_t epoch)
{
    prune();
    if (!m_keys.contains(epoch))
        throw InvalidState("Chưa có khoá lượt này");
    if (m_committed && epoch < *m_committed)
        throw InvalidState("Không lùi lượt");
    if (m_committed == epoch)
        return;
    m_committed = epoch;
    const auto until = m_clock() + kGrace;
    for (const auto &held : m_keys) {
        const auto e = held.first;
        if (e >= epoch)
            break;
        // A key already timed keeps its first deadline. With keys 1, 2 and 3, commit(2) at 0 ends
        // key 1 at 5000; commit(3) at 2000 ends key 2 at 7000 and leaves key 1 alone.
        const bool timed = std::any_of(m_expiry.begin(), m_expiry.end(),
                                       [e](const auto &entry) { return entry.first == e; });
        if (!timed)
            m_expiry.emplace_back(e, until);
    }
}

QList<std::int64_t> KeyRing::expiredEpochs()
{
    prune();
    return std::exchange(m_expired, {});
}

void KeyRing::clear()
{
    m_keys.clear();
    m_expiry.clear();
    m_expired.clear();
    m_committed.reset();
}

} // namespace doz::dov
