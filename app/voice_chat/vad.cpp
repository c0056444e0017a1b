/*
 * Turns a stream of 50 ms frames into signals for the start and end of speech. While idle, add()
 * gathers a candidate from frames louder than the noise floor plus a margin and opens a capture
 * once enough of them were voiced; while capturing it waits for silence or the length limit. The
 * hold calls open and close a capture by hand, and the speaking and playback calls tell add() when
 * to expect echo. Time advances only with added frames, so the other calls stamp their times with
 * the end of the last one.
 */
#include "voice_chat/vad.h"

#include "engine/clock.h"

#include <algorithm>
#include <cmath>

namespace doz {

namespace {

constexpr double kVadSilentDb = -100;
constexpr double kVadFloorMinDb = -70;
constexpr int kVadFloorFrames = 40;
constexpr double kVadCaptureMarginDb = 6;
constexpr double kVadSpeakingMarginDb = 18;
constexpr double kVadModelMarginDb = 8;
constexpr double kVadLoudnessMarginDb = 12;
constexpr int kVadSpeechRunMs = 150;
constexpr int kVadStartMs = 250;
constexpr int kVadBargeInMs = 300;
constexpr int kVadPlaybackSettleMs = 1200;
constexpr int kVadReplyGapMs = 1000;
constexpr int kVadMaxCaptureMs = 120'000;
// Must cover the longest span voiced() is asked for: the 300 ms of a barge-in are six frames.
constexpr int kVadVoteWindow = 6;
constexpr int kVadMinVoiced = 5;

QString vadTimes(const char *kind, int at, int onset)
{
    return QString::fromLatin1(kind) + QStringLiteral("(at ") + QString::number(at) + QStringLiteral(", onset ")
           + QString::number(onset);
}

} // namespace

QString toString(const VadSignal &signal)
{
    if (const auto *s = std::get_if<VadSpeechStart>(&signal))
        return vadTimes("VadSpeechStart", s->at, s->onset) + QLatin1Char(')');
    if (const auto *s = std::get_if<VadBargeIn>(&signal))
        return vadTimes("VadBargeIn", s->at, s->onset) + QLatin1Char(')');
    if (const auto *s = std::get_if<VadSpeechEnd>(&signal))
        return vadTimes("VadSpeechEnd", s->at, s->onset)
               + (s->forced ? QStringLiteral(", 2 min)") : QStringLiteral(")"));
    const auto &noise = std::get<VadNoise>(signal);
    return vadTimes("VadNoise", noise.at, noise.onset) + QLatin1Char(')');
}

int Vad::clampSilence(int ms)
{
    return std::clamp(ms, 600, 2500);
}

Vad::Vad() = default;

double Vad::noiseFloor() const
{
    if (_floor.isEmpty())
        return kVadFloorMinDb;
    QList<double> sorted = _floor;
    std::sort(sorted.begin(), sorted.end());
    const qsizetype n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    // Digital silence would otherwise pull the floor down to -100 and let faint sounds pass the
    // margin.
    return std::max(median, kVadFloorMinDb);
}

QList<VadSignal> Vad::add(double level, bool voice)
{
    // NaN would break the ordering that the median's sort relies on, so it counts as silence, as
    // do levels below -100.
    if (std::isnan(level) || level < kVadSilentDb)
        level = kVadSilentDb;
    const int t0 = _clock * kFrameMs;
    ++_clock;
    const int t = t0 + kFrameMs;
    const double floor = noiseFloor();
    // Taken before the state changes, so the frame that ends a capture stays out of the noise
    // floor.
    const bool wasCapturing = _capturing;
    QList<VadSignal> out;

    if (_capturing) {
        const bool loud = level >= floor + kVadCaptureMarginDb;
        if (loud && voice)
            ++_voicedCount;
        if (loud) {
            if (!_loudRun)
                _loudRun = t0;
            // A lone click is not speech: only the third loud frame in a row moves the last speech.
            if (t - *_loudRun >= kVadSpeechRunMs && (!_modelPresent || voice))
                _lastSpeech = t;
        } else {
            _loudRun.reset();
        }
        // Silence is counted from the last speech: with 1200 ms and speech up to 2250, the frame
        // ending at 3450 closes the capture. In hold-to-talk only the length limit ends it here.
        if (_holdToTalk || t - _lastSpeech < _silenceMs) {
            if (t - _captureStart >= kVadMaxCaptureMs) {
                if (_holdToTalk || _voicedCount >= kVadMinVoiced)
                    out.append(VadSpeechEnd{t, t, t - _captureStart, true});
                else
                    out.append(VadNoise{t, _captureStart});
                endCapture();
            }
        } else {
            // An automatic start brings its votes along, so a capture opened with three needs two
            // more voiced loud frames to be sent; otherwise it is reported as noise.
            if (_voicedCount >= kVadMinVoiced)
                out.append(VadSpeechEnd{t, _lastSpeech, _lastSpeech - _captureStart, false});
            else
                out.append(VadNoise{t, _captureStart});
            endCapture();
        }
    } else {
        // Over a floor of -70 a frame must reach -58 without a model, -62 with one and -52 while
        // the assistant speaks; once capturing, -64 counts as loud.
        const double margin = _speaking ? kVadSpeakingMarginDb
                                        : (_modelPresent ? kVadModelMarginDb : kVadLoudnessMarginDb);
        // The assistant's first words in the room's echo are not the user's: wait until its audio settled.
        if (_speaking && (!_playing || !_playStart || t0 - *_playStart < kVadPlaybackSettleMs)) {
            clearCandidate();
        } else if (level >= floor + margin) {
            if (!_candidate)
                _candidate = t0;
            _votes.append(voice);
            if (_votes.size() > kVadVoteWindow)
                _votes.removeFirst();
        } else {
            clearCandidate();
        }
        if (_candidate && !_holdToTalk) {
            if (!_speaking) {
                const int votes = voiced(kVadStartMs);
                // Takes five loud frames in a row, with three of the last five voiced. A run from
                // 2000 starts speech at 2250 with onset 2000; if the votes suffice only at 2400,
                // the onset moves to 2150.
                if (t - *_candidate >= kVadStartMs && votes >= 3) {
                    const int onset = std::max(*_candidate, t - kVadStartMs);
                    out.append(VadSpeechStart{t, onset});
                    beginCapture(onset, t, votes);
                }
            } else if (_bargeIn) {
                const int votes = voiced(kVadBargeInMs);
                // Over the assistant's voice it takes six loud frames in a row, with four of the
                // last six voiced.
                if (t - *_candidate >= kVadBargeInMs && votes >= 4) {
                    const int onset = std::max(*_candidate, t - kVadBargeInMs);
                    out.append(VadBargeIn{t, onset});
                    beginCapture(onset, t, votes);
                }
            }
        }
    }

    // Speech and the assistant's silence-to-be are not the room's quiet; its playing voice, with
    // barge-in on, is: the floor rises with the echo the user must talk over.
    if (!wasCapturing && !(_speaking && (!_bargeIn || !_playing))) {
        _floor.append(level);
        if (_floor.size() > kVadFloorFrames)
            _floor.removeFirst();
    }
    return out;
}

int Vad::voiced(int spanMs) const
{
    const qsizetype span = std::min<qsizetype>(spanMs / kFrameMs, _votes.size());
    return int(std::count(_votes.end() - span, _votes.end(), true));
}

void Vad::beginCapture(int onset, int now, int voicedCount)
{
    _capturing = true;
    _captureStart = onset;
    _lastSpeech = now;
    _voicedCount = voicedCount;
    _loudRun.reset();
    _candidate.reset();
}

void Vad::endCapture()
{
    _capturing = false;
    _loudRun.reset();
    clearCandidate();
}

void Vad::clearCandidate()
{
    _candidate.reset();
    _votes.clear();
}

void Vad::setSpeaking(bool speaking)
{
    // A repeated value must not wipe the playback times. A real change drops them and the
    // candidate but leaves a running capture alone.
    if (speaking == _speaking)
        return;
    _speaking = speaking;
    _playing = false;
    _playStart.reset();
    _playStop.reset();
    _playStopWall.reset();
    clearCandidate();
}

void Vad::playbackStarted()
{
    if (!_speaking || _playing)
        return;
    const int now = _clock * kFrameMs;
    // The pieces of one reply read one after another count as one playback.
    const bool newRun = !_playStart
                        || (_playStop
                            && (now - *_playStop > kVadReplyGapMs
                                || Clock::current().nowMs() - *_playStopWall > kVadReplyGapMs));
    // Only a new run restarts the 1200 ms of settling. The wall clock is consulted as well because
    // the frame clock stands still while no frames come.
    if (newRun)
        _playStart = now;
    _playing = true;
    clearCandidate();
}

void Vad::playbackStopped()
{
    if (!_playing)
        return;
    _playing = false;
    _playStop = _clock * kFrameMs;
    _playStopWall = Clock::current().nowMs();
    clearCandidate();
}

std::optional<VadSignal> Vad::holdStart()
{
    if (_capturing || (_speaking && !_bargeIn))
        return std::nullopt;
    const int now = _clock * kFrameMs;
    beginCapture(now, now, 0);
    return VadSpeechStart{now, now};
}

std::optional<VadSignal> Vad::holdEnd()
{
    if (!_capturing)
        return std::nullopt;
    endCapture();
    const int now = _clock * kFrameMs;
    return VadSpeechEnd{now, now, std::nullopt, false};
}

void Vad::reset()
{
    _clock = 0;
    // The old start could lie ahead of the restarted clock, so playback that is still running
    // settles anew from zero.
    _playStart = _playing ? std::optional<int>(0) : std::nullopt;
    _playStop.reset();
    _playStopWall.reset();
    _floor.clear();
    endCapture();
}

} // namespace doz
