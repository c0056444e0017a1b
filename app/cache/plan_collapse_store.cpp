/*
 * Stores one text behind coroutines, either in a file or in memory, and picks the kind by
 * underTestRunner. In the file store, writes take turns on a serial chain and reads wait until it
 * is idle.
 */
#include "cache/plan_collapse_store.h"

#include "base/app_paths.h"
#include "cache/chat_cache_io.h"
#include "base/safe_file.h"
#include "base/copied.h"

#include <QDir>
#include <QFile>

namespace doz {

PlanCollapseStore::~PlanCollapseStore() = default;

FilePlanCollapse::FilePlanCollapse(QString path) : _path(std::move(path)) {}

QCoro::Task<std::optional<QString>> FilePlanCollapse::read()
{
    auto idle = _chain.idle();
    co_await idle;
    QFile file(_path);
    // A file that cannot be opened, as before the first write, gives none; an empty file gives an
    // empty text.
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    co_return QString::fromUtf8(file.readAll());
}

QCoro::Task<> FilePlanCollapse::write(QString text)
{
    // Taken before the first suspension, so the order of calls decides the order of writes.
    SerialChain::Turn turn = _chain.take();
    auto previous = turn.wait();
    co_await previous;
    // A failure leaves the previous file whole; the next write tries again.
    writeFileSafely(_path, text.toUtf8(), QStringLiteral(".new"));
}

QCoro::Task<std::optional<QString>> MemoryPlanCollapse::read()
{
    // A copy, so the stored text remains for later reads.
    co_return copied(_text);
}

QCoro::Task<> MemoryPlanCollapse::write(QString text)
{
    _text = std::move(text);
    co_return;
}

QString planCollapseFile()
{
    return QDir(appSupportDir()).filePath(QStringLiteral("plan-collapsed.json"));
}

std::unique_ptr<PlanCollapseStore> planCollapseStore()
{
    if (underTestRunner())
        return std::make_unique<MemoryPlanCollapse>();
    return std::make_unique<FilePlanCollapse>(planCollapseFile());
}

} // namespace doz
