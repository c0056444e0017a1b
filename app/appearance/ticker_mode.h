#pragma once

// A switch on a widget subtree for everything inside that moves on its own: while a mark above a
// view is off, its paced loops get no beats, its paced rebuilds and second clocks wait, and its
// motions hold their frames (they still land on time). The voice chat's cover turns the app
// under it off.

// Qt first: moc reads this header.
#include <QObject>

class QWidget;

namespace doz {

class ValueSignal;

class TickerMode : public QObject {
    Q_OBJECT
public:
    // Marks the subtree of root; the mark lives as long as the root.
    explicit TickerMode(QWidget *root, bool enabled = true);
    ~TickerMode() override;

    bool enabled() const { return _enabled; }
    void setEnabled(bool enabled);

    // Whatever sits at object (a widget, or an object owned by one) may move: no mark above it is off.
    static bool tickersOn(const QObject *object);
    // Tells when a mark came, went or switched: views ask tickersOn again.
    static ValueSignal &markers();

private:
    bool _enabled;
};

} // namespace doz
