#pragma once

// The bar in place of the composer while messages are selected ("selection-bar"): copy
// ("selection-copy", hint Ctrl+C), forward ("selection-forward", only with the feature) and,
// after free space and a spinner while a deletion runs, delete ("selection-delete", hint ⌫,
// its tooltip the reason it is blocked). Every button is disabled while busy, with nothing
// selected, or without its own action.

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace doz {

class SelectionBar : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        qsizetype count = 0;
        bool forwardReady = false; // false (a selected message is not confirmed yet): disabled
        bool canForward = false;
        std::optional<QString> blockedReason;
        bool busy = false;
    };

    explicit SelectionBar(QWidget *parent = nullptr);
    void setInputs(Inputs inputs);
    const Inputs &inputs() const { return _inputs; }

    QPushButton *copyButton() const { return _copy; }
    QPushButton *forwardButton() const { return _forward; }
    QPushButton *deleteButton() const { return _delete; }
    QWidget *spinner() const { return _spinner; }

signals:
    void copyRequested();
    void forwardRequested();
    void deleteRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Inputs _inputs;
    QPushButton *_copy = nullptr;
    QPushButton *_forward = nullptr;
    QPushButton *_delete = nullptr;
    QWidget *_spinner = nullptr;
};

} // namespace doz
