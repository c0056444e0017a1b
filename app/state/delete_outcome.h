#pragma once

// The results of deleting messages and clearing a chat's history, which the message actions turn
// into their texts.

#include <QString>

#include <variant>

namespace doz {

struct DeleteDone {
    qint64 count = 0; // messages deleted; 0 for a history clearing
    bool operator==(const DeleteDone &) const = default;
};
struct DeleteFailed {
    QString message; // the text to show
    bool operator==(const DeleteFailed &) const = default;
};
// The home socket is down; nothing was tried.
struct DeleteOffline {
    bool operator==(const DeleteOffline &) const = default;
};
struct DeleteRateLimited {
    qint64 retryAfter = 0; // seconds; 0 when the server did not say
    bool operator==(const DeleteRateLimited &) const = default;
};
// The chat's server cannot delete these messages.
struct DeleteUnsupported {
    bool operator==(const DeleteUnsupported &) const = default;
};
// Some message may not be deleted.
struct DeleteNotAllowed {
    bool operator==(const DeleteNotAllowed &) const = default;
};

using DeleteOutcome =
    std::variant<DeleteDone, DeleteFailed, DeleteOffline, DeleteRateLimited, DeleteUnsupported, DeleteNotAllowed>;

} // namespace doz
