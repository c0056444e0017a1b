#pragma once

// A group call that rings here: the desktop call notification with answer and decline, and the
// incoming tone looped while the ring lasts. The binder lives exactly as long as one ring of the
// room controller; the room call host makes it and lets it go. roomRingSubtitle says who calls and
// how many are in, for the notification and the in-app ring card alike.

// Qt first: moc reads this header.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AssetCues;
class CallRinger;
class RoomCalls;
struct RoomRing;

// "{name} đang gọi nhóm", then how many are in when the ring's room is known with people in it.
QString roomRingSubtitle(const RoomCalls *calls, const RoomRing &ring,
                         const QString &separator = QStringLiteral(" · "));

class RoomRingBinder final : public QObject {
public:
    // The longest the tone loops: 23 plays.
    static constexpr int kTonePlays = 23;
    // A play shorter than this ends the loop: a missing or broken sound must not spin.
    static constexpr qint64 kShortestPlayMs = 1000;

    using NewCues = std::function<std::shared_ptr<AssetCues>()>;

    // Presents the controller's ring at once and follows it.
    RoomRingBinder(NewCues newCues, bool playSound, CallRinger *ringer, RoomCalls *calls,
                   std::function<void()> bringToFront, QObject *parent = nullptr);
    ~RoomRingBinder() override;

    // Takes the notification away and stops the tone; nothing afterwards. Idempotent.
    void dispose();
    bool playSound() const { return _playSound; }
    // The ring's session now presented.
    const std::optional<QString> &ringingSession() const { return _ringingSession; }

private:
    void _changed();
    void _end();
    void _pressed(bool answer, const QString &callId);
    bool _current(const std::shared_ptr<AssetCues> &cues, const QString &session, int generation) const;
    std::optional<QString> _ringSession() const;
    static QCoro::Task<> _play(QPointer<RoomRingBinder> self, std::shared_ptr<AssetCues> cues, QString session,
                               int generation);
    static QCoro::Task<> _accept(QPointer<RoomRingBinder> self, QString session);

    QPointer<RoomCalls> _calls;
    QPointer<CallRinger> _ringer;
    NewCues _newCues;
    std::function<void()> _bringToFront;
    bool _playSound;
    QMetaObject::Connection _listening;
    QMetaObject::Connection _actionsSubscription;
    std::optional<QString> _ringingSession;
    std::optional<QString> _acceptingSession;
    std::shared_ptr<AssetCues> _cues;
    bool _disposed = false;
    int _playGen = 0;
};

} // namespace doz
