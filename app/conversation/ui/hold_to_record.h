#pragma once

// Hold-to-record on the microphone button, for composers whose press starts a held recording: the
// recording runs while the pointer is down, dragging up locks it hands-free, dragging far left
// cancels it, letting go sends it (or, under half a second, drops it with a hint). The desktop
// composer records on a click and never makes one.

#include <QObject>
#include <QPointF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class ComposerVoice;
class Timer;

class HoldToRecord : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<QCoro::Task<>()> send;   // the composer's send of the chat's recording
        std::function<QCoro::Task<>()> cancel; // the composer's cancel, with its undo
    };
    static constexpr qreal kLockLift = 64;
    static constexpr qint64 kHintMs = 2500;

    HoldToRecord(ComposerVoice &voice, qint64 chatId, Actions actions, QObject *parent = nullptr);
    ~HoldToRecord() override;

    // The pointer went down on the microphone at (composer coordinates).
    QCoro::Task<> press(QPointF at);
    // The pointer moved; width is the composer's.
    void move(QPointF at, qreal width);
    QCoro::Task<> release();
    // The system took the pointer away: the recording is kept for review.
    void pointerCancelled();

    // The hint shown above the composer after a too-short hold, while it shows.
    std::optional<QString> hint() const { return _hint; }

signals:
    void hintChanged();

private:
    void _setHint(std::optional<QString> hint);
    bool _mine() const;

    ComposerVoice &_voice;
    qint64 _chatId;
    Actions _actions;
    std::optional<QPointF> _from; // where the running hold began; none when no hold runs
    std::optional<QString> _hint;
    std::unique_ptr<Timer> _hintTimer;
};

} // namespace doz
