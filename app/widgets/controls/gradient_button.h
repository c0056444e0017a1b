#pragma once

#include <QAbstractButton>
#include <QIcon>

#include <functional>
#include <memory>

namespace doz {

class PacedLoopBuilder;

// The full-width primary action: 50 px high, radius 14, filled with the palette's brand gradient
// (a solid `brand` fill in a palette without one). While busy it shows only a spinner, is drawn
// at 60 % opacity and ignores every press, including a press already under way when busy was
// set. There is no separate disabled state. Connect triggered() (or clicked()).
class GradientButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kHeight = 50;
    static constexpr double kRadius = 14.0;

    explicit GradientButton(const QString &label, QWidget *parent = nullptr);
    ~GradientButton() override;

    bool busy() const { return _busy; }
    void setBusy(bool busy);
    // Opacity the whole button is drawn at: 0.6 while busy, else 1.
    double drawOpacity() const { return _busy ? 0.6 : 1.0; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A click while not busy.
    void triggered();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool _busy = false;
    std::unique_ptr<PacedLoopBuilder> _spin;
};

} // namespace doz
