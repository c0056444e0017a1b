#pragma once

// The own profile link as a QR code: the page that shows it with the account it belongs to and
// copies the link, and the painter of the code's modules.
//
//   co_await showPanel(this, [&](bool inPanel) { return new MyQrScreen(state, inPanel); });

#include <QString>
#include <QWidget>

#include <vector>

class QLabel;
class QPainter;
class QVBoxLayout;

namespace doz {

class AppState;
class Avatar;
class DozButton;

// The account's profile link: the service's web origin over https, "/u/" and the username as one
// path segment (percent-encoded, so that no name can reach another path).
QString myPersonLink(const QString &username);

// One QR code's modules, made once from its text: level M, the smallest version that holds the
// text, the generator's own choice of modes and mask.
class QrModulesPainter {
public:
    explicit QrModulesPainter(QString text = {});

    const QString &text() const { return _text; }
    // Modules a side (4 × version + 17); 0 when the text could not be encoded.
    int size() const { return _size; }
    int version() const { return _size ? (_size - 17) / 4 : 0; }
    bool dark(int row, int column) const { return _dark[std::size_t(row) * std::size_t(_size) + std::size_t(column)]; }

    // Paints the dark modules into the square of the shorter side at the origin; each module is
    // half a pixel larger than its cell, so that neighbours meet without a seam.
    void paint(QPainter &painter, const QSizeF &area) const;
    bool shouldRepaint(const QrModulesPainter &old) const { return old._text != _text; }

private:
    QString _text;
    int _size = 0;
    std::vector<bool> _dark;
};

// The square the code is painted in ("my-qr-code").
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeView(QWidget *parent = nullptr);
    // Takes the painter; asks for a repaint only when its text differs from the one shown.
    void setPainter(QrModulesPainter painter);
    const QrModulesPainter &painter() const { return _painter; }
    int paints() const { return _paints; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QrModulesPainter _painter;
    int _paints = 0;
};

class MyQrScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCode = 208;
    static constexpr int kMargin = 16;

    MyQrScreen(AppState &state, bool inPanel = true, QWidget *parent = nullptr);

    QrCodeView *code() const { return _code; }
    // Copies the link and says so (a warning when the clipboard did not take it).
    void share();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Shows the signed-in account as it is now.
    void rebuild();

    AppState &_state;
    bool _inPanel;
    QWidget *_back;
    Avatar *_avatar = nullptr;
    QVBoxLayout *_column;
    QLabel *_name;
    QLabel *_username;
    QWidget *_plate;
    QrCodeView *_code;
    DozButton *_share;
};

} // namespace doz
