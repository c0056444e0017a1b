#pragma once

#include <QDateTime>
#include <QList>
#include <QWidget>

#include <optional>

class QLabel;

namespace doz {

// One file dropped from the desktop, read when it was dropped: name, size, modification time
// (absent when it cannot be read or is zero) and media type. The composer makes its outgoing
// file from it (or from path, when it reads the file itself).
struct DroppedFile {
    QString path;
    QString name;
    qint64 size = 0;
    std::optional<QDateTime> lastModified;
    QString mime;

    // Fails (none) when the path is not a readable regular file or its size cannot be read.
    static std::optional<DroppedFile> fromPath(const QString &path);
};

// Makes its child a target for files dragged in from the desktop. While files hover over it a
// dimmed overlay says "Thả tệp vào đây để gửi" (clicks pass through it). A drop hands every
// readable file in one filesDropped, in drop order; unreadable items are skipped without a message
// and nothing is emitted when none could be read.
class DropArea : public QWidget {
    Q_OBJECT
public:
    explicit DropArea(QWidget *child, QWidget *parent = nullptr);

    bool hovering() const { return _hovering; }
    QWidget *child() const { return _child; }
    // The overlay (object name "drop-overlay"), shown only while hovering.
    QWidget *overlay() const { return _overlay; }

signals:
    void filesDropped(const QList<DroppedFile> &files);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setHovering(bool hovering);

    QWidget *_child;
    QWidget *_overlay;
    QLabel *_label;
    bool _hovering = false;
};

} // namespace doz
