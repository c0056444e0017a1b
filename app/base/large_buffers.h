#pragma once

namespace doz {

// Large buffers (upload steps, download bodies, decoded pictures) go straight back to the system
// when freed: the C library's default keeps raising its threshold after each free of a large
// block, after which every freed step buffer stays in the process. The process calls this once,
// before it allocates anything large.
void returnLargeBuffersToTheSystem();

} // namespace doz
