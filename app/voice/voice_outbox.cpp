/*
 * Keeps recorded voice clips that are still to be sent, so that they survive a restart. The file
 * store holds one clip file per entry, named by client id and extension, beside an index.json with
 * the other fields. Its load, put and remove each wait for their turn on one chain, make the
 * folder, read the index once, and then change the list in memory and write it out whole. load
 * also finishes moves that were cut short and sweeps stray files. The memory store offers the same
 * calls without touching the disk.
 */
#include "voice/voice_outbox.h"

#include "base/app_paths.h"
#include "base/pool_job.h"
#include "base/safe_file.h"
#include "base/serial_chain.h"
#include "cache/chat_cache_io.h"
#include "engine/clock.h"
#include "voice/clip_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace doz {

namespace {

const QLatin1String kIndexName("index.json");
const QLatin1String kPartSuffix(".part");

// One replaceable rename for the whole process. It starts empty, and renamePath then uses the
// system call.
OutboxRename &outboxRename()
{
    static OutboxRename rename;
    return rename;
}

int renamePath(const QString &from, const QString &to)
{
    if (const OutboxRename &seam = outboxRename())
        return seam(from, to);
    // The system call is used directly because the caller needs the error code to recognise a move
    // across volumes, and because it replaces an existing target.
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

// A JSON text value, escaped as the JSON writer escapes it.
QByteArray outboxJsonText(const QString &text)
{
    // The text is written as an array of one element and the two brackets are cut off: ["a"]
    // becomes "a" with its quotes. A JSON document holds only an array or an object at its top, so
    // a bare string cannot be written directly.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Takes whole numbers only: 7 and 7.0 pass, while 7.5 and the string "7" give none.
std::optional<qint64> integerOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d)
        return std::nullopt;
    // The value is asked for its integer instead of casting d, because a double cannot hold every
    // integer beyond 2^53.
    return value.toInteger(qint64(d));
}

// The whole file copied and flushed to disk; throws when any step fails.
void copyFlushed(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        throw std::runtime_error("voice outbox: the clip cannot be read: " + source.errorString().toStdString());
    // Opening by system call gives a new file its owner-only mode from the moment it exists.
    // Truncating clears what an earlier, interrupted copy left under the same name.
    const int fd = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("voice outbox: the copy cannot be made: " + std::string(std::strerror(errno)));
    QFile target;
    // With AutoCloseHandle the QFile closes the descriptor, on a throw too. Only when this open
    // fails does the descriptor still have to be closed by hand.
    if (!target.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw std::runtime_error("voice outbox: the copy cannot be made");
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 16);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            throw std::runtime_error("voice outbox: the clip cannot be read: " + source.errorString().toStdString());
        if (target.write(chunk) != chunk.size())
            throw std::runtime_error("voice outbox: the copy failed: " + target.errorString().toStdString());
    }
    // flush hands Qt's buffer to the system and fsync puts it on the disk. Both must succeed
    // before moveClip gives the copy its final name and removes the source.
    if (!target.flush() || ::fsync(target.handle()) != 0)
        throw std::runtime_error("voice outbox: the copy was not flushed");
}

// Moves a clip into the folder: a rename, or across volumes a copy through "<target>.part".
void moveClip(const QString &from, const QString &to)
{
    const int code = renamePath(from, to);
    if (code == 0)
        return;
    // Only a move across volumes is worth a copy. After any other error the source stays where it
    // was and the caller gets the failure.
    if (code != EXDEV)
        throw std::runtime_error("voice outbox: the clip could not be moved: " + std::string(std::strerror(code)));
    const QString part = to + kPartSuffix;
    try {
        copyFlushed(from, part);
    } catch (...) {
        QFile::remove(part);
        throw;
    }
    // The part file lies beside the target, so this rename stays within one volume and the final
    // name never stands for a half-written copy.
    if (const int failed = renamePath(part, to)) {
        QFile::remove(part);
        throw std::runtime_error("voice outbox: the copy could not be put in place: "
                                 + std::string(std::strerror(failed)));
    }
    QFile::remove(from); // a source left behind is the clip folder's sweep's
}

// Whether a path the index names as a clip's origin is a file of the clip folder, or of the one an
// older version used (links followed): an index is data on disk, and must not move any other file
// of the user into the outbox.
bool insideClipFolder(const QString &path)
{
    // Resolves links and gives an empty text for a path that does not exist.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty() || !QFileInfo(real).isFile())
        return false;
    QStringList folders = legacyVoiceClipDirs();
    folders.prepend(voiceClipDir());
    return std::any_of(folders.cbegin(), folders.cend(), [&real](const QString &dir) {
        // The folder is resolved too, or a link in its own path would keep real files from
        // matching. The empty check matters because a missing folder would leave only "/" as the
        // prefix, which fits every absolute path. The added slash keeps a sibling such as "clips2"
        // from passing for "clips".
        const QString folder = QFileInfo(dir).canonicalFilePath();
        return !folder.isEmpty() && real.startsWith(folder + QLatin1Char('/'));
    });
}

} // namespace

VoiceOutboxStore::~VoiceOutboxStore() = default;

void setOutboxRename(OutboxRename rename)
{
    outboxRename() = std::move(rename);
}

// Neither a slash nor a dot fits the pattern, which matters because the id becomes the clip's file
// name in clipPathOf.
bool OutboxEntry::validClientId(const QString &clientId)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return pattern.match(clientId).hasMatch();
}

// Writes the keys in a fixed order. Optional fields appear only when set, and fromJson reads their
// absence as unset. The path and the size are left out: load works them out from the folder and
// the clip itself.
QByteArray OutboxEntry::toJson() const
{
    QByteArray out("{");
    auto key = [&out](const char *name) {
        // The text starts as "{", so a length of 1 means that this is the first key and needs no
        // comma.
        if (out.size() > 1)
            out += ',';
        out += '"';
        out += name;
        out += "\":";
    };
    key("client_id");
    out += outboxJsonText(clientId);
    key("account");
    out += QByteArray::number(account);
    key("chat");
    out += QByteArray::number(chat);
    key("seq");
    out += QByteArray::number(seq);
    key("duration_ms");
    out += QByteArray::number(durationMs);
    key("waveform");
    out += '[';
    for (qsizetype i = 0; i < waveform.size(); ++i) {
        if (i)
            out += ',';
        out += QByteArray::number(waveform.at(i));
    }
    out += ']';
    key("mime");
    out += outboxJsonText(mime);
    key("ext");
    out += outboxJsonText(ext);
    key("at");
    out += QByteArray::number(at.isValid() ? at.toMSecsSinceEpoch() : 0);
    if (firstTry) {
        key("first_try");
        out += QByteArray::number(firstTry->toMSecsSinceEpoch());
    }
    if (voiceMode) {
        key("voice_mode");
        out += "true";
    }
    if (person) {
        key("person");
        out += "true";
    }
    if (replyTo) {
        key("reply_to");
        out += QByteArray::number(*replyTo);
    }
    if (storeUpload) {
        key("store_upload");
        out += QJsonDocument(*storeUpload).toJson(QJsonDocument::Compact);
    }
    out += '}';
    return out;
}

std::optional<OutboxEntry> OutboxEntry::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    static const QRegularExpression extPattern(QStringLiteral("^[a-z0-9]{1,8}$"));
    const QJsonValue clientId = o.value(QLatin1String("client_id"));
    const QJsonValue ext = o.value(QLatin1String("ext"));
    const QJsonValue mime = o.value(QLatin1String("mime"));
    const auto account = integerOf(o.value(QLatin1String("account")));
    const auto chat = integerOf(o.value(QLatin1String("chat")));
    const auto seq = integerOf(o.value(QLatin1String("seq")));
    // These fields identify the entry and its file, so one that is missing or malformed rejects
    // the whole record. The fields read further down fall back to defaults instead.
    if (!clientId.isString() || !validClientId(clientId.toString()) || !account || !chat || !seq || !ext.isString()
        || !extPattern.match(ext.toString()).hasMatch() || !mime.isString())
        return std::nullopt;

    OutboxEntry entry;
    entry.clientId = clientId.toString();
    entry.account = *account;
    entry.chat = *chat;
    entry.seq = *seq;
    entry.ext = ext.toString();
    entry.mime = mime.toString();
    entry.durationMs = int(integerOf(o.value(QLatin1String("duration_ms"))).value_or(0));
    const QJsonValue waveform = o.value(QLatin1String("waveform"));
    if (waveform.isArray()) {
        // Items that are not whole numbers are skipped, so the waveform can come out shorter than
        // the array. The others are forced into range: 40 becomes 31 and -3 becomes 0.
        for (const QJsonValue &item : waveform.toArray())
            if (const auto v = integerOf(item))
                entry.waveform << int(std::clamp<qint64>(*v, 0, 31));
    }
    const auto at = integerOf(o.value(QLatin1String("at")));
    // Without a time of its own the entry takes it from seq, read as microseconds:
    // 1,700,000,000,000,000 becomes 1,700,000,000,000 ms.
    entry.at = QDateTime::fromMSecsSinceEpoch(at ? *at : entry.seq / 1000);
    if (const auto firstTry = integerOf(o.value(QLatin1String("first_try"))))
        entry.firstTry = QDateTime::fromMSecsSinceEpoch(*firstTry);
    entry.voiceMode = o.value(QLatin1String("voice_mode")) == QJsonValue(true);
    entry.person = o.value(QLatin1String("person")) == QJsonValue(true);
    // An id below 1 is read as no reply at all.
    if (const auto replyTo = integerOf(o.value(QLatin1String("reply_to"))); replyTo && *replyTo >= 1)
        entry.replyTo = *replyTo;
    if (const QJsonValue upload = o.value(QLatin1String("store_upload")); upload.isObject())
        entry.storeUpload = upload.toObject();
    return entry;
}

// ------------------------------------------------------------------------------- file store

struct FileVoiceOutbox::Core {
    struct Record {
        OutboxEntry entry;
        std::optional<QString> from; // where the clip is being moved in from
    };

    std::function<QString()> folderOf;
    QString folder;
    bool indexRead = false;
    bool damaged = false;
    QList<Record> index; // in the order first put
    SerialChain chain;

    // The folder is asked for on first use and remembered only once it exists, so after a failure
    // the next call tries again.
    QString ensureFolder()
    {
        if (folder.isEmpty()) {
            const QString dir = folderOf();
            // The clips are the user's own words: the folder is theirs alone.
            if (!ensurePrivateDir(dir))
                throw std::runtime_error("voice outbox: the folder cannot be made");
            folder = dir;
        }
        return folder;
    }
    QString indexPath() const { return folder + QLatin1Char('/') + kIndexName; }
    QString clipPathOf(const OutboxEntry &entry) const
    {
        return folder + QLatin1Char('/') + entry.clientId + QLatin1Char('.') + entry.ext;
    }
    qsizetype find(const QString &clientId) const
    {
        for (qsizetype i = 0; i < index.size(); ++i)
            if (index.at(i).entry.clientId == clientId)
                return i;
        return -1;
    }
    void set(const OutboxEntry &entry, std::optional<QString> from)
    {
        // An entry already known is replaced where it stands and keeps its place in the order. If
        // the index on disk names one client id twice, the later record wins.
        const qsizetype at = find(entry.clientId);
        if (at >= 0)
            index[at] = Record{entry, std::move(from)};
        else
            index.append(Record{entry, std::move(from)});
    }

    void readIndex()
    {
        if (indexRead)
            return;
        // Set before anything is read, so a missing or damaged index is not tried again. From here
        // on the list in memory is what counts, and each write replaces the file with it.
        indexRead = true;
        const QString path = indexPath();
        if (!QFileInfo::exists(path))
            return;
        QFile file(path);
        QJsonParseError error{};
        QJsonDocument document;
        if (file.open(QIODevice::ReadOnly))
            document = QJsonDocument::fromJson(file.readAll(), &error);
        else
            error.error = QJsonParseError::IllegalValue;
        file.close();
        if (error.error != QJsonParseError::NoError || !document.isArray()) {
            damaged = true;
            // Set aside for good; whatever it held is not read again.
            QFile::rename(path, path + QStringLiteral(".bad-") + QString::number(Clock::current().nowMs()));
            return;
        }
        for (const QJsonValue &element : document.array()) {
            std::optional<OutboxEntry> entry = OutboxEntry::fromJson(element);
            // One unreadable record does not cost the others. Its clip then belongs to no entry,
            // and load may sweep it once it is old enough.
            if (!entry)
                continue;
            const QJsonValue from = element.toObject().value(QLatin1String("from"));
            set(*entry, from.isString() ? std::optional<QString>(from.toString()) : std::nullopt);
        }
    }

    QByteArray indexBytes() const
    {
        QByteArray out("[");
        for (qsizetype i = 0; i < index.size(); ++i) {
            if (i)
                out += ',';
            QByteArray record = index.at(i).entry.toJson();
            if (const auto &from = index.at(i).from) {
                // The closing brace is taken off so that "from" can join the entry's own object:
                // {"seq":5} becomes {"seq":5,"from":"/a/b.ogg"}. fromJson ignores the key;
                // readIndex picks it up separately.
                record.chop(1);
                record += ",\"from\":" + outboxJsonText(*from) + '}';
            }
            out += record;
        }
        out += ']';
        return out;
    }

    // The shared pointer is taken by value, here and in load, put and remove, so the core outlives
    // a store that is destroyed while one of them is waiting.
    static QCoro::Task<> writeIndex(std::shared_ptr<Core> self)
    {
        const QString path = self->indexPath();
        // The bytes are made before the job starts, so the pool thread works on its own copy and
        // never touches the list. A failed write comes back as a text and is thrown after the
        // wait.
        const QByteArray bytes = self->indexBytes();
        auto job = poolJob<QString>([path, bytes] {
            QString error;
            return writeFileSafely(path, bytes, QStringLiteral(".new"), &error) ? QString()
                                                                                : (error.isEmpty() ? "failed" : error);
        });
        const QString failure = co_await job;
        if (!failure.isEmpty())
            throw std::runtime_error("voice outbox: the index was not written: " + failure.toStdString());
    }

    static QCoro::Task<> move(QString from, QString to)
    {
        auto job = poolJob<bool>([from, to] {
            moveClip(from, to);
            return true;
        });
        co_await job;
    }

    static QCoro::Task<QList<OutboxEntry>> load(std::shared_ptr<Core> self);
    static QCoro::Task<OutboxEntry> put(std::shared_ptr<Core> self, OutboxEntry entry);
    static QCoro::Task<> remove(std::shared_ptr<Core> self, OutboxEntry entry);
};

// Takes a clip into the folder in two index writes: first the record with the clip's origin, then,
// after the move, the record without it. An entry whose path is already the target skips the move
// and only has its record updated. The caller should go on with the returned entry, which carries
// the new path and size.
QCoro::Task<OutboxEntry> FileVoiceOutbox::Core::put(std::shared_ptr<Core> self, OutboxEntry entry)
{
    // The turn is held until the coroutine ends, so no other load, put or remove can change the
    // index while this one waits for the disk.
    const SerialChain::Turn turn = self->chain.take();
    co_await turn.wait();
    self->ensureFolder();
    self->readIndex();
    const QString target = self->clipPathOf(entry);
    if (!entry.path.isEmpty() && entry.path != target) {
        // The record names the clip's origin first, so a stop in the middle of the move leaves the
        // next load able to finish it.
        self->set(entry, entry.path);
        co_await writeIndex(self);
        std::exception_ptr failure;
        try {
            co_await move(entry.path, target);
        } catch (...) {
            // The exception is kept for later because co_await is not allowed inside a catch
            // block, and the index still has to be written.
            failure = std::current_exception();
        }
        if (failure) {
            // A clip that was not moved in must not stay listed. The write that takes it out may
            // fail as well; that is swallowed so that the caller sees the move's error, the one
            // that matters.
            if (const qsizetype at = self->find(entry.clientId); at >= 0)
                self->index.removeAt(at);
            try {
                co_await writeIndex(self);
            } catch (...) {
            }
            std::rethrow_exception(failure);
        }
        entry.path = target;
    }
    // Reached without a move when the entry came with no path. It throws before the record is
    // stored, so an entry without a clip never enters the index.
    if (entry.path.isEmpty())
        throw std::runtime_error("no recording");
    if (const QFileInfo info(target); info.isFile())
        entry.sizeBytes = info.size();
    self->set(entry, std::nullopt);
    co_await writeIndex(self);
    co_return entry;
}

// The record goes first and the clip after it. A stop in between leaves only a stray file for the
// sweep in load, and a failed index write throws before the clip is touched.
QCoro::Task<> FileVoiceOutbox::Core::remove(std::shared_ptr<Core> self, OutboxEntry entry)
{
    const SerialChain::Turn turn = self->chain.take();
    co_await turn.wait();
    self->ensureFolder();
    self->readIndex();
    if (const qsizetype at = self->find(entry.clientId); at >= 0) {
        self->index.removeAt(at);
        co_await writeIndex(self);
    }
    // Runs even when the index had no such record. The id comes from the caller and is checked
    // because it is about to become part of a path to delete.
    if (OutboxEntry::validClientId(entry.clientId))
        QFile::remove(self->clipPathOf(entry));
}

// Brings index and folder back into agreement, then returns the entries by seq. An entry is kept
// only if its clip is in the folder, if need be after finishing the move its record speaks of.
QCoro::Task<QList<OutboxEntry>> FileVoiceOutbox::Core::load(std::shared_ptr<Core> self)
{
    const SerialChain::Turn turn = self->chain.take();
    co_await turn.wait();
    self->ensureFolder();
    self->readIndex();

    bool changed = false;
    QList<OutboxEntry> kept;
    QSet<QString> keptNames;
    for (qsizetype i = 0; i < self->index.size();) {
        Record &record = self->index[i];
        const QString clip = self->clipPathOf(record.entry);
        // If the clip is already in place, the move had succeeded and only the second index write
        // was lost, so the origin is simply forgotten below. A move that fails here is not
        // reported: the check for the clip then drops the entry.
        if (!QFileInfo::exists(clip) && record.from && insideClipFolder(*record.from)) {
            try {
                co_await move(*record.from, clip);
            } catch (...) {
            }
        }
        // Fetched anew because the reference above was taken before a wait.
        Record &current = self->index[i];
        if (!QFileInfo(clip).isFile()) {
            // The next record slides into this position, so i stays as it is.
            self->index.removeAt(i);
            changed = true;
            continue;
        }
        if (current.from) {
            current.from.reset();
            changed = true;
        }
        OutboxEntry entry = current.entry;
        entry.path = clip;
        entry.sizeBytes = QFileInfo(clip).size();
        kept << entry;
        keptNames << QFileInfo(clip).fileName();
        ++i;
    }
    // One write covers all the changes of the loop, and an index that already agreed is left
    // alone.
    if (changed)
        co_await writeIndex(self);

    const qint64 sweepStart = Clock::current().nowMs();
    const QDir dir(self->folder);
    if (!dir.exists())
        throw std::runtime_error("voice outbox: the folder cannot be listed");
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &file : files) {
        const QString name = file.fileName();
        if (name == kIndexName || name.startsWith(QLatin1String("index.json.bad")) || keptNames.contains(name))
            continue;
        // Remains of an interrupted index write or copy go at any age. No put can be using them
        // now, since load holds the turn.
        if (name == QLatin1String("index.json.new") || name.endsWith(kPartSuffix)) {
            QFile::remove(file.absoluteFilePath());
            continue;
        }
        // Clips of a lost index may belong to entries it held: kept while it is damaged.
        if (self->damaged)
            continue;
        const QDateTime modified = file.lastModified();
        // Unclaimed files go only when older than the limit. One dated in the future gives a
        // negative age and stays.
        if (modified.isValid() && sweepStart - modified.toMSecsSinceEpoch() > kLeftoverAgeMs)
            QFile::remove(file.absoluteFilePath());
    }
    // Entries with an equal seq keep their order from the index.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const OutboxEntry &a, const OutboxEntry &b) { return a.seq < b.seq; });
    co_return kept;
}

FileVoiceOutbox::FileVoiceOutbox(std::function<QString()> folder) : _core(std::make_shared<Core>())
{
    _core->folderOf = std::move(folder);
}

FileVoiceOutbox::~FileVoiceOutbox() = default;

QCoro::Task<QList<OutboxEntry>> FileVoiceOutbox::load()
{
    return Core::load(_core);
}

QCoro::Task<OutboxEntry> FileVoiceOutbox::put(OutboxEntry entry)
{
    return Core::put(_core, std::move(entry));
}

QCoro::Task<> FileVoiceOutbox::remove(OutboxEntry entry)
{
    return Core::remove(_core, std::move(entry));
}

// Tells something only after the first load, put or remove, since that is when the index is read.
// It then stays true for the life of this store.
bool FileVoiceOutbox::damaged() const
{
    return _core->damaged;
}

// ------------------------------------------------------------------------------- memory store

QCoro::Task<QList<OutboxEntry>> MemoryVoiceOutbox::load()
{
    QList<OutboxEntry> entries;
    for (const auto &[clientId, stored] : _records) {
        // Entries pass through their JSON here too, so a field that toJson leaves out is lost as
        // it would be on disk. The path is stored beside it for that reason. The order is that of
        // the first put, not seq.
        std::optional<OutboxEntry> entry = OutboxEntry::fromJson(QJsonDocument::fromJson(stored.first).object());
        if (!entry)
            continue;
        entry->path = stored.second;
        entries << *entry;
    }
    co_return entries;
}

QCoro::Task<OutboxEntry> MemoryVoiceOutbox::put(OutboxEntry entry)
{
    const std::pair<QByteArray, QString> stored{entry.toJson(), entry.path};
    // A second put under the same client id replaces the first in its place, as in the file store.
    for (auto &record : _records) {
        if (record.first == entry.clientId) {
            record.second = stored;
            co_return entry;
        }
    }
    _records.append({entry.clientId, stored});
    co_return entry;
}

QCoro::Task<> MemoryVoiceOutbox::remove(OutboxEntry entry)
{
    _records.removeIf([&](const auto &record) { return record.first == entry.clientId; });
    co_return;
}

QString voiceOutboxDir()
{
    return appSupportDir() + QStringLiteral("/voice-outbox");
}

std::unique_ptr<VoiceOutboxStore> voiceOutboxStore()
{
    if (underTestRunner())
        return std::make_unique<MemoryVoiceOutbox>();
    // The folder is passed as a function, so its path is worked out at the first use and not when
    // the store is made.
    return std::make_unique<FileVoiceOutbox>([] { return voiceOutboxDir(); });
}

} // namespace doz
