// Reading a history page of 50 messages into records, against parsing the same bytes into
// Qt's JSON values alone. Goal: the records cost at most twice the bare parse.
#include "models/chat_message.h"
#include "median_recorder.h"
#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace doz;

namespace {

// A page like the server's history answer: mostly texts, some with authors, quotes, buttons,
// pictures and voice messages.
QByteArray historyPage()
{
    QJsonArray messages;
    for (int i = 0; i < 50; ++i) {
        // A default QJsonValue is null, so edit_date, album, choice, card and file are written as
        // JSON nulls rather than left out. Each variation hangs on i alone, which makes the page
        // the same in every run.
        QJsonObject m{
            {"id", 100000 + i},
            {"bot_id", -1000000000042LL},
            {"chat_id", -1000000000042LL},
            {"sender", i % 3 == 0 ? "user" : "bot"},
            {"date", 1700000000 + i * 37},
            {"text", QStringLiteral("Tin nhắn số %1: **chào bạn**, đây là một câu trả lời khá dài để giống "
                                    "với một cuộc trò chuyện thật, có cả `mã` và [liên kết](https://doz.chat/a).")
                         .arg(i)},
            {"edit_date", i % 7 == 0 ? QJsonValue(1700000100 + i) : QJsonValue()},
            {"reaction", i % 5 ? "" : "👍"},
            {"album", QJsonValue()},
            {"via", ""},
            {"kind_hint", ""},
            {"voice_reply", false},
            {"voice_mode", false},
            {"client_id", QStringLiteral("c-%1-8f3a").arg(i)},
            {"choice", QJsonValue()},
            {"card", QJsonValue()},
            {"from", QJsonObject{{"id", 5000 + i % 4},
                                 {"username", QStringLiteral("user%1").arg(i % 4)},
                                 {"name", QStringLiteral("Người %1").arg(i % 4)},
                                 {"is_bot", false},
                                 {"avatar", "av1"}}},
            {"buttons", QJsonArray()},
            {"file", QJsonValue()}};
        // The quote points at the message just before. With i % 6 == 1, i - 1 is a multiple of 6
        // and so of 3, which gives that message the sender "user", as the quote says; message 7
        // quotes message 6.
        if (i % 6 == 1)
            m["reply"] = QJsonObject{{"id", 100000 + i - 1},
                                     {"sender", "user"},
                                     {"name", "Người 0"},
                                     {"text", "câu được trích"}};
        // Buttons are a list of rows, each row a list of buttons: here one row of two.
        if (i % 8 == 2)
            m["buttons"] = QJsonArray{
                QJsonArray{QJsonObject{{"text", "Có"}, {"callback_data", "yes"}, {"url", QJsonValue()}},
                           QJsonObject{{"text", "Không"}, {"callback_data", "no"}, {"url", QJsonValue()}}}};
        if (i % 10 == 3)
            m["file"] = QJsonObject{{"id", QStringLiteral("f%1abcdef").arg(i)},
                                    {"kind", "photo"},
                                    {"name", "anh.jpg"},
                                    {"mime", "image/jpeg"},
                                    {"size", 245123},
                                    {"width", 1280},
                                    {"height", 960},
                                    {"thumb", true},
                                    {"gone", false}};
        // A photo needs remainder 3 and a voice message remainder 7, so this never overwrites the
        // file set above. Of 50 messages, five get a photo and five a voice message.
        if (i % 10 == 7)
            m["file"] = QJsonObject{{"id", QStringLiteral("v%1abcdef").arg(i)},
                                    {"kind", "voice"},
                                    {"name", "voice.ogg"},
                                    {"mime", "audio/ogg"},
                                    {"size", 30211},
                                    {"width", 0},
                                    {"height", 0},
                                    {"thumb", false},
                                    {"gone", false},
                                    {"voice", QJsonObject{{"duration_ms", 6400},
                                                          {"waveform", "H3wQQxSAA4AMIH3wQQxSAA4AMIH3wQQxSAA4AMI"},
                                                          {"listened", true},
                                                          {"title", ""},
                                                          {"performer", ""},
                                                          {"transcript", QJsonObject{{"status", "ok"},
                                                                                     {"text", "xin chào"},
                                                                                     {"language", "vi"},
                                                                                     {"edited", false},
                                                                                     {"source", "stt"}}}}}};
        messages.append(m);
    }
    return QJsonDocument(QJsonObject{{"messages", messages}, {"has_more", true}}).toJson(QJsonDocument::Compact);
}

// Built on the first call and kept for the whole run, so both benchmarks read the same bytes and
// later iterations don't pay for making them.
const QByteArray &page()
{
    static const QByteArray bytes = historyPage();
    return bytes;
}

// The baseline: bytes to a QJsonDocument, with no value read from it. DoNotOptimize keeps the
// compiler from dropping the unused result.
void BM_RawParse(benchmark::State &state)
{
    for (auto _ : state) {
        QJsonDocument doc = QJsonDocument::fromJson(page());
        benchmark::DoNotOptimize(doc);
    }
}
// main looks the time up under the function's name, so a rename here has to be made there too.
BENCHMARK(BM_RawParse)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// Includes its own parse of the page, so the ratio to BM_RawParse covers parse and conversion
// together: at a ratio of 2.0, everything beyond a bare parse costs as much as the parse itself.
void BM_Records(benchmark::State &state)
{
    for (auto _ : state) {
        // The dereference relies on page() being well-formed JSON with an object at its root,
        // which historyPage() gives.
        const QJsonObject reply = json::parse(page())->toObject();
        QList<ChatMessage> records;
        // Being const, the array is walked with const iterators and does not detach; its size also
        // lets the list below be reserved once instead of growing during the timing.
        const QJsonArray list = reply.value(QLatin1StringView("messages")).toArray();
        records.reserve(list.size());
        for (const QJsonValue &m : list)
            records.append(ChatMessage::fromJson(m.toObject()));
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_Records)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

// Running the benchmarks fills the recorder, so the times can be read only after
// RunSpecifiedBenchmarks. The exit code tells whether both times were measured, not whether the
// goal was met: records at three times the raw parse still exit with 0.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double raw = recorder.perIteration["BM_RawParse"];
    const double records = recorder.perIteration["BM_Records"];
    doz::bench::ratioGoal("records_vs_raw_parse", records, raw, 2.0);
    return raw > 0 && records > 0 ? 0 : 1;
}
