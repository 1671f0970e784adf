/*
 * Builds the set of trusted public keys from the built-in text and an optional key file. Each
 * distinct 32-byte key is kept once, and every unreadable file or bad line is recorded as a
 * problem. load starts from builtIn, then reads either the named file or, when it exists, the one
 * beside the program.
 */
#include "crypto/trustedkeys.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "crypto/builtinkeys.h"
#include "crypto/ed25519key.h"

QByteArray TrustedKeys::decodeKey(const QByteArray &text)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Only text that decodes to exactly 32 bytes and re-encodes to the very same text counts, so
    // non-canonical padding or trailing characters are refused.
    if (!decoded || decoded.decoded.size() != Ed25519Key::PublicKeySize || decoded.decoded.toBase64() != text)
        return QByteArray();
    return decoded.decoded;
}

QByteArray TrustedKeys::encodeKey(const QByteArray &publicKey)
{
    return publicKey.toBase64();
}

void TrustedKeys::add(const QByteArray &publicKey)
{
    // Keys of the wrong size and duplicates are dropped silently, unlike the bad lines that
    // addText records.
    if (publicKey.size() == Ed25519Key::PublicKeySize && !m_keys.contains(publicKey))
        m_keys.append(publicKey);
}

void TrustedKeys::addText(const QByteArray &text, const QString &origin)
{
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Everything from "#" on is cut before trimming, so "KEY # note" still reads as KEY.
        const int hash = line.indexOf('#');
        if (hash >= 0)
            line.truncate(hash);
        // trimmed() also removes a carriage return left by CRLF line ends.
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QByteArray key = decodeKey(line);
        if (key.isEmpty())
            m_problems << QStringLiteral("%1, line %2: not a public key (base64 of 32 bytes)").arg(origin).arg(i + 1);
        else
            add(key);
    }
}

bool TrustedKeys::addFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_problems << QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    // The size is checked before reading; a file that grows afterwards is still read only up to
    // MaxFileSize.
    if (file.size() > MaxFileSize) {
        m_problems << QStringLiteral("%1: larger than %2 bytes").arg(path).arg(MaxFileSize);
        return false;
    }
    addText(file.read(MaxFileSize), path);
    return true;
}

TrustedKeys TrustedKeys::builtIn()
{
    TrustedKeys keys;
    keys.addText(QByteArrayLiteral(KESTRIN_BUILTIN_TRUSTED_KEYS), QStringLiteral("built-in keys"));
    return keys;
}

QString TrustedKeys::besideProgram()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(FileName);
}

TrustedKeys TrustedKeys::load(const QString &file)
{
    TrustedKeys keys = builtIn();
    // A named file replaces the lookup beside the program. When it cannot be opened, that becomes
    // a problem, and the set is then enforced.
    if (!file.isEmpty()) {
        keys.addFile(file);
        return keys;
    }
    // A missing file beside the program is the ordinary case; one that is
    // there but cannot be read is not.
    const QString beside = besideProgram();
    if (QFileInfo::exists(beside))
        keys.addFile(beside);
    return keys;
}
