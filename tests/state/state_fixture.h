#pragma once

#include "api/api.h"
#include "base/await_gate.h"
#include "keyring/local_store.h"
#include "state/state.h"
#include "support/state_harness.h"

#include <QHash>
#include <QStringList>

#include <memory>

namespace doz::test {

inline Account account(qint64 id)
{
    Account a;
    a.id = id;
    a.username = QStringLiteral("user%1").arg(id);
    a.name = a.username;
    return a;
}

// A state object over a client of a closed local origin and a held store.
struct StateFixture {
    StateParts parts;
    TestKeyring &store = parts.store;
    std::unique_ptr<Api> &api = parts.api;
    std::unique_ptr<AppState> &state = parts.state;
};

} // namespace doz::test
