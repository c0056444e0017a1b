#pragma once

// The conversation's header while messages are selected ("selection-header", 56 px on the
// panel colour): the close button "selection-exit", the count "Đã chọn {n}" ("selection-count")
// and, when wide, the hint for Shift ranges and Escape.

#include <QWidget>

#include <functional>

class QLabel;

namespace doz {

class DozButton;
class MessageSelection;

class SelectionHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 56;

    explicit SelectionHeader(MessageSelection &selection, QWidget *parent = nullptr);

    void setWide(bool wide);
    bool wide() const { return _wide; }
    QString countText() const;
    QLabel *hint() const { return _hint; }

signals:
    // The close button: leave selection mode.
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _layout();

    MessageSelection &_selection;
    bool _wide = false;
    DozButton *_close = nullptr;
    QLabel *_count = nullptr;
    QLabel *_hint = nullptr;
};

} // namespace doz
