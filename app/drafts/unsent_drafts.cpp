#include "drafts/unsent_drafts.h"

#include "base/app_paths.h"
#include "base/safe_file.h"
#include "cache/chat_cache_io.h"

#include <QDir>
#include <QFile>

namespace doz {

UnsentDraftStore::~UnsentDraftStore() = default;

FileUnsentDrafts::FileUnsentDrafts(QString path) : _path(std::move(path)) {}

QCoro::Task<std::optional<QString>> FileUnsentDrafts::read()
{
    auto idle = _chain.idle();
    co_await idle;
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    co_return QString::fromUtf8(file.readAll());
}

QCoro::Task<> FileUnsentDrafts::write(QString text)
{
    SerialChain::Turn turn = _chain.take();
    auto previous = turn.wait();
    co_await previous;
    if (text.isEmpty()) {
        QFile::remove(_path);
        co_return;
    }
    // A failure leaves the previous file whole; the next write starts again from the state.
    writeFileSafely(_path, text.toUtf8(), QStringLiteral(".new"));
}

QCoro::Task<std::optional<QString>> MemoryUnsentDrafts::read()
{
    co_return _text;
}

QCoro::Task<> MemoryUnsentDrafts::write(QString text)
{
    if (text.isEmpty())
        _text.reset();
    else
        _text = std::move(text);
    co_return;
}

QString unsentDraftsFile()
{
    return QDir(appSupportDir()).filePath(QStringLiteral("unsent-drafts.json"));
}

std::shared_ptr<UnsentDraftStore> unsentDraftStore()
{
    if (underTestRunner())
        return std::make_shared<MemoryUnsentDrafts>();
    return std::make_shared<FileUnsentDrafts>(unsentDraftsFile());
}

} // namespace doz
