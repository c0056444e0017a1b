// The room's frame encryption against bare AES-128-GCM: 10,000 Opus frames of 40–160 bytes through
// the cryptor, and the same frames, keys and IVs through one reused EVP context doing only the
// cipher's work, in the same run. Then the UI thread's longest stall while a key is loaded for 32
// identities, one after another as the room loads them, its derivation running on the pool.

#include "media_room/frame_cryptor.h"
#include "median_recorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;

constexpr int kFrames = 10'000;
constexpr std::uint32_t kSsrc = 0x5eed1234;
const QString kSender = QStringLiteral("p_00000000000000a1");

// Test data shared by the four cipher benchmarks. The sealed frames serve twice: as input for both
// decrypt runs, and as the source of the IVs for the raw encrypt run. The out buffers are
// overwritten by each benchmark and have room for a sealed frame, so no allocation falls into the
// timed loops.
struct Frames {
    QByteArray key = FrameCryptor::deriveFrameKey(QString(43, QLatin1Char('Q')));
    std::vector<std::vector<std::uint8_t>> plain;
    std::vector<std::vector<std::uint8_t>> sealed;
    std::vector<std::vector<std::uint8_t>> out;

    Frames()
    {
        // The fixed seed yields the same frames in every run of the program, which keeps results
        // comparable.
        QRandomGenerator random(11);
        for (int i = 0; i < kFrames; ++i) {
            // bounded(121) gives 0 to 120, so the sizes run from 40 to 160 bytes inclusive.
            std::vector<std::uint8_t> frame(40 + random.bounded(121));
            for (std::uint8_t &byte : frame)
                byte = std::uint8_t(random.bounded(256));
            plain.push_back(frame);
            out.emplace_back(frame.size() + FrameCryptor::kOverhead);
        }
        FrameCryptor cryptor;
        cryptor.setFrameKey(kSender, 0, key);
        cryptor.setSender(kSender);
        for (int i = 0; i < kFrames; ++i) {
            std::vector<std::uint8_t> frame(plain[i].size() + FrameCryptor::kOverhead);
            cryptor.encrypt(plain[i].data(), plain[i].size(), kSsrc, rtpTime(i), frame.data());
            sealed.push_back(frame);
        }
    }
    // Gives each frame its own timestamp: 0, 960, 1920 and so on. The last is 9,599,040, far from
    // wrapping 32 bits. Sealing and BM_FrameEncrypt both use it, so they pass the same values.
    static std::uint32_t rtpTime(int i) { return std::uint32_t(i) * 960; }
};

Frames &frames()
{
    static Frames made;
    return made;
}

// Owns one EVP context for the length of a benchmark call, so that the raw loops reuse it and do
// not pay for an allocation per frame.
struct Context {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

void BM_FrameEncrypt(benchmark::State &state)
{
    Frames &f = frames();
    FrameCryptor cryptor;
    cryptor.setFrameKey(kSender, 0, f.key);
    cryptor.setSender(kSender);
    // One iteration is a pass over all 10,000 frames, here and in the other three, so the reported
    // times are per pass and their ratios compare equal work.
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i)
            benchmark::DoNotOptimize(
                cryptor.encrypt(f.plain[i].data(), f.plain[i].size(), kSsrc, Frames::rtpTime(i), f.out[i].data()));
}

// The cipher's work alone: the frame's IV, the TOC as additional data, the body, the tag, and the
// same trailer bytes written.
void BM_RawGcmEncrypt(benchmark::State &state)
{
    Frames &f = frames();
    Context c;
    const auto *key = reinterpret_cast<const unsigned char *>(f.key.constData());
    // Cipher and key are set once, outside the loop. The per-frame init passes null for both,
    // which keeps the expanded key and changes only the IV.
    EVP_EncryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<std::uint8_t> &in = f.plain[i];
            std::uint8_t *out = f.out[i].data();
            // A sealed frame is the clear first byte, the encrypted body, a 16-byte tag and then
            // the trailer, which starts with the IV. For a 100-byte frame the tag sits at offset
            // 100 and the trailer at 116.
            std::uint8_t *iv = out + in.size() + 16;
            std::copy_n(f.sealed[i].data() + in.size() + 16, 14, iv);
            int length = 0;
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, iv);
            // A null output pointer makes this byte additional data: it is authenticated but not
            // encrypted, and is copied in the clear below.
            EVP_EncryptUpdate(c.ctx, nullptr, &length, in.data(), 1);
            EVP_EncryptUpdate(c.ctx, out + 1, &length, in.data() + 1, int(in.size() - 1));
            // GCM writes no further bytes here, but the tag can only be read after this call has
            // completed it.
            EVP_EncryptFinal_ex(c.ctx, out + 1 + length, &length);
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out + in.size());
            out[0] = in[0];
            benchmark::DoNotOptimize(out);
        }
}

void BM_FrameDecrypt(benchmark::State &state)
{
    Frames &f = frames();
    FrameCryptor cryptor;
    cryptor.setFrameKey(kSender, 0, f.key);
    // The sender is looked up once, before the loop, so the timing covers decryption without the
    // lookup.
    const std::shared_ptr<FrameCryptor::Participant> from = cryptor.participant(kSender);
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i)
            benchmark::DoNotOptimize(cryptor.decrypt(*from, f.sealed[i].data(), f.sealed[i].size(), f.out[i].data()));
}

void BM_RawGcmDecrypt(benchmark::State &state)
{
    Frames &f = frames();
    Context c;
    const auto *key = reinterpret_cast<const unsigned char *>(f.key.constData());
    EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<std::uint8_t> &in = f.sealed[i];
            // Length of the encrypted part, without the clear first byte and the overhead. A plain
            // frame of 100 bytes has a body of 99.
            const std::size_t body = in.size() - 1 - FrameCryptor::kOverhead;
            std::uint8_t *out = f.out[i].data();
            int length = 0;
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, in.data() + 1 + body + 16);
            EVP_DecryptUpdate(c.ctx, nullptr, &length, in.data(), 1);
            EVP_DecryptUpdate(c.ctx, out + 1, &length, in.data() + 1, int(body));
            // The expected tag has to be set before the final call, which compares it. The cast is
            // needed because the control function takes a non-const pointer; setting a tag only
            // reads from it.
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t *>(in.data() + 1 + body));
            // The result of this call tells whether the tag matched, so it is the value kept from
            // being optimized away.
            benchmark::DoNotOptimize(EVP_DecryptFinal_ex(c.ctx, out + 1 + length, &length));
            out[0] = in[0];
        }
}

BENCHMARK(BM_FrameEncrypt)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawGcmEncrypt)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameDecrypt)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawGcmDecrypt)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// The longest single turn of the UI thread's event loop while one key text is loaded for 32
// identities, over a few rounds with a new text each.
double keyLoadStallMs()
{
    double worst = 0;
    for (int round = 0; round < 5; ++round) {
        FrameCryptor cryptor;
        // 43 characters, as long as the text used in Frames; the last one runs from A to E over
        // the rounds.
        const QString text = QString(42, QLatin1Char('k')) + QChar(u'A' + round);
        bool done = false;
        auto load = [](FrameCryptor &c, QString t, bool &d) -> QCoro::Task<> {
            // Each key is awaited before the next is asked for, so the loads never overlap. The
            // identities are padded to 16 hex digits: i = 10 gives p_000000000000000a.
            for (int i = 0; i < 32; ++i)
                co_await c.setKey(QStringLiteral("p_%1").arg(i, 16, 16, QLatin1Char('0')), 1, t);
            d = true;
        };
        QElapsedTimer turn;
        turn.start();
        // The coroutine runs at once up to its first suspension, on this thread, so that stretch
        // is timed as a turn of its own.
        auto running = load(cryptor, text, done);
        worst = std::max(worst, double(turn.nsecsElapsed()) / 1e6);
        QElapsedTimer limit;
        limit.start();
        while (!done && limit.elapsed() < 10'000) {
            turn.restart();
            // Called without waiting for more events, it returns when none are pending. Time spent
            // idle while the pool derives a key is therefore not mistaken for a stall; only work
            // done on this thread lengthens a turn.
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            worst = std::max(worst, double(turn.nsecsElapsed()) / 1e6);
        }
        // Not finished within 10 s. The negative value makes main print a miss.
        if (!done)
            return -1;
    }
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Builds the shared frames up front, before any benchmark is started.
    frames();
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    doz::bench::ratioGoal("frame_encrypt_vs_raw_gcm", recorder.perIteration["BM_FrameEncrypt"],
                          recorder.perIteration["BM_RawGcmEncrypt"], 1.5);
    doz::bench::ratioGoal("frame_decrypt_vs_raw_gcm", recorder.perIteration["BM_FrameDecrypt"],
                          recorder.perIteration["BM_RawGcmDecrypt"], 1.5);
    // Measured outside the benchmark library, because the goal concerns the single longest turn
    // and not a time per iteration.
    const double stall = keyLoadStallMs();
    std::printf("goal: frame_key_load_ui_block_ms %.2f ms limit 5 %s\n", stall,
                stall >= 0 && stall <= 5 ? "pass" : "miss");
    return 0;
}
