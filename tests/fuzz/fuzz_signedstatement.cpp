// Signed statements and trusted-key files as a content host or a player's
// folder may hold them: the statement's reader, the check (trusting every key
// the statement names, so the signature check itself runs on the bytes), and
// the key file's reader.

#include <QDateTime>

#include "crypto/signedstatement.h"
#include "crypto/statementcheck.h"
#include "crypto/trustedkeys.h"
#include "tests/fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    SignedStatement statement;
    TrustedKeys keys;
    if (statement.parse(bytes)) {
        // What was read is written back the same.
        if (statement.serialize() != bytes) {
            std::fprintf(stderr, "fuzz: a statement is written back differently from how it was read\n");
            std::abort();
        }
        for (const SignedStatement::Signature &signature : statement.signatures)
            keys.add(signature.publicKey);
    }
    (void)StatementCheck::verify(bytes, QStringLiteral("velora"), QByteArray(32, 'x'), keys,
                                 QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC), 5);
    TrustedKeys file;
    file.addText(bytes, QStringLiteral("fuzz"));
    return 0;
}
