#pragma once

// The quote of the replied-to message at the top of a reply's bubble: a coloured bar, the author's
// name and a one-line preview, with an optional thumbnail. A tap jumps to the quoted message; a
// deleted message's quote only says that it is gone, a hidden one cannot be tapped.
//
// One accessibility node (a button unless the message is hidden) named by what the quote says.

// Qt first: moc parses the standard library's concepts only after Qt's own.
#include <QWidget>

#include "files/picture_cache.h"
#include "models/message_refs.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace doz {

class DecodedPicture;

class ReplyQuote : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        ReplyRef reply;
        QString name;                 // the author label of the first line
        std::optional<QColor> accent; // bar and name; none: teal
        std::function<void()> onTap;  // none: not tappable
        // The small picture of the quoted file: its address, request headers and client.
        std::optional<PictureProvider> thumb;
    };
    static constexpr int kMinWidth = 120;
    static constexpr int kThumb = 32;

    explicit ReplyQuote(Inputs inputs, QWidget *parent = nullptr);
    ~ReplyQuote() override;

    const Inputs &inputs() const { return _inputs; }
    bool deleted() const { return _inputs.reply.deleted; }
    bool hidden() const { return !_inputs.reply.deleted && _inputs.reply.hidden; }
    // What the lines say: the name ("" when not shown) and the second line.
    QString nameLine() const;
    QString textLine() const;
    QString label() const;
    bool tappable() const;
    bool thumbShown() const;
    // The thumbnail failed to load: the picture icon stands in its place.
    bool thumbFailed() const { return _failed; }
    // Runs what a tap does.
    void tap();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _load();
    QRect _thumbRect() const;

    Inputs _inputs;
    QWidget *_line;
    QWidget *_thumb = nullptr;
    std::shared_ptr<DecodedPicture> _picture;
    QImage _image;
    bool _failed = false;
    bool _pressed = false;
};

} // namespace doz
