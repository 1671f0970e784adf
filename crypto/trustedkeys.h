#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The operator's public keys this program trusts to sign what it downloads.
// Keys come from the build (CMake -DKESTRIN_TRUSTED_KEYS="KEY1;KEY2") and from
// a text file, one key a line as base64 of its 32 raw bytes (what
// `kestrin-publish --public-key` prints); blank lines are skipped and "#"
// starts a comment. More than one key lets an operator roll a key over.
//
// With no key at all nothing is checked, as before signing existed. A line
// that should have been a key but is not makes the set enforced all the same:
// a typo in the file must never switch the checks off.
class TrustedKeys final
{
public:
    static constexpr const char *FileName = "trusted-keys.txt";
    // Far more than any key file needs; a larger file is refused unread.
    static constexpr qint64 MaxFileSize = 64 * 1024;

    // The keys built into the program.
    [[nodiscard]] static TrustedKeys builtIn();
    // The built-in keys and those of `file`, by default the file
    // "trusted-keys.txt" beside the program (which may be missing). A named
    // file that cannot be read, or a bad line, is in problems().
    [[nodiscard]] static TrustedKeys load(const QString &file = QString());
    [[nodiscard]] static QString besideProgram();

    // Adds the keys of a key file's text; each bad line goes to problems(),
    // prefixed with `origin`.
    void addText(const QByteArray &text, const QString &origin);
    // Adds the keys of a file; false (and a problem) when it cannot be read.
    bool addFile(const QString &path);
    void add(const QByteArray &publicKey);

    [[nodiscard]] bool contains(const QByteArray &publicKey) const { return m_keys.contains(publicKey); }
    [[nodiscard]] const QList<QByteArray> &keys() const { return m_keys; }
    [[nodiscard]] const QStringList &problems() const { return m_problems; }
    // Whether downloads must be signed: a key is trusted, or something meant
    // to be a key could not be read.
    [[nodiscard]] bool isEnforced() const { return !m_keys.isEmpty() || !m_problems.isEmpty(); }

    // The 32 raw bytes of a key line's text, or empty when it is no key.
    [[nodiscard]] static QByteArray decodeKey(const QByteArray &text);
    [[nodiscard]] static QByteArray encodeKey(const QByteArray &publicKey);

private:
    QList<QByteArray> m_keys;
    QStringList m_problems;
};
