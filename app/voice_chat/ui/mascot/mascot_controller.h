#pragma once

// Turns the voice chat's state into the mascot's pose, face and microphone level, and blends one
// pose into the next over four beats. It tells a change only when the pose, the face, the level
// step or the style really changed.

#include "base/value_notifier.h"
#include "voice_chat/ui/mascot/mascot_frame.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace doz {

class AppState;
class PacedLoop;
class VoiceChatDriver;

// What the mascot reads of a voice chat.
class MascotSource {
public:
    virtual ~MascotSource();
    virtual VoiceChatState state() const = 0;
    virtual bool muted() const = 0;
    // The microphone level in dBFS; none once the chat is gone.
    virtual ValueNotifier<double> *level() const = 0;
    virtual std::optional<qint64> readingId() const = 0;
    virtual QString readingText() const = 0;
    // Runs fn at every change of the chat while context lives.
    virtual QMetaObject::Connection listen(QObject *context, std::function<void()> fn) const = 0;
    virtual bool sameAs(const MascotSource &other) const = 0;
};

// One voice chat driver seen as a mascot source; two are the same when they wrap one driver.
class DriverMascotSource final : public MascotSource {
public:
    explicit DriverMascotSource(VoiceChatDriver *driver);
    ~DriverMascotSource() override;

    VoiceChatDriver *driver() const;
    VoiceChatState state() const override;
    bool muted() const override;
    ValueNotifier<double> *level() const override;
    std::optional<qint64> readingId() const override;
    QString readingText() const override;
    QMetaObject::Connection listen(QObject *context, std::function<void()> fn) const override;
    bool sameAs(const MascotSource &other) const override;

private:
    QPointer<VoiceChatDriver> _driver;
};

class MascotController final : public ValueSignal {
public:
    using StyleOf = std::function<MascotStyle()>;
    static constexpr int kTransitionSteps = 4;

    MascotController(std::shared_ptr<MascotSource> source, StyleOf styleOf, AppState *appState);
    ~MascotController() override;

    // styleOf is always taken; a null source or appState keeps the current one.
    void attach(std::shared_ptr<MascotSource> source, StyleOf styleOf, AppState *appState);

    MascotStyle style() const { return _style; }
    MascotPose pose() const { return _pose; }
    MascotMood mood() const { return _mood; }
    // The microphone level in twelve steps, 0..11; 0 unless it is followed.
    int levelStep() const { return _levelStep; }
    bool active() const { return _active; }
    void setActive(bool active);
    bool reduceMotion() const { return _reduceMotion; }
    void setReduceMotion(bool reduce);
    bool transitioning() const { return _transitioning; }
    // 0..4; 4 when no blend runs.
    double step() const { return _step; }
    // How many times a reply's mood was read (diagnostics).
    int moodReadings() const { return _moodReadings; }

    // The frame to draw for the loops' phases; the blend of a running transition.
    MascotFrame frameFor(double blinkPhase, double motionPhase);

    static int levelStepOf(double dbfs);
    // Beats the transitions of every mascot.
    static PacedLoop &_transitionLoop();

private:
    void _listenSource();
    void _sourceChanged();
    void _styleChanged();
    void _flagsChanged();
    void _readMood();
    void _syncLevel();
    void _stopLevel();
    void _levelChanged();
    void _nextStep();
    void _cancelTransition();
    void _stopTransitionBeat();

    std::shared_ptr<MascotSource> _source;
    StyleOf _styleOf;
    QPointer<AppState> _appState;
    QMetaObject::Connection _sourceLink;
    QMetaObject::Connection _styleLink;
    QMetaObject::Connection _levelLink;
    ValueNotifier<double> *_levelSource = nullptr;
    MascotStyle _style;
    MascotPose _pose;
    MascotMood _mood = MascotMood::neutral;
    std::optional<std::pair<std::optional<qint64>, QString>> _lastReading;
    MascotMood _readingMood = MascotMood::neutral;
    int _moodReadings = 0;
    int _levelStep = 0;
    bool _active = true;
    bool _reduceMotion = false;
    bool _transitioning = false;
    std::optional<MascotFrame> _fromFrame;
    std::optional<MascotFrame> _lastFrame;
    double _step = kTransitionSteps;
    std::optional<quint64> _transitionListener;
};

} // namespace doz
