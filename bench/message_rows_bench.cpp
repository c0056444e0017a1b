// The conversation's message list with 10,000 mixed messages (texts, own and others', quotes,
// pictures, albums, files, voice messages with and without transcripts, and audio files) in a
// 420 x 800 list painted offscreen, scrolled 300 wheel steps of 40 px up and back down, each painted:
// - the painted rows (one element per row, the voice feature's painted element in voice rows, no
//   widget), the goal's side;
// - a bare widget that paints the same rows as plain text at the same heights (the baseline the
//   message list benchmark uses too);
// - the same painted rows over a tiled wallpaper, against the painted rows on the plain back.

#include "appearance/app_theme_data.h"
#include "appearance/paced.h"
#include "parts/ui/conversation_parts.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "models/chat_message.h"
#include "voice/ui/voice_parts.h"

#include "median_recorder.h"
#include "plain_rows.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;

constexpr int kMessages = 10'000;
constexpr int kWidth = 420;
constexpr int kHeight = 800;
constexpr int kWheelSteps = 300;
constexpr int kWheelPx = 40;
constexpr qint64 kChat = -kGroupIdBase - 5;
constexpr int kAboveEnd = 40;

QList<ChatMessage> mixedWindow()
{
    QList<ChatMessage> window;
    for (qint64 id = 1; id <= kMessages; ++id) {
        ChatMessage m;
        m.id = id;
        m.botId = kChat;
        m.fromBot = id % 3 != 0;
        m.date = QDateTime::fromMSecsSinceEpoch(1'773'000'000'000 + id * 60'000, Qt::UTC);
        if (m.fromBot) {
            MessageSender sender;
            sender.id = 30 + id % 4;
            sender.name = QStringLiteral("Người %1").arg(id % 4);
            m.from = sender;
        }
        m.text = id % 11 == 0 ? QStringLiteral("Kế hoạch tuần sau: đọc chương %1, ghi chú tại https://example.com/%1 "
                                               "và hỏi @minh nếu cần thêm tài liệu cho buổi họp thứ Bảy.")
                                    .arg(id)
                              : QStringLiteral("Tin nhắn số %1").arg(id);
        if (id % 6 == 0) {
            ReplyRef reply;
            reply.id = id - 1;
            reply.name = QStringLiteral("Lan");
            reply.text = QStringLiteral("Tin nhắn số %1").arg(id - 1);
            m.reply = reply;
        }
        const int kind = int(id % 20);
        if (kind == 4 || kind == 5 || kind == 6) {
            // An album of three from one side.
            ChatFile file;
            file.botId = kChat;
            file.id = QStringLiteral("a%1").arg(id);
            file.kind = QStringLiteral("photo");
            file.width = 800;
            file.height = 600;
            m.file = file;
            m.album = QStringLiteral("al%1").arg(id / 20);
            m.fromBot = true;
            MessageSender sender;
            sender.id = 30;
            sender.name = QStringLiteral("Người 0");
            m.from = sender;
            m.text = kind == 4 ? QStringLiteral("Ảnh chuyến đi") : QString();
        } else if (kind == 9) {
            ChatFile file;
            file.botId = kChat;
            file.id = QStringLiteral("p%1").arg(id);
            file.kind = QStringLiteral("photo");
            file.width = 640;
            file.height = 800;
            m.file = file;
        } else if (kind == 16 || kind == 17 || kind == 2) {
            // A voice message (one in two with its transcript), or an audio file.
            ChatFile file;
            file.botId = kChat;
            file.id = QStringLiteral("v%1").arg(id);
            file.kind = kind == 2 ? QStringLiteral("audio") : QStringLiteral("voice");
            file.name = QStringLiteral("ban-tin-%1.mp3").arg(id);
            VoiceInfo voice;
            voice.durationMs = 3'000 + id % 120 * 1'000;
            voice.listened = id % 40 != 16;
            for (int i = 0; i < 48; ++i)
                voice.waveform.append(int((id * 3 + i * 7) % 32));
            if (kind == 17) {
                voice.transcript.status = QStringLiteral("ok");
                voice.transcript.text = QStringLiteral(
                    "Mình đến muộn khoảng mười phút, mọi người cứ bắt đầu trước nhé.");
            }
            if (kind == 2) {
                voice.title = QStringLiteral("Bản tin sáng");
                voice.performer = QStringLiteral("Đài DOZ");
            }
            file.voice = voice;
            m.file = file;
            m.text.clear();
        } else if (kind == 13) {
            ChatFile file;
            file.botId = kChat;
            file.id = QStringLiteral("d%1").arg(id);
            file.name = QStringLiteral("bao-cao-%1.pdf").arg(id);
            file.mime = QStringLiteral("application/pdf");
            file.size = 120'000 + id;
            m.file = file;
            m.text.clear();
        }
        window.append(m);
    }
    return window;
}

// The bare side: the painted rows' own heights and texts at the list's width.
doz::bench::PlainSide *plainSide()
{
    const MessageRowPainter rows;
    const QList<MessageRow> all = rows.rowsOf(mixedWindow());
    std::vector<int> heights;
    QStringList texts;
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        MessageElement element(*it, {});
        heights.push_back(element.layout(kWidth - 24));
        texts.append(element.text());
    }
    return new doz::bench::PlainSide(heights, texts, QSize(kWidth, kHeight), kAboveEnd, kWheelPx);
}

doz::bench::ListSide *elements = nullptr;
doz::bench::ListSide *overWallpaper = nullptr;
doz::bench::PlainSide *plain = nullptr;
doz::bench::StepSamples scrollElements, scrollPlain, scrollWallpaper;

void BM_ScrollPaintedRows(benchmark::State &run)
{
    doz::bench::scrollSteps(run, elements, scrollElements, kWheelSteps);
}
void BM_ScrollPlain(benchmark::State &run)
{
    doz::bench::scrollSteps(run, plain, scrollPlain, kWheelSteps);
}
void BM_ScrollOverWallpaper(benchmark::State &run)
{
    doz::bench::scrollSteps(run, overWallpaper, scrollWallpaper, kWheelSteps);
}
BENCHMARK(BM_ScrollPaintedRows)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ScrollOverWallpaper)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ScrollPlain)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The window's own style, whose thin scroll bar the list shows.
    QApplication::setStyle(new DozStyle);
    benchmark::Initialize(&argc, argv);
    const auto rowPainter = [](AppState &state, ChatMessageList &) {
        // The voice feature's parts, as the app root hands them to the conversation.
        static ConversationParts parts = [] {
            ConversationParts made;
            addVoiceRowParts(made);
            addReadAloudRowParts(made);
            return made;
        }();
        auto painter = std::make_shared<ElementRowPainter>(state, kChat);
        painter->setRowParts(parts.rows);
        return painter;
    };
    const QList<ChatMessage> window = mixedWindow();
    elements = new doz::bench::ListSide(kChat, window, QSize(kWidth, kHeight), kAboveEnd, kWheelPx, rowPainter);
    overWallpaper = new doz::bench::ListSide(kChat, window, QSize(kWidth, kHeight), kAboveEnd, kWheelPx, rowPainter,
                                             QStringLiteral("doodle"));
    plain = plainSide();
    if (overWallpaper->back->tile().isNull())
        std::fprintf(stderr, "the wallpaper's picture did not load: its side paints a plain colour\n");
    benchmark::RunSpecifiedBenchmarks();

    std::printf("msglist_scroll p99 %.3f ms (bare %.3f ms)\n", scrollElements.p99(), scrollPlain.p99());
    const bool scroll = doz::bench::ratioGoal("msglist_scroll_vs_plain", scrollElements.median(), scrollPlain.median(),
                                              2);
    std::printf("msglist_scroll_wallpaper p99 %.3f ms\n", scrollWallpaper.p99());
    const bool wallpaper = doz::bench::ratioGoal("msglist_scroll_wallpaper_vs_plain", scrollWallpaper.median(),
                                                 scrollElements.median(), 1.2);
    const bool noWidgets = elements->mostWidgets == 0;
    std::printf("goal: msglist_row_widgets %d widgets limit 0 %s\n", elements->mostWidgets,
                noWidgets ? "pass" : "miss");

    delete elements;
    delete overWallpaper;
    delete plain;
    resetPacedClockForTests();
    benchmark::Shutdown();
    return scroll && wallpaper && noWidgets ? 0 : 1;
}
