// Rich message text: a long marked-up message read and laid out as its painted row, at a window
// width whose bubble wraps text at 406 px, against one plain text layout of the same text at 406 px.
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_painter.h"
#include "median_recorder.h"
#include "models/chat_message.h"
#include "models/chat_type.h"
#include "messages/ui/rich_text.h"

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QTextLayout>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace doz;

namespace {

constexpr int kWidth = 406;
constexpr int kWindow = 500; // a bubble of 430, its text 406 wide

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

MessageRow markedRow()
{
    ChatMessage m;
    m.id = 7;
    m.botId = 11;
    m.fromBot = true;
    m.text = markedText();
    m.date = QDateTime::fromMSecsSinceEpoch(1'773'000'000'000, Qt::UTC);
    MessageRow row;
    row.messages = {m};
    return row;
}

void BM_RichLayout(benchmark::State &state)
{
    const MessageRow row = markedRow();
    ElementFacts facts;
    facts.tokens = true; // mentions are read as the conversation offers them
    for (auto _ : state) {
        MessageElement element(row, facts);
        benchmark::DoNotOptimize(element.layout(kWindow));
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
