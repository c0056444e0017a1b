#pragma once

// The share links of a stand-in, as the message hand-off asks for them: the link of a file (or of
// its album) and where a link's file lives. A file without a link answers 404 "no_link"; with
// limited set, every request answers 429.
//
//   doz::test::StandInShares shares(server);       // serves /api/v1/share-links/...
//   shares.add({.id = "L1", .chat = 200, .file = "f1", .message = 41});
//   shares.add({.id = "A1", .chat = 200, .file = "f2", .message = 42, .album = true});
//   shares.limited = true;                          // 429 from now on

#include "support/stand_in.h"

#include <QList>
#include <QString>

namespace doz::test {

class StandInShares {
public:
    struct Link {
        QString id;
        qint64 chat = 0;
        QString file;
        qint64 message = 0;
        bool album = false;
        QString status = QStringLiteral("active");
    };

    explicit StandInShares(StandIn &server);
    void add(const Link &link) { links.append(link); }

    QList<Link> links;
    bool limited = false;

private:
    Reply answer(const RecordedRequest &request) const;
};

} // namespace doz::test
