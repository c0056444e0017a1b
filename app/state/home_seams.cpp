// Steps of the home screen's part that are not bound yet: the folders. Each does the least for
// now and counts that it was asked.

#include "state/home_state.h"

namespace doz {

QCoro::Task<> HomeState::loadFolders()
{
    ++folderLoads;
    co_return;
}

} // namespace doz
