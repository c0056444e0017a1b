#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// Seconds since the epoch as sent by a server (possibly fractional) to milliseconds, rounded.
// None for a value that is not finite; values beyond the range of dates are held at its ends.
std::optional<qint64> secondsToMs(double seconds);

// The short-lived access ticket of a node origin's client, shared by concurrent callers.
class TicketBox {
public:
    struct Ticket {
        QString ticket;
        qint64 expiryMs = 0; // milliseconds since the epoch
    };
    using Fetch = std::function<QCoro::Task<Ticket>()>;

    explicit TicketBox(Fetch fetch);

    // A ticket that stays valid longer than spareMs from now. A pending fetch is shared, also by a
    // renewal; a failed fetch fails every waiter and keeps the old ticket.
    QCoro::Task<Ticket> freshUntil(qint64 spareMs, bool renew = false);
    QCoro::Task<QString> fresh(qint64 spareMs = 60'000);

    // The last ticket fetched ("" before the first) and its expiry.
    QString ticket() const;
    qint64 expiryMs() const;
    // The current time (the engine clock), handed to the media players with their pass.
    static qint64 now();

    struct State; // shared with the fetch in progress, which may outlive the box

private:
    std::shared_ptr<State> _state;
};

} // namespace doz
