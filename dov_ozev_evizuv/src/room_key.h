#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

// One epoch's room key and the ring of keys a device knows. Superseded keys live on for a short
// grace period after a commit so that frames still in flight decrypt.
namespace doz::dov {

class RoomKey {
public:
    // RangeError naming "epoch" outside 1..4294967295, then InvalidArgument "Khoá cuộc cần 32 byte".
    RoomKey(QByteArrayView bytes, std::int64_t epoch);

    std::int64_t epoch() const { return m_epoch; }
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    std::int64_t m_epoch;
};

using KeyClock = std::function<std::chrono::milliseconds()>;

class KeyRing {
public:
    static constexpr std::chrono::milliseconds kGrace{5000};
    static constexpr std::size_t kMaxKeys = 16;

    explicit KeyRing(KeyClock clock);

    std::optional<RoomKey> current();
    std::optional<RoomKey> byEpoch(std::int64_t epoch);
    bool has(std::int64_t epoch);
    // InvalidState "Không phục hồi lượt đã hết hạn" or "Lượt đã có khoá khác"; the very key already
    // held is a no-op. Beyond 16 keys the smallest uncommitted epoch goes.
    void put(const RoomKey &key);
    // Not reported as expired; clears the committed epoch when it was this one.
    void remove(std::int64_t epoch);
    // InvalidState "Chưa có khoá lượt này" or "Không lùi lượt". Older keys get their grace once.
    void commit(std::int64_t epoch);
    // The epochs removed by expiry or eviction since the last call, in removal order.
    QList<std::int64_t> expiredEpochs();
    void clear();

private:
    void prune();

    KeyClock m_clock;
    std::map<std::int64_t, RoomKey> m_keys;
    // In the order the times were set.
    std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> m_expiry;
    QList<std::int64_t> m_expired;
    std::optional<std::int64_t> m_committed;
};

} // namespace doz::dov
