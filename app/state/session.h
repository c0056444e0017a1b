#pragma once

// Session: what one signed-in session holds. The state object makes one when it is made and the
// teardown (sign-out, account switch) destroys it whole and makes the next, so nothing of one
// account can reach the next. Each concern keeps its session fields in a part of the session (its
// Fields type), made at first use and destroyed with the session; nothing resets them by hand.
// What outlives a session stays on the concern itself, and a notifier that screens hold on to
// starts over when the state object tells that the session was replaced.

// Qt first: moc reads this header and parses the standard library's concepts only after Qt's own.
#include <QObject>

#include "models/account.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace doz {

class Session : public QObject {
    Q_OBJECT
public:
    explicit Session(QObject *parent = nullptr);
    ~Session() override;

    // The signed-in account of this session; none while signed out.
    const std::optional<Account> &user() const { return _user; }
    void setUser(std::optional<Account> account) { _user = std::move(account); }
    // The account held while restored offline, before the server confirmed it (the sign-in
    // concern sets it; every concern may read it).
    std::optional<qint64> offlineUserId() const { return _offlineUserId; }
    void setOfflineUserId(std::optional<qint64> id) { _offlineUserId = id; }
    // The account's read receipts as this session last learned them (on until told otherwise).
    bool readReceipts() const { return _readReceipts; }
    void setReadReceipts(bool on) { _readReceipts = on; }

    // A sign-out action (sign-out, account deletion, a refused session) of this session runs.
    bool leaving() const { return _leavingActions > 0; }
    void beginLeaving() { ++_leavingActions; }
    void endLeaving() { --_leavingActions; }

    // The teardown ends the session before it cancels anything, so a step resumed by a
    // cancellation already finds it over; the object itself goes a little later.
    bool ended() const { return _ended; }
    void end() { _ended = true; }

    // The session part of type Part, made at first use. Parts go in the reverse order of their
    // making.
    template<typename Part>
    Part &part()
    {
        const std::size_t index = slotOf<Part>();
        if (index >= _parts.size())
            _parts.resize(index + 1);
        auto &slot = _parts[index];
        if (!slot) {
            slot = std::make_unique<Holder<Part>>();
            _made.push_back(index);
        }
        return static_cast<Holder<Part> &>(*slot).value;
    }
    template<typename Part>
    const Part &part() const
    {
        return const_cast<Session *>(this)->part<Part>();
    }

private:
    struct PartBase {
        virtual ~PartBase() = default;
    };
    template<typename Part>
    struct Holder final : PartBase {
        Part value = Part();
    };
    // Every part type gets its own slot, numbered in the order the program first asks for it.
    static std::size_t nextSlot();
    template<typename Part>
    static std::size_t slotOf()
    {
        static const std::size_t index = nextSlot();
        return index;
    }

    std::optional<Account> _user;
    std::optional<qint64> _offlineUserId;
    bool _readReceipts = true;
    int _leavingActions = 0;
    bool _ended = false;
    std::vector<std::unique_ptr<PartBase>> _parts;
    std::vector<std::size_t> _made; // slots in the order their parts were made
};

} // namespace doz
