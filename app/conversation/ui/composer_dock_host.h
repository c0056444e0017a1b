#pragma once

namespace doz {

// What the composer dock asks of the screen that holds it.
class ComposerDockHost {
public:
    virtual ~ComposerDockHost() = default;
    // Whether the screen is the one in front (the record chord counts only then).
    virtual bool dockInFront() const = 0;
};

} // namespace doz
