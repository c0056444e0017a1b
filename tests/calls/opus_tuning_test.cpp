// Opus tuning of session descriptions: the fixed settings, line breaks kept, other sections and
// codecs left alone, and a second pass changing nothing (the controller tunes what the peer tuned).

#include "calls/opus_tuning.h"
#include "support/print_qstring.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <utility>

namespace doz::test {
namespace {

// What webrtcbin 1.22 gives for one Opus send-receive transceiver, recorded as it came (CRLF).
QString crlf(const char *text)
{
    // The raw literals hold bare line feeds, and each becomes CRLF. Text that already had CRLF
    // would end up with a doubled carriage return.
    return QString::fromUtf8(text).replace(QLatin1String("\n"), QLatin1String("\r\n"));
}

// The codec name is in capitals, the fmtp line has none of the fixed settings, and there is no
// ptime. The audio section is also the last one, so whatever is added at its end lands at the end
// of the text.
const QString kWebrtcbinOffer = crlf(R"(v=0
o=- 4200169336612387911 0 IN IP4 0.0.0.0
s=-
t=0 0
a=ice-options:trickle
a=group:BUNDLE audio0
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=setup:actpass
a=ice-ufrag:ovzpcx3oh9chv2K1BP2KnrMVEfyJkdq3
a=ice-pwd:EEkfXfy3g5oaiB+cEK98DzWIR12/pjFe
a=rtcp-mux
a=rtcp-rsize
a=sendrecv
a=rtpmap:111 OPUS/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 sprop-stereo=0;sprop-maxcapturerate=48000
a=ssrc:4176021755 msid:user3960360174@host-d9de0481 webrtctransceiver0
a=ssrc:4176021755 cname:user3960360174@host-d9de0481
a=mid:audio0
a=fingerprint:sha-256 D4:79:81:C2:DB:CC:DB:A5:14:0F:F9:DA:E4:A8:CC:AE:12:80:78:76:94:8A:2B:37:D0:35:3A:5E:4F:DE:16:1F
a=rtcp-mux-only
)");

const QString kWebrtcbinAnswer = crlf(R"(v=0
o=- 4200169336612387911 0 IN IP4 0.0.0.0
s=-
t=0 0
a=ice-options:trickle
a=group:BUNDLE audio0
m=audio 9 UDP/TLS/RTP/SAVPF 111
c=IN IP4 0.0.0.0
a=ice-ufrag:EmnBgFFFZFw2AarUy8bTQ3eDnrzz0p1Y
a=ice-pwd:QHi517VOyifvih6IgKKsW9kG8U7NRT0N
a=rtcp-mux
a=mid:audio0
a=setup:active
a=rtpmap:111 OPUS/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 sprop-stereo=0;sprop-maxcapturerate=48000
a=ssrc:2353917466 msid:user2499041748@host-34eae22a webrtctransceiver1
a=ssrc:2353917466 cname:user2499041748@host-34eae22a
a=sendrecv
a=fingerprint:sha-256 D4:79:81:C2:DB:CC:DB:A5:14:0F:F9:DA:E4:A8:CC:AE:12:80:78:76:94:8A:2B:37:D0:35:3A:5E:4F:DE:16:1F
)");

// The order matters: missing settings are appended in this sequence. The packet time is not among
// them because it is an attribute line of its own.
constexpr const char *kFixed = "minptime=10;useinbandfec=1;usedtx=1;maxaveragebitrate=40000";

QString lines(const QStringList &list, const char *eol = "\n")
{
    // The last line gets a break too; a test that needs text without one joins the list itself.
    return list.join(QLatin1String(eol)) + QLatin1String(eol);
}

TEST(OpusTuning, FmtpLinesTakeTheFixedSettingsInPlaceAndAppendTheMissingOnes)
{
    // A setting already present is changed where it stands, and a repeated one shrinks to a single
    // entry at the first place. In the third case usedtx=0 turns into usedtx=1 in position, empty
    // items vanish, outer spaces are trimmed, and both the spaces inside "stereo = 1" and the
    // unknown x survive.
    const QList<std::pair<const char *, const char *>> cases{
        {"a=fmtp:111 minptime=10;useinbandfec=1;stereo=1",
         "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;usedtx=1;maxaveragebitrate=40000"},
        {"a=fmtp:111 maxaveragebitrate=64000;maxaveragebitrate=32000",
         "a=fmtp:111 maxaveragebitrate=40000;minptime=10;useinbandfec=1;usedtx=1"},
        {"a=fmtp:111  stereo = 1 ;; usedtx=0 ; x",
         "a=fmtp:111 stereo = 1;usedtx=1;x;minptime=10;useinbandfec=1;maxaveragebitrate=40000"},
        {"a=fmtp:111 ", "a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1;maxaveragebitrate=40000"},
    };
    for (const auto &[line, tuned] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(tuneOpus(lines({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", line})),
                  lines({"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", tuned, "a=ptime:20"}));
    }
}

TEST(OpusTuning, TheAudioSectionOfAWebrtcbinOfferIsTunedAndTheRestKept)
{
    const QString tuned = tuneOpus(kWebrtcbinOffer);
    QString expected = kWebrtcbinOffer;
    // The expected text is the recorded offer with just this edit and the ptime line, so a change
    // to any other byte fails the comparison.
    expected.replace("a=fmtp:111 sprop-stereo=0;sprop-maxcapturerate=48000",
                     QStringLiteral("a=fmtp:111 sprop-stereo=0;sprop-maxcapturerate=48000;") + kFixed);
    expected += "a=ptime:20\r\n";
    EXPECT_EQ(tuned, expected);
}

TEST(OpusTuning, OpusWithoutFmtpGetsOneRightAfterItsRtpmapAndOtherCodecsAreLeftAlone)
{
    // Payload 63 names 111 in its own fmtp line, which must not be mistaken for the Opus one. The
    // audio ptime of 60 is removed from its place and 20 is written at the end of that section,
    // before the video line; the video ptime of 30 stays.
    const QString sdp = lines({"v=0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 63", "a=rtpmap:111 opus/48000/2",
                               "a=rtpmap:63 red/48000/2", "a=fmtp:63 111/111", "a=ptime:60", "a=mid:0",
                               "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000", "a=ptime:30"});
    EXPECT_EQ(tuneOpus(sdp),
              lines({"v=0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 63", "a=rtpmap:111 opus/48000/2",
                     QStringLiteral("a=fmtp:111 ") + kFixed, "a=rtpmap:63 red/48000/2", "a=fmtp:63 111/111", "a=mid:0",
                     "a=ptime:20", "m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 VP8/90000", "a=ptime:30"}));
}

TEST(OpusTuning, LineBreaksAndTheLastBreakStayAsGiven)
{
    const QStringList audio{"v=0", "m=audio 9 RTP/AVP 111", "a=rtpmap:111 OPUS/48000/2", "a=fmtp:111 stereo=1"};
    const QStringList tuned{"v=0", "m=audio 9 RTP/AVP 111", "a=rtpmap:111 OPUS/48000/2",
                            QStringLiteral("a=fmtp:111 stereo=1;") + kFixed, "a=ptime:20"};
    EXPECT_EQ(tuneOpus(lines(audio)), lines(tuned));
    EXPECT_EQ(tuneOpus(lines(audio, "\r\n")), lines(tuned, "\r\n"));
    // No break at the end: none is added.
    EXPECT_EQ(tuneOpus(audio.join('\n')), tuned.join('\n'));
}

TEST(OpusTuning, AnAudioSectionWithoutOpusKeepsItsPtime)
{
    // The fmtp line for 111 has no rtpmap naming Opus in this section, so the payload number alone
    // must not trigger tuning.
    const QString sdp = lines(
        {"v=0", "m=audio 9 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=ptime:30", "a=fmtp:111 stereo=1"});
    EXPECT_EQ(tuneOpus(sdp), sdp);
}

TEST(OpusTuning, TuningTwiceGivesWhatTuningOnceGives)
{
    // Beyond the recorded texts these cover two Opus payloads in one section, a repeated setting,
    // a second audio section without Opus, a missing last break, an empty text and one with no
    // media section.
    const QList<QString> texts{
        kWebrtcbinOffer,
        kWebrtcbinAnswer,
        lines({"v=0", "m=audio 9 RTP/AVP 111 112", "a=rtpmap:111 opus/48000/2", "a=rtpmap:112 OPUS/48000",
               "a=fmtp:112 maxaveragebitrate=64000;maxaveragebitrate=32000", "a=ptime:10", "m=audio 9 RTP/AVP 0",
               "a=rtpmap:0 PCMU/8000", "a=ptime:30"}),
        "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000",
        "",
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n",
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        // Equality with a second pass would also hold if nothing were ever tuned, which is why the
        // answer's settings are checked separately after the loop.
        const QString once = tuneOpus(text);
        EXPECT_EQ(tuneOpus(once), once);
    }
    // The answer's Opus is tuned too.
    EXPECT_TRUE(tuneOpus(kWebrtcbinAnswer).contains(QStringLiteral(";usedtx=1;maxaveragebitrate=40000\r\n")));
}

} // namespace
} // namespace doz::test
