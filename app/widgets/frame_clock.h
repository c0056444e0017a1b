#pragma once

// Work that must wait until the window has laid itself out and painted: measuring a row that was
// just shown, scrolling to where a new list ended up, starting a motion from the painted place.
//
//   FrameClock::instance().afterFrame(this, [this] { scrollToUnread(); });
//   co_await endOfFrame();
//
// A frame is one pass of the event loop that first runs every pending layout and paint and then
// the callbacks queued for it, in the order they came. A callback queued while a frame runs
// waits for the next one.

#include <QObject>
#include <QPointer>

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

    // Tests: delivers the posted events and runs the frame now (layout, paint, callbacks) instead
    // of on the next loop pass.
    static void pumpFrame();

protected:
    void customEvent(QEvent *event) override;

private:
    FrameClock() = default;
    void runFrame();

    struct Entry {
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> fn;
    };
    std::vector<Entry> _queued;
    bool _posted = false;
    quint64 _frames = 0;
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
