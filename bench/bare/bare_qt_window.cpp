// The start benchmark's baseline: a bare QApplication that shows one widget and writes
// "first-frame-at <ns>" (the monotonic clock) once its first paint has reached the screen, then quits.
//   bare_qt_window [WIDTH HEIGHT]   the widget's size (the program's window size, so both paint as much)

#include <QApplication>
#include <QPainter>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

class OneWidget : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Qt::white);
        if (_painted)
            return;
        _painted = true;
        QTimer::singleShot(0, this, [] {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::fprintf(stderr, "first-frame-at %lld\n",
                         static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
            std::fflush(stderr);
            QApplication::quit();
        });
    }

private:
    bool _painted = false;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    OneWidget widget;
    const QStringList args = QApplication::arguments();
    widget.resize(args.size() == 3 ? QSize(args[1].toInt(), args[2].toInt()) : QSize(1100, 720));
    widget.show();
    return app.exec();
}
