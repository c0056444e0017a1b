#pragma once

// A keychain backend in a hash for the real KeychainStore: it counts every access and fails the way
// the desktop's keychain does, by its answer (refused, no service) or by not answering at all (a
// locked or new keyring whose prompt is still open).

#include "keyring/local_store_io.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace doz::test {

struct FakeKeychain : KeychainBackend {
    QHash<QString, QString> items;
    int reads = 0, writes = 0, removes = 0, lists = 0;
    bool failReads = false;
    bool failWrites = false;
    bool hang = false; // holds every answer until unhang()
    // Holds writes and removes only: a keyring that is made on the first write and whose create
    // prompt is open, or one that answers reads from its cache while each write waits for a prompt.
    bool holdWrites = false;
    bool absent = false;
    QSet<QString> failRemoves;
    std::vector<std::function<void()>> held; // answers held back while hanging
    std::vector<Done> heldDone;              // their callers, in the same order

    QStringList writeLog; // "key=value" in the order the writes arrived

    int accesses() const { return reads + writes + removes + lists; }

    // A held call is answered by what the keychain holds when it is let go (the user unlocked it).
    void unhang()
    {
        hang = false;
        holdWrites = false;
        auto calls = std::move(held);
        held.clear();
        heldDone.clear();
        for (auto &call : calls)
            call();
    }
    // The prompt was dismissed: nothing held was done, and every held call ends refused, as the
    // desktop's keychain ends a job whose prompt the user dismissed (late, after its bound, for most).
    void dropHeld()
    {
        held.clear();
        auto callers = std::move(heldDone);
        heldDone.clear();
        for (auto &done : callers)
            done({KeychainAnswer::Failed, {}, {}});
    }

    void read(const QString &key, Done done) override
    {
        ++reads;
        run(done, [this, key, done] {
            if (failReads)
                done({KeychainAnswer::Failed, {}, {}});
            else if (items.contains(key))
                done({KeychainAnswer::Ok, items.value(key), {}});
            else
                done({KeychainAnswer::NotFound, {}, {}});
        });
    }
    void write(const QString &key, const QString &value, Done done) override
    {
        ++writes;
        writeLog << key + "=" + value;
        run(
            done,
            [this, key, value, done] {
                if (failWrites) {
                    done({KeychainAnswer::Failed, {}, {}});
                    return;
                }
                items.insert(key, value);
                done({KeychainAnswer::Ok, {}, {}});
            },
            holdWrites);
    }
    void remove(const QString &key, Done done) override
    {
        ++removes;
        run(
            done,
            [this, key, done] {
                if (failRemoves.contains(key) || failWrites) {
                    done({KeychainAnswer::Failed, {}, {}});
                    return;
                }
                done({items.remove(key) ? KeychainAnswer::Ok : KeychainAnswer::NotFound, {}, {}});
            },
            holdWrites);
    }
    void listKeys(Done done) override
    {
        ++lists;
        run(done, [this, done] { done({KeychainAnswer::Ok, {}, items.keys()}); });
    }

private:
    void run(const Done &done, std::function<void()> answer, bool held = false)
    {
        if (absent) {
            done({KeychainAnswer::NoService, {}, {}});
            return;
        }
        if (hang || held) {
            this->held.push_back(std::move(answer));
            heldDone.push_back(done);
            return;
        }
        answer();
    }
};

// One start of the program over the one keychain: a backend of its own that hands every call on,
// so that each start's store can go while the keychain's items stay.
struct FakeKeychainView : KeychainBackend {
    explicit FakeKeychainView(FakeKeychain &k) : keychain(k) {}
    void read(const QString &key, Done done) override { keychain.read(key, std::move(done)); }
    void write(const QString &key, const QString &value, Done done) override
    {
        keychain.write(key, value, std::move(done));
    }
    void remove(const QString &key, Done done) override { keychain.remove(key, std::move(done)); }
    void listKeys(Done done) override { keychain.listKeys(std::move(done)); }
    FakeKeychain &keychain;
};

} // namespace doz::test
