#pragma once

// Found words painted into message text. Rich message text is built as a tree of immutable inline
// spans before it is written into a QTextDocument; highlighting returns a new tree that shares
// every span without a hit, so rows without hits keep their identity.

#include "appearance/doz_palette.h"
#include "search/fold.h"

#include <QList>
#include <QString>
#include <QTextCharFormat>
#include <QTextFormat>

#include <memory>
#include <optional>

namespace doz {

class InlineSpan;
using SpanRef = std::shared_ptr<const InlineSpan>;

// The underline thickness in pixels that the rich-text painter draws for a span that carries it
// (QTextCharFormat has no thickness of its own).
inline constexpr int kUnderlineThicknessProperty = QTextFormat::UserProperty + 0x0103;

// One inline span: a run of text with its own text (none counts as empty) and children, or an
// embedded object (a picture, a control) that stands for one U+FFFC in the plain text.
class InlineSpan {
public:
    enum class Kind { text, object };

    static SpanRef text(std::optional<QString> text, QTextCharFormat format = {}, QList<SpanRef> children = {},
                        QString key = {}, std::optional<Qt::CursorShape> cursor = {});
    static SpanRef object(QString key, QTextCharFormat format = {}, std::optional<Qt::CursorShape> cursor = {});

    Kind kind() const { return _kind; }
    bool isText() const { return _kind == Kind::text; }
    const std::optional<QString> &ownText() const { return _text; }
    const QTextCharFormat &format() const { return _format; }
    // What a tap on the span reaches (a link, a mention, the object's id); empty for none.
    const QString &key() const { return _key; }
    // The mouse cursor over the span; none keeps the surrounding one.
    std::optional<Qt::CursorShape> cursor() const { return _cursor; }
    const QList<SpanRef> &children() const { return _children; }

    // The span's text in reading order: its own text, then its children's; an object is U+FFFC.
    QString plainText() const;

    struct Init {
        Kind kind = Kind::text;
        std::optional<QString> text;
        QTextCharFormat format;
        QList<SpanRef> children;
        QString key;
        std::optional<Qt::CursorShape> cursor;
    };
    explicit InlineSpan(Init init);

private:
    void appendPlain(QString &out) const;

    Kind _kind;
    std::optional<QString> _text;
    QTextCharFormat _format;
    QList<SpanRef> _children;
    QString _key;
    std::optional<Qt::CursorShape> _cursor;
};

// Bold (700) in the palette's accent; the current hit also underlined 2 px in the same colour.
QTextCharFormat highlightFormat(bool current, const DozPalette &palette);

// The spans with the words of the highlight lit. With no highlight, no words or no hit, the very
// same list comes back; a span without a hit in its subtree is returned as the same object.
QList<SpanRef> highlightSpans(const QList<SpanRef> &spans, const std::optional<FindHighlight> &highlight,
                              const DozPalette &palette);

// One text span with the given style whose children are the highlighted pieces of text.
SpanRef highlightText(const QString &text, const QTextCharFormat &style, const std::optional<FindHighlight> &highlight,
                      const DozPalette &palette);

} // namespace doz
