#pragma once

// The TURN credentials of calls and rooms. One holder per session serves the ticket it has while
// a minute of it is left, else fetches one (never two fetches at once), and while the app is in
// front keeps it warm with a refresh every eight minutes. Also the conversions of a ticket's
// server list for the WebRTC stack.

#include "base/shared_run.h"
#include "engine/clock.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class Api;

// One answer of the server: ICE server entries as sent ("urls" or "url", "username",
// "credential"), handed to the stack unchanged, and when the credentials expire.
struct TurnTicket {
    QList<QJsonObject> iceServers;
    QDateTime expiresAt;

    // "expires_at" (seconds since the epoch) wins over "ttl" (seconds from now, 600 when absent);
    // entries of "ice_servers" that are no map are skipped. Throws TypeError for a reply whose
    // "ice_servers" is no list or whose "ttl" is no number.
    static TurnTicket fromJson(const QJsonObject &reply);
    // Milliseconds left at that moment; negative once expired.
    qint64 left(const QDateTime &at) const;
};

class TurnTickets {
public:
    virtual ~TurnTickets();
    // The ticket held while at least 60 s of it are left, else a new one; a failed fetch fails.
    virtual QCoro::Task<TurnTicket> fresh() = 0;
    // Keeps the ticket warm until stop (the app is in front).
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The holder over the server client and the current clock.
class ApiTurnTickets final : public TurnTickets {
public:
    explicit ApiTurnTickets(Api &api);
    ~ApiTurnTickets() override;

    QCoro::Task<TurnTicket> fresh() override;
    void start() override;
    void stop() override;

private:
    // The fetch in flight, joined, or a new one; a failure keeps the ticket held.
    QCoro::Task<TurnTicket> _ask();
    // A fetch whose outcome nobody waits for.
    void _quiet();

    Api &_api;
    // Shared with a fetch in flight, which may end after the holder is gone.
    std::shared_ptr<std::optional<TurnTicket>> _ticket = std::make_shared<std::optional<TurnTicket>>();
    SharedRun<TurnTicket> _fetch;
    Timer _refresh;
};

std::unique_ptr<TurnTickets> makeTurnTickets(Api &api);

// The stack the ICE list goes to; this build's is Linux (a bare "linux" is a macro to moc).
enum class CallPlatform { macos, windows, linuxDesktop };
inline constexpr CallPlatform kCallPlatform = CallPlatform::linuxDesktop;

// The list for a native WebRTC stack. On macOS as given; elsewhere one entry per URL, no STUN,
// TURN over UDP first, then over TCP, then TLS, then the rest, at most 8 (the cut told to log).
QList<QJsonObject> nativeIceServers(const QList<QJsonObject> &servers, CallPlatform platform,
                                    const std::function<void(const QString &)> &log = {});
// Each TURN URL of the list as one webrtcbin "add-turn-server" URI
// ("turn://user:credential@host:port?transport=udp"), user and credential percent-encoded.
QStringList webrtcIceUris(const QList<QJsonObject> &servers);

} // namespace doz
