#pragma once

// A start-up measurement switched on by the environment ("ZAZAZID_TRACE_START"="1"): the moments the
// window first painted, the App's first screen first painted and a chat list first painted, written
// once each to standard error as "first-frame-at <ns>", "screen-at <ns>" and "chat-list-at <ns>" on
// the system's monotonic clock, so that the program that started this one can take them from the
// moment it ran it.

#include <QObject>

#include <cstdint>

class QWidget;

namespace doz::host {

class StartTrace : public QObject {
public:
    // Follows the paints of the window's widgets; nothing unless the environment asks for it.
    static void followIfAsked(QWidget *window);

    // The monotonic clock in nanoseconds, as the trace writes it.
    static std::int64_t monotonicNs();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit StartTrace(QWidget *window);
    // Written once the current paint has reached the screen (the next turn of the event loop).
    void _writeAfterPaint(const char *what);

    QWidget *_window;
    bool _framed = false;
    bool _screened = false;
    bool _listed = false;
};

} // namespace doz::host
