// Build-time generator of the search folding tables (app/search/fold_tables.h).
//
//   fold_tables <UnicodeData.txt> <CaseFolding.txt> <DerivedAge.txt> <output.cpp>
//
// The message index on the device uses SQLite's unicode61 tokenizer, whose tables were made from
// Unicode 6.1; search folding must split and level text the same way, so the tables describe
// Unicode 6.1 while the data files at hand are newer:
// - a code point first assigned after 6.1, or absent from UnicodeData (unassigned, noncharacters),
//   is a word character; private use and surrogates are not;
// - an older code point is a word character when it is a letter or a number, or one of the 25
//   diacritics the tokenizer removes. Four runs changed category since 6.1; their 6.1 answer is
//   taken from the tokenizer itself, which is also asked about every other such code point: any
//   further disagreement fails the build, since it means the data files are not what we think;
// - a word character folds by its simple case folding (C and S), then to its basic Latin letter
//   when the canonical decomposition of that is such a letter followed only by removed marks;
//   Đ and đ fold to "d".
// Besides the three tables it writes a two-stage lookup of the same content, which is what the
// folding reads on its hot path.

#include "unicode_fields.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char32_t kMax = 0x110000;

// The diacritics the tokenizer removes (remove_diacritics=2): folded to nothing, yet word characters.
constexpr std::array<char32_t, 25> kMarks = {768, 769, 770, 771, 772, 774, 775, 776, 777, 778, 779, 780, 783,
                                             785, 795, 803, 804, 805, 806, 807, 808, 813, 814, 816, 817};

// Code points whose general category changed after 6.1 between word and not word.
constexpr std::array<std::pair<char32_t, char32_t>, 4> kChangedRuns = {
    {{0x1885, 0x1886}, {0x19B0, 0x19C0}, {0x19C8, 0x19C9}, {0x1CF2, 0x1CF3}}};

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "fold_tables: %s\n", why.c_str());
    std::exit(1);
}

using unicode_fields::split;
using unicode_fields::trim;

char32_t hex(const std::string &s)
{
    return char32_t(std::stoul(trim(s), nullptr, 16));
}

std::ifstream open(const char *path)
{
    std::ifstream in(path);
    if (!in)
        fail(std::string("cannot read ") + path);
    return in;
}

bool isMark(char32_t c)
{
    for (char32_t m : kMarks)
        if (m == c)
            return true;
    return false;
}

bool inChangedRun(char32_t c)
{
    for (auto [a, b] : kChangedRuns)
        if (c >= a && c <= b)
            return true;
    return false;
}

void appendUtf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

struct Data {
    std::vector<uint16_t> category = std::vector<uint16_t>(kMax); // two letters; 0: not in UnicodeData
    std::map<char32_t, std::vector<char32_t>> decomposition;      // canonical, one level
    std::vector<int> age = std::vector<int>(kMax, 0);             // major * 100 + minor; 0: unassigned
    std::map<char32_t, char32_t> caseFold;                        // statuses C and S
};

void readUnicodeData(const char *path, Data &d)
{
    auto in = open(path);
    std::string line;
    char32_t rangeStart = 0;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const auto f = split(line, ';');
        if (f.size() < 15)
            fail("bad UnicodeData line: " + line);
        const char32_t c = hex(f[0]);
        if (f[1].find(", First>") != std::string::npos) {
            rangeStart = c;
            continue;
        }
        const char32_t from = f[1].find(", Last>") != std::string::npos ? rangeStart : c;
        if (f[2].size() != 2)
            fail("bad category: " + line);
        for (char32_t x = from; x <= c; ++x)
            d.category[x] = uint16_t(f[2][0] << 8 | f[2][1]);
        if (!f[5].empty() && f[5][0] != '<') {
            std::vector<char32_t> parts;
            std::istringstream ss(f[5]);
            std::string h;
            while (ss >> h)
                parts.push_back(char32_t(std::stoul(h, nullptr, 16)));
            d.decomposition[c] = parts;
        }
    }
}

void readDerivedAge(const char *path, Data &d)
{
    auto in = open(path);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const auto f = split(line, ';');
        const auto range = split(trim(f[0]), '.');
        const char32_t a = hex(range[0]);
        const char32_t b = range.size() == 3 ? hex(range[2]) : a;
        const auto version = split(trim(f[1]), '.');
        const int age = std::stoi(version[0]) * 100 + std::stoi(version[1]);
        for (char32_t x = a; x <= b; ++x)
            d.age[x] = age;
    }
}

void readCaseFolding(const char *path, Data &d)
{
    auto in = open(path);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const auto f = split(line, ';');
        const std::string status = trim(f[1]);
        if (status == "C" || status == "S")
            d.caseFold[hex(f[0])] = hex(f[2]);
    }
}

void decompose(const Data &d, char32_t c, std::vector<char32_t> &out)
{
    const auto it = d.decomposition.find(c);
    if (it == d.decomposition.end()) {
        out.push_back(c);
        return;
    }
    for (char32_t p : it->second)
        decompose(d, p, out);
}

// The tokenizer's verdict on each code point: a word character keeps "x<c>x" one token.
std::vector<signed char> askTokenizer(const std::vector<char32_t> &points)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK)
        fail("cannot open SQLite");
    char *err = nullptr;
    if (sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts3tokenize(unicode61, \"remove_diacritics=2\")", nullptr,
                     nullptr, &err)
        != SQLITE_OK) {
        const std::string why = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(db);
        fail("no unicode61 tokenizer: " + why);
    }
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT start FROM t WHERE input = ?", -1, &stmt, nullptr) != SQLITE_OK)
        fail("cannot prepare the tokenizer query");
    std::vector<signed char> verdict(kMax, -1);
    constexpr size_t kBatch = 4096;
    for (size_t first = 0; first < points.size(); first += kBatch) {
        const size_t last = std::min(points.size(), first + kBatch);
        std::string input;
        std::vector<int> offsets; // byte offset of each probe
        for (size_t i = first; i < last; ++i) {
            offsets.push_back(int(input.size()));
            input += 'x';
            appendUtf8(input, points[i]);
            input += "x ";
        }
        sqlite3_bind_text(stmt, 1, input.data(), int(input.size()), SQLITE_TRANSIENT);
        std::vector<int> tokens(offsets.size(), 0);
        size_t probe = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const int start = sqlite3_column_int(stmt, 0);
            while (probe + 1 < offsets.size() && offsets[probe + 1] <= start)
                ++probe;
            ++tokens[probe];
        }
        sqlite3_reset(stmt);
        for (size_t i = first; i < last; ++i) {
            const int n = tokens[i - first];
            if (n != 1 && n != 2)
                fail("unexpected tokens around a code point");
            verdict[points[i]] = n == 1;
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return verdict;
}

void write(const char *path, const std::string &text)
{
    const std::string tmp = std::string(path) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            fail(std::string("cannot write ") + tmp);
    }
    if (std::rename(tmp.c_str(), path) != 0)
        fail(std::string("cannot write ") + path);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5)
        fail("usage: fold_tables UnicodeData.txt CaseFolding.txt DerivedAge.txt output.cpp");
    Data d;
    readUnicodeData(argv[1], d);
    readCaseFolding(argv[2], d);
    readDerivedAge(argv[3], d);
    constexpr int kAge = 601;

    // Word characters.
    std::vector<bool> word(kMax);
    std::vector<char32_t> ask;
    for (char32_t c = 0; c < kMax; ++c) {
        const uint16_t gc = d.category[c];
        if (gc == ('C' << 8 | 'o') || gc == ('C' << 8 | 's')) {
            word[c] = false;
        } else if (gc == 0 || d.age[c] == 0 || d.age[c] > kAge) {
            word[c] = true;
        } else {
            word[c] = (gc >> 8) == 'L' || (gc >> 8) == 'N' || isMark(c);
            if (c != 0)
                ask.push_back(c);
        }
    }
    const auto verdict = askTokenizer(ask);
    int changed = 0;
    for (char32_t c = 0; c < kMax; ++c) {
        if (verdict[c] < 0)
            continue;
        const bool isWord = verdict[c] == 1;
        if (inChangedRun(c)) {
            changed += word[c] != isWord;
            word[c] = isWord;
        } else if (word[c] != isWord) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "U+%04X is %s to SQLite but not here", unsigned(c),
                          isWord ? "a word character" : "a separator");
            fail(buf);
        }
    }
    if (changed != 23)
        fail("expected the 23 code points of the four changed runs to differ, found " + std::to_string(changed));

    // Fold map.
    std::map<char32_t, char32_t> fold;
    for (char32_t c = 0; c < kMax; ++c) {
        if (!word[c] || d.category[c] == 0 || d.age[c] == 0 || d.age[c] > kAge || isMark(c))
            continue;
        char32_t f = c;
        if (const auto it = d.caseFold.find(c); it != d.caseFold.end())
            f = it->second;
        std::vector<char32_t> parts;
        decompose(d, f, parts);
        const char32_t base = parts[0];
        bool latin = (base >= 'A' && base <= 'Z') || (base >= 'a' && base <= 'z');
        for (size_t i = 1; i < parts.size() && latin; ++i)
            latin = isMark(parts[i]);
        if (latin)
            f = base | 0x20;
        if (c == 0x110 || c == 0x111)
            f = 'd';
        if (f != c)
            fold[c] = f;
    }

    // Ranges of word characters.
    std::vector<std::pair<char32_t, char32_t>> ranges;
    for (char32_t c = 0; c < kMax; ++c) {
        if (!word[c])
            continue;
        if (!ranges.empty() && ranges.back().second + 1 == c)
            ranges.back().second = c;
        else
            ranges.push_back({c, c});
    }

    // Two-stage lookup: 0 a word character that folds to itself, 1 a separator, 2 a removed mark,
    // otherwise the low 16 bits of the fold (always in the same plane).
    std::vector<uint16_t> value(kMax);
    for (char32_t c = 0; c < kMax; ++c) {
        if (!word[c])
            value[c] = 1;
        else if (isMark(c))
            value[c] = 2;
        else if (const auto it = fold.find(c); it != fold.end()) {
            if ((it->second >> 16) != (c >> 16) || (it->second & 0xFFFF) < 3)
                fail("a fold leaves its plane");
            value[c] = uint16_t(it->second & 0xFFFF);
        }
    }
    std::vector<uint16_t> stage1;
    std::vector<std::vector<uint16_t>> blocks;
    std::map<std::vector<uint16_t>, uint16_t> blockIndex;
    for (char32_t b = 0; b < kMax; b += 256) {
        std::vector<uint16_t> block(value.begin() + b, value.begin() + b + 256);
        auto [it, added] = blockIndex.emplace(block, uint16_t(blocks.size()));
        if (added)
            blocks.push_back(block);
        stage1.push_back(it->second);
    }

    std::ostringstream out;
    out << "// Generated at build time by tools/fold_tables.cpp. Do not edit.\n"
           "#include \"search/fold_tables.h\"\n\nnamespace doz::fold_tables {\n\n";
    out << "const int kWordRangeCount = " << ranges.size() << ";\nconst char32_t kWordRanges[] = {";
    for (size_t i = 0; i < ranges.size(); ++i)
        out << (i % 8 ? " " : "\n    ") << uint32_t(ranges[i].first) << ", " << uint32_t(ranges[i].second) << ",";
    out << "\n};\n\nconst int kDroppedMarkCount = " << kMarks.size() << ";\nconst char32_t kDroppedMarks[] = {";
    for (size_t i = 0; i < kMarks.size(); ++i)
        out << (i % 16 ? " " : "\n    ") << uint32_t(kMarks[i]) << ",";
    out << "\n};\n\nconst int kFoldEntryCount = " << fold.size() << ";\nconst FoldEntry kFoldEntries[] = {";
    int i = 0;
    for (auto [from, to] : fold)
        out << (i++ % 8 ? " " : "\n    ") << "{" << uint32_t(from) << ", " << uint32_t(to) << "},";
    out << "\n};\n\nconst std::uint16_t kStage1[] = {";
    for (size_t j = 0; j < stage1.size(); ++j)
        out << (j % 24 ? " " : "\n    ") << stage1[j] << ",";
    out << "\n};\n\nconst std::uint16_t kStage2[] = {";
    for (const auto &block : blocks)
        for (size_t j = 0; j < block.size(); ++j)
            out << (j % 24 ? " " : "\n    ") << block[j] << ",";
    out << "\n};\n\n} // namespace doz::fold_tables\n";
    write(argv[4], out.str());
    return 0;
}
