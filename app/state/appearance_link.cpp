/*
 * Defines the appearance interface's destructor out of line, which gives its vtable one home here.
 */
#include "state/appearance_link.h"

namespace doz {

AppearanceLink::~AppearanceLink() = default;

} // namespace doz
