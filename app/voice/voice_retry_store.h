#pragma once

// The voice outbox as the voice queue sees it: the outbox store with two markers per entry in the
// secure key-value store, so that they outlive a restart. The retry-mode marker says the entry is
// sent under the composer's retry rules; the held marker says an attempt in retry mode failed (or a
// fallback send is about to write), so after a restart the entry waits, failed, for the user.

#include "voice/voice_outbox.h"

#include <QSet>
#include <QString>

#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

namespace doz {

class LocalStore;

class VoiceRetryStore final : public VoiceOutboxStore {
public:
    // Neither is owned; both outlive the retry store.
    VoiceRetryStore(VoiceOutboxStore *outbox, LocalStore *store);
    ~VoiceRetryStore() override;

    static QString retryModeKey(const OutboxEntry &entry);
    static QString heldKey(const OutboxEntry &entry);

    // The entries with their markers applied (every account's).
    QCoro::Task<QList<OutboxEntry>> load() override;
    // Saves the retry-mode marker when the entry is in retry mode, then the entry.
    QCoro::Task<OutboxEntry> put(OutboxEntry entry) override;
    // Drops the entry and both its markers.
    QCoro::Task<> remove(OutboxEntry entry) override;

    // Whether the entry is in retry mode (no storage read).
    bool enabled(const OutboxEntry &entry) const;
    // Puts the entry in retry mode; its next put writes the marker.
    void enable(const OutboxEntry &entry);
    QCoro::Task<> hold(OutboxEntry entry);
    QCoro::Task<> release(OutboxEntry entry);

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

} // namespace doz
