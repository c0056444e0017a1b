#pragma once

#include <type_traits>

namespace doz {

// A copy of value, for `co_return copied(_member);`. QCoro's task takes what co_return is given
// by forwarding reference and moves from it, so returning a non-const lvalue that outlives the
// statement (a member, a field behind a pointer, an element) would empty it. Locals that die there
// anyway need no copy. tools/check_co_return.py flags the forms that can do this.
template<typename T>
std::remove_cvref_t<T> copied(const T &value)
{
    return value;
}

} // namespace doz
