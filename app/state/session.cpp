#include "state/session.h"

#include <atomic>

namespace doz {

Session::Session(QObject *parent) : QObject(parent) {}

Session::~Session()
{
    // The newest part goes first: a part made later may lean on one made before it.
    for (auto it = _made.rbegin(); it != _made.rend(); ++it)
        _parts[*it].reset();
}

std::size_t Session::nextSlot()
{
    static std::atomic<std::size_t> next{0};
    return next++;
}

} // namespace doz
