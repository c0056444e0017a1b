#pragma once

// The running release, one value for the whole build (DOZ_APP_VERSION in CMakeLists.txt): the
// release number and, after "+", the build number ("0.0.86+37").

namespace doz {

const char *appVersion();

} // namespace doz
