// The speech model runs inline on the UI thread for every gated 32 ms chunk of the microphone.
// Goals: one chunk through SileroVad::process costs at most twice a bare loop doing as many
// single-precision multiply-adds over flat arrays of the same sizes; the whole 50 ms frame path
// (level, gated features, model, detector) over the speech fixture costs at most 1.5 times its chunks
// through process alone.
#include "median_recorder.h"

#include "voice_chat/speech_model.h"
#include "voice_chat/vad.h"
#include "voice_chat/vad_fixtures.h"

#include <QByteArray>
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace doz;
using namespace doz::vadtest;

namespace {

constexpr int kFrameBytes = 1600;

// The products of one chunk: rows x row length x output steps, layer by layer, then the LSTM's two
// matrices read as one row of 256 per gate.
struct MacShape {
    int rows;
    int length;
    int steps;
};
constexpr MacShape kChunkMacs[] = {
    {128, 129 * 3, 4}, {64, 128 * 3, 2}, {64, 64 * 3, 1}, {128, 64 * 3, 1}, {512, 256, 1}};

const QByteArray &speechPcm()
{
    static const QByteArray pcm = fixturePcm(QStringLiteral("vad_speech.wav"));
    return pcm;
}

const std::vector<float> &speechSamples()
{
    static const std::vector<float> samples = samplesOf(speechPcm());
    return samples;
}

int speechChunks()
{
    return int(speechSamples().size() / SpeechModel::kChunk);
}

void BM_SileroChunk(benchmark::State &state)
{
    SileroVad model(realWeights());
    const int chunks = speechChunks();
    int next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.process(speechSamples().data() + next * SpeechModel::kChunk));
        next = (next + 1) % chunks;
    }
}
BENCHMARK(BM_SileroChunk)->MinTime(0.3)->Repetitions(9)->ReportAggregatesOnly(true);

// The floor: the same multiply-adds, one plain loop per row over flat arrays.
void BM_FlatMac(benchmark::State &state)
{
    std::vector<std::vector<float>> weights;
    std::vector<std::vector<float>> inputs;
    for (const MacShape &s : kChunkMacs) {
        std::vector<float> w(std::size_t(s.rows) * s.length);
        for (std::size_t i = 0; i < w.size(); ++i)
            w[i] = float(i % 97) * 0.001f - 0.05f;
        weights.push_back(std::move(w));
        inputs.emplace_back(std::size_t(s.length) * s.steps, 0.25f);
    }
    std::vector<float> out(512);
    for (auto _ : state) {
        for (std::size_t layer = 0; layer < std::size(kChunkMacs); ++layer) {
            const MacShape &s = kChunkMacs[layer];
            for (int t = 0; t < s.steps; ++t) {
                const float *x = inputs[layer].data() + std::size_t(t) * s.length;
                for (int r = 0; r < s.rows; ++r) {
                    const float *w = weights[layer].data() + std::size_t(r) * s.length;
                    float sum = 0;
                    for (int i = 0; i < s.length; ++i)
                        sum += w[i] * x[i];
                    out[r] = sum;
                }
                benchmark::DoNotOptimize(out.data());
            }
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FlatMac)->MinTime(0.3)->Repetitions(9)->ReportAggregatesOnly(true);

// The microphone's path over the whole fixture, as a fresh voice chat meets it.
void BM_FramePath(benchmark::State &state)
{
    auto model = makeSpeechModel(realWeights());
    const QByteArray &pcm = speechPcm();
    int given = 0;
    for (auto _ : state) {
        Vad vad;
        vad.setModelPresent(true);
        VoiceFeatures features(model);
        for (qsizetype at = 0; at + kFrameBytes <= pcm.size(); at += kFrameBytes) {
            const VoiceFrame frame = features.analyze(QByteArrayView(pcm).sliced(at, kFrameBytes), [&](double level) {
                return vad.capturing() || level >= vad.noiseFloor() + 6;
            });
            given += int(vad.add(frame.level, frame.voiced).size());
        }
        benchmark::DoNotOptimize(given);
    }
}
BENCHMARK(BM_FramePath)->MinTime(0.3)->Repetitions(9)->ReportAggregatesOnly(true);

// Every chunk of the fixture through process alone.
void BM_FixtureChunks(benchmark::State &state)
{
    SileroVad model(realWeights());
    const int chunks = speechChunks();
    for (auto _ : state) {
        model.resetState();
        double sum = 0;
        for (int c = 0; c < chunks; ++c)
            sum += model.process(speechSamples().data() + c * SpeechModel::kChunk);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_FixtureChunks)->MinTime(0.3)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double chunk = recorder.perIteration["BM_SileroChunk"];
    const double flat = recorder.perIteration["BM_FlatMac"];
    const double frames = recorder.perIteration["BM_FramePath"];
    const double chunks = recorder.perIteration["BM_FixtureChunks"];
    const double audioNs = double(speechSamples().size()) / 16000 * 1e9;
    std::printf("chunk %.1f us, flat multiply-adds %.1f us; real time x%.0f for the frame path, x%.0f for the chunks "
                "alone\n",
                chunk / 1e3, flat / 1e3, frames > 0 ? audioNs / frames : 0, chunks > 0 ? audioNs / chunks : 0);
    doz::bench::ratioGoal("vad_chunk_vs_flat_mac", chunk, flat, 2.0);
    doz::bench::ratioGoal("vad_frame_vs_chunks", frames, chunks, 1.5);
    return 0;
}
