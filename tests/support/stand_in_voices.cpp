/*
 * Serves a list of reading voices and WAV samples of them, with sounds made by command-line tools
 * on first need and then kept for the life of the process. The constructor fills the list and
 * registers two routes whose handlers read the public fields at request time, so a test can change
 * them between requests. A sample request goes from its path to the voice id, from there to the
 * name in the list, and ends in a tone or the spoken name. The sample records are filtered from
 * the server's own request log.
 */
#include "support/stand_in_voices.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>

namespace doz::test {

namespace {

// Blocks until the program ends, for at most 30 seconds. A program that cannot start, runs too
// long, crashes or exits with a code other than 0 gives false.
bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// An unreadable file gives the same empty bytes as an empty one; callers take both as no sound.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The voice's name spoken, as WAV, made once per name.
QByteArray spokenName(const QString &name)
{
    static QTemporaryDir dir;
    static QHash<QString, QByteArray> made;
    static QMutex lock;
    // Held while the tools run too, so a second caller for the same name waits and then finds the
    // entry instead of making it again.
    const QMutexLocker locked(&lock);
    if (const auto found = made.constFind(name); found != made.cend())
        return *found;
    // The count before the insert below numbers both files: the first name gets raw-0.wav and
    // voice-0.wav, the next raw-1.wav and voice-1.wav.
    const QString raw = dir.filePath(QStringLiteral("raw-%1.wav").arg(made.size()));
    const QString wav = dir.filePath(QStringLiteral("voice-%1.wav").arg(made.size()));
    QByteArray bytes;
    if (runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("vi"), QStringLiteral("-w"), raw,
                                              QStringLiteral("Xin chào, tôi là ") + name})
        && runTool(QStringLiteral("ffmpeg"),
                   {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), raw,
                    QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"), QStringLiteral("22050"), wav}))
        bytes = readAll(wav);
    // A failure is stored as empty bytes as well, so a name that failed is not tried again in this
    // process.
    made.insert(name, bytes);
    return bytes;
}

} // namespace

StandInVoices::StandInVoices(StandIn &server) : _server(server)
{
    list = {
        voice(QStringLiteral("ngoc_anh"), QStringLiteral("Ngọc Ánh"), QStringLiteral("female"), QStringLiteral("bac")),
        voice(QStringLiteral("thu_trang"), QStringLiteral("Thu Trang"), QStringLiteral("female"),
              QStringLiteral("bac")),
        voice(QStringLiteral("my_linh"), QStringLiteral("Mỹ Linh"), QStringLiteral("female"), QStringLiteral("nam")),
        voice(QStringLiteral("bao_tran"), QStringLiteral("Bảo Trân"), QStringLiteral("female"), QStringLiteral("nam")),
        voice(QStringLiteral("minh_quang"), QStringLiteral("Minh Quang"), QStringLiteral("male"),
              QStringLiteral("bac")),
        voice(QStringLiteral("duc_anh"), QStringLiteral("Đức Anh"), QStringLiteral("male"), QStringLiteral("bac")),
        voice(QStringLiteral("gia_huy"), QStringLiteral("Gia Huy"), QStringLiteral("male"), QStringLiteral("nam")),
        voice(QStringLiteral("thanh_phong"), QStringLiteral("Thanh Phong"), QStringLiteral("male"),
              QStringLiteral("nam")),
    };
    // The handler captures this, so the object must stay alive as long as the server can call its
    // routes.
    server.on("GET", QStringLiteral("/api/v1/voices")).handle([this](const RecordedRequest &) {
        switch (answer) {
        case Answer::failure:
            return Reply::json(500, QJsonObject{{"error", "Máy đọc đang bận"}});
        case Answer::none:
            return Reply::json(200, QJsonObject{{"voices", QJsonArray()}});
        case Answer::list:
            break;
        }
        QJsonObject body{{"voices", list}};
        if (!defaultId.isEmpty())
            body.insert("default", defaultId);
        return Reply::json(200, body);
    });
    server.onMatch("GET", samplePattern()).handle([this](const RecordedRequest &r) { return _sample(r); });
}

QJsonObject StandInVoices::voice(const QString &id, const QString &name, const QString &gender, const QString &region)
{
    QJsonObject out{{"id", id}, {"name", name}, {"gender", gender}};
    if (!region.isEmpty())
        out.insert("region", region);
    return out;
}

QRegularExpression StandInVoices::samplePattern()
{
    // The id is one path segment: /api/v1/voices/lan/sample captures lan.
    return QRegularExpression(QStringLiteral("^/api/v1/voices/([^/]+)/sample$"));
}

void StandInVoices::stall(const QString &voiceId)
{
    _server.on("GET", QStringLiteral("/api/v1/voices/%1/sample").arg(voiceId))
        .stall(Reply::json(404, QJsonObject{{"error", "Không có giọng này"}}));
}

QList<RecordedRequest> StandInVoices::samples() const
{
    QList<RecordedRequest> out;
    for (const RecordedRequest &r : _server.requests())
        if (r.method == "GET" && samplePattern().match(r.path).hasMatch())
            out.append(r);
    return out;
}

QStringList StandInVoices::sampled() const
{
    QStringList ids;
    for (const RecordedRequest &r : samples())
        ids.append(samplePattern().match(r.path).captured(1));
    return ids;
}

QByteArray StandInVoices::tone()
{
    // Made on the first call; the bytes are read before the temporary directory goes at the
    // lambda's end, and an empty result is kept too.
    static const QByteArray made = [] {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tone.wav"));
        const bool ok = runTool(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
             QStringLiteral("-i"), QStringLiteral("sine=frequency=440:sample_rate=22050:duration=1"),
             QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), path});
        return ok ? readAll(path) : QByteArray();
    }();
    return made;
}

Reply StandInVoices::_sample(const RecordedRequest &request)
{
    const QString id = samplePattern().match(request.path).captured(1);
    QString name;
    // There is no break, so with a duplicate id the last entry's name is used.
    for (const QJsonValue &entry : std::as_const(list))
        if (entry.toObject().value("id").toString() == id)
            name = entry.toObject().value("name").toString();
    // An id not in the list ends here, and so does a listed voice without a name.
    if (name.isEmpty())
        return Reply::json(404, QJsonObject{{"error", "Không có giọng này"}});
    const QByteArray sound = spoken ? spokenName(name) : tone();
    if (sound.isEmpty())
        return Reply::json(503, QJsonObject{{"error", "Máy đọc đang bận"}});
    return Reply::raw(200, sound, "audio/wav");
}

} // namespace doz::test
