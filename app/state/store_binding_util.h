#pragma once

// Small helpers shared by the state object's store binding sources.

#include <QString>

#include <exception>

namespace doz::binding {

// The short type name of a failure, as diagnostic lines print it ("SqliteException").
QString typeName(std::exception_ptr error);
QString typeName(const std::exception &e);

} // namespace doz::binding
