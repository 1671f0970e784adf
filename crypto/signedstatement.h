#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

class Ed25519Key;

// A small signed statement about one published file: which file it is (a
// channel's name for its sync.lst, or a file's base name), its SHA-256, a
// serial that only grows, and how long the statement holds. The operator signs
// it with Ed25519; the launcher trusts the file only through it.
//
// The statement is UTF-8-free ASCII text, one field a line, each line ended by
// a single line feed, fields in exactly this order:
//
//   kestrin-statement 1                       format version
//   name velora                               channel or file base name
//   serial 42                                 decimal, no leading zeros
//   signed 2026-12-13T07:20:00Z               UTC, to the second
//   expires 2027-01-12T07:20:00Z              UTC, not before "signed"
//   sha256 <64 lower-case hexadecimal digits>
//   signature <public key> <signature>        1 to MaxSignatures lines
//
// The body is every byte up to and including the line feed of the "sha256"
// line; each signature signs exactly those bytes. A signature line names its
// key by the key itself (base64 of the 32 raw bytes, 44 characters) and holds
// the 64-byte signature in base64 (88 characters). Base64 is the standard
// alphabet with padding, written in its one canonical form.
//
// Reading trusts nothing: the size is bounded before anything else is looked
// at, every field is checked for its exact form, and a statement that would
// be written differently from how it was read is refused, so the bytes a
// signature is checked against are the bytes that were received.
class SignedStatement final
{
public:
    static constexpr int FormatVersion = 1;
    static constexpr int MaxSize = 4096;
    static constexpr int MaxSignatures = 8;
    static constexpr int MaxNameLength = 128;

    struct Signature
    {
        QByteArray publicKey; // 32 raw bytes
        QByteArray signature; // 64 raw bytes
    };

    QString name;
    quint64 serial = 0;
    QDateTime signedAt;  // UTC, whole seconds
    QDateTime expiresAt; // UTC, whole seconds
    QByteArray sha256;   // 32 raw bytes
    QList<Signature> signatures;

    // The signed bytes for the fields as they are; empty when a field cannot
    // be written (see isWritable).
    [[nodiscard]] QByteArray body() const;
    // The whole statement; empty when it cannot be written or holds no
    // signature.
    [[nodiscard]] QByteArray serialize() const;
    // Reads a statement; only its form is checked, no signature. On failure
    // *error says why and the fields are unspecified.
    [[nodiscard]] bool parse(const QByteArray &bytes, QString *error = nullptr);
    // Signs the body with key and appends the signature; false when the key
    // cannot sign or the statement is not writable or already full.
    [[nodiscard]] bool addSignature(const Ed25519Key &key);
    // Whether every field has a form the text above can hold.
    [[nodiscard]] bool isWritable(QString *error = nullptr) const;

    // 1 to MaxNameLength printable ASCII characters, no blank, "/" or "\".
    [[nodiscard]] static bool isValidName(const QString &name);
    // "2027-01-31T00:00:00Z" and back; a null date for any other text.
    [[nodiscard]] static QString timeText(const QDateTime &time);
    [[nodiscard]] static QDateTime parseTime(const QByteArray &text);
};
