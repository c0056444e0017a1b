#pragma once

// Small helpers shared by the state object's store binding sources.

#include <QString>

#include <exception>

#include <qcoro/qcorotask.h>

namespace doz::binding {

// The short type name of a failure, as diagnostic lines print it ("SqliteException").
QString typeName(std::exception_ptr error);
QString typeName(const std::exception &e);

// Runs a step nobody waits for; its failure goes to the debug print as "zazazid: <area>: <type>".
QCoro::Task<> logFailure(QCoro::Task<> task, QString area);

} // namespace doz::binding
