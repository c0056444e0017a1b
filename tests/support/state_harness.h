#pragma once

// The one way tests make a state object: a client of the given origin (the stand-in's, or a closed
// local one when none is given), over the test keyring. The state keeps nothing on disk under the
// test runner; a test that wants a device store of its own puts it in with _useStores.

#include "api/api.h"
#include "state/state.h"
#include "support/seam_log.h"
#include "support/test_keyring.h"

#include <QUrl>

#include <memory>

namespace doz::test {

inline const QString kClosedOrigin = QStringLiteral("http://127.0.0.1:9");

struct StateParts {
    explicit StateParts(const QString &origin = kClosedOrigin)
        : api(std::make_unique<Api>(QUrl(origin))), state(std::make_unique<AppState>(api.get(), &store, nullptr))
    {
        seams(*state);
    }

    TestKeyring store;
    std::unique_ptr<Api> api;
    std::unique_ptr<AppState> state;
};

} // namespace doz::test
