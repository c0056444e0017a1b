/*
 * Holds an outgoing file either as bytes in memory or as a reader over a source, and serves both
 * through the same ranged reads. Whole reads, ranges and the preview all end in readFrom(), which
 * checks the bounds and turns any reader failure or wrong length into one exception type. The
 * coroutines that read work on a copied Source, so the bytes and the reader outlive the file
 * object if its owner lets go midway. The preview and the release are each started at most once,
 * and their outcome is kept for later callers.
 */
#include "api/incoming_file.h"

#include "base/await_gate.h"
#include "base/detach.h"

#include <QLatin1String>

#include <stdexcept>
#include <utility>

namespace doz {

const char *IncomingFileReadException::what() const noexcept
{
    return "IncomingFileReadException";
}

namespace {

struct Guess {
    const char *ending;
    const char *type;
};

// First match wins. Videos get no guess: without a given type they travel as octet-stream.
constexpr Guess kGuesses[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
    {".webp", "image/webp"}, {".pdf", "application/pdf"}, {".txt", "text/plain"},  {".log", "text/plain"},
    {".md", "text/plain"},   {".mp3", "audio/mpeg"},      {".m4a", "audio/mp4"},   {".aac", "audio/aac"},
    {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},       {".opus", "audio/ogg"},  {".wav", "audio/wav"},
    {".flac", "audio/flac"}, {".webm", "audio/webm"},
};

constexpr const char *kPictureEndings[] = {".png", ".jpg", ".jpeg", ".gif", ".webp"};

// The hook is taken by value, so the coroutine's own copy keeps whatever it captured alive until
// the release ends, even if the file is destroyed first.
QCoro::Task<> runHook(IncomingFile::DisposeHook hook)
{
    if (!hook)
        co_return;
    try {
        auto release = hook();
        co_await std::move(release);
    } catch (...) {
        // Releasing never fails for the caller: the file is gone from the send either way.
    }
}

} // namespace

// _size is declared before _bytes, so it is set while the parameter still holds the data; swapping
// the two members would read the size after the move. The type is worked out from _name because
// the name parameter has been moved from.
IncomingFile::IncomingFile(QString name, QByteArray bytes, QString mime)
    : _name(std::move(name)), _size(bytes.size()), _bytes(std::move(bytes))
{
    _mimeType = _mime(_name, mime);
}

IncomingFile::IncomingFile(FromSource, QString name, qint64 size, QString mime, std::optional<QDateTime> lastModified,
                           RangeReader reader, DisposeHook onDispose)
    : _name(std::move(name)), _size(size), _lastModified(std::move(lastModified)), _reader(std::move(reader)),
      _onDispose(std::move(onDispose))
{
    _mimeType = _mime(_name, mime);
}

// Does not run the release hook; only dispose() starts it.
IncomingFile::~IncomingFile() = default;

std::shared_ptr<IncomingFile> IncomingFile::fromSource(QString name, std::optional<QDateTime> lastModified,
                                                       QString mime, DisposeHook onDispose, RangeReader reader,
                                                       qint64 size)
{
    // Zero is allowed: the only valid range of an empty file is [0, 0), which readFrom() answers
    // without calling the reader.
    if (size < 0)
        throw std::invalid_argument("Invalid value (size): must not be negative");
    // std::make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<IncomingFile>(new IncomingFile(FromSource{}, std::move(name), size, std::move(mime),
                                                          std::move(lastModified), std::move(reader),
                                                          std::move(onDispose)));
}

QCoro::Task<std::shared_ptr<IncomingFile>> IncomingFile::fromXFile(XFile file)
{
    auto making = fromXFile(std::move(file), XFileOptions{});
    co_return co_await std::move(making);
}

QCoro::Task<std::shared_ptr<IncomingFile>> IncomingFile::fromXFile(XFile file, XFileOptions options)
{
    qint64 size = 0;
    // A size given by the caller is not checked against the file here. If the file turns out
    // shorter, the read that runs past its end comes back short and throws.
    if (options.size) {
        size = *options.size;
    } else {
        auto length = file.length();
        size = co_await std::move(length);
    }
    std::optional<QDateTime> modified = options.lastModified;
    // A time given by the caller is used as it is, even one at the epoch; only a time asked of the
    // handle is filtered.
    if (!modified && options.readLastModified) {
        try {
            auto asking = file.lastModified();
            const QDateTime time = co_await std::move(asking);
            if (time.isValid() && time.toMSecsSinceEpoch() != 0)
                modified = time;
        } catch (...) {
            // A file without a readable time simply has none.
        }
    }
    // An option that is set wins even when its text is empty; the handle's value is used only when
    // the option is unset.
    const QString name = options.name.value_or(file.name);
    const QString mime = options.mime.value_or(file.mimeType);
    RangeReader reader = fileRangeReader(file);
    co_return fromSource(name, modified, mime, std::move(options.onDispose), std::move(reader), size);
}

// Compares in lower case, so "Photo.JPG" gives image/jpeg; a name with no listed ending, such as
// "a.zip", gives application/octet-stream.
QString IncomingFile::_guess(const QString &name)
{
    const QString lower = name.toLower();
    for (const Guess &guess : kGuesses) {
        if (lower.endsWith(QLatin1String(guess.ending)))
            return QString::fromLatin1(guess.type);
    }
    return QStringLiteral("application/octet-stream");
}

QString IncomingFile::_mime(const QString &name, const QString &given)
{
    // "image/heic" is kept with its case unchanged, while "png", an empty type or
    // "Application/Octet-Stream" goes to the guess.
    if (given.contains(QLatin1Char('/')) && given.toLower() != QLatin1String("application/octet-stream"))
        return given;
    return _guess(name);
}

bool IncomingFile::isImage() const
{
    if (_mimeType.startsWith(QLatin1String("image/")))
        return true;
    // The name can make a picture of a file whose type says otherwise: "a.png" given as text/plain
    // still counts.
    const QString lower = _name.toLower();
    for (const char *ending : kPictureEndings) {
        if (lower.endsWith(QLatin1String(ending)))
            return true;
    }
    return false;
}

// The reference points into this object, so it must not be kept longer than the file.
const QByteArray &IncomingFile::bytes() const
{
    if (!_bytes)
        throw std::logic_error("File bytes have not been read");
    return *_bytes;
}

QCoro::Task<QByteArray> IncomingFile::readFrom(Source source, qint64 start, qint64 end)
{
    // With a size of 10, [10, 10) is valid and empty, while [5, 11) throws.
    if (start < 0 || start > end || end > source.size)
        throw std::out_of_range("range outside the file");
    if (start == end)
        co_return QByteArray();
    if (source.bytes) {
        // Implicitly shared: the whole file is no copy, and neither is any later read of it.
        if (start == 0 && end == source.bytes->size())
            co_return std::move(*source.bytes);
        co_return source.bytes->mid(start, end - start);
    }
    if (!source.reader)
        throw IncomingFileReadException();
    QByteArray got;
    bool failed = false;
    try {
        auto reading = source.reader(start, end);
        got = co_await std::move(reading);
    } catch (...) {
        failed = true;
    }
    // Too many bytes fail as well as too few, so a caller can rely on the length it asked for.
    if (failed || got.size() != end - start)
        throw IncomingFileReadException();
    co_return got;
}

QCoro::Task<QByteArray> IncomingFile::readRange(qint64 start, qint64 end) const
{
    // Only copies cross the await: a caller may drop its reference while the read runs.
    auto reading = readFrom(source(), start, end);
    co_return co_await std::move(reading);
}

QCoro::Task<QByteArray> IncomingFile::readAsBytes() const
{
    auto reading = readFrom(source(), 0, _size);
    co_return co_await std::move(reading);
}

// Runs detached with nobody awaiting it, so a failure has to be handed to the waiters through out.
QCoro::Task<> IncomingFile::fillPreview(Source source, std::shared_ptr<SharedOutcome<std::optional<QByteArray>>> out)
{
    try {
        auto reading = readFrom(source, 0, source.size);
        QByteArray whole = co_await std::move(reading);
        out->succeed(std::optional<QByteArray>(std::move(whole)));
    } catch (...) {
        out->fail(std::current_exception());
    }
}

QCoro::Task<std::optional<QByteArray>> IncomingFile::previewBytes()
{
    // Set before the read starts, so calls made meanwhile wait for the same read. It is not
    // cleared afterwards, so a failed read is not tried again.
    if (!_preview) {
        _preview = std::make_shared<SharedOutcome<std::optional<QByteArray>>>();
        // A picture of exactly 8,388,608 bytes is still read; one byte more gives none without
        // touching the source.
        if (isImage() && _size <= kPreviewMaxBytes)
            detach(fillPreview(source(), _preview), "file preview");
        else
            _preview->succeed(std::nullopt);
    }
    auto waiting = SharedOutcome<std::optional<QByteArray>>::wait(_preview);
    co_return co_await waiting;
}

Pending IncomingFile::dispose()
{
    // A file without a hook takes the same path: runHook() returns at once, and the caller still
    // gets a run to wait for.
    if (!_disposed)
        _disposed = Pending::of(runHook(_onDispose));
    return _disposed;
}

} // namespace doz
