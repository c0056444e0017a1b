#pragma once

// The device's secure store for tests: the real in-memory store (an empty value is kept as "",
// which readers take as absent), with every write it was asked for recorded in order, and reads or
// writes the test holds until it lets them through (a keyring that hangs).

#include "base/await_gate.h"
#include "keyring/local_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <vector>

namespace doz::test {

// Which keys a test holds: all of them, or the ones named.
struct HeldKeys {
    bool all = false;
    QSet<QString> keys;

    HeldKeys &operator=(bool every)
    {
        all = every;
        keys.clear();
        return *this;
    }
    HeldKeys &operator=(std::initializer_list<QString> named)
    {
        all = false;
        keys = QSet<QString>(named);
        return *this;
    }
    void insert(const QString &key) { keys.insert(key); }
    bool holds(const QString &key) const { return all || keys.contains(key); }
};

class TestKeyring : public MemoryStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (holdReads.holds(key)) {
            auto wait = _hold();
            co_await wait;
        }
        co_return value(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        writes << key + QLatin1Char('=') + value;
        if (holdWrites.holds(key)) {
            auto wait = _hold();
            co_await wait;
        }
        put(key, value);
    }

    // A value other than "" is kept under the key.
    bool holds(const QString &key) const { return !value(key).value_or(QString()).isEmpty(); }
    QJsonObject object(const QString &key) const
    {
        return QJsonDocument::fromJson(value(key).value_or(QString()).toUtf8()).object();
    }
    int heldCount() const { return int(_held.size()); }
    // Lets the oldest held read or write go on; false when none is held.
    bool releaseOne()
    {
        if (_held.empty())
            return false;
        auto gate = _held.front();
        _held.erase(_held.begin());
        gate->open();
        return true;
    }
    // Lets every held read and write go on.
    void release()
    {
        auto held = std::move(_held);
        _held.clear();
        for (auto &gate : held)
            gate->open();
    }

    HeldKeys holdReads;
    HeldKeys holdWrites;
    QStringList writes; // "key=value" in the order they were asked for

private:
    QCoro::Task<> _hold()
    {
        auto gate = std::make_shared<Gate>();
        _held.push_back(gate);
        auto wait = gate->wait();
        co_await wait;
    }

    std::vector<std::shared_ptr<Gate>> _held;
};

} // namespace doz::test
