#pragma once

// The neural half of voice-activity detection: a small speech/no-speech network (Silero VAD v5 for
// 16 kHz) evaluated in our own arithmetic from the weights asset, and the per-frame features the
// microphone hands to the detector. Loudness alone takes a slammed door for a voice.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

namespace doz {

// The weights file is not the one the network reads.
class SpeechModelFormatError : public std::runtime_error {
public:
    SpeechModelFormatError() : std::runtime_error("Silero VAD weights: not a v5 16 kHz file") {}
};

// The weights asset could not be read.
class SpeechModelUnreadable : public std::runtime_error {
public:
    explicit SpeechModelUnreadable(const QString &path) : std::runtime_error(path.toStdString()) {}
};

class SpeechModel {
public:
    // Samples per evaluation: 32 ms at 16 kHz.
    static constexpr int kChunk = 512;

    virtual ~SpeechModel();
    // The speech probability (0..1) of kChunk samples in -1..1; carries the recurrent state on.
    virtual double process(const float *samples) = 0;
    // Back to the state of a fresh model, as before any audio.
    virtual void resetState() = 0;
};

// The network itself. Rows are packed at load time into groups of four single-precision values so
// that each product runs in four independent lanes; nothing is allocated per chunk.
class SileroVad final : public SpeechModel {
public:
    static constexpr qsizetype kFileBytes = 974348;

    // Throws SpeechModelFormatError unless weights is a whole v5 16 kHz file.
    explicit SileroVad(QByteArrayView weights);
    ~SileroVad() override;

    double process(const float *samples) override;
    void resetState() override;

private:
    struct Conv {
        int in = 0;
        int out = 0;
        int stride = 1;
        int groups = 0;           // groups of four per packed row
        std::vector<float> rows;  // out rows of in x 3 taps, zero-padded to groups x 4
        std::vector<double> bias; // out
    };

    void spectrum();
    void convolve(const Conv &conv, const double *input, int steps, double *output);
    void lstmStep();

    Conv _conv[4];
    std::vector<float> _wIh;   // 512 rows of 32 groups of four
    std::vector<float> _wHh;   // the same for the hidden input
    std::vector<double> _bias; // input bias + hidden bias, 512
    std::vector<double> _decW; // 128
    double _decB = 0;
    std::vector<double> _window; // periodic Hann, 256
    std::vector<double> _cos;    // 128 twiddles
    std::vector<double> _sin;
    std::vector<int> _reversed; // 8-bit bit reversal of 0..255

    // State carried from chunk to chunk.
    std::vector<double> _context; // the last 64 samples of the previous chunk
    std::vector<double> _h;       // 128
    std::vector<double> _c;       // 128

    // Working buffers, made once.
    std::vector<double> _padded; // 640
    std::vector<double> _re;     // 256
    std::vector<double> _im;     // 256
    std::vector<double> _mag;    // 129 channels x 4 frames
    std::vector<float> _patch;   // one output step's inputs, packed like a row
    std::vector<double> _act1;   // 128 x 4
    std::vector<double> _act2;   // 64 x 2
    std::vector<double> _act3;   // 64
    std::vector<double> _act4;   // 128, the features
    std::vector<double> _gates;  // 512
    std::vector<float> _x;       // features as 32 groups of four
    std::vector<float> _hx;      // h as 32 groups of four
};

// A model built from the weights' bytes; throws SpeechModelFormatError.
std::shared_ptr<SpeechModel> makeSpeechModel(QByteArrayView weights);

// The model over the weights asset, read once per process (callers share the pending read) and built
// anew for each caller, or none: a failure is logged, dropped, and tried again by the next call.
QCoro::Task<std::shared_ptr<SpeechModel>> loadSpeechModel();

// What one 50 ms frame of the microphone was.
struct VoiceFrame {
    double level = -100;     // dBFS
    double probability = -1; // -1 when no chunk was evaluated
    bool voiced = false;

    QString toString() const; // "VoiceFrame(-23.4 dB, p 0.91, voice)"
};

// Between the microphone and the detector: measures each frame, gathers samples into model chunks,
// and runs the model only when the gate lets the frame through.
class VoiceFeatures {
public:
    static constexpr double kThreshold = 0.6;

    explicit VoiceFeatures(std::shared_ptr<SpeechModel> model);
    ~VoiceFeatures();

    // One frame of 16-bit little-endian PCM; gate is asked once with the frame's level.
    VoiceFrame analyze(QByteArrayView pcm, const std::function<bool(double)> &gate);
    // Chunks the model has processed, priming runs included.
    int runCount() const { return _runs; }

private:
    std::shared_ptr<SpeechModel> _model;
    std::vector<float> _chunk; // the chunk being filled
    int _fill = 0;
    std::vector<float> _history; // the last three completed chunks, oldest first
    int _historyCount = 0;
    bool _warm = false;
    int _runs = 0;
};

} // namespace doz
