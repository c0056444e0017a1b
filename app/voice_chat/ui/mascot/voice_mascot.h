#pragma once

// The voice chat panel's mascot: it follows one voice chat through its controller, picks the loop
// that moves it (blinks at rest and while listening quietly, dots while the bot works, hops while
// a reply is read, none while the level drives it or nothing may move), and buys one more beat so
// that a loop entering its rest shows the rest frame. Once drawing has failed anywhere it shows
// its fallback instead.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "voice_chat/ui/mascot/mascot_frame.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QPainter;

namespace doz {

class AppState;
class DriverMascotSource;
class MascotController;
class MascotPaintCache;
class MascotPainter;
class PacedListenableBuilder;
class PacedLoop;
class PacedLoopBuilder;

class VoiceMascot : public QWidget {
    Q_OBJECT
public:
    struct Args {
        std::shared_ptr<DriverMascotSource> source;
        AppState *appState = nullptr;
        std::function<MascotStyle()> styleOf;
        int size = 176;
        QWidget *fallback = nullptr; // taken over; shown once drawing has failed
        QString label;
    };

    explicit VoiceMascot(Args args, QWidget *parent = nullptr);
    ~VoiceMascot() override;

    // The panel built again: a different chat, style callback or app state is followed.
    void reconfigure(Args args);

    // The loops every mascot shares, made on first use.
    static PacedLoop &speakLoop();
    static PacedLoop &thinkLoop();
    static PacedLoop &blinkLoop();
    static PacedLoop &_exitBeatLoop();
    static constexpr bool enabled = true;

    // What it does now: none once drawing failed.
    MascotController *controller() const;
    bool failed() const { return _failed; }
    // The loop that drives the frame (none while still) and the loop whose exit beat is held.
    PacedLoop *loop() const { return _loop; }
    PacedLoop *heldExitBeat() const { return _exitBeatHeld; }
    // The frame painted last.
    std::optional<MascotFrame> paintedFrame() const;

protected:
    bool event(QEvent *event) override;

private:
    class Canvas;

    void _syncFlags();
    void _rebuild();
    MascotPainter _painterNow();
    void _paint(QPainter &painter);
    void _keepExitBeat(PacedLoop *loop, double value);
    void _exitBeat();
    void _stopExitBeat();
    void _onFailure();
    void _showFallback();

    Args _args;
    std::unique_ptr<MascotPaintCache> _cache;
    std::unique_ptr<MascotController> _controller;
    QMetaObject::Connection _lifecycle;
    bool _isForeground = true;
    bool _tickerEnabled = true;
    bool _failed = false;
    bool _failPending = false;
    PacedLoop *_loop = nullptr;
    PacedLoop *_exitBeatHeld = nullptr;
    std::optional<quint64> _exitBeatListener;
    std::optional<double> _blinkStart;
    QWidget *_boundary = nullptr;
    Canvas *_canvas = nullptr;
    QPointer<QWidget> _fallback;
    std::unique_ptr<PacedLoopBuilder> _loopBuilder;
    std::unique_ptr<PacedListenableBuilder> _rebuilds;
    std::unique_ptr<MascotPainter> _painted;
};

} // namespace doz
