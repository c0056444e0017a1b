/*
 * Turns a message into spoken segments in two steps. A start request looks the message up, cuts it
 * into texts and stores them under a new sid; a segment request finds its text by that sid and an
 * index and has it spoken. The settings of the tests (refusals, voices, the failing segment) are
 * read at each request, so they can change between two of them. Finished sounds are shared by the
 * whole process, while readings and fetch counts belong to one instance.
 */
#include "support/stand_in_speech.h"

#include "voice_chat/reading_spans.h"

#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace doz::test {

namespace {

constexpr qint64 kGroupBase = 1'000'000'000'000;

// The chat id of ".../(chats|people|groups)/<chat>/...".
qint64 chatOf(const QStringList &parts)
{
    // Split at "/", the path has an empty part 0, so the kind of chat is part 3 and its number
    // part 4. Groups are moved below the base: groups/5 becomes -1000000000005 and cannot be mixed
    // up with chat 5.
    const qint64 chat = parts.value(4).toLongLong();
    return parts.value(3) == QLatin1String("groups") ? -kGroupBase - chat : chat;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // A program that cannot start, needs more than 30 seconds, crashes or exits with a code other
    // than 0 counts as failed.
    return process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// The handlers keep a pointer to this object, so it has to live as long as the server may still
// call them.
StandInSpeech::StandInSpeech(StandIn &server)
{
    server.onMatch("POST", startPattern()).handle([this](const RecordedRequest &r) { return _start(r); });
    server.onMatch("GET", segmentPattern()).handle([this](const RecordedRequest &r) { return _segment(r); });
}

QRegularExpression StandInSpeech::startPattern()
{
    return QRegularExpression(QStringLiteral("^/api/v1/(chats|people|groups)/(-?\\d+)/messages/(\\d+)/speech$"));
}

QRegularExpression StandInSpeech::segmentPattern()
{
    return QRegularExpression(QStringLiteral("^/api/v1/(chats|people|groups)/(-?\\d+)/speech/([^/]+)/(\\d+)$"));
}

void StandInSpeech::put(qint64 chat, qint64 id, const QStringList &segments)
{
    _texts.insert({chat, id}, segments);
}

Reply StandInSpeech::_start(const RecordedRequest &request)
{
    const QJsonObject body = request.json().toObject();
    const QString voice = body.value("voice").toString();
    // Noted before any refusal, so askedVoices also lists the starts that were turned down.
    _askedVoices.append(voice);
    if (startStatus != 0)
        return Reply::json(startStatus, QJsonObject{{"error", startError}});
    if (!voices.isEmpty() && !voices.contains(voice))
        return Reply::json(400,
                           QJsonObject{{"error", QStringLiteral("Giọng %1 không có trên máy chủ này").arg(voice)}});
    const QStringList parts = request.path.split(QLatin1Char('/'));
    const QPair<qint64, qint64> key{chatOf(parts), parts.value(6).toLongLong()};
    QStringList segments;
    // Segments that were put win over textOf. They skip the check for an empty list: a message put
    // with no segments starts a reading of 0 segments instead of answering 422.
    if (const auto found = _texts.constFind(key); found != _texts.cend()) {
        segments = *found;
    } else {
        const std::optional<QString> text = textOf ? textOf(key.first, key.second) : std::nullopt;
        if (!text)
            return Reply::json(404, QJsonObject{{"error", "Tin này không còn nữa"}});
        if (body.value("voice_mode").toBool()) {
            // The voice chat highlights span n while segment n sounds: cut as it does.
            for (const auto &[from, to] : readingSpans(*text))
                segments.append(text->mid(from, to - from));
        } else {
            // The lookbehind leaves the mark with its sentence and cuts at the space after it:
            // "Một. Hai!" gives "Một." and "Hai!", while "3.5" stays whole.
            static const QRegularExpression sentenceEnd(QStringLiteral("(?<=[.!?…])\\s+"));
            for (const QString &sentence : text->split(sentenceEnd, Qt::SkipEmptyParts))
                if (!sentence.trimmed().isEmpty())
                    segments.append(sentence.trimmed());
        }
        if (segments.isEmpty())
            return Reply::json(422, QJsonObject{{"error", "Tin này không có chữ để đọc"}});
    }
    const QString sid = QStringLiteral("r%1").arg(++_nextSid);
    _readings.insert(sid, segments);
    return Reply::json(200, QJsonObject{{"sid", sid},
                                        {"segments", segments.size()},
                                        {"voice", voice.isEmpty() ? QStringLiteral("female") : voice},
                                        {"stream", true}});
}

Reply StandInSpeech::_segment(const RecordedRequest &request)
{
    const QStringList parts = request.path.split(QLatin1Char('/'));
    const QString sid = parts.value(6);
    const int index = parts.value(7).toInt();
    const auto reading = _readings.constFind(sid);
    if (reading == _readings.cend() || index >= reading->size())
        return Reply::json(404, QJsonObject{{"error", "Không có đoạn này"}});
    // A player's presence check is no fetch of the sound.
    const bool probe = request.header("range") == "bytes=0-0";
    if (!probe)
        ++_fetches[index];
    // Fetches are counted by index across all readings. With failSegment = 3, the first full fetch
    // of segment 3 fails and the next succeeds, even under another sid. A probe of that segment
    // fails each time, as it never raises the count.
    if (index == failSegment && (failAlways || probe || _fetches.value(index) == 1))
        return Reply::json(503, QJsonObject{{"error", "Máy đọc đang bận"}});
    const QByteArray sound = spoken(reading->at(index));
    if (sound.isEmpty())
        return Reply::json(503, QJsonObject{{"error", "Máy đọc đang bận"}});
    if (probe)
        return Reply::raw(206, sound.left(1), "audio/mpeg",
                          {{"Content-Range", "bytes 0-0/" + QByteArray::number(sound.size())}});
    Reply reply{200, {{"Content-Type", "audio/mpeg"}}, {}};
    auto body = std::make_shared<BodyStream>();
    body->size = sound.size();
    // The lambda holds its own copy of the bytes, because the body is read after this method has
    // returned.
    body->read = [sound](qint64 offset, qint64 length) { return sound.mid(offset, length); };
    body->chunked = true;
    body->bytesPerSecond = bytesPerSecond;
    reply.stream = body;
    return reply;
}

QByteArray StandInSpeech::spoken(const QString &text)
{
    // The lock is held while the programs run, so two requests for the same text make it once and
    // the second waits for the result.
    static QTemporaryDir dir;
    static QHash<QString, QByteArray> made;
    static QMutex lock;
    const QMutexLocker locked(&lock);
    if (const auto found = made.constFind(text); found != made.cend())
        return *found;
    // Each call that gets here adds one entry to the map, so its size is a file name not used
    // before.
    const QString wav = dir.filePath(QStringLiteral("%1.wav").arg(made.size()));
    const QString mp3 = dir.filePath(QStringLiteral("%1.mp3").arg(made.size()));
    QByteArray bytes;
    if (run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("vi"), QStringLiteral("-s"),
                                          QStringLiteral("220"), QStringLiteral("-w"), wav, text})
        && run(QStringLiteral("ffmpeg"),
               {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), wav,
                QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"), QStringLiteral("22050"),
                QStringLiteral("-b:a"), QStringLiteral("32k"), QStringLiteral("-f"), QStringLiteral("mp3"), mp3})) {
        QFile file(mp3);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    }
    QFile::remove(wav);
    // A failure is kept too, as empty bytes: the same text is not tried again in this process.
    made.insert(text, bytes);
    return bytes;
}

} // namespace doz::test
