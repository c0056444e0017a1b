#pragma once

// The settings block of this computer's microphone and speaker: two pickers, a live level meter of
// the microphone and a test sound on the speaker. It opens the microphone for its meter only while
// it is live (on screen in its scroll view, the window active, the app in front, animations on) and
// nothing else records; while the composer records or a voice chat runs the meter follows their
// levels instead. Every choice goes through the app's AudioDevices; the block stores nothing.

#include "base/serial_chain.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

class QAbstractButton;
class QAbstractScrollArea;
class QLabel;
class QMenu;

namespace doz {

class AppState;
class AudioDevices;
class AudioEngine;
class MenuGuard;
class MenuController;

class AudioDevicesSection final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCells = 28;
    static constexpr int kChunkBytes = 1920; // 60 ms of 16 kHz mono PCM16
    static constexpr qint64 kPeakHoldMs = 1000;

    explicit AudioDevicesSection(AppState &state, QWidget *parent = nullptr);
    ~AudioDevicesSection() override;

    // (lit cells, peak cell), each 0..28.
    std::pair<int, int> meterValue() const { return _meter; }
    // "14 / 28": the meter's value for assistive technology.
    QString meterValueText() const;
    bool live() const { return _live; }
    bool watching() const { return bool(_stopWatching); }
    // The section's own microphone stream flows.
    bool meterRunning() const;
    bool meterFailed() const { return _meterFailed; }
    bool testing() const { return _testing; }
    bool testFailed() const { return _testFailed; }
    QMenu *inputMenu() const;
    QMenu *outputMenu() const;

    // A level in dBFS into lit cells and the held peak (only while live).
    void _level(double dbfs);
    // Brings watching, the level source and the own meter in line with what is now so.
    void _sync();
    // "Cho phép micro": asks for the permission, prompting.
    QCoro::Task<> _allowMic();
    // The test button.
    void _toggleTest();
    // Completes once the own meter's queued opens and closes are done.
    QCoro::Task<> meterSettled();

    struct OwnMeter;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void _changed();
    void _rebuild();
    void _fillMenus();
    void _scheduleVisibility();
    void _checkVisibility();
    void _followScroll();
    bool _ownMeterWanted() const;
    std::optional<QString> _inputId() const;
    bool _meterSettled() const;
    QCoro::Task<> _reconcileMeter();
    void _measure(const std::shared_ptr<OwnMeter> &meter, const QByteArray &pcm);
    void _meterError(const std::shared_ptr<OwnMeter> &meter);
    void _closeOwnMeter();
    void _followLevels();
    void _unfollow();
    void _setMeter(int lit, int peak);
    QCoro::Task<> _playStep(int generation);
    void _stopTest();
    void _testError();

    enum class Follow { none, voiceChat, recording };

    AppState &_state;
    QPointer<AudioDevices> _devices;
    std::pair<int, int> _meter{0, 0};
    std::optional<qint64> _peakAt;
    bool _visible = false;
    bool _appResumed = true;
    bool _windowActive = true;
    bool _live = false;
    std::function<void()> _stopWatching;
    Follow _follow = Follow::none;
    QMetaObject::Connection _followed;
    QPointer<QObject> _followedSource;
    std::shared_ptr<OwnMeter> _own;
    bool _needsPermission = false;
    bool _meterFailed = false;
    std::optional<bool> _lastWish;
    std::optional<QString> _lastDevice;
    SerialChain _meterChain;
    bool _reconcileQueued = false;
    bool _testing = false;
    bool _testFailed = false;
    int _testGen = 0;
    SerialChain _testChain;
    std::shared_ptr<AudioEngine> _testPlayer;
    bool _disposed = false;
    bool _visibilityPending = false;
    QPointer<QAbstractScrollArea> _scrolled;

    MenuGuard *_guard = nullptr;
    MenuController *_inMenu = nullptr;
    MenuController *_outMenu = nullptr;
    QAbstractButton *_inPicker = nullptr;
    QAbstractButton *_outPicker = nullptr;
    QLabel *_bluetoothNote = nullptr;
    QWidget *_allow = nullptr;
    QWidget *_meterRow = nullptr;
    QWidget *_meterView = nullptr;
    QLabel *_meterErrorText = nullptr;
    QAbstractButton *_test = nullptr;
    QLabel *_testErrorText = nullptr;
    QWidget *_hintOff = nullptr;
};

} // namespace doz
