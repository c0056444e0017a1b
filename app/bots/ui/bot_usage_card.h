#pragma once

// How far a bot's AI account used its limits, in the bot's profile: provider, plan, account and
// status, one bar per usage window with its reset countdown, the server's notes, and how fresh the
// numbers are, with a reload button. It loads once when made and on the button; every 30 s it
// redraws from the report it holds (no request) so that ages and countdowns follow the clock. A
// failed load keeps what was shown; without a usage the card has no height.
//
//   auto *card = new BotUsageCard(state, bot.id);

#include "api/api_endpoints.h"
#include "engine/clock.h"

#include <QColor>
#include <QRgb>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace doz {

class AppState;
struct DozPalette;
class Motion;

// The card's text and colour rules. Durations are whole seconds.
QString updatedAgo(qint64 seconds);
QString resetsIn(qint64 seconds); // seconds > 0
QRgb usageColor(double usedPercent, const DozPalette &palette);
int _shownPercent(double usedPercent);
// A server text, translated piece by piece between " · ".
QString _said(const QString &text);

struct UsageLook {
    QString label;
    QString icon;
    QColor colour;
};
UsageLook _status(const QString &status, const DozPalette &palette);
UsageLook _provider(const QString &provider, const DozPalette &palette);

// A rounded track with a fill over the fraction of its width.
class UsageBar : public QWidget {
    Q_OBJECT
public:
    UsageBar(double fraction, QColor colour, QWidget *parent = nullptr);
    double fraction() const { return _fraction; }
    QColor colour() const { return _colour; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _fraction;
    QColor _colour;
};

class BotUsageCard : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kRedrawMs = 30'000;
    static constexpr qint64 kStaleAfterSeconds = 1800;
    static constexpr qint64 kHeightMs = 180;

    BotUsageCard(AppState &state, qint64 chatId, QWidget *parent = nullptr);
    ~BotUsageCard() override;

    const std::optional<UsageReport> &report() const { return _report; }
    bool loading() const { return _loading; }
    // Loads the report again (the refresh button).
    void refresh();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<> _load();
    void _redraw();
    QWidget *_card(const UsageReport &report, const BotUsage &usage);
    QWidget *_readError(const BotUsage &usage, QWidget *parent);
    QWidget *_window(const UsageWindow &window, int index, const Timestamp &now, QWidget *parent);
    void _heightTo(int height);

    AppState &_state;
    const qint64 _chatId;
    std::optional<UsageReport> _report;
    bool _loading = false;
    QVBoxLayout *_column;
    QWidget *_content = nullptr;
    Timer _redrawTimer;
    Motion *_height;
    int _fromHeight = 0;
    int _toHeight = 0;
};

} // namespace doz
