/*
 * Supplies the ready-made avatar pictures and the sets they are sorted into. The book starts from
 * the tables compiled in here, replaces them with the copy kept in the local store, and then asks
 * the server whether there is something newer. refresh drives these steps as one shared run, with
 * the stored copy first because its age and tag decide what is asked of the server. Stored copy
 * and server reply both pass through fromJson, which throws on a wrong shape before the book is
 * touched, so a failure leaves the catalogue in force. Each accepted catalogue enters through
 * _put, which tells the listeners.
 */
#include "avatars/avatar_catalog.h"

#include "base/detach.h"

#include "api/api.h"
#include "engine/clock.h"
#include "keyring/local_store.h"
#include "models/json_read.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>

#include <iterator>
#include <memory>

namespace doz {

namespace {

// The rows below fill this by position, so a field that is moved or added here needs the same
// change in every row. Plain pointers to literals keep the table constant; the QStrings are made
// once, in builtIn.
struct PresetRow {
    const char16_t *id;
    const char16_t *vi;
    const char16_t *en;
    // A finer division inside the set: "general" splits into animals, robots, people, nature and
    // shapes, while for a seasonal set such as "tet" the group just repeats the set's id.
    const char16_t *group;
    // Must equal the id of a row in kSets. ofSet compares the two exactly, so a misspelt value
    // would leave the picture in the catalogue but in none of its sets.
    const char16_t *set;
};

// The pictures the client ships, in order of display; each has the asset "assets/avatars/<id>.png".
const PresetRow kPresets[] = {
    {u"fox", u"Cáo", u"Fox", u"animals", u"general"},
    {u"cat", u"Mèo", u"Cat", u"animals", u"general"},
    {u"dog", u"Cún", u"Dog", u"animals", u"general"},
    {u"bear", u"Gấu", u"Bear", u"animals", u"general"},
    {u"panda", u"Gấu trúc", u"Panda", u"animals", u"general"},
    {u"bunny", u"Thỏ", u"Bunny", u"animals", u"general"},
    {u"owl", u"Cú", u"Owl", u"animals", u"general"},
    {u"penguin", u"Chim cánh cụt", u"Penguin", u"animals", u"general"},
    {u"koala", u"Gấu túi", u"Koala", u"animals", u"general"},
    {u"lion", u"Sư tử", u"Lion", u"animals", u"general"},
    {u"tiger", u"Hổ", u"Tiger", u"animals", u"general"},
    {u"frog", u"Ếch", u"Frog", u"animals", u"general"},
    {u"raccoon", u"Gấu mèo", u"Raccoon", u"animals", u"general"},
    {u"whale", u"Cá voi", u"Whale", u"animals", u"general"},
    {u"chick", u"Gà con", u"Chick", u"animals", u"general"},
    {u"octopus", u"Bạch tuộc", u"Octopus", u"animals", u"general"},
    {u"elephant", u"Voi", u"Elephant", u"animals", u"general"},
    {u"monkey", u"Khỉ", u"Monkey", u"animals", u"general"},
    {u"pig", u"Heo", u"Pig", u"animals", u"general"},
    {u"cow", u"Bò sữa", u"Cow", u"animals", u"general"},
    {u"hedgehog", u"Nhím", u"Hedgehog", u"animals", u"general"},
    {u"turtle", u"Rùa", u"Turtle", u"animals", u"general"},
    {u"unicorn", u"Kỳ lân", u"Unicorn", u"animals", u"general"},
    {u"sloth", u"Lười", u"Sloth", u"animals", u"general"},
    {u"robot-round", u"Rô-bốt tròn", u"Round robot", u"robots", u"general"},
    {u"robot-box", u"Rô-bốt hộp", u"Box robot", u"robots", u"general"},
    {u"robot-visor", u"Rô-bốt kính", u"Visor robot", u"robots", u"general"},
    {u"robot-cyclops", u"Rô-bốt một mắt", u"Cyclops robot", u"robots", u"general"},
    {u"robot-tv", u"Rô-bốt TV", u"TV robot", u"robots", u"general"},
    {u"robot-bolt", u"Rô-bốt tia chớp", u"Bolt robot", u"robots", u"general"},
    {u"robot-cat", u"Mèo máy", u"Robot cat", u"robots", u"general"},
    {u"robot-dome", u"Rô-bốt vòm", u"Dome robot", u"robots", u"general"},
    {u"robot-ears", u"Rô-bốt tai nghe", u"Headphone robot", u"robots", u"general"},
    {u"robot-chat", u"Rô-bốt chat", u"Chat robot", u"robots", u"general"},
    {u"bot-antenna", u"Rô-bốt ăng-ten kép", u"Twin-antenna robot", u"robots", u"general"},
    {u"bot-smile", u"Rô-bốt màn hình cười", u"Smiley screen robot", u"robots", u"general"},
    {u"bot-bulb", u"Rô-bốt bóng đèn", u"Light bulb robot", u"robots", u"general"},
    {u"bot-drone", u"Rô-bốt bay", u"Drone robot", u"robots", u"general"},
    {u"bot-secretary", u"Rô-bốt thư ký", u"Secretary robot", u"robots", u"general"},
    {u"bot-guard", u"Rô-bốt vệ sĩ", u"Guard robot", u"robots", u"general"},
    {u"bot-pixel", u"Rô-bốt 8-bit", u"Pixel robot", u"robots", u"general"},
    {u"bot-drop", u"Rô-bốt giọt nước", u"Droplet robot", u"robots", u"general"},
    {u"bot-moon", u"Rô-bốt trăng", u"Moon robot", u"robots", u"general"},
    {u"bot-gift", u"Rô-bốt hộp quà", u"Gift box robot", u"robots", u"general"},
    {u"bot-star", u"Rô-bốt ngôi sao", u"Star robot", u"robots", u"general"},
    {u"bot-scientist", u"Rô-bốt nhà khoa học", u"Scientist robot", u"robots", u"general"},
    {u"boy", u"Chàng trai", u"Guy", u"people", u"general"},
    {u"girl", u"Cô gái", u"Girl", u"people", u"general"},
    {u"bun", u"Tóc búi", u"Hair bun", u"people", u"general"},
    {u"beard", u"Râu đỏ", u"Red beard", u"people", u"general"},
    {u"hijab", u"Khăn trùm", u"Hijab", u"people", u"general"},
    {u"curly", u"Tóc xoăn", u"Curly", u"people", u"general"},
    {u"grandpa", u"Ông", u"Grandpa", u"people", u"general"},
    {u"astronaut", u"Phi hành gia", u"Astronaut", u"people", u"general"},
    {u"chef", u"Đầu bếp", u"Chef", u"people", u"general"},
    {u"artist", u"Hoạ sĩ", u"Artist", u"people", u"general"},
    {u"scholar", u"Ông đồ", u"Old scholar", u"people", u"general"},
    {u"grandma", u"Bà", u"Grandma", u"people", u"general"},
    {u"ao-dai", u"Cô gái áo dài", u"Áo dài girl", u"people", u"general"},
    {u"specs", u"Kính tròn", u"Round glasses", u"people", u"general"},
    {u"cap", u"Mũ lưỡi trai", u"Baseball cap", u"people", u"general"},
    {u"braids", u"Tóc tết", u"Braids", u"people", u"general"},
    {u"gamer", u"Game thủ", u"Gamer", u"people", u"general"},
    {u"doctor", u"Bác sĩ", u"Doctor", u"people", u"general"},
    {u"engineer", u"Kỹ sư", u"Engineer", u"people", u"general"},
    {u"cook", u"Nữ đầu bếp", u"Woman chef", u"people", u"general"},
    {u"musician", u"Nhạc công", u"Musician", u"people", u"general"},
    {u"athlete", u"Vận động viên", u"Athlete", u"people", u"general"},
    {u"planet", u"Hành tinh", u"Planet", u"nature", u"general"},
    {u"moon", u"Trăng", u"Moon", u"nature", u"general"},
    {u"sun", u"Mặt trời", u"Sun", u"nature", u"general"},
    {u"mountain", u"Núi", u"Mountain", u"nature", u"general"},
    {u"wave", u"Sóng", u"Wave", u"nature", u"general"},
    {u"cactus", u"Xương rồng", u"Cactus", u"nature", u"general"},
    {u"mushroom", u"Nấm", u"Mushroom", u"nature", u"general"},
    {u"rocket", u"Tên lửa", u"Rocket", u"nature", u"general"},
    {u"bauhaus", u"Bauhaus", u"Bauhaus", u"shapes", u"general"},
    {u"hex-bloom", u"Lục giác", u"Hex bloom", u"shapes", u"general"},
    {u"orbit", u"Quỹ đạo", u"Orbit", u"shapes", u"general"},
    {u"prism", u"Lăng kính", u"Prism", u"shapes", u"general"},
    {u"petals", u"Cánh hoa", u"Petals", u"shapes", u"general"},
    {u"arches", u"Vòm cầu vồng", u"Arches", u"shapes", u"general"},
    {u"checker", u"Ô cờ", u"Checker", u"shapes", u"general"},
    {u"sunburst", u"Tia nắng", u"Sunburst", u"shapes", u"general"},
    {u"zigzag", u"Ziczac", u"Zigzag", u"shapes", u"general"},
    {u"polka", u"Chấm bi", u"Polka dots", u"shapes", u"general"},
    {u"tile", u"Gạch bông", u"Encaustic tile", u"shapes", u"general"},
    {u"cube", u"Khối lập phương", u"Cube", u"shapes", u"general"},
    {u"triangles", u"Tam giác", u"Triangles", u"shapes", u"general"},
    {u"halfmoons", u"Bán nguyệt", u"Half circles", u"shapes", u"general"},
    {u"g-team", u"Đồng đội", u"Team", u"work", u"group"},
    {u"g-rocket", u"Khởi động", u"Launch", u"work", u"group"},
    {u"g-chart", u"Tăng trưởng", u"Growth", u"work", u"group"},
    {u"g-briefcase", u"Cặp tài liệu", u"Briefcase", u"work", u"group"},
    {u"g-board", u"Bảng kế hoạch", u"Planning board", u"work", u"group"},
    {u"g-idea", u"Ý tưởng", u"Bright idea", u"work", u"group"},
    {u"g-grad", u"Tốt nghiệp", u"Graduation", u"study", u"group"},
    {u"g-books", u"Chồng sách", u"Books", u"study", u"group"},
    {u"g-magnifier", u"Kính lúp", u"Magnifier", u"study", u"group"},
    {u"g-flask", u"Thí nghiệm", u"Lab flask", u"study", u"group"},
    {u"g-pencil", u"Bút chì và thước", u"Pencil and ruler", u"study", u"group"},
    {u"g-globe", u"Quả địa cầu", u"Globe", u"study", u"group"},
    {u"g-home", u"Mái ấm", u"Home", u"family", u"group"},
    {u"g-heart", u"Yêu thương", u"Love", u"family", u"group"},
    {u"g-coffee", u"Cà phê", u"Coffee", u"family", u"group"},
    {u"g-cake", u"Sinh nhật", u"Birthday cake", u"family", u"group"},
    {u"g-campfire", u"Lửa trại", u"Campfire", u"family", u"group"},
    {u"g-highfive", u"Đập tay", u"High five", u"family", u"group"},
    {u"g-music", u"Âm nhạc", u"Music", u"hobby", u"group"},
    {u"g-gamepad", u"Chơi game", u"Gamepad", u"hobby", u"group"},
    {u"g-football", u"Bóng đá", u"Football", u"hobby", u"group"},
    {u"g-camera", u"Máy ảnh", u"Camera", u"hobby", u"group"},
    {u"g-suitcase", u"Du lịch", u"Travel", u"hobby", u"group"},
    {u"g-noodles", u"Bát mì", u"Noodles", u"hobby", u"group"},
    {u"g-bots", u"Hội rô-bốt", u"Bot squad", u"tech", u"group"},
    {u"g-chat", u"Trò chuyện", u"Chat", u"tech", u"group"},
    {u"g-code", u"Lập trình", u"Code", u"tech", u"group"},
    {u"g-spark", u"Tia sáng AI", u"AI spark", u"tech", u"group"},
    {u"g-server", u"Máy chủ", u"Server", u"tech", u"group"},
    {u"g-cloud", u"Đám mây", u"Cloud", u"tech", u"group"},
    {u"hw-pumpkin", u"Bí ngô cười", u"Smiling pumpkin", u"halloween", u"halloween"},
    {u"hw-ghost", u"Ma dễ thương", u"Cute ghost", u"halloween", u"halloween"},
    {u"hw-cat", u"Mèo đen", u"Black cat", u"halloween", u"halloween"},
    {u"hw-hat", u"Mũ phù thủy", u"Witch hat", u"halloween", u"halloween"},
    {u"hw-bat", u"Dơi con", u"Little bat", u"halloween", u"halloween"},
    {u"hw-skull", u"Đầu lâu xinh", u"Cute skull", u"halloween", u"halloween"},
    {u"hw-cauldron", u"Vạc thuốc", u"Cauldron", u"halloween", u"halloween"},
    {u"hw-vampire", u"Ma cà rồng con", u"Little vampire", u"halloween", u"halloween"},
    {u"hw-mummy", u"Xác ướp", u"Mummy", u"halloween", u"halloween"},
    {u"hw-candy", u"Kẹo", u"Candy", u"halloween", u"halloween"},
    {u"xm-santa", u"Ông già Noel", u"Santa", u"christmas", u"christmas"},
    {u"xm-reindeer", u"Tuần lộc", u"Reindeer", u"christmas", u"christmas"},
    {u"xm-tree", u"Cây thông", u"Christmas tree", u"christmas", u"christmas"},
    {u"xm-snowman", u"Người tuyết", u"Snowman", u"christmas", u"christmas"},
    {u"xm-gift", u"Hộp quà", u"Gift box", u"christmas", u"christmas"},
    {u"xm-bells", u"Chuông", u"Bells", u"christmas", u"christmas"},
    {u"xm-snowflake", u"Bông tuyết", u"Snowflake", u"christmas", u"christmas"},
    {u"xm-ginger", u"Bánh gừng", u"Gingerbread", u"christmas", u"christmas"},
    {u"xm-penguin", u"Chim cánh cụt khăn len", u"Penguin in a scarf", u"christmas", u"christmas"},
    {u"xm-robot", u"Rô-bốt mũ Noel", u"Santa hat robot", u"christmas", u"christmas"},
    {u"tet-envelope", u"Bao lì xì", u"Lucky envelope", u"tet", u"tet"},
    {u"tet-mai", u"Hoa mai", u"Apricot blossom", u"tet", u"tet"},
    {u"tet-dao", u"Cành đào", u"Peach blossom", u"tet", u"tet"},
    {u"tet-banhchung", u"Bánh chưng", u"Square rice cake", u"tet", u"tet"},
    {u"tet-lantern", u"Đèn lồng", u"Lantern", u"tet", u"tet"},
    {u"tet-firework", u"Pháo hoa", u"Fireworks", u"tet", u"tet"},
    {u"tet-fruits", u"Mâm ngũ quả", u"Five-fruit tray", u"tet", u"tet"},
    {u"tet-goat", u"Dê con Đinh Mùi", u"Goat (2027)", u"tet", u"tet"},
    {u"tet-cat", u"Mèo áo dài đỏ", u"Cat in red áo dài", u"tet", u"tet"},
    {u"tet-robot", u"Rô-bốt lì xì", u"Lucky envelope robot", u"tet", u"tet"},
    {u"vn-flag", u"Cờ đỏ sao vàng", u"Red flag, gold star", u"holiday", u"holiday"},
    {u"vn-star", u"Ngôi sao vàng", u"Gold star", u"holiday", u"holiday"},
    {u"vn-lotus", u"Hoa sen", u"Lotus", u"holiday", u"holiday"},
    {u"vn-fireworks", u"Pháo hoa Đại lễ", u"Celebration fireworks", u"holiday", u"holiday"},
    {u"vn-dove", u"Bồ câu hoà bình", u"Peace dove", u"holiday", u"holiday"},
    {u"vn-nonla", u"Nón lá", u"Conical hat", u"holiday", u"holiday"},
    {u"vn-aodai", u"Áo dài đỏ", u"Red áo dài", u"holiday", u"holiday"},
    {u"vn-drum", u"Trống đồng", u"Bronze drum", u"holiday", u"holiday"},
    {u"vn-ribbon", u"Dải lụa đỏ", u"Red silk ribbon", u"holiday", u"holiday"},
    {u"vn-robot", u"Rô-bốt cầm cờ", u"Robot with a flag", u"holiday", u"holiday"},
};

// The counterpart of PresetRow for the sets, also filled by position.
struct SetRow {
    const char16_t *id;
    const char16_t *vi;
    const char16_t *en;
    // Travels in JSON under the key "for", which is a C++ keyword and cannot name a field. The
    // rows here use "all" and, for the group pictures, "group".
    const char16_t *forWhom;
};

// builtIn keeps this order. Each set named in kPresets needs its row here.
const SetRow kSets[] = {
    {u"general", u"Mẫu", u"Pictures", u"all"},          {u"group", u"Mẫu nhóm", u"Group pictures", u"group"},
    {u"halloween", u"Halloween", u"Halloween", u"all"}, {u"christmas", u"Giáng sinh", u"Christmas", u"all"},
    {u"tet", u"Tết", u"Lunar New Year", u"all"},        {u"holiday", u"Đại lễ", u"National holidays", u"all"},
};

// Reads up to the terminating zero and copies, so the result does not depend on the literal.
QString text(const char16_t *chars)
{
    return QString::fromUtf16(chars);
}

// A missing key gives an undefined value, which is not a string either, so absent, null and
// numeric fields all throw alike. An empty string passes.
QString textOf(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1StringView(key));
    if (!value.isString())
        throw TypeError(QStringLiteral("not a string"));
    return value.toString();
}

// Tells a list that is missing or of another type, which throws, from an empty one, which is
// accepted and simply gives no entries.
QJsonArray listOf(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1StringView(key));
    if (!value.isArray())
        throw TypeError(QStringLiteral("avatar catalogue: \"%1\" is not a list").arg(QLatin1StringView(key)));
    return value.toArray();
}

// The word in what only serves the message, to say whether a preset or a set was malformed.
QJsonObject elementOf(const QJsonValue &value, const char *what)
{
    if (!value.isObject())
        throw TypeError(QStringLiteral("avatar catalogue: a %1 is not an object").arg(QLatin1StringView(what)));
    return value.toObject();
}

// Hands out the slot itself and not the book, so that instance can fill it on first use and
// _resetInstance can swap its content. As a function-local static it exists before whichever of
// them runs first.
std::unique_ptr<AvatarCatalogBook> &bookSlot()
{
    static std::unique_ptr<AvatarCatalogBook> book;
    return book;
}

} // namespace

// --- The catalogue -------------------------------------------------------------------------------

AvatarCatalog AvatarCatalog::fromJson(const QJsonObject &object, const QString &etag,
                                      std::optional<QDateTime> fetchedAt)
{
    // Filled as a local: an exception halfway through discards it, and the caller never sees a
    // half-read catalogue.
    AvatarCatalog catalog;
    // The order of the list is kept, as it is the order of display.
    for (const QJsonValue &item : listOf(object, "presets")) {
        const QJsonObject preset = elementOf(item, "preset");
        // All five fields are required, so one bad entry rejects the whole catalogue instead of
        // being skipped. Keys that are not read here are ignored.
        catalog.presets.append({textOf(preset, "id"), textOf(preset, "vi"), textOf(preset, "en"),
                                textOf(preset, "group"), textOf(preset, "set")});
    }
    for (const QJsonValue &item : listOf(object, "sets")) {
        const QJsonObject set = elementOf(item, "set");
        catalog.sets.append({textOf(set, "id"), textOf(set, "vi"), textOf(set, "en"), textOf(set, "for")});
    }
    // Null and absent both mean that no season is set; toJson writes null for that case. Any other
    // type than a string counts as a malformed catalogue.
    const QJsonValue season = object.value(QLatin1String("season"));
    if (season.isString())
        catalog.season = season.toString();
    else if (!season.isNull() && !season.isUndefined())
        throw TypeError(QStringLiteral("season"));
    // Read more leniently than the rest: a number or a boolean is turned into text, and null, a
    // missing key, a list or an object leaves the field as constructed. Whole numbers are tried
    // before doubles because QString::number keeps six significant digits of a double: 1234567
    // would come out as "1.23457e+06" instead of "1234567".
    const QJsonValue version = object.value(QLatin1String("version"));
    if (version.isString())
        catalog.version = version.toString();
    else if (json::isInt(version))
        catalog.version = QString::number(version.toInteger());
    else if (version.isDouble())
        catalog.version = QString::number(json::number(version));
    else if (version.isBool())
        catalog.version = version.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Tag and time come from the caller and not from the object, since the two sources differ: a
    // server reply carries its tag beside the body and is stamped on arrival, while a stored copy
    // holds both under keys that _restore reads itself.
    catalog.etag = etag;
    catalog.fetchedAt = std::move(fetchedAt);
    return catalog;
}

// Writes the shape that fromJson reads, plus "etag" and "fetched_at" for _restore. A key renamed
// here must be renamed there too, or copies already stored will no longer load.
QJsonObject AvatarCatalog::toJson() const
{
    QJsonArray presetList;
    for (const AvatarPreset &p : presets)
        presetList.append(QJsonObject{{QStringLiteral("id"), p.id},
                                      {QStringLiteral("vi"), p.vi},
                                      {QStringLiteral("en"), p.en},
                                      {QStringLiteral("group"), p.group},
                                      {QStringLiteral("set"), p.set}});
    QJsonArray setList;
    for (const AvatarSet &s : sets)
        setList.append(QJsonObject{{QStringLiteral("id"), s.id},
                                   {QStringLiteral("vi"), s.vi},
                                   {QStringLiteral("en"), s.en},
                                   {QStringLiteral("for"), s.forWhom}});
    // The version goes out as text whatever type it arrived in: a 7 from the server is stored as
    // "7" and comes back through the string branch. The time is in milliseconds since the epoch,
    // or null for a catalogue that was never confirmed.
    return {{QStringLiteral("version"), version},
            {QStringLiteral("presets"), presetList},
            {QStringLiteral("sets"), setList},
            {QStringLiteral("season"), season ? QJsonValue(*season) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("etag"), etag},
            {QStringLiteral("fetched_at"),
             fetchedAt ? QJsonValue(fetchedAt->toMSecsSinceEpoch()) : QJsonValue(QJsonValue::Null)}};
}

// Changes the time alone; pictures, sets and tag stay as they are. _refresh uses it when the
// server sends no new body, so that the freshness period starts again.
AvatarCatalog AvatarCatalog::seenAt(const QDateTime &time) const
{
    AvatarCatalog copy = *this;
    copy.fetchedAt = time;
    return copy;
}

// A scan over all presets that keeps their order; an unknown id gives an empty list.
QList<AvatarPreset> AvatarCatalog::ofSet(const QString &setId) const
{
    QList<AvatarPreset> found;
    for (const AvatarPreset &p : presets) {
        if (p.set == setId)
            found.append(p);
    }
    return found;
}

// Built once, on the first call, and shared from then on. No tag and no fetchedAt are set, which
// is how stale and _refresh recognise a catalogue that the server has not confirmed.
const AvatarCatalog &AvatarCatalog::builtIn()
{
    static const AvatarCatalog catalog = [] {
        AvatarCatalog c;
        // One allocation for the whole table instead of repeated growth.
        c.presets.reserve(qsizetype(std::size(kPresets)));
        for (const PresetRow &row : kPresets)
            c.presets.append({text(row.id), text(row.vi), text(row.en), text(row.group), text(row.set)});
        for (const SetRow &row : kSets)
            c.sets.append({text(row.id), text(row.vi), text(row.en), text(row.forWhom)});
        return c;
    }();
    return catalog;
}

// --- The book ------------------------------------------------------------------------------------

AvatarCatalogBook::AvatarCatalogBook() : _catalog(AvatarCatalog::builtIn()) {}

// The reference holds until _resetInstance replaces the book, so callers should ask again instead
// of keeping it.
AvatarCatalogBook &AvatarCatalogBook::instance()
{
    auto &book = bookSlot();
    if (!book)
        book.reset(new AvatarCatalogBook());
    return *book;
}

// Deletes the old book together with its signal connections. A run still waiting on its behalf
// finds its QPointer null and stops.
void AvatarCatalogBook::_resetInstance()
{
    bookSlot().reset(new AvatarCatalogBook());
}

// Without a time the catalogue counts as stale, so the built-in one always leads to a request. The
// limit itself is stale too: an age of exactly kFreshMs is no longer fresh.
bool AvatarCatalogBook::stale() const
{
    return !_catalog.fetchedAt || _catalog.fetchedAt->msecsTo(Clock::current().now()) >= kFreshMs;
}

// The new catalogue is in place before the signal, so listeners can read it at once. The signal
// also follows a mere renewal of the time, so it does not prove that the pictures differ.
void AvatarCatalogBook::_put(AvatarCatalog catalog)
{
    _catalog = std::move(catalog);
    emit changed();
}

// Callers that come while a run is under way wait for that same run, and their own arguments have
// no effect on it. Thus several views opening together cause one request and one write.
QCoro::Task<> AvatarCatalogBook::refresh(Api *api, LocalStore *store, bool onlyIfStale, LocalStore *legacy)
{
    // A refresh that ended (even at once) frees the slot for the next caller.
    if (_running.done())
        _running = Pending::of(
            _refresh(QPointer<AvatarCatalogBook>(this), QPointer<Api>(api), store, onlyIfStale, legacy));
    // A copy in this coroutine's own frame: after the wait nothing here touches the book, which
    // may have been replaced in the meantime.
    const Pending running = _running;
    auto settled = running.settled();
    co_await settled;
}

// The book and the api can disappear during any wait, so they are held by QPointer and the book is
// checked again after a wait before it is used. store and legacy are plain pointers and must
// outlive the run.
QCoro::Task<> AvatarCatalogBook::_refresh(QPointer<AvatarCatalogBook> self, QPointer<Api> api, LocalStore *store,
                                          bool onlyIfStale, LocalStore *legacy)
{
    if (!self)
        co_return;
    // The stored copy has to be in place before the steps below: its time decides whether the
    // server is asked at all, and its tag goes along with the question.
    if (!self->_restored) {
        self->_restored = true; // not tried again after a failure
        auto restore = _restore(self, store, legacy);
        co_await restore;
        if (!self)
            co_return;
    }
    // Asked only after the restore, so a stored copy younger than kFreshMs ends the run here
    // without any request.
    if (onlyIfStale && !self->stale())
        co_return;
    // Without an api the stored copy has still been restored; only the question to the server is
    // dropped.
    if (!api)
        co_return;
    // The built-in catalogue and a copy never confirmed by the server send no tag.
    const QString tag = self->_catalog.fetchedAt ? self->_catalog.etag : QString();
    try {
        auto ask = api->avatarCatalog(tag);
        const AvatarCatalogReply reply = co_await ask;
        if (!self)
            co_return;
        // Taken after the reply, so the age counts from the moment of confirmation and not from
        // the start of the request.
        const QDateTime now = Clock::current().now();
        // A reply without a body means that the catalogue held is still the latest: its content
        // and tag are kept and only the time moves on. With a body, a parsing error jumps to the
        // catch before anything has been replaced or stored.
        AvatarCatalog next = reply.body ? AvatarCatalog::fromJson(*reply.body, reply.etag, now)
                                        : self->_catalog.seenAt(now);
        // Must come before the move below, which leaves next without its content.
        const QString stored = QString::fromUtf8(QJsonDocument(next.toJson()).toJson(QJsonDocument::Compact));
        // Put in force before the write, so the views need not wait for the store and a failed
        // write does not take the new catalogue back.
        self->_put(std::move(next));
        // Without a store the catalogue lives in memory alone. From here on the book is no longer
        // used, which is why no check of self follows the last wait.
        if (!store)
            co_return;
        auto write = store->write(QString::fromLatin1(kAvatarCatalogKey), stored);
        co_await write;
    } catch (...) {
        // No connection, a server error or a malformed catalogue: the one in force stays.
    }
}

// Takes the first non-empty text from the new store, then from the old one, and puts it in force
// if it parses. Ending early leaves the catalogue as it was.
QCoro::Task<> AvatarCatalogBook::_restore(QPointer<AvatarCatalogBook> self, LocalStore *store, LocalStore *legacy)
{
    // Without a store the old one is not consulted either, as there would be nowhere to move its
    // copy.
    if (!store)
        co_return;
    const QString key = QString::fromLatin1(kAvatarCatalogKey);
    auto read = store->read(key);
    std::optional<QString> value = co_await read;
    if (!self)
        co_return;
    // An absent entry and an empty one count the same. The two stores must be different objects:
    // otherwise the copy would be written and then blanked by the removal below.
    if (legacy && legacy != store && value.value_or(QString()).isEmpty()) {
        // Older versions kept the copy in the keychain: taken over once, then removed there. A
        // keychain that cannot answer now is asked again at the next start.
        auto old = legacy->readChecked(key);
        // The checked read reports a problem apart from the value, which separates a keychain that
        // failed to answer from one that holds nothing.
        const SecureRead kept = co_await old;
        if (!self)
            co_return;
        // Both conditions are needed: after a problem nothing is moved or removed, and an empty
        // value has nothing to move.
        if (kept.problem.isEmpty() && !kept.value.value_or(QString()).isEmpty()) {
            value = kept.value;
            // Written and waited for before the old entry is blanked, so that stopping between the
            // two steps leaves two copies and not none.
            auto copy = store->write(key, *value);
            co_await copy;
            // Runs on its own, so the restore does not wait for the keychain. It stands before the
            // check of self because the removal is due even when the book is gone by now.
            detach(legacy->write(key, QString()), "avatar catalogue take-over");
            if (!self)
                co_return;
        }
    }
    // A missing entry becomes empty text, which parses to a null document just as broken JSON
    // does; both end at the test below.
    const QJsonDocument document = QJsonDocument::fromJson(value.value_or(QString()).toUtf8());
    if (!document.isObject())
        co_return;
    const QJsonObject object = document.object();
    // Null, as toJson writes it for an unconfirmed catalogue, leaves the time unset. The copy is
    // then shown but counts as stale, and its tag is not sent.
    const QJsonValue at = object.value(QLatin1String("fetched_at"));
    std::optional<QDateTime> fetchedAt;
    if (json::isInt(at))
        fetchedAt = QDateTime::fromMSecsSinceEpoch(at.toInteger());
    // A tag stored as another type is turned into text, so 12 becomes "12"; null or a missing key
    // gives an empty tag.
    const QJsonValue tag = object.value(QLatin1String("etag"));
    const QString etag = tag.isString() ? tag.toString() : tag.toVariant().toString();
    try {
        // The parse finishes before _put is entered, so an exception from it leaves the book
        // unchanged. self needs no new check, since nothing was awaited after the last one.
        self->_put(AvatarCatalog::fromJson(object, etag, fetchedAt));
    } catch (...) {
        // A damaged copy leaves the built-in catalogue in force.
    }
}

} // namespace doz
