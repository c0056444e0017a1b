/*
 * Checks how attachments, voice data and transcripts are read from JSON and written back. A
 * ChatFile throws TypeError on a wrongly typed value, while VoiceInfo puts a default in its place.
 * The waveform tests pack samples to base64 text and unpack the raw bytes, and one voice test
 * takes its expected samples from that same unpacking.
 */
#include "models/chat_file.h"
#include "models/json_fixture.h"

using namespace doz;
using doz::test::keySet;
using doz::test::keysOf;
using doz::test::obj;

namespace {

TEST(ChatFile, IdOnlyMapGivesDefaultsAndWritesNoOptionalKeys)
{
    // Only the id is required; botId comes from the second argument, not from the map.
    const ChatFile f = ChatFile::fromJson(obj(R"({"id":"f1"})"), 7);
    EXPECT_EQ(f.botId, 7);
    EXPECT_EQ(f.kind, "document");
    EXPECT_EQ(f.name, QStringLiteral("tệp"));
    EXPECT_EQ(f.mime, "");
    EXPECT_EQ(f.size + f.width + f.height, 0);
    EXPECT_FALSE(f.hasThumb || f.gone || f.fromStranger || f.voice);
    // voice and from_stranger are left out when unset, while thumb and gone are written even when
    // false.
    EXPECT_EQ(keysOf(f.toJson()), keySet({"id", "kind", "name", "mime", "size", "width", "height", "thumb", "gone"}));
}

TEST(ChatFile, MistypedValuesFail)
{
    for (const char *bad : {R"({})", R"({"id":1})", R"({"id":"f","kind":1})", R"({"id":"f","name":[]})",
                            R"({"id":"f","mime":true})", R"({"id":"f","size":1.5})", R"({"id":"f","width":"1"})",
                            R"({"id":"f","height":{}})", R"({"id":"f","thumb":"yes"})"})
        EXPECT_THROW(ChatFile::fromJson(obj(bad), 1), TypeError) << bad;
}

TEST(ChatFile, VideoTest)
{
    // A specific MIME type outranks the name, so image/png with a.mp4 is no video; an empty or
    // octet-stream type leaves the choice to the extension. video/x-msvideo is refused despite its
    // prefix.
    struct Case {
        const char *mime;
        const char *name;
        bool video;
    } cases[] = {
        {"VIDEO/MP4", "", true}, {"video/x-msvideo", "a.avi", false},         {"video/ogg", "clip.MOV", true},
        {"", "a.webm", true},    {"application/octet-stream", "a.m4v", true}, {"image/png", "a.mp4", false},
        {"", "a.txt", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isVideoFile(c.mime, c.name), c.video) << c.mime << " " << c.name;

    // kind counts as well: photo rules out a video even with an .mp4 name, yet video cannot rescue
    // a refused type.
    ChatFile photo{.id = "p", .kind = "photo", .name = "a.mp4"};
    EXPECT_FALSE(photo.isVideo());
    ChatFile doc{.id = "d", .kind = "document", .name = "a.mp4"};
    EXPECT_TRUE(doc.isVideo());
    ChatFile refused{.id = "v", .kind = "video", .name = "a.avi", .mime = "video/x-msvideo"};
    EXPECT_FALSE(refused.isVideo());
}

TEST(Waveform, PacksAndUnpacks)
{
    // Samples are clamped to 0..31 and packed five bits each, lowest bits first: 31, 0, 31 gives
    // 15 bits, the bytes 1F 7C. Unpacking reads whole groups, so five samples (25 bits in 4 bytes)
    // return as six, the last one zero.
    struct Case {
        QList<int> samples;
        const char *packed;
        QList<int> unpacked;
    } cases[] = {
        {{31, 0, 31}, "H3w=", {31, 0, 31}},
        {{1, 2, 3, 4, 5}, "QQxSAA==", {1, 2, 3, 4, 5, 0}},
        {{0, 40, -3, 16}, "4AMI", {0, 31, 0, 16}},
        {{}, "", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(packWaveform(c.samples), QLatin1StringView(c.packed));
        EXPECT_EQ(unpackWaveform(QByteArray::fromBase64(c.packed)), c.unpacked) << c.packed;
    }
    QList<int> many(150, 17);
    // At most 100 samples are kept: 500 bits need 63 bytes, which base64 turns into 84 characters.
    const QString packed = packWaveform(many);
    EXPECT_EQ(packed.size(), 84);
    EXPECT_EQ(QByteArray::fromBase64(packed.toLatin1()).size(), 63);
    EXPECT_EQ(unpackWaveform(QByteArray::fromBase64(packed.toLatin1())), QList<int>(100, 17));
}

TEST(VoiceInfo, BadValuesTakeDefaultsAndNeverFail)
{
    struct Case {
        const char *map;
        QList<int> waveform;
    } cases[] = {
        {R"({"waveform":"%%%","duration_ms":900})", {}},
        {R"({"waveform":"H3w","duration_ms":900})", {}}, // fill missing
        {R"({"waveform":"H3w=","duration_ms":900})", {31, 0, 31}},
        {R"({"waveform":"_-8=","duration_ms":900})", unpackWaveform(QByteArray::fromBase64("/+8="))}, // URL-safe
        {R"({"waveform":5,"duration_ms":900})", {}},
    };
    for (const Case &c : cases) {
        const VoiceInfo v = VoiceInfo::fromJson(obj(c.map));
        EXPECT_EQ(v.waveform, c.waveform) << c.map;
        EXPECT_EQ(v.durationMs, 900);
    }
    const VoiceInfo bad = VoiceInfo::fromJson(
        obj(R"({"waveform":"%%%","duration_ms":"9","title":1,"transcript":"x"})"));
    EXPECT_EQ(bad.durationMs, 0);
    EXPECT_EQ(bad.title, "");
    EXPECT_EQ(bad.transcript, Transcript::off());
    // Unreadable base64 is not carried along; it is written back as an empty text.
    EXPECT_EQ(bad.toJson()["waveform"], "");
}

TEST(Transcript, EmptyStatusIsOffAndBlankTextHasNone)
{
    EXPECT_EQ(Transcript::fromJson(doz::test::val(R"({"status":"","text":"a"})")).status, "off");
    EXPECT_EQ(Transcript::fromJson(doz::test::val(R"({"status":"ok"})")).status, "ok");
    Transcript t;
    t.text = QStringLiteral(" \n\t ");
    EXPECT_FALSE(t.hasText());
    t.text = QStringLiteral(" a ");
    EXPECT_TRUE(t.hasText());
}

} // namespace
