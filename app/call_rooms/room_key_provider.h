#pragma once

// The key provider handed to the media-room client: a key of epoch E sits at slot E & 15, so the
// own identity's latest slot follows the epoch the room last switched to, whatever was loaded later.

#include "call_rooms/media_room_client.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class RoomKeyProvider : public FrameKeyProvider {
public:
    // committedEpoch gives the epoch last switched to, 0 before any switch.
    RoomKeyProvider(std::unique_ptr<FrameKeyProvider> inner, QString ownIdentity,
                    std::function<std::int64_t()> committedEpoch);

    QCoro::Task<void> setKey(QString identity, int index, QString keyText) override;
    int getLatestIndex(const QString &identity) const override;
    int currentIndex() const override;
    void setCurrentIndex(int index) override;

private:
    std::unique_ptr<FrameKeyProvider> m_inner;
    QString m_ownIdentity;
    std::function<std::int64_t()> m_committedEpoch;
};

} // namespace doz
