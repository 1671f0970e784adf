// A game server's status file ("players/total"), as any host may answer it.

#include "backend/serverquery.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray reply(reinterpret_cast<const char *>(data), int(size));
    quint16 players = 1;
    quint16 total = 1;
    const bool ok = parseStatusReply(reply, &players, &total);
    // A refused reply must not leave the last server's count on the row.
    if (!ok && (players != 0 || total != 0))
        Fuzz::broken("refused reply left a count", players, total);

    // What follows a terminating zero is padding and must not change the answer.
    quint16 players2 = 1;
    quint16 total2 = 1;
    const bool ok2 = parseStatusReply(reply + QByteArray(1, '\0') + QByteArrayLiteral("9/9"), &players2, &total2);
    if (ok2 != ok || players2 != players || total2 != total)
        Fuzz::broken("bytes after the terminating zero changed the answer", players2, players);
    return 0;
}
