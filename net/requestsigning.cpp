/*
 * Builds request nonces and signatures: makeSignature() draws a fresh nonce through makeNonce()
 * and then hashes the data, the nonce and the salt together.
 */
#include "net/requestsigning.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdlib>
#include <ctime>

namespace {
// Never sent: the backend holds its own copy.
constexpr char signingSalt[] = "R7mQ2xLp9TzB4wKc";
} // namespace

QString makeNonce()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    QByteArray bytes;
    bytes.reserve(20);
    for (int i = 0; i < 20; ++i)
        bytes.append(static_cast<char>(std::rand() & 0xFF));
    return QString::fromLatin1(bytes.toBase64());
}

QString makeSignature(const QString &data, QString &nonce)
{
    nonce = makeNonce();
    // The order is data, then nonce, then salt. With data "op" the hashed text is "op", followed
    // by the 28 Base64 characters of the nonce, followed by the salt.
    const QString text = data + nonce + QLatin1String(signingSalt);
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}
