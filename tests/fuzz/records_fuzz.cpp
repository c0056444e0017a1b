// Feeds arbitrary bytes to every reader of the wire records. A reader may refuse its input (a
// TypeError, or none) but must never crash, and once a record has been written and read back
// (which drops what the writer does not keep, such as sub-second times) writing and reading it
// again must change nothing.
#include "models/account.h"
#include "models/chat_file.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "models/plan.h"
#include "models/room_block.h"
#include "models/room_records.h"
#include "models/user_settings.h"
#include "models/voice_list.h"
#include "models/plain_text.h"
#include "models/reply.h"

#include <QJsonArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace doz;

namespace {

// Aborts instead of throwing, so a failed check ends the process at the input that caused it and
// no catch block on the way up, such as the one in strict(), can swallow it.
[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "round trip broke: %s\n", what);
    std::abort();
}

// Runs one reader and treats a TypeError as a permitted refusal. Any other exception passes
// through and ends the run. A refusal skips the rest of the lambda, so unrelated readers get a
// call each; put together, the first to refuse would hide the others.
template<typename F>
void strict(F &&read)
{
    try {
        read();
    } catch (const TypeError &) {
    }
}

void objectReaders(const QJsonObject &o)
{
    strict([&] {
        // m has already been through one write, so whatever that write drops is gone before the
        // comparison. Comparing with the first read instead would report those permitted losses as
        // failures.
        const ChatMessage m = ChatMessage::fromJson(ChatMessage::fromJson(o).toJson());
        if (!(ChatMessage::fromJson(m.toJson()) == m))
            broken("ChatMessage");
        (void)replyPreview(m.reply.value_or(ReplyRef{}));
        (void)isStartMark(m, false, std::nullopt);
        (void)canReplyTo(m, false);
        (void)ReplyRef::fromMessage(m, QString()).toJson();
    });
    strict([&] {
        ChatSummary s = ChatSummary::fromJson(ChatSummary::fromJson(o).toJson());
        if (!(ChatSummary::fromJson(s.toJson()) == s))
            broken("ChatSummary");
        (void)s.listDate();
        (void)storeSortDate(s);
        (void)s.chat.shownDescription();
    });
    strict([&] { (void)MessageSender::fromJson(o); });
    strict([&] { (void)ChatFile::fromJson(o, 1).toJson(); });
    strict([&] { (void)SavedFrom::fromJson(o).toJson(); });
    strict([&] { (void)BotInfo::fromJson(o).toJson(); });
    strict([&] { (void)BotInfo::fromGroup(o).toJson(); });
    strict([&] { (void)Member::fromJson(o); });
    strict([&] { (void)ReadState::fromJson(o); });
    strict([&] { (void)Account::fromJson(o); });
    strict([&] { (void)UserSettings::fromJson(o).isNight(QDateTime::currentDateTime()); });
    strict([&] {
        const Prefs p = Prefs::fromJson(o);
        (void)p.settings.isNight(QDateTime::currentDateTime());
        (void)p.settings.withVoice(o);
    });
    // From here on the readers run outside strict(), so a TypeError from one of them is not
    // accepted as a refusal: it leaves the function and fails the run.
    const PersonInfo person = PersonInfo::fromJson(PersonInfo::fromJson(o).toJson());
    if (!(PersonInfo::fromJson(person.toJson()) == person))
        broken("PersonInfo");
    (void)personStatusText(person, QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));
    (void)VoiceList::fromJson(o);
    const VoiceInfo voice = VoiceInfo::fromJson(VoiceInfo::fromJson(o).toJson());
    if (!(VoiceInfo::fromJson(voice.toJson()) == voice))
        broken("VoiceInfo");
    (void)CopyFailed::tryParse(o);
}

void valueReaders(const QJsonValue &v)
{
    // For readers that answer with an optional. An empty first read is a refusal and ends the
    // check, but once a value was accepted, its own output must be readable too. Testing second
    // before using it also keeps an empty one from being dereferenced; an empty third read
    // compares unequal and fails.
    const auto settled = [](auto read, const QJsonValue &value, const char *what) {
        const auto first = read(value);
        if (!first)
            return;
        const auto second = read(first->toJson());
        if (!second || !(read(second->toJson()) == second))
            broken(what);
    };
    settled([](const QJsonValue &x) { return ChoiceInfo::fromJson(x); }, v, "ChoiceInfo");
    settled([](const QJsonValue &x) { return ForwardFrom::tryParse(x); }, v, "ForwardFrom");
    settled([](const QJsonValue &x) { return CallLine::tryParse(x); }, v, "CallLine");
    settled([](const QJsonValue &x) { return ReplyRef::fromJson(x, 1, std::nullopt); }, v, "ReplyRef");
    // This reader returns a plain value, not an optional, so it cannot go through settled() and
    // the same double trip is written out.
    const PersonStatus status = PersonStatus::fromJson(PersonStatus::fromJson(v).toJson());
    if (!(PersonStatus::fromJson(status.toJson()) == status))
        broken("PersonStatus");
    if (const auto plan = ChatPlan::tryParse(v))
        (void)plan->hasOpenWork();
    (void)PlanItem::tryParse(v);
    (void)UnfiledJob::tryParse(v);
    (void)JobTokens::fromJson(v);
    (void)JobEta::fromJson(v);
    (void)RoomBlock::tryParse(v);
    (void)RoomRing::tryParse(v, json::timeFromMs(json::kMaxMillis));
    (void)RoomMember::tryParse(v);
    (void)RoomLogEntry::tryParse(v);
    (void)PlanCardRef::tryParse(v);
    (void)Transcript::fromJson(v);
    (void)ServerFeatures::fromJson(v);
    (void)AccountLimits::fromJson(v);
    (void)VoiceChoice::tryParse(v);
    (void)ttsVoiceOf(v);
    (void)ttsRateOf(v);
}

// Offers each visited value to the value readers, and objects to the object readers as well, so a
// record is exercised at whatever level it sits. The root has depth 0 and values at depth 3 are
// read but not entered: in [[[[1]]]] the innermost array is still read, the 1 inside it is not
// visited on its own. The limit bounds the work on deeply nested input.
void walk(const QJsonValue &v, int depth)
{
    valueReaders(v);
    if (v.isObject()) {
        objectReaders(v.toObject());
        if (depth < 3) {
            for (const QJsonValue &child : v.toObject())
                walk(child, depth + 1);
        }
    } else if (v.isArray() && depth < 3) {
        for (const QJsonValue &child : v.toArray())
            walk(child, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto value = json::parse(bytes))
        walk(*value, 0);

    // The text readers run whether or not the bytes parsed as JSON. Invalid UTF-8 becomes
    // replacement characters, so any input yields a string.
    const QString text = QString::fromUtf8(bytes);
    (void)plainText(text);
    (void)previewText(text);
    (void)isStartCommand(text, QStringLiteral("bot"));
    (void)trimSpace(text);
    const QList<int> samples = unpackWaveform(bytes);
    // packWaveform gives base64 text while unpackWaveform takes raw bytes, hence the decoding
    // between them. Only the first samples.size() values are compared: extra ones at the end are
    // tolerated, but a missing or altered sample fails.
    if (unpackWaveform(QByteArray::fromBase64(packWaveform(samples).toLatin1())).mid(0, samples.size()) != samples)
        broken("waveform");
    return 0;
}
