#pragma once

// A one-to-one call over every page: the call screen in a column beside the app on a wide window or
// laid over it on a narrow one, the call bar on top once minimised, the call's tones, the end card
// closed after a short while, and the ring notifications. The app under it is moved between the
// layouts, never made again, so it keeps its state. Back on the top page and Escape minimise.

// Qt first: moc reads this header.
#include <QObject>
#include <QWidget>

#include "calls/call_controller.h"
#include "engine/clock.h"
#include "voice/mic_help.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

class AppState;
class AssetCues;
class CallBar;
class CallRingBinder;
class CallRinger;
class CallScreen;
class Gate;
class InsteadOfPop;
class Route;
class TickerMode;
class VoiceChatRoutes;
enum class VoiceSound;

class CallHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 1000;
    static constexpr int kColumnWidth = 380;
    static constexpr qint64 kRingPeriodMs = 1500;
    static constexpr qint64 kIncomingPeriodMs = 2000;
    static constexpr qint64 kNativeRingWaitMs = 500;
    static constexpr qint64 kQuickCloseMs = 1500;
    static constexpr qint64 kSlowCloseMs = 4000;

    // child: the app inside (the voice chat host); routes: none is voiceChatRoutes.
    CallHost(AppState &state, QWidget *child, VoiceChatRoutes *routes = nullptr, QWidget *parent = nullptr);
    ~CallHost() override;

    CallController *controller() const { return _controller; }
    bool minimized() const { return _minimized; }
    // The call screen covers the app.
    bool covering() const { return _cover; }
    CallRingBinder *ringBinder() const { return _binder.get(); }
    // The platform's ringer, made once.
    CallRinger *ringer() const { return _ringer.get(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _bind();
    void _changed();
    void _onPhase(CallPhase old, const QString &oldId, CallPhase phase);
    void _minimize();
    void _restore();
    void _syncClose();
    void _rebuild();
    void _backSync();
    bool _escape();
    bool _onScreen() const;

    // Tones.
    bool _tonesAllowed() const;
    void _incomingTone();
    QCoro::Task<> _waitNativeRing(QCoro::Task<> pending, int generation);
    void _loop(VoiceSound sound);
    void _replay(int generation);
    QCoro::Task<> _loopPlay(int generation, VoiceSound sound, qint64 startedAt);
    void _stopLoop();
    QCoro::Task<> _play(VoiceSound sound);
    void _cue(VoiceSound sound);
    void _releaseCues();

    AppState &_state;
    VoiceChatRoutes *_routes;
    QPointer<CallController> _controller;
    QMetaObject::Connection _listening;
    QMetaObject::Connection _gone;
    std::unique_ptr<CallRinger> _ringer;
    std::unique_ptr<CallRingBinder> _binder;
    bool _minimized = false;
    std::optional<MicHelp> _dismissedHelp;
    CallPhase _lastPhase;
    QString _lastCallId;
    int _lastShow = 0;
    bool _cover = false;
    std::unique_ptr<InsteadOfPop> _back;
    std::function<void()> _escapeRemover;

    std::shared_ptr<AssetCues> _cues;
    std::shared_ptr<Gate> _lastCue;
    std::optional<VoiceSound> _looping;
    int _loopGeneration = 0;
    int _nativeWait = 0;
    Timer _loopTimer;
    Timer _closeTimer;
    bool _closeArmed = false;

    QWidget *_app = nullptr;
    QWidget *_row;
    QWidget *_stack;
    QWidget *_childBox;
    QWidget *_coverBox;
    QWidget *_column;
    QPointer<CallScreen> _screen;
    QPointer<CallBar> _bar;
    TickerMode *_tickers;
};

} // namespace doz
