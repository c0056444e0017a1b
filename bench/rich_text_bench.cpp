// Rich message text: building a long marked-up message and laying it out at a bubble's width,
// against one plain text layout of the same text at the same width.
#include "median_recorder.h"
#include "models/chat_type.h"
#include "messages/ui/rich_message.h"

#include <QApplication>
#include <QFont>
#include <QTextLayout>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace doz;

namespace {

constexpr int kWidth = 406;

// 4000 UTF-16 units holding 1000 marks: inline code, bold, links and mentions in turn.
const QString &markedText()
{
    static const QString text = [] {
        const QString pieces[] = {QStringLiteral("`c` "), QStringLiteral("**b** "), QStringLiteral("https://x.y "),
                                  QStringLiteral("@abcd ")};
        QString out;
        int marks = 0;
        while (marks < 1000) {
            out += pieces[marks % 4];
            ++marks;
        }
        // Shorter pieces would not leave room: fill with plain words or cut back to 4000.
        while (out.size() < 4000)
            out += QStringLiteral("w ");
        out.truncate(4000);
        return out;
    }();
    return text;
}

MessageTokens tokens()
{
    MessageTokens t;
    t.openMention = [](const QString &) {};
    t.commandFor = [](const QString &, const std::optional<QString> &) { return std::optional<QString>(); };
    t.send = [](const QString &) {};
    return t;
}

void BM_RichLayout(benchmark::State &state)
{
    const QString &text = markedText();
    for (auto _ : state) {
        RichMessage message({text, Qt::white, Qt::blue, std::nullopt, {}, tokens(), std::nullopt, {}});
        int height = 0;
        for (QWidget *block : message.blocks())
            height += block->heightForWidth(kWidth);
        benchmark::DoNotOptimize(height);
    }
}
BENCHMARK(BM_RichLayout)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PlainLayout(benchmark::State &state)
{
    const QString &text = markedText();
    QFont font;
    font.setPixelSize(int(ChatType::of().bodySize));
    for (auto _ : state) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(kWidth);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_PlainLayout)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double rich = recorder.perIteration["BM_RichLayout"];
    const double plain = recorder.perIteration["BM_PlainLayout"];
    std::printf("rich %.3f ms, plain %.3f ms\n", rich / 1e6, plain / 1e6);
    doz::bench::ratioGoal("rich_layout_vs_plain", rich, plain, 4);
    return 0;
}
