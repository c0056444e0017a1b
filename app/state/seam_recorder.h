#pragma once

// Hears the steps a concern hands to other parts of the client (the voice parts,
// notifications, calls ...). Nothing listens in the program; a test that wants to see
// that a step was asked puts in a recorder of its own.

#include <QString>

namespace doz {

class SeamRecorder {
public:
    virtual ~SeamRecorder() = default;
    virtual void seam(const QString &step) = 0;
};

} // namespace doz
