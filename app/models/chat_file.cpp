/*
 * Reads a message's attached file, with the voice details and transcript nested in it, from JSON
 * and writes it back. ChatFile::fromJson hands the voice object to VoiceInfo::fromJson, which
 * hands its transcript on to Transcript::fromJson; the toJson methods nest the same way. The two
 * inner readers do not throw, so damaged voice details cost their own values and not the file.
 * packWaveform and unpackWaveform must keep agreeing on bit order, sample width and the limit of
 * 100 samples.
 */
#include "models/chat_file.h"

#include "models/json_read.h"

namespace doz {

using namespace json;

Transcript Transcript::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return off();
    const QJsonObject o = value.toObject();
    Transcript t;
    const QString status = tolerantText(at(o, "status"));
    // An object with an empty status reads as "off", the status a missing transcript has, but its
    // text and other fields are still kept.
    t.status = status.isEmpty() ? QStringLiteral("off") : status;
    t.text = tolerantText(at(o, "text"));
    t.language = tolerantText(at(o, "language"));
    t.edited = _bool(at(o, "edited"));
    t.source = tolerantText(at(o, "source"));
    return t;
}

QJsonObject Transcript::toJson() const
{
    return {{QStringLiteral("status"), status},
            {QStringLiteral("text"), text},
            {QStringLiteral("language"), language},
            {QStringLiteral("edited"), edited},
            {QStringLiteral("source"), source}};
}

bool Transcript::hasText() const
{
    // Text made of spaces or line breaks counts as no text; the stored text itself stays
    // untrimmed.
    return !text.trimmed().isEmpty();
}

VoiceInfo VoiceInfo::fromJson(const QJsonObject &o)
{
    VoiceInfo v;
    const QJsonValue wave = at(o, "waveform");
    if (wave.isString() && !wave.toString().isEmpty()) {
        const auto decoded = QByteArray::fromBase64Encoding(wave.toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        // The URL-safe alphabet is read too; the fill must be right either way.
        const auto urlSafe = decoded ? decoded
                                     : QByteArray::fromBase64Encoding(wave.toString().toLatin1(),
                                                                      QByteArray::Base64UrlEncoding
                                                                          | QByteArray::AbortOnBase64DecodingErrors);
        const QString text = wave.toString();
        const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
        // The decoders above saw a Latin-1 copy, so characters and length are checked on the
        // original text. A text of 6 characters is dropped because 6 % 4 is 2, and the waveform
        // stays empty. A full waveform is 100 samples in 63 bytes, which makes 84 characters.
        if (urlSafe && ascii && text.size() % 4 == 0)
            v.waveform = unpackWaveform(*urlSafe);
    }
    // A duration that is not an integer becomes 0 instead of failing the voice details.
    v.durationMs = isInt(at(o, "duration_ms")) ? at(o, "duration_ms").toInteger() : 0;
    v.transcript = Transcript::fromJson(at(o, "transcript"));
    v.listened = _bool(at(o, "listened"));
    v.title = tolerantText(at(o, "title"));
    v.performer = tolerantText(at(o, "performer"));
    return v;
}

QJsonObject VoiceInfo::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("duration_ms"), durationMs);
    o.insert(QStringLiteral("waveform"), waveform.isEmpty() ? QString() : packWaveform(waveform));
    o.insert(QStringLiteral("transcript"), transcript.toJson());
    o.insert(QStringLiteral("listened"), listened);
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("performer"), performer);
    return o;
}

ChatFile ChatFile::fromJson(const QJsonObject &o, qint64 botId)
{
    ChatFile f;
    f.fromStranger = _bool(at(o, "from_stranger"));
    f.botId = botId;
    f.id = strictText(o, "id");
    f.kind = defaultedText(o, "kind", QStringLiteral("document"));
    f.name = defaultedText(o, "name", QStringLiteral("tệp"));
    f.mime = defaultedText(o, "mime");
    f.size = defaultedInt(o, "size", 0);
    f.width = defaultedInt(o, "width", 0);
    f.height = defaultedInt(o, "height", 0);
    f.hasThumb = defaultedBool(o, "thumb", false);
    const QJsonValue voice = at(o, "voice");
    // Without a voice object the optional stays unset, and toJson then leaves the key out.
    if (voice.isObject())
        f.voice = VoiceInfo::fromJson(voice.toObject());
    f.gone = _bool(at(o, "gone"));
    return f;
}

QJsonObject ChatFile::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("kind"), kind);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("mime"), mime);
    o.insert(QStringLiteral("size"), size);
    o.insert(QStringLiteral("width"), width);
    o.insert(QStringLiteral("height"), height);
    o.insert(QStringLiteral("thumb"), hasThumb);
    o.insert(QStringLiteral("gone"), gone);
    if (fromStranger)
        o.insert(QStringLiteral("from_stranger"), true);
    if (voice)
        o.insert(QStringLiteral("voice"), voice->toJson());
    return o;
}

bool ChatFile::isVideo() const
{
    // The kind wins over media type and name: a voice message typed video/webm is still not a
    // video.
    if (kind == QLatin1String("photo") || kind == QLatin1String("voice") || kind == QLatin1String("audio"))
        return false;
    return isVideoFile(mime, name);
}

bool isVideoFile(const QString &mimeIn, const QString &nameIn)
{
    const QString mime = mimeIn.toLower();
    const QString name = nameIn.toLower();
    const bool videoName = name.endsWith(QLatin1String(".mp4")) || name.endsWith(QLatin1String(".m4v"))
                           || name.endsWith(QLatin1String(".mov")) || name.endsWith(QLatin1String(".webm"));
    // Being a video type is not enough. video/x-matroska passes with the name clip.mp4 but not
    // with clip.mkv, while video/mp4 passes under any name.
    if (mime.startsWith(QLatin1String("video/"))) {
        return videoName || mime == QLatin1String("video/mp4") || mime == QLatin1String("video/webm")
               || mime == QLatin1String("video/quicktime") || mime == QLatin1String("video/x-m4v");
    }
    // A definite type of another sort beats the name, so image/png called a.mp4 is refused. An
    // empty or generic type says nothing, and there the name decides.
    if (!mime.isEmpty() && mime != QLatin1String("application/octet-stream"))
        return false;
    return videoName;
}

QString packWaveform(const QList<int> &samples)
{
    const qsizetype n = std::min<qsizetype>(samples.size(), 100);
    // Rounds the bits up to whole bytes: 3 samples need 15 bits, so 22 / 8 gives 2 bytes, and 100
    // samples need 63. The bytes must start as zero because samples are ORed into them.
    QByteArray bytes((5 * n + 7) / 8, '\0');
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned value = unsigned(std::clamp(samples[i], 0, 31));
        const qsizetype p = 5 * i;
        const qsizetype byte = p / 8;
        const int shift = int(p % 8);
        // Sample i starts at bit 5 * i, lowest bit first. For the samples 1, 31, 0 the second
        // starts at bit 5: 31 << 5 leaves 224 in the first byte, which becomes 225, and 31 >> 3
        // puts 3 in the second.
        bytes[byte] = char(uchar(bytes[byte]) | ((value << shift) & 0xff));
        // From shift 4 on, the five bits run past the byte. The next byte then exists, since the
        // size was rounded up over all the bits.
        if (shift > 3)
            bytes[byte + 1] = char(uchar(bytes[byte + 1]) | (value >> (8 - shift)));
    }
    return QString::fromLatin1(bytes.toBase64());
}

QList<int> unpackWaveform(const QByteArray &bytes)
{
    // Counts the whole samples that fit, so 5 * n never exceeds the bits present and bytes[byte]
    // stays in range.
    const qsizetype n = std::min<qsizetype>(8 * bytes.size() / 5, 100);
    QList<int> out;
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype p = 5 * i;
        const qsizetype byte = p / 8;
        const unsigned low = uchar(bytes[byte]);
        // Joins two bytes to catch a sample that crosses the border: 225 and 3 make 993, and 993
        // >> 5 gives 31 again. In the last byte the zero only fills bits that the mask removes.
        const unsigned high = byte + 1 < bytes.size() ? uchar(bytes[byte + 1]) : 0;
        out.append(int((((high << 8) | low) >> (p % 8)) & 31));
    }
    return out;
}

} // namespace doz
