#pragma once

#include "api/api.h"
#include "base/await_gate.h"
#include "keyring/local_store.h"
#include "state/state.h"

#include <QHash>
#include <QStringList>

#include <memory>

namespace doz::test {

// A secure store whose reads wait until the test lets them through, and which counts writes.
class HeldStore : public LocalStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (holdReads) {
            auto gate = std::make_shared<doz::Gate>();
            _held.push_back(gate);
            auto wait = gate->wait();
            co_await wait;
        }
        co_return values.contains(key) ? std::optional<QString>(values.value(key)) : std::nullopt;
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        writes << key + "=" + value;
        if (value.isEmpty())
            values.remove(key);
        else
            values.insert(key, value);
        co_return;
    }
    QCoro::Task<> removeLegacyUploads() override { co_return; }

    // Lets every held read go on.
    void release()
    {
        auto held = std::move(_held);
        _held.clear();
        for (auto &gate : held)
            gate->open();
    }

    bool holdReads = false;
    QHash<QString, QString> values;
    QStringList writes;

private:
    std::vector<std::shared_ptr<doz::Gate>> _held;
};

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
    HeldStore store;
    std::unique_ptr<Api> api = std::make_unique<Api>(QUrl(QStringLiteral("http://127.0.0.1:9")));
    std::unique_ptr<AppState> state = std::make_unique<AppState>(api.get(), &store, nullptr);
};

} // namespace doz::test
