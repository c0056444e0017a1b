#pragma once

#include "base/serial_chain.h"

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace doz {

// Keeps one text: which sections of the bots' plans the user collapsed. Its content is the
// caller's business.
class PlanCollapseStore {
public:
    virtual ~PlanCollapseStore();
    // The text as last written, or none (also when it cannot be read).
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    // Ends when this write has finished, well or not; never fails.
    virtual QCoro::Task<> write(QString text) = 0;
};

// The text in "plan-collapsed.json", replaced through "<path>.new" and a rename. Writes run one
// after another in call order; a read waits for the writes asked for before it.
class FilePlanCollapse : public PlanCollapseStore {
public:
    explicit FilePlanCollapse(QString path);

    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<> write(QString text) override;

    QString path() const { return _path; }

private:
    QString _path;
    SerialChain _chain;
};

// Keeps the last text in memory (test runs).
class MemoryPlanCollapse : public PlanCollapseStore {
public:
    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<> write(QString text) override;

private:
    std::optional<QString> _text;
};

// "plan-collapsed.json" in the application-support folder.
QString planCollapseFile();

// The app's store: in memory under the test runner, else the file above.
std::unique_ptr<PlanCollapseStore> planCollapseStore();

} // namespace doz
