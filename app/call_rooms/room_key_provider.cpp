/*
 * Passes key loading and slot choice through to an inner key provider, but works out the own
 * identity's latest slot itself from the committed epoch.
 */
#include "call_rooms/room_key_provider.h"

#include <utility>

namespace doz {

RoomKeyProvider::RoomKeyProvider(std::unique_ptr<FrameKeyProvider> inner, QString ownIdentity,
                                 std::function<std::int64_t()> committedEpoch)
    : m_inner(std::move(inner)), m_ownIdentity(std::move(ownIdentity)), m_committedEpoch(std::move(committedEpoch))
{
}

QCoro::Task<void> RoomKeyProvider::setKey(QString identity, int index, QString keyText)
{
    return m_inner->setKey(std::move(identity), index, std::move(keyText));
}

int RoomKeyProvider::getLatestIndex(const QString &identity) const
{
    // The sixteen slots are reused in turn: epoch 18 gives 18 & 15 = 2, the slot epoch 2 had.
    if (identity == m_ownIdentity)
        return int(m_committedEpoch() & 15);
    return m_inner->getLatestIndex(identity);
}

int RoomKeyProvider::currentIndex() const
{
    return m_inner->currentIndex();
}

void RoomKeyProvider::setCurrentIndex(int index)
{
    m_inner->setCurrentIndex(index);
}

} // namespace doz
