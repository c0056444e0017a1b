// The share-password count: a password of 64 code points outside ASCII (Vietnamese letters, some
// typed precomposed and some as base and marks, with a few Hangul and Greek ones) counted after
// composition, against ICU's NFC of the same password plus counting its code points.
#include "median_recorder.h"
#include "share/share_password.h"

#include <QCoreApplication>
#include <QString>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <benchmark/benchmark.h>

namespace {

const QString &password()
{
    static const QString text = [] {
        // 16 precomposed letters, 8 letters typed as a base and a mark (16 code points), and 32 more
        // precomposed ones from other scripts: 64 code points, none of them ASCII.
        QString s = QString::fromUtf8("ệđặẫữờỉốậằẻỡụẩòé");
        const char16_t apart[] = {0x00EA, 0x0301, 0x00F4, 0x0300, 0x01A1, 0x0303, 0x0103, 0x0309,
                                  0x00E2, 0x0323, 0x01B0, 0x0301, 0x00EA, 0x0303, 0x00F4, 0x0323};
        s.append(QString::fromUtf16(apart, 16));
        s.append(QString::fromUtf8("한국어비밀번호ἀάὰᾶὦῷαβγδ日本語パスワードÅÄÖÜßçñ"));
        return s;
    }();
    return text;
}

void BM_SharePasswordLength(benchmark::State &state)
{
    const QString &text = password();
    for (auto _ : state)
        benchmark::DoNotOptimize(doz::sharePasswordLength(text));
}
BENCHMARK(BM_SharePasswordLength)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_IcuNfcAndCount(benchmark::State &state)
{
    const QString &text = password();
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
    UChar out[256];
    for (auto _ : state) {
        status = U_ZERO_ERROR;
        const int32_t n = unorm2_normalize(nfc, reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()),
                                           out, 256, &status);
        benchmark::DoNotOptimize(u_countChar32(out, n));
    }
}
BENCHMARK(BM_IcuNfcAndCount)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The same length both ways, and 64 code points outside ASCII going in.
    UErrorCode status = U_ZERO_ERROR;
    UChar out[256];
    const QString &text = password();
    const int32_t n = unorm2_normalize(unorm2_getNFCInstance(&status), reinterpret_cast<const UChar *>(text.utf16()),
                                       int32_t(text.size()), out, 256, &status);
    std::printf("password: %d code points in, %d after composition (ICU %d)\n", int(text.toUcs4().size()),
                doz::sharePasswordLength(text), u_countChar32(out, n));
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    doz::bench::ratioGoal("share_password_len_vs_icu", recorder.perIteration["BM_SharePasswordLength"],
                          recorder.perIteration["BM_IcuNfcAndCount"], 2);
    return 0;
}
