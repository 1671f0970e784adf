/*
 * Writes and reads a line-based signed statement: six body lines (a magic word with the format
 * version, name, serial, signing time, expiry and SHA-256 in hex), then one "signature KEY SIG"
 * line per signer in base64. body() gives the bytes each signer signs, addSignature appends one
 * signature over them, and serialize() adds the signature lines. parse() fills the fields back and
 * accepts only input that serializes to exactly the same bytes, so every field has one written
 * form; it does not verify the signatures against their keys.
 */
#include "crypto/signedstatement.h"

#include <QList>

#include "crypto/ed25519key.h"

namespace {

const QByteArray Magic = QByteArrayLiteral("kestrin-statement");
constexpr int KeyTextSize = 44;       // base64 of 32 bytes
constexpr int SignatureTextSize = 88; // base64 of 64 bytes
constexpr int Sha256Size = 32;
// Longest decimal quint64.
constexpr int MaxSerialDigits = 20;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Strict base64: the canonical text of exactly `size` bytes, or nothing.
QByteArray decodeBase64(const QByteArray &text, int textSize, int size)
{
    if (text.size() != textSize)
        return QByteArray();
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding and comparing refuses text that decodes to the right bytes but is not the
    // canonical spelling, such as a final character with non-zero unused bits, so parse's
    // round-trip check can hold.
    if (!decoded || decoded.decoded.size() != size || decoded.decoded.toBase64() != text)
        return QByteArray();
    return decoded.decoded;
}

bool parseSerial(const QByteArray &text, quint64 *serial)
{
    // Refuses leading zeros such as "007" and more than 20 digits; a 20-digit value above the
    // quint64 maximum passes here but makes toULongLong report failure.
    if (text.isEmpty() || text.size() > MaxSerialDigits || (text.size() > 1 && text.startsWith('0')))
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    *serial = text.toULongLong(&ok, 10);
    return ok;
}

bool isLowerHex(const QByteArray &text)
{
    // Upper-case hex is refused because toHex writes lower case, so such text could never survive
    // the round trip; refusing it here gives a clearer error.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

bool SignedStatement::isValidName(const QString &text)
{
    if (text.isEmpty() || text.size() > MaxNameLength)
        return false;
    for (QChar c : text) {
        const ushort u = c.unicode();
        // Only 0x21 to 0x7E pass, minus both slashes, so "a b", "x/y" and any non-ASCII letter are
        // refused.
        if (u <= 0x20 || u >= 0x7F || u == '/' || u == '\\')
            return false;
    }
    return true;
}

QString SignedStatement::timeText(const QDateTime &time)
{
    if (!time.isValid())
        return QString();
    // Written in UTC with whole seconds; a time of 12:00:00.700 is written, and read back, as
    // 12:00:00.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QDateTime SignedStatement::parseTime(const QByteArray &text)
{
    // Exactly the form timeText writes: a four-digit year and nothing that
    // ISO 8601 would also allow (offsets, fractions, week dates).
    if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z')
        return QDateTime();
    // Date and time apart: read as one they would pass through the local
    // time zone, where a daylight-saving gap has no such time.
    const QDate date = QDate::fromString(QString::fromLatin1(text.left(10)), QStringLiteral("yyyy-MM-dd"));
    // mid(11, 8) takes the "HH:mm:ss" between the "T" at index 10 and the "Z" at index 19.
    const QTime time = QTime::fromString(QString::fromLatin1(text.mid(11, 8)), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    const QDateTime utc(date, time, Qt::UTC);
    // Writing the parsed time again and comparing ties the result to exactly the text timeText
    // produces; any other spelling gives an invalid time.
    return timeText(utc).toLatin1() == text ? utc : QDateTime();
}

bool SignedStatement::isWritable(QString *error) const
{
    if (!isValidName(name)) {
        setError(error, QStringLiteral("the name must be 1 to %1 printable ASCII characters without blanks or "
                                       "slashes")
                            .arg(MaxNameLength));
        return false;
    }
    // Only times whose text is exactly 20 characters, the form parseTime reads back, can be
    // signed.
    if (!signedAt.isValid() || !expiresAt.isValid() || timeText(signedAt).size() != 20 ||
        timeText(expiresAt).size() != 20) {
        setError(error, QStringLiteral("the signing time and the expiry must be dates of the years 1000 to 9999"));
        return false;
    }
    // Compared in whole seconds, the precision that is written; an expiry equal to the signing
    // time is allowed.
    if (expiresAt.toSecsSinceEpoch() < signedAt.toSecsSinceEpoch()) {
        setError(error, QStringLiteral("the expiry lies before the signing time"));
        return false;
    }
    if (sha256.size() != Sha256Size) {
        setError(error, QStringLiteral("the SHA-256 must have 32 bytes"));
        return false;
    }
    if (signatures.size() > MaxSignatures) {
        setError(error, QStringLiteral("more than %1 signatures").arg(MaxSignatures));
        return false;
    }
    for (const Signature &s : signatures) {
        if (s.publicKey.size() != Ed25519Key::PublicKeySize || s.signature.size() != Ed25519Key::SignatureSize) {
            setError(error, QStringLiteral("a signature or its key has the wrong size"));
            return false;
        }
    }
    return true;
}

QByteArray SignedStatement::body() const
{
    // An unwritable statement yields empty bytes, which addSignature and serialize both treat as
    // failure.
    if (!isWritable())
        return QByteArray();
    QByteArray text;
    // The body ends with a line feed, so the signed bytes include it and signature lines follow
    // directly.
    text += Magic + ' ' + QByteArray::number(FormatVersion) + '\n';
    text += "name " + name.toLatin1() + '\n';
    text += "serial " + QByteArray::number(serial) + '\n';
    text += "signed " + timeText(signedAt).toLatin1() + '\n';
    text += "expires " + timeText(expiresAt).toLatin1() + '\n';
    text += "sha256 " + sha256.toHex() + '\n';
    return text;
}

QByteArray SignedStatement::serialize() const
{
    QByteArray text = body();
    if (text.isEmpty() || signatures.isEmpty())
        return QByteArray();
    for (const Signature &s : signatures)
        text += "signature " + s.publicKey.toBase64() + ' ' + s.signature.toBase64() + '\n';
    return text;
}

bool SignedStatement::addSignature(const Ed25519Key &key)
{
    if (signatures.size() >= MaxSignatures || !key.isPrivate())
        return false;
    // Each signer signs only the body, never earlier signature lines, so signatures can be added
    // in any order and each one checks against body() on its own.
    const QByteArray signedBytes = body();
    if (signedBytes.isEmpty())
        return false;
    Signature s{key.publicKey(), key.sign(signedBytes)};
    if (s.publicKey.isEmpty() || s.signature.isEmpty())
        return false;
    signatures.append(s);
    return true;
}

bool SignedStatement::parse(const QByteArray &bytes, QString *error)
{
    const auto fail = [error](const QString &why) {
        setError(error, why);
        return false;
    };
    // The size first: nothing below looks at more than MaxSize bytes.
    if (bytes.isEmpty())
        return fail(QStringLiteral("the statement is empty"));
    if (bytes.size() > MaxSize)
        return fail(QStringLiteral("the statement has %1 bytes, more than %2").arg(bytes.size()).arg(MaxSize));
    if (!bytes.endsWith('\n'))
        return fail(QStringLiteral("the statement does not end with a line feed (truncated?)"));

    // The final line feed is cut before splitting, so N lines give N entries; text ending in
    // "\n\n" leaves an empty last entry that then fails as a signature line.
    QList<QByteArray> lines = bytes.left(bytes.size() - 1).split('\n');
    constexpr int BodyLines = 6;
    // Six body lines and at least one signature are needed, so a body with no signature (6 lines)
    // is refused.
    if (lines.size() < BodyLines + 1)
        return fail(QStringLiteral("the statement has %1 lines, fewer than a signed one").arg(lines.size()));
    if (lines.size() > BodyLines + MaxSignatures)
        return fail(QStringLiteral("the statement has more than %1 signatures").arg(MaxSignatures));

    // Each body line is "keyword value" with exactly one blank between them.
    const char *const keywords[BodyLines] = {"kestrin-statement", "name", "serial", "signed", "expires", "sha256"};
    QByteArray values[BodyLines];
    for (int i = 0; i < BodyLines; ++i) {
        const QByteArray prefix = QByteArray(keywords[i]) + ' ';
        if (!lines[i].startsWith(prefix))
            return fail(QStringLiteral("line %1 is not \"%2 ...\"").arg(i + 1).arg(QLatin1String(keywords[i])));
        values[i] = lines[i].mid(prefix.size());
    }
    // Only the current version is accepted; the error quotes at most 16 bytes so a long line
    // cannot flood the message.
    if (values[0] != QByteArray::number(FormatVersion))
        return fail(QStringLiteral("format version %1 is not known").arg(QString::fromLatin1(values[0].left(16))));

    name = QString::fromLatin1(values[1]);
    if (!isValidName(name))
        return fail(QStringLiteral("the name is not 1 to %1 printable ASCII characters").arg(MaxNameLength));
    if (!parseSerial(values[2], &serial))
        return fail(QStringLiteral("the serial is not a decimal number"));
    signedAt = parseTime(values[3]);
    expiresAt = parseTime(values[4]);
    if (!signedAt.isValid() || !expiresAt.isValid())
        return fail(QStringLiteral("a time is not of the form 2027-01-31T00:00:00Z"));
    // Parsed times carry no milliseconds, so this agrees with isWritable's whole-second test.
    if (expiresAt < signedAt)
        return fail(QStringLiteral("the expiry lies before the signing time"));
    if (values[5].size() != 2 * Sha256Size || !isLowerHex(values[5]))
        return fail(QStringLiteral("the SHA-256 is not 64 lower-case hexadecimal digits"));
    sha256 = QByteArray::fromHex(values[5]);

    // Cleared rather than appended to, so parsing into a used object never keeps its earlier
    // signatures.
    signatures.clear();
    for (int i = BodyLines; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        // split(' ') keeps empty fields, so a doubled blank, as in "signature  K S", gives four
        // fields and is refused.
        if (fields.size() != 3 || fields[0] != "signature")
            return fail(QStringLiteral("line %1 is not \"signature KEY SIGNATURE\"").arg(i + 1));
        Signature s{decodeBase64(fields[1], KeyTextSize, Ed25519Key::PublicKeySize),
                    decodeBase64(fields[2], SignatureTextSize, Ed25519Key::SignatureSize)};
        if (s.publicKey.isEmpty() || s.signature.isEmpty())
            return fail(QStringLiteral("line %1 holds no key or signature in base64").arg(i + 1));
        signatures.append(s);
    }

    // Every field was read in its one written form, so writing them again
    // gives the received bytes; if not, something slipped through above.
    if (serialize() != bytes)
        return fail(QStringLiteral("the statement is not in its canonical form"));
    return true;
}
