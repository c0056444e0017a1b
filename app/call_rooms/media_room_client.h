#pragma once

// The media-room client as the room's data side sees it. Its frame encryption asks a key provider
// for the keys: one per participant identity and key slot, 16 slots, no ratcheting.

#include <QString>

#include <qcoro/qcorotask.h>

namespace doz {

class FrameKeyProvider {
public:
    virtual ~FrameKeyProvider() = default;
    // The key of a participant at one slot, as unpadded base64url text; the task ends once frames
    // can use it.
    virtual QCoro::Task<void> setKey(QString identity, int index, QString keyText) = 0;
    // The slot last recorded for that participant.
    virtual int getLatestIndex(const QString &identity) const = 0;
    // The slot this device sends with.
    virtual int currentIndex() const = 0;
    virtual void setCurrentIndex(int index) = 0;
};

} // namespace doz
