#pragma once

// Folding of search queries and message texts: case, Latin diacritics and punctuation are levelled
// so that "Đà Nẵng", "da nang" and "DA-NANG" meet. Words and separators are told apart exactly as
// the message index's tokenizer tells them, so a local match and an index match agree.

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <list>
#include <memory>
#include <utility>

namespace doz {

struct Folded {
    QString text;
};

// Every code point folded: a separator becomes one space (runs are not merged), a dropped mark
// becomes nothing. Offsets are not kept; callers that need them walk WordSpans.
Folded fold(QStringView text);

// One word of a text: its folded form (valid until the walker moves on) and where it lies in the
// unfolded text, in UTF-16 units, end exclusive.
struct WordSpan {
    QStringView word;
    qsizetype start = 0;
    qsizetype end = 0;
};

// The words of a text, one at a time. A word is a maximal run of word characters; a run made only
// of dropped marks yields nothing.
class WordSpans {
public:
    explicit WordSpans(QStringView text) : _text(text) {}
    // Fills span with the next word; false at the end of the text.
    bool next(WordSpan &span);

private:
    QStringView _text;
    qsizetype _pos = 0;
    // The current word's fold; sized once for the longest word the rest of the text can hold.
    std::unique_ptr<char16_t[]> _word;
    qsizetype _capacity = 0;
};

// The words of a query: folded, each cut to 32 code points, without repeats, at most 8.
QStringList foldWords(QStringView query);

// True when every query word matches some word of the text (a one-code-point query word only an
// equal word, a longer one any word it begins; an empty one nothing). True for no query words.
bool hasAll(QStringView text, const QStringList &words);

// (start, length) in UTF-16 units of the unfolded text: the words that a query word matches, with
// neighbours joined across whitespace or one of "-", "_", ".", "/".
using HighlightRanges = QList<std::pair<int, int>>;
HighlightRanges highlights(QStringView text, const QStringList &words);

// Whether the text between two lit words joins them into one range.
bool isHighlightGap(QStringView between);

// What one message row paints of the find bar's query.
class FindHighlight {
public:
    FindHighlight(QStringList words, bool current) : _words(std::move(words)), _current(current) {}
    const QStringList &words() const { return _words; }
    // The message holds the find bar's current hit.
    bool current() const { return _current; }
    bool operator==(const FindHighlight &) const = default;

private:
    QStringList _words;
    bool _current;
};
size_t qHash(const FindHighlight &highlight, size_t seed = 0);

// Ranges of highlights by (text, words), least recently used out first. Rows are rebuilt many
// times while find is open; this keeps it to one walk of each text per query.
class HighlightCache {
public:
    explicit HighlightCache(int capacity) : _capacity(capacity) {}
    HighlightRanges ranges(const QString &text, const QStringList &words);
    int size() const;
    int capacity() const { return _capacity; }
    // Whether the pair is held, without refreshing it.
    bool contains(const QString &text, const QStringList &words) const;
    void clear();

    // The process-wide cache of 512 entries.
    static HighlightCache &shared();

private:
    struct Key {
        QString text;
        QString words;
        bool operator==(const Key &) const = default;
        friend size_t qHash(const Key &key, size_t seed) { return qHashMulti(seed, key.text, key.words); }
    };
    using Entry = std::pair<Key, HighlightRanges>;

    const int _capacity;
    mutable QMutex _mutex;
    std::list<Entry> _order; // newest first
    QHash<Key, std::list<Entry>::iterator> _index;
};

} // namespace doz
