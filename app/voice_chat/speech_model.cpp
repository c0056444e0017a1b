/*
 * Runs a small neural network over microphone audio to estimate whether it holds speech.
 * loadSpeechModel reads the weights, keeps the bytes for later calls and builds a SileroVad from
 * them; VoiceFeatures cuts incoming PCM into chunks and feeds them to the model. A process call
 * runs a windowed FFT, four convolutions, an LSTM step and a final sigmoid. The context samples,
 * _h and _c pass from one chunk to the next, so chunks must arrive in order and resetState belongs
 * before audio that does not follow on.
 */
#include "voice_chat/speech_model.h"

#include "base/asset_paths.h"
#include "base/debug_log.h"
#include "base/pending.h"
#include "base/pool_job.h"
#include "base/shared_run.h"
#include "voice/pcm_level.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <numbers>
#include <optional>
#include <utility>

namespace doz {

namespace {

constexpr int kSileroContext = 64;
constexpr int kSileroFft = 256;
constexpr int kSileroHop = 128;
constexpr int kSileroFrames = 4;
// The spectrum of real input mirrors itself past the middle, so 129 of the 256 bins carry all of
// it.
constexpr int kSileroBins = kSileroFft / 2 + 1;
// Four frames of 256 values at a hop of 128 reach 3 * 128 + 256 = 640 values, which the padded
// chunk has to cover.
constexpr int kSileroPadded = kSileroContext + SpeechModel::kChunk + kSileroContext;
constexpr int kSileroHidden = 128;
// Four blocks of 128 rows, in the order lstmStep reads them: input gate, forget gate, candidate,
// output gate.
constexpr int kSileroGates = 4 * kSileroHidden;
constexpr int kSileroLaneGroups = kSileroHidden / 4;

// Little-endian float32 values read in order from the weights file.
class SileroReader {
public:
    explicit SileroReader(QByteArrayView bytes) : _bytes(bytes) {}

    // The end of the data is not checked here, so the caller must have compared the size first, as
    // the SileroVad constructor does.
    float next()
    {
        const auto bits = qFromLittleEndian<quint32>(_bytes.data() + _at);
        _at += 4;
        return std::bit_cast<float>(bits);
    }
    std::vector<float> floats(int count)
    {
        std::vector<float> values(count);
        for (float &v : values)
            v = next();
        return values;
    }
    std::vector<double> doubles(int count)
    {
        std::vector<double> values(count);
        for (double &v : values)
            v = next();
        return values;
    }
    void skip(qsizetype bytes) { _at += bytes; }
    qsizetype at() const { return _at; }

private:
    QByteArrayView _bytes;
    qsizetype _at = 0;
};

// Rounds up to whole groups of four: 387 values need 97 groups, with one lane left over.
int laneGroups(int values)
{
    return (values + 3) / 4;
}

// One row against one packed input in four single-precision lanes, the lane sums added in double.
inline double laneDot(const float *row, const float *input, int groups)
{
    // Both pointers must cover 4 * groups values, which is why shorter rows and inputs are padded
    // with zeros.
    float lanes[4] = {0, 0, 0, 0};
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < 4; ++l)
            lanes[l] += row[4 * g + l] * input[4 * g + l];
    }
    return double(lanes[0]) + double(lanes[1]) + double(lanes[2]) + double(lanes[3]);
}

inline double sileroSigmoid(double v)
{
    return 1.0 / (1.0 + std::exp(-v));
}

inline double sileroTanh(double v)
{
    // For a large v the exponential overflows and the quotient below would be NaN. Past 20 the
    // result rounds to 1 in double precision anyway.
    if (v > 20)
        return 1;
    if (v < -20)
        return -1;
    const double e = std::exp(2 * v);
    return (e - 1) / (e + 1);
}

struct SpeechWeightsLoad {
    SharedRun<QByteArray> run;
    // Filled by a first successful read and kept for later models, until a failure in
    // loadSpeechModel drops it.
    std::optional<QByteArray> bytes;
};

SpeechWeightsLoad &speechWeightsLoad()
{
    static SpeechWeightsLoad load;
    return load;
}

QCoro::Task<QByteArray> readSpeechWeights()
{
    const QString path = assetPath(QStringLiteral("assets/vad/silero_vad_16k.bin"));
    auto job = poolJob<QByteArray>([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw SpeechModelUnreadable(path);
        QByteArray bytes = file.readAll();
        // readAll does not report a failed read by itself, so the file's error state is what tells
        // broken data from complete data.
        if (file.error() != QFileDevice::NoError)
            throw SpeechModelUnreadable(path);
        return bytes;
    });
    co_return co_await job;
}

} // namespace

SpeechModel::~SpeechModel() = default;

SileroVad::SileroVad(QByteArrayView weights)
{
    // The size is compared first, so the two header reads behind it stay inside the data.
    if (weights.size() != kFileBytes || weights.first(4) != QByteArrayView("SVAD")
        || qFromLittleEndian<quint32>(weights.data() + 4) != 5)
        throw SpeechModelFormatError();
    SileroReader read(weights);
    read.skip(8);

    // Inputs, outputs and stride of each layer. The outputs of one layer must equal the inputs of
    // the next.
    const int shapes[4][3] = {{kSileroBins, 128, 1}, {128, 64, 2}, {64, 64, 2}, {64, 128, 1}};
    for (int layer = 0; layer < 4; ++layer) {
        Conv &conv = _conv[layer];
        conv.in = shapes[layer][0];
        conv.out = shapes[layer][1];
        conv.stride = shapes[layer][2];
        // Three weights per input channel, one for each tap of the kernel.
        const int values = conv.in * 3;
        conv.groups = laneGroups(values);
        // Rows start out as zeros, so the lanes past the last weight add nothing to a product.
        conv.rows.assign(std::size_t(conv.out) * conv.groups * 4, 0.0f);
        for (int o = 0; o < conv.out; ++o) {
            float *row = conv.rows.data() + std::size_t(o) * conv.groups * 4;
            for (int i = 0; i < values; ++i)
                row[i] = read.next();
        }
        conv.bias = read.doubles(conv.out);
    }
    // Rows of 128 values need no padding: as read, they are already 32 groups of four.
    _wIh = read.floats(kSileroGates * kSileroHidden);
    _wHh = read.floats(kSileroGates * kSileroHidden);
    _bias = read.doubles(kSileroGates);
    const std::vector<double> hiddenBias = read.doubles(kSileroGates);
    // The two biases are only ever needed as a sum, so they are joined once here.
    for (int r = 0; r < kSileroGates; ++r)
        _bias[r] += hiddenBias[r];
    _decW = read.doubles(kSileroHidden);
    _decB = read.next();

    _window.resize(kSileroFft);
    // A periodic Hann window: it divides by 256 and not 255, and reaches 1 at i = 128.
    for (int i = 0; i < kSileroFft; ++i)
        _window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kSileroFft);
    // Half a turn is enough, as the largest index the FFT uses is 127.
    _cos.resize(kSileroFft / 2);
    _sin.resize(kSileroFft / 2);
    for (int i = 0; i < kSileroFft / 2; ++i) {
        _cos[i] = std::cos(2 * std::numbers::pi * i / kSileroFft);
        _sin[i] = std::sin(2 * std::numbers::pi * i / kSileroFft);
    }
    _reversed.resize(kSileroFft);
    for (int i = 0; i < kSileroFft; ++i) {
        int r = 0;
        // Reverses the eight bits of an index below 256, so 1 becomes 128 and 3 becomes 192.
        for (int b = 0; b < 8; ++b)
            r |= ((i >> b) & 1) << (7 - b);
        _reversed[i] = r;
    }

    _context.assign(kSileroContext, 0);
    _h.assign(kSileroHidden, 0);
    _c.assign(kSileroHidden, 0);
    _padded.assign(kSileroPadded, 0);
    _re.assign(kSileroFft, 0);
    _im.assign(kSileroFft, 0);
    // Stored bin by bin, four frames each, the channel layout that convolve expects.
    _mag.assign(kSileroBins * kSileroFrames, 0);
    _patch.assign(std::size_t(_conv[0].groups) * 4, 0.0f);
    _act1.assign(128 * 4, 0);
    _act2.assign(64 * 2, 0);
    _act3.assign(64, 0);
    _act4.assign(128, 0);
    _gates.assign(kSileroGates, 0);
    _x.assign(kSileroHidden, 0.0f);
    _hx.assign(kSileroHidden, 0.0f);
}

SileroVad::~SileroVad() = default;

// Clears just what passes from chunk to chunk; the working buffers are rewritten by each process
// call.
void SileroVad::resetState()
{
    std::fill(_context.begin(), _context.end(), 0.0);
    std::fill(_h.begin(), _h.end(), 0.0);
    std::fill(_c.begin(), _c.end(), 0.0);
}

// samples must hold kChunk values. The call also advances the model's memory, so running the same
// chunk twice can give two different results.
double SileroVad::process(const float *samples)
{
    double *x = _padded.data();
    std::copy(_context.begin(), _context.end(), x);
    for (int i = 0; i < kChunk; ++i)
        x[kSileroContext + i] = samples[i];
    // Reflected at the right end, the last sample not repeated.
    for (int i = 0; i < kSileroContext; ++i)
        x[kSileroContext + kChunk + i] = x[kSileroContext + kChunk - 2 - i];
    // Saved only after the old context was copied into the padded input; the next chunk will begin
    // with these last 64 samples.
    for (int i = 0; i < kSileroContext; ++i)
        _context[i] = samples[kChunk - kSileroContext + i];

    spectrum();
    // The steps shrink from 4 to 4, 2, 1 and 1 through the layers, which the step arguments and
    // the sizes of the _act buffers must follow.
    convolve(_conv[0], _mag.data(), 4, _act1.data());
    convolve(_conv[1], _act1.data(), 4, _act2.data());
    convolve(_conv[2], _act2.data(), 2, _act3.data());
    convolve(_conv[3], _act3.data(), 1, _act4.data());
    lstmStep();

    double v = _decB;
    // Negative hidden values are cut to zero for this sum only; _h itself stays as it is for the
    // next chunk.
    for (int j = 0; j < kSileroHidden; ++j)
        v += _decW[j] * std::max(_h[j], 0.0);
    return sileroSigmoid(v);
}

void SileroVad::spectrum()
{
    double *re = _re.data();
    double *im = _im.data();
    for (int f = 0; f < kSileroFrames; ++f) {
        const double *frame = _padded.data() + kSileroHop * f;
        for (int i = 0; i < kSileroFft; ++i) {
            // Writing the input in bit-reversed order lets the passes below work in place and
            // leave the bins in natural order.
            re[_reversed[i]] = frame[i] * _window[i];
            im[i] = 0;
        }
        for (int size = 2; size <= kSileroFft; size *= 2) {
            const int half = size / 2;
            // Stretches the one table over all sizes: at size 8 the step is 32, so j = 1 reads the
            // angle of an eighth of a turn.
            const int step = kSileroFft / size;
            for (int start = 0; start < kSileroFft; start += size) {
                for (int j = 0; j < half; ++j) {
                    const double wr = _cos[j * step];
                    const double wi = _sin[j * step];
                    const int even = start + j;
                    const int odd = even + half;
                    // The odd element times cos - i·sin.
                    const double tr = re[odd] * wr + im[odd] * wi;
                    const double ti = im[odd] * wr - re[odd] * wi;
                    re[odd] = re[even] - tr;
                    im[odd] = im[even] - ti;
                    re[even] += tr;
                    im[even] += ti;
                }
            }
        }
        for (int bin = 0; bin < kSileroBins; ++bin)
            _mag[bin * kSileroFrames + f] = std::sqrt(re[bin] * re[bin] + im[bin] * im[bin]);
    }
}

// Kernel 3, zero padding of one on both sides, bias and ReLU; input and output channel by channel.
void SileroVad::convolve(const Conv &conv, const double *input, int steps, double *output)
{
    // With a stride of 2, four steps give (4 - 1) / 2 + 1 = 2 and two steps give 1.
    const int outSteps = (steps - 1) / conv.stride + 1;
    const int width = conv.groups * 4;
    float *patch = _patch.data();
    for (int t = 0; t < outSteps; ++t) {
        const int centre = conv.stride * t;
        for (int k = 0; k < conv.in; ++k) {
            const double *channel = input + k * steps;
            for (int tap = 0; tap < 3; ++tap) {
                const int at = centre + tap - 1;
                // The three taps of a channel lie side by side, as in the weight rows. Taps beyond
                // either end read zero, so at t = 0 the first tap is always zero.
                patch[k * 3 + tap] = at >= 0 && at < steps ? float(channel[at]) : 0.0f;
            }
        }
        // Fills the lanes left over in the last group; the first layer has one, 387 values in 97
        // groups of four.
        for (int i = conv.in * 3; i < width; ++i)
            patch[i] = 0;
        for (int o = 0; o < conv.out; ++o) {
            const double v = conv.bias[o] + laneDot(conv.rows.data() + std::size_t(o) * width, patch, conv.groups);
            output[o * outSteps + t] = v > 0 ? v : 0;
        }
    }
}

void SileroVad::lstmStep()
{
    // laneDot works on floats, so the convolution output and the previous hidden state are copied
    // before the gates are computed.
    for (int j = 0; j < kSileroHidden; ++j) {
        _x[j] = float(_act4[j]);
        _hx[j] = float(_h[j]);
    }
    for (int r = 0; r < kSileroGates; ++r) {
        const std::size_t row = std::size_t(r) * kSileroHidden;
        _gates[r] = _bias[r] + laneDot(_wIh.data() + row, _x.data(), kSileroLaneGroups)
                    + laneDot(_wHh.data() + row, _hx.data(), kSileroLaneGroups);
    }
    const double *g = _gates.data();
    for (int j = 0; j < kSileroHidden; ++j) {
        // The forget gate scales the old cell value and the input gate scales the candidate. _c
        // has to be updated before _h, which is computed from the new value.
        _c[j] = sileroSigmoid(g[kSileroHidden + j]) * _c[j]
                + sileroSigmoid(g[j]) * sileroTanh(g[2 * kSileroHidden + j]);
        _h[j] = sileroSigmoid(g[3 * kSileroHidden + j]) * sileroTanh(_c[j]);
    }
}

std::shared_ptr<SpeechModel> makeSpeechModel(QByteArrayView weights)
{
    // The model copies the weights into its own arrays, so the view needs to stay valid only
    // during this call.
    return std::make_shared<SileroVad>(weights);
}

QCoro::Task<std::shared_ptr<SpeechModel>> loadSpeechModel()
{
    SpeechWeightsLoad &load = speechWeightsLoad();
    std::exception_ptr failure;
    try {
        if (!load.bytes) {
            auto read = load.run.join([] { return readSpeechWeights(); });
            QByteArray bytes = co_await read;
            load.bytes = std::move(bytes);
        }
        // Each call builds a model of its own, since its memory belongs to one audio stream; only
        // the file's bytes are shared.
        co_return makeSpeechModel(*load.bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    // Dropped so that the next voice chat reads the asset again.
    load.bytes.reset();
    zlog(QStringLiteral("voice chat"),
         QStringLiteral("no speech model (") + failureTypeName(failure) + QStringLiteral(") — loudness only"));
    // A null model is a valid answer: VoiceFeatures then leaves the probability alone and goes by
    // level.
    co_return std::shared_ptr<SpeechModel>();
}

QString VoiceFrame::toString() const
{
    QString text = QStringLiteral("VoiceFrame(") + QString::number(level, 'f', 1) + QStringLiteral(" dB, p ")
                   + QString::number(probability, 'f', 2);
    if (voiced)
        text += QStringLiteral(", voice");
    return text + QLatin1Char(')');
}

VoiceFeatures::VoiceFeatures(std::shared_ptr<SpeechModel> model)
    : _model(std::move(model)), _chunk(SpeechModel::kChunk, 0.0f), _history(3 * SpeechModel::kChunk, 0.0f)
{
}

VoiceFeatures::~VoiceFeatures() = default;

VoiceFrame VoiceFeatures::analyze(QByteArrayView pcm, const std::function<bool(double)> &gate)
{
    constexpr int kChunk = SpeechModel::kChunk;
    // An odd last byte is left out, and fewer than two bytes give a default frame.
    const qsizetype samples = pcm.size() / 2;
    if (samples == 0)
        return VoiceFrame{};
    VoiceFrame frame;
    frame.level = dbfsOfPcm16(pcm.data(), pcm.size());
    if (!_model) {
        // Without a model every frame with samples counts as voiced, and the gate is not asked.
        frame.voiced = true;
        return frame;
    }
    // Asked once per call with the level of the whole block, so its answer holds for each chunk
    // completed in this call.
    const bool open = gate(frame.level);
    // Stays at -1 when no chunk was scored, because none was completed or the gate was closed.
    double best = -1;
    const auto *bytes = reinterpret_cast<const uchar *>(pcm.data());
    for (qsizetype i = 0; i < samples; ++i) {
        // Dividing by 32768 maps samples to -1 up to just under 1: -32768 gives -1 and 16384 gives
        // 0.5.
        _chunk[_fill++] = float(qFromLittleEndian<qint16>(bytes + 2 * i)) / 32768.0f;
        // _chunk and _fill outlive the call, so a chunk may be pieced together from several blocks
        // and a remainder waits for the next one.
        if (_fill < kChunk)
            continue;
        _fill = 0;
        if (open) {
            if (!_warm) {
                // Primed with the audio just before, so the first chunk heard does not start from silence.
                _model->resetState();
                for (int h = 0; h < _historyCount; ++h)
                    _model->process(_history.data() + h * kChunk);
                _runs += _historyCount;
                _warm = true;
            }
            best = std::max(best, _model->process(_chunk.data()));
            ++_runs;
        } else {
            // The model misses this chunk, so its memory no longer joins up with what follows; the
            // next open chunk resets and primes it again.
            _warm = false;
        }
        // The history keeps the last three chunks, oldest first, and is updated after scoring so
        // that priming never includes the chunk about to be scored. When full it moves down by one
        // chunk to free the last place.
        if (_historyCount == 3)
            std::copy(_history.begin() + kChunk, _history.end(), _history.begin());
        else
            ++_historyCount;
        std::copy(_chunk.begin(), _chunk.end(), _history.begin() + (_historyCount - 1) * kChunk);
    }
    // The highest chunk decides, so one chunk at the threshold is enough to mark the whole block
    // as voiced.
    frame.probability = best;
    frame.voiced = best >= kThreshold;
    return frame;
}

} // namespace doz
