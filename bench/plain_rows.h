#pragma once

// What the message list benchmarks share: the real list over a window, the bare baseline they
// compare it against (a widget that paints the same rows as plain text, a name, the text and a
// time, at the same heights, newest at the bottom), both scrolled by the same wheel steps, and the
// per-step samples both sides record.

#include "api/api.h"
#include "appearance/wallpapers.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_painter.h"
#include "keyring/local_store.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/jump_list.h"

#include <QPainter>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace doz::bench {

using Steady = std::chrono::steady_clock;

inline double msSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Milliseconds per step.
struct StepSamples {
    std::vector<double> ms;
    double median() const { return at(50); }
    double p99() const { return at(99); }
    double at(int percent) const
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * size_t(percent) / 100)];
    }
};

class PlainRowList : public QWidget {
public:
    std::vector<int> tops; // from the newest end
    std::vector<int> heights;
    QStringList texts;
    double offset = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const int total = int(tops.size());
        const auto first = std::upper_bound(tops.begin(), tops.end(), int(offset)) - tops.begin() - 1;
        for (int i = std::max(0, int(first)); i < total; ++i) {
            const double bottom = tops[size_t(i)];
            if (bottom - offset > height())
                break;
            const int h = heights[size_t(i)];
            const int y = int(height() - (bottom + h - offset));
            painter.drawText(QRect(20, y + 4, width() - 40, 14), Qt::AlignLeft, QStringLiteral("An"));
            painter.drawText(QRect(20, y + 20, width() - 40, std::max(0, h - 40)), Qt::TextWordWrap, texts[i]);
            painter.drawText(QRect(20, y + h - 18, width() - 40, 14), Qt::AlignLeft, QStringLiteral("09:15"));
        }
    }
};

// The bare list over rows given newest first (heights and texts), shown at size and placed above
// the newest end by aboveEnd pixels.
class PlainSide {
public:
    PlainSide(const std::vector<int> &newestFirstHeights, const QStringList &newestFirstTexts, QSize size, int aboveEnd,
              int wheelPx)
        : _aboveEnd(aboveEnd), _wheelPx(wheelPx)
    {
        int top = 8;
        for (const int h : newestFirstHeights) {
            widget.tops.push_back(top);
            widget.heights.push_back(h);
            top += h;
        }
        widget.texts = newestFirstTexts;
        widget.offset = aboveEnd;
        widget.resize(size);
        widget.show();
        if (!QTest::qWaitForWindowExposed(&widget))
            std::fprintf(stderr, "the bare list never showed\n");
        widget.repaint();
    }
    void wheel(int direction)
    {
        widget.offset = std::max(double(_aboveEnd), widget.offset + direction * _wheelPx);
        widget.repaint();
    }

    PlainRowList widget;

private:
    int _aboveEnd;
    int _wheelPx;
};

// The real list over a window, in a state of its own, shown at size just above the newest end (at
// it a window this long would be trimmed) and scrolled like the bare side; painter: the row painter
// the list paints with.
class ListSide {
public:
    using MakePainter = std::function<std::shared_ptr<MessageRowPainter>(AppState &, ChatMessageList &)>;

    // wallpaper: the rows are painted over that wallpaper instead of the chat's plain back.
    ListSide(qint64 chat, const QList<ChatMessage> &window, QSize size, int aboveEnd, int wheelPx,
             const MakePainter &painter, std::optional<QString> wallpaper = std::nullopt)
        : _aboveEnd(aboveEnd), _wheelPx(wheelPx)
    {
        Account me;
        me.id = 1;
        state.setUser(me);
        state.chatsState().putWindow(chat, window, true);
        host->resize(size);
        if (wallpaper) {
            back = new WallpaperLayer(*wallpaper, host.get());
            back->setGeometry(QRect(QPoint(), size));
        }
        list = new ChatMessageList(state, chat, {}, host.get());
        list->setWallpaper(back);
        list->setRowPainter(painter(state, *list));
        list->setGeometry(QRect(QPoint(), size));
        list->setOpening(false);
        host->show();
        if (!QTest::qWaitForWindowExposed(host.get()))
            std::fprintf(stderr, "the list never showed\n");
        list->view()->jumpTo(aboveEnd);
        list->view()->viewport()->repaint();
    }
    void wheel(int direction)
    {
        JumpListView *view = list->view();
        view->wheelBy(std::max(double(_aboveEnd), view->pixels() + direction * _wheelPx) - view->pixels());
        view->viewport()->repaint();
        mostWidgets = std::max(mostWidgets, int(view->viewport()->findChildren<QWidget *>().size()));
        mostLive = std::max(mostLive, view->liveCount());
    }

    MemoryStore store;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &store, nullptr};
    std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
    ChatMessageList *list = nullptr;
    WallpaperLayer *back = nullptr; // the wallpaper under the rows, when one was asked for
    int mostWidgets = 0;            // widgets on the viewport while scrolling
    int mostLive = 0;               // built items

private:
    int _aboveEnd;
    int _wheelPx;
};

// Wheel steps up, then back down on the next iteration, each step timed.
template<typename Side>
void scrollSteps(benchmark::State &run, Side *side, StepSamples &samples, int steps)
{
    int direction = 1;
    for (auto _ : run) {
        for (int step = 0; step < steps; ++step) {
            const auto start = Steady::now();
            side->wheel(direction);
            samples.ms.push_back(msSince(start));
        }
        direction = -direction;
    }
}

} // namespace doz::bench
