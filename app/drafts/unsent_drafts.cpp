/*
 * Keeps one text of unsent drafts behind a common interface, either in a private file or in
 * memory. The factory picks the memory store under the test runner and the file store otherwise,
 * and callers await reads and writes without knowing which one they hold.
 */
#include "drafts/unsent_drafts.h"

#include "base/app_paths.h"
#include "cache/chat_cache_io.h"
#include "base/copied.h"

#include <QDir>

namespace doz {

UnsentDraftStore::~UnsentDraftStore() = default;

FileUnsentDrafts::FileUnsentDrafts(QString path) : _file(std::move(path)) {}

QCoro::Task<std::optional<QString>> FileUnsentDrafts::read()
{
    auto read = _file.read();
    std::optional<QString> text = co_await read;
    co_return text;
}

QCoro::Task<> FileUnsentDrafts::write(QString text)
{
    // A failure leaves the previous file whole; the next write starts again from the state.
    auto written = _file.write(std::move(text));
    co_await written;
}

QCoro::Task<std::optional<QString>> MemoryUnsentDrafts::read()
{
    co_return copied(_text);
}

QCoro::Task<> MemoryUnsentDrafts::write(QString text)
{
    // An empty text clears the optional, so the next read gives none instead of an empty string.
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
    // Each call makes a new store, and a memory store starts empty, so share the returned pointer
    // to see earlier writes.
    if (underTestRunner())
        return std::make_shared<MemoryUnsentDrafts>();
    return std::make_shared<FileUnsentDrafts>(unsentDraftsFile());
}

} // namespace doz
