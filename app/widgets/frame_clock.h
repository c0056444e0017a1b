#pragma once

// Work that must wait until the window has laid itself out and painted: measuring a row that was
// just shown, scrolling to where a new list ended up, starting a motion from the painted place.
//
//   FrameClock::instance().afterFrame(this, [this] { scrollToUnread(); });
//   co_await endOfFrame();
//
// A frame is one pass of the event loop that first runs every pending layout and paint and then
// the callbacks queued for it, in the order they came. A callback queued while a frame runs
// waits for the next one. Frames come at most as often as the screen shows them: work asked for
// within one refresh interval of the last frame waits for the next, so a burst of changes (a send,
// its echo, the answer) lays out and paints once.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <functional>
#include <vector>

namespace doz {

class FrameClock : public QObject {
    Q_OBJECT
public:
    static FrameClock &instance();

    // Runs fn after the next frame; nothing when context is gone by then (null: no context).
    void afterFrame(QObject *context, std::function<void()> fn);
    void afterFrame(std::function<void()> fn) { afterFrame(nullptr, std::move(fn)); }
    bool framePending() const { return !_queued.empty(); }
    // Frames run so far, for tests and diagnostics.
    quint64 frames() const { return _frames; }
    // The least time between two frames, in ms; 0 runs every frame on the next loop pass. Follows
    // the primary screen's refresh rate unless set.
    int interval() const { return _interval; }
    void setInterval(int ms);

    // Tests: delivers the posted events and runs the frame now (layout, paint, callbacks) instead
    // of on the next loop pass.
    static void pumpFrame();

protected:
    void customEvent(QEvent *event) override;

private:
    FrameClock();
    void _schedule();
    void runFrame();

    struct Entry {
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> fn;
    };
    std::vector<Entry> _queued;
    bool _posted = false;
    quint64 _frames = 0;
    int _interval = 0;
    QElapsedTimer _sinceFrame; // since the last frame began
    QTimer _pace;              // holds a frame asked for too soon after the last
};

// co_await endOfFrame(): resumes after the next frame.
struct EndOfFrame {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        FrameClock::instance().afterFrame([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

inline EndOfFrame endOfFrame()
{
    return {};
}

} // namespace doz
