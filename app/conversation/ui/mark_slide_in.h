#pragma once

// The slide of a selection mark that comes in with selection mode: marks on screen in the frame in
// which selection mode turned on move in from one full width to the left over 150 ms; marks built
// later, and every mark when the platform asks for no animations, stand still. The slide flag is
// read once, when the mark is first built.

#include <QtGlobal>

namespace doz {

class MarkSlideIn {
public:
    static constexpr qint64 kSlideMs = 150;

    // slide: the mark was built in the frame in which selection mode turned on.
    explicit MarkSlideIn(bool slide);

    // The mark's horizontal offset from its place for a mark this wide (negative: to the left).
    double offset(double width) const;
    // Still moving: the painter asks for another frame.
    bool moving() const;

private:
    double _progress() const;

    bool _slide;
    qint64 _startMs;
};

} // namespace doz
