#pragma once

// Where the user's utterances begin and end, decided frame by frame from each 50 ms frame's level
// and the speech model's vote. It adapts to the room with a noise floor, asks for more margin while
// the assistant's own voice may leak into the microphone, supports hold-to-talk and cuts an
// utterance at two minutes. Times are milliseconds of its own clock, counted from the last reset.

#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace doz {

// An utterance begins.
struct VadSpeechStart {
    int at = 0;
    int onset = 0;
    bool operator==(const VadSpeechStart &) const = default;
};
// An utterance begins while the assistant speaks.
struct VadBargeIn {
    int at = 0;
    int onset = 0;
    bool operator==(const VadBargeIn &) const = default;
};
// The utterance is over and worth sending; onset is the end of its speech.
struct VadSpeechEnd {
    int at = 0;
    int onset = 0;
    std::optional<int> speechMs; // none for a hold-to-talk end
    bool forced = false;         // cut at two minutes
    bool operator==(const VadSpeechEnd &) const = default;
};
// What was captured was not speech; onset is where the capture began.
struct VadNoise {
    int at = 0;
    int onset = 0;
    bool operator==(const VadNoise &) const = default;
};
using VadSignal = std::variant<VadSpeechStart, VadBargeIn, VadSpeechEnd, VadNoise>;

// "VadSpeechStart(at 2250, onset 2000)", "VadSpeechEnd(at 120000, onset 120000, 2 min)".
QString toString(const VadSignal &signal);

class Vad {
public:
    static constexpr int kFrameMs = 50;

    // Silence lengths the user may choose lie in 600..2500 ms.
    static int clampSilence(int ms);

    Vad();

    int silenceMs() const { return _silenceMs; }
    void setSilenceMs(int ms) { _silenceMs = clampSilence(ms); }
    bool bargeIn() const { return _bargeIn; }
    void setBargeIn(bool on) { _bargeIn = on; }
    bool holdToTalk() const { return _holdToTalk; }
    void setHoldToTalk(bool on) { _holdToTalk = on; }
    // A speech model votes: the start margin drops and the vote counts for speech.
    bool modelPresent() const { return _modelPresent; }
    void setModelPresent(bool on) { _modelPresent = on; }

    // One 50 ms frame: its level in dBFS and the speech vote (always true without a model).
    QList<VadSignal> add(double level, bool voice = true);
    // The room's quiet level: the median of the last quiet frames, never below -70.
    double noiseFloor() const;
    void reset();

    bool speaking() const { return _speaking; }
    void setSpeaking(bool speaking);
    void playbackStarted();
    void playbackStopped();

    std::optional<VadSignal> holdStart();
    std::optional<VadSignal> holdEnd();

    bool capturing() const { return _capturing; }
    // How long the utterance being captured has spoken so far.
    int speechLength() const { return _lastSpeech - _captureStart; }
    // The microphone took or dropped the utterance itself: back to listening without a signal.
    void endCapture();

private:
    int voiced(int spanMs) const;
    void beginCapture(int onset, int now, int voicedCount);
    void clearCandidate();

    int _silenceMs = 1200;
    bool _bargeIn = true;
    bool _holdToTalk = false;
    bool _modelPresent = false;

    int _clock = 0;
    QList<double> _floor;
    bool _speaking = false;
    bool _playing = false;
    std::optional<int> _playStart;
    std::optional<int> _playStop;
    std::optional<qint64> _playStopWall;
    std::optional<int> _candidate;
    QList<bool> _votes;
    bool _capturing = false;
    int _captureStart = 0;
    int _lastSpeech = 0;
    std::optional<int> _loudRun;
    int _voicedCount = 0;
};

} // namespace doz
