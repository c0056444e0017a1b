#pragma once

// One message row as a painted item: the bubble of a message (or of an album's messages, or of
// one segment of a long text) with its sender, forwarded line, quote, pictures or album grid,
// file rows, text with links, mentions and commands, and the meta line (reaction, edit mark,
// time, ticks). It owns no widget: it lays its parts out once per width, paints them and answers
// what lies under a point, so the list can show thousands of rows without a widget tree each.
//
//   MessageElement element(row, facts);
//   const int height = element.layout(width); // cached until the width changes
//   element.paint(painter, rect, paint);
//   const RowHit hit = element.hitTest(pointInRow);
//
// The code lives in message_row_element.cpp.

#include "messages/ui/message_row_media.h"
#include "messages/ui/message_row_painter.h"
#include "messages/ui/message_row_text.h"
#include "models/message_refs.h"
#include "search/fold.h"
#include "models/chat_message.h"
#include "search/fold.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRgb>
#include <QSet>
#include <QSize>
#include <QStaticText>
#include <QTextLayout>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace doz {

class ChoicePanel;
class RowElement;

struct DozPalette;

// What lies under a point of a row.
struct RowHit {
    enum class Part {
        none,
        bubble,
        sender,
        forward,
        quote,
        picture,
        video,
        voice,
        file,
        text,
        link,
        mention,
        command,
        meta,
        button,
        avatar,
        linkAlbum, // the pictures of the text's picture links
        // Text side: the Saved-from line and the failed send's "Gửi lại" and "Xoá".
        savedFrom,
        retry,
        discard,
        via,        // "qua …" above the first piece of a long message
        codeCopy,   // the copy mark at the top right of a code block
        shareMark,  // the link mark of a file with a running share link, in the meta line
        choice,     // an answer card under the bubble (index: the option)
        choiceInfo, // the answer cards' source line, which explains the percentages
        planCard,   // the live plan card under a bot message (index 1: its open link)
        footer,     // the element at the start of the footer row (a read-aloud button)
        roomLine    // a group call's record, drawn as a line in place of the bubble
    };
    Part part = Part::none;
    qint64 messageId = 0;
    // The picture, video, voice, file or button among the row's; the link, mention or command among
    // the row's of its kind; the code block.
    int index = -1;
    // The link's address, the mention's name (no "@"), the text the command sends, the code block's
    // code, the file's name, the button's text.
    QString target;
    bool operator==(const RowHit &) const = default;
};
QString partName(RowHit::Part part);

// What a row shows besides its messages; the list derives it once per change of the rows.
struct ElementFacts {
    std::optional<MessageSender> sender; // group chats: the writer of others' rows
    bool avatarShown = false;            // the writer's avatar stands beside this row
    bool avatarColumn = false;           // the row keeps the avatar column's room
    bool read = false;                   // own rows: the other side read it
    // Text side: the meta line's marks, a failed send, the quote and the bot's answers.
    bool pinned = false;
    bool remembered = false;                // the bot remembers the pin
    bool saved = false;                     // the Saved chat: its ticks say "Đã lưu"
    bool person = false;                    // a person chat: read ticks in the accent
    bool groupSeen = false;                 // a group whose members' reads are shown
    std::optional<QString> problem;         // why the send failed
    std::optional<int> uploadShare;         // the percentage of a file on its way
    std::optional<FindHighlight> highlight; // the find bar's words lit in the text
    std::optional<QString> picked;          // the picked option's callback data
    bool answeredAfter = false;             // the user wrote after this row
    bool laterMessages = false;             // the window holds messages after this row
    std::optional<int> replyPick;           // the option the user's next reply picked
    bool sourceOpens = false;               // the Saved-from line opens its source
    std::optional<ReplyRef> quoted;         // the quoted message when the reply carries only its id
    QString quoteName;                      // the quote's author as the chat names it; empty: the row's own
    bool quoteAccent = false;               // groups: the quote's name in its writer's colour
    bool quoteThumb = false;                // the quoted message has a picture to show
    bool linkShared = false;                // a file of the row has a running share link
    bool tokens = false;                    // @mentions and /commands take taps
    QHash<QString, QString> commands;       // what each /command sends ("name" or "name@bot")
    bool operator==(const ElementFacts &) const = default;
};

class MessageElement {
public:
    MessageElement(MessageRow row, ElementFacts facts);
    ~MessageElement();
    MessageElement(const MessageElement &) = delete;
    MessageElement &operator=(const MessageElement &) = delete;

    const MessageRow &row() const { return _row; }
    const ElementFacts &facts() const { return _facts; }
    bool own() const;

    // Lays the row out for a width (kept until another width is asked) and answers its height.
    int layout(int width);
    int height() const { return _height; }
    // Paints the row into rect (its size is the laid-out width and height).
    void paint(QPainter &painter, const QRect &rect, const RowPaint &paint);
    // What lies under a point in the row's own coordinates.
    RowHit hitTest(QPoint point) const;
    // The box of a part in the row's own coordinates (index: the picture or file); empty when the
    // row has no such part.
    QRect partRect(RowHit::Part part, int index = 0) const;
    // The panels of the text's code blocks in the row, as wide as the text column.
    QList<QRect> codeBlockRects() const;
    // The code block whose panel holds a point of the row; -1 when none.
    int codeBlockAt(QPoint point) const;
    // A code block's copy mark shows "Đã chép" while copied; a repaint follows.
    void setCodeCopied(int block, bool copied);
    bool codeCopied(int block) const { return _codeCopied.contains(block); }
    // How far a code block's lines are scrolled sideways (kept within 0 and the most they can go,
    // once laid out), the most, and the bar under its view (empty while its lines fit).
    void setCodeScroll(int block, int scroll);
    int codeScroll(int block) const { return _codeScroll.value(block); }
    int codeScrollMax(int block) const;
    QRect codeBarRect(int block) const;
    // The text's marks, links and tokens as read.
    const RichText &richText() const { return _rich; }
    // The span a hit on a link, mention or command names; null otherwise.
    const RichSpan *spanOf(const RowHit &hit) const;
    // The bubble's box in the row's own coordinates.
    QRect bubbleRect() const { return _bubble; }
    // What the row shows, one part per line: "own", "sender Lan", "quote Bạn: Ok", "pictures 3 album 1/3",
    // "video clip.mp4 still", "voice 0:12", "file ke-hoach.pdf 240 KB", "text 2 lines links 1
    // mentions 1", "meta đã sửa · 09:15 ticks read", "buttons Có | Không".
    QString look() const;
    // Layouts run so far (a row laid out again at the same width costs nothing).
    int layouts() const { return _layouts; }

    // The wrapped text's shown string: the joined texts, or the row's piece of a long text.
    const QString &text() const { return _text; }
    // The text as laid out (its box in the row and its wrapping width), for a selection over it.
    RowTextShape textShape() const;
    // What "Sao chép" copies: the texts as written, marks and all (a piece: the whole message).
    const QString &copyText() const { return _copy; }
    // What the meta line shows.
    const RowMeta &meta() const { return _meta; }
    // The quoted message's picture when the quote shows a thumbnail, its load, and its arrival.
    const std::optional<ChatFile> &quoteFile() const { return _quoteFile; }
    std::shared_ptr<void> &quoteLoad() { return _quoteLoad; }
    void setQuoteThumb(const QImage &image)
    {
        _quoteImage = image;
        _pictureKey = 0;
    }
    bool hasQuoteThumb() const { return !_quoteImage.isNull(); }
    bool quoteFetching() const { return bool(_quoteLoad); }

    // The row's pictures (an album's in order) and their frames once laid out.
    const QList<ChatFile> &pictures() const { return _pictures; }
    // The row's files (not pictures, videos or voices) in order.
    const QList<ChatFile> &files() const { return _files; }
    // The index-th of the bot's buttons under the row, counted across their lines; empty when none.
    ChatButton buttonAt(int index) const { return _buttonAt(index); }
    // Whether the row draws its last message's answer options as cards, and the cards themselves
    // (the painter keeps them across rebuilds; set before layout).
    bool choiceCards() const { return _cards; }
    void setChoicePanel(ChoicePanel *panel)
    {
        if (panel == _choicePanel)
            return;
        _choicePanel = panel;
        _width = -1;
    }
    ChoicePanel *choicePanel() const { return _choicePanel; }
    // The cards' box in the row's own coordinates; empty when none are drawn.
    QRect choiceRect() const { return _choiceBox; }
    // The cards changed: a change of their shape lays the row out again.
    void choiceChanged();
    // The elements other features add to the row (kept by the painter; set before layout): a voice
    // message's by its id, a card in place of the last message's text, a view at the start of the
    // footer row. Without a voice element the row paints its voice messages itself.
    struct Parts {
        QHash<qint64, RowElement *> voices;
        RowElement *card = nullptr;
        RowElement *footer = nullptr;
        bool operator==(const Parts &) const = default;
    };
    void setRowElements(Parts parts)
    {
        if (parts == _parts)
            return;
        _parts = std::move(parts);
        _width = -1;
    }
    const Parts &rowElements() const { return _parts; }
    // An element changed its size: the row is laid out again.
    void rowElementsChanged() { _width = -1; }
    // An element's box in the row's own coordinates; empty when it takes no room.
    QRect rowElementRect(const RowElement *element) const;
    // The element under a point of the row, and its box; null when none.
    std::pair<RowElement *, QRect> rowElementAt(QPoint point) const;
    // The messages whose voice or audio the row shows, in order.
    const QList<qint64> &voiceIds() const { return _voiceIds; }
    QRect planCardRect() const { return _cardBox; }
    QRect footerViewRect() const { return _footerBox; }
    // A picture arrived: it fills its frame from the next paint on.
    void setPicture(int index, const QImage &image);
    bool hasPicture(int index) const { return index >= 0 && index < _images.size() && !_images[index].isNull(); }
    // Pictures held back until the user asks (from a stranger) show a placeholder and are never fetched.
    void setHeld(bool held)
    {
        _held = held;
        _pictureKey = 0;
    }
    bool held() const { return _held; }
    // The link album's pictures arrive like the row's own.
    void setLinkPicture(int index, const QImage &image);
    // ---- Media: files, gone files, pictures, videos and link albums (message_row_media.cpp) ----
    // What the row shows of its media that changes while its messages stay; a change repaints it.
    void setMediaLive(RowMediaLive live);
    const RowMediaLive &mediaLive() const { return _mediaLive; }
    // Whether the picture links of the text show as an album (not from a stranger); set before layout.
    void setLinkAlbum(bool shown);
    const QList<ChatFile> &videos() const { return _videos; }
    const QList<ChatFile> &goneFiles() const { return _goneFiles; }
    // Own pictures still being sent: their local preview once read, their name until then.
    const QList<ChatMessage> &stagedPictures() const { return _staged; }
    void setStagedPicture(int index, const QImage &image);
    const QStringList &linkPictures() const { return _linkAlbumShown ? _links : _noLinks; }
    // A picture that did not load shows the broken-picture mark.
    void setPictureFailed(int index);
    // The round download button of a video's still card, in the row's coordinates.
    QRect videoDownloadRect(int index) const;

    // What the row's picture loads hang on: they end with the element.
    std::vector<std::shared_ptr<void>> &loads() { return _loads; }
    bool fetching() const { return !_loads.empty(); }

    // ---- Albums: the pictures of a message (two or more) and of the text's picture links, one
    // at a time in a frame over a strip of thumbnails (message_row_album.cpp) ----
    // The album's height at a width: the frame, and the strip when it has more than one picture.
    static int albumHeight(int width, int count);
    // Whether the row's own pictures show as an album (two or more, not held back).
    bool album() const { return !_held && _pictures.size() > 1; }
    // The pictures of the album of part (picture: the message's, linkAlbum: the links'); 0 when none.
    int albumCount(RowHit::Part part) const;
    // The picture on show in the album of part; a new index is clamped to the count.
    int albumIndex(RowHit::Part part) const;
    void setAlbumIndex(RowHit::Part part, int index);
    // The strip's thumbnail of picture index in the album of part (row coordinates); empty when
    // the album has no strip or the thumbnail is scrolled out of it.
    QRect albumThumbRect(RowHit::Part part, int index) const;
    // The thumbnail under a point of the row; -1 when none.
    int albumThumbAt(RowHit::Part part, QPoint point) const;

private:
    struct Box {
        RowHit::Part part;
        QRect rect;
        int index = -1;
        qint64 messageId = 0;
    };
    void _derive();
    void _place(int width);
    void _paintParts(QPainter &painter, const DozPalette &palette);
    // Gives the text's links and tokens their colours (kept in the layout until they change).
    void _colourText(QColor link, QColor token, const DozPalette &palette);
    void _paintCodePanels(QPainter &painter, const DozPalette &palette) const;
    // Text side: lays the text out at the wrapping width (answers its natural size), places its
    // lines (code lines unwrapped, under their panel's header, at their scroll), and puts the code
    // panels around them once the text's box is known.
    QSize _layText(int width);
    void _lineUp();
    void _placeCodePanels();
    RowCodePanel _codePanel(int block) const;
    // Draws a one-line text in box, cut with an ellipsis, and answers its width.
    int _label(QPainter &painter, const QRect &box, Qt::Alignment align, const QString &text);
    ChatButton _buttonAt(int index) const;
    // Text side (message_row_text.cpp): the quote, Saved-from, meta and failed-send parts from the
    // messages and facts; the bot's buttons placed under the bubble (answers their bottom); the
    // parts it paints (false: not one of them).
    void _deriveTextSide();
    void _deriveMeta();
    int _placeButtons(int left, int bubbleWidth, int maxBubble, int bubbleHeight);
    bool _paintTextSide(QPainter &painter, const Box &box, const DozPalette &palette);
    // Media (message_row_media.cpp).
    void _deriveMedia();
    // The media column's extra parts, placed like the others: gone files, the link album.
    struct MediaPiece {
        RowHit::Part part;
        int height;
        int width;
        int index;
    };
    QList<MediaPiece> _mediaPieces(int media, int maxInner, bool afterText) const;
    QSize _videoSize(int media, const ChatFile &video) const;
    QSize _fileRowSize(const ChatFile &file, int maxInner) const;
    // The look() lines of the gone files, pictures and videos (files: the file rows).
    void _lookMedia(QStringList &lines, bool files) const;
    int _heldHeight(int media) const;
    // Albums (message_row_album.cpp): the frame at the picture on show, its counter, dots and strip.
    void _paintAlbum(QPainter &painter, const QRect &box, RowHit::Part part, const DozPalette &palette);
    // A hit on an album names the picture on show, or the thumbnail under the point.
    void _albumHit(RowHit &hit, QPoint point) const;
    // Paints a media part; false for parts it does not own.
    bool _paintMedia(QPainter &painter, const Box &box, const DozPalette &palette);

    MessageRow _row;
    ElementFacts _facts;
    Parts _parts;
    QRect _footerBox;
    QRect _cardBox;
    // Derived once from the messages.
    QString _senderName;
    QString _forward;
    QList<ChatFile> _pictures;
    QList<qint64> _pictureIds;
    QList<ChatFile> _files;
    QList<qint64> _fileIds;
    QList<ChatFile> _videos;
    QList<qint64> _videoIds;
    QList<ChatFile> _voices;
    QList<qint64> _voiceIds;
    QList<QList<ChatButton>> _buttons; // the bot's button rows under the last segment
    bool _cards = false;               // the last message's options show as cards
    ChoicePanel *_choicePanel = nullptr;
    QRect _choiceBox;
    int _choiceCap = 0;
    QString _choiceShape;
    QString _text;
    RichText _rich;
    QString _reaction;
    QString _metaText;
    bool _edited = false;
    bool _pending = false;
    // Laid out per width.
    int _width = -1;
    int _height = 0;
    int _layouts = 0;
    QRect _bubble;
    QRect _textBox;
    QRect _metaBox;
    QRect _avatarBox;
    QList<Box> _boxes;
    std::unique_ptr<QTextLayout> _layout;
    std::pair<QRgb, QRgb> _textColours{0, 0};
    int _maxInner = 0; // the text's wrapping width
    QHash<QString, QStaticText> _labels;
    QList<QImage> _images; // by picture, null until it arrives
    bool _held = false;
    std::vector<std::shared_ptr<void>> _loads;
    // The row as last drawn, and what it was drawn with.
    QImage _picture;
    size_t _pictureKey = 0;
    // ---- Media ----
    QList<ChatFile> _goneFiles;
    QList<ChatMessage> _staged;
    QList<QImage> _stagedImages;
    QStringList _links;
    const QStringList _noLinks;
    bool _linkAlbumShown = false;
    QList<QImage> _linkImages;
    QList<bool> _pictureFailed;
    RowMediaLive _mediaLive;
    // Text side: the quote, the Saved-from line, the meta line and the failed send.
    RowQuote _quote;
    bool _quoted = false;
    std::optional<SavedFrom> _savedFrom;
    RowMeta _meta;
    QString _problem;
    QRect _failedBox;
    bool _joinGap = false; // a piece that starts a new paragraph keeps a line's gap above
    QString _via;          // the via line above the first piece of a long message
    bool _quiet = false;   // a bot's notice: muted plain text, 13 px
    // The code blocks as laid out: their mark, their lines, their band of the text, the width of
    // their longest line, and their panel and view in the row.
    struct CodeExtent {
        int mark = -1;
        int firstLine = 0;
        int lastLine = -1;
        qreal top = 0;
        qreal bottom = 0;
        int natural = 0;
        QRect panel;
        QRect view;
    };
    QList<CodeExtent> _code;
    QList<RowTextLine> _lines; // the text's lines as placed
    QSet<int> _codeCopied;
    QHash<int, int> _codeScroll;
    HighlightRanges _lit; // the find bar's words in the shown text
    QString _copy;
    std::optional<ChatFile> _quoteFile;
    QImage _quoteImage;
    std::shared_ptr<void> _quoteLoad;
    qreal _textLine() const { return _quiet ? 13 * 1.35 : kRowTextLine; }
    // ---- Albums ----
    int _albumIndex = 0;     // the message's pictures
    int _linkAlbumIndex = 0; // the text's picture links
};

} // namespace doz
