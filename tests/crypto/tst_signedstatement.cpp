// The signed statement: its text read back exactly, every malformed form
// refused before anything is believed, and each reason a check gives; Ed25519
// itself against a published test vector, so the OpenSSL calls are known to
// compute the standard scheme.

#include <QtTest>

#include <QCryptographicHash>
#include <QRandomGenerator>

#include "crypto/ed25519key.h"
#include "crypto/signedstatement.h"
#include "crypto/statementcheck.h"
#include "crypto/trustedkeys.h"

Q_DECLARE_METATYPE(StatementCheck::Result)

namespace {

const QDateTime Signed = QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);
const QDateTime Expires = Signed.addDays(30);

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

SignedStatement statementFor(const QByteArray &file, const QString &name = QStringLiteral("velora"), quint64 serial = 7)
{
    SignedStatement s;
    s.name = name;
    s.serial = serial;
    s.signedAt = Signed;
    s.expiresAt = Expires;
    s.sha256 = sha256(file);
    return s;
}

QByteArray signedText(SignedStatement s, const QList<const Ed25519Key *> &keys)
{
    for (const Ed25519Key *key : keys) {
        if (!s.addSignature(*key))
            return QByteArray();
    }
    return s.serialize();
}

TrustedKeys trusting(const QList<const Ed25519Key *> &keys)
{
    TrustedKeys trusted;
    for (const Ed25519Key *key : keys)
        trusted.add(key->publicKey());
    return trusted;
}

} // namespace

class TestSignedStatement : public QObject
{
    Q_OBJECT

private:
    Ed25519Key m_operator = Ed25519Key::generate();
    Ed25519Key m_next = Ed25519Key::generate();
    Ed25519Key m_stranger = Ed25519Key::generate();
    const QByteArray m_list = QByteArrayLiteral("[directories]\ndata\n[entries]\ndata/a.txt a.txt file 3 abc\n");

private slots:
    void initTestCase()
    {
        QVERIFY(m_operator.isPrivate() && m_next.isPrivate() && m_stranger.isPrivate());
        QCOMPARE(m_operator.publicKey().size(), 32);
        QVERIFY(m_operator.publicKey() != m_next.publicKey());
    }

    // RFC 8032, section 7.1, TEST 1: the public key and the signature of the
    // empty message; one flipped bit of either is refused.
    void ed25519KnownAnswer()
    {
        const QByteArray publicKey =
            QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
        QByteArray signature = QByteArray::fromHex(
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
        const Ed25519Key key = Ed25519Key::fromPublicKey(publicKey);
        QVERIFY(!key.isNull());
        QVERIFY(!key.isPrivate());
        QVERIFY(key.verify(QByteArray(), signature));
        QVERIFY(!key.verify(QByteArrayLiteral("x"), signature));
        signature[10] = char(signature[10] ^ 0x01);
        QVERIFY(!key.verify(QByteArray(), signature));
        QVERIFY(key.sign(QByteArray()).isEmpty());
    }

    // What openssl genpkey writes is what the publisher reads; anything else
    // is refused with a reason.
    void privateKeyPem()
    {
        const QByteArray pem = m_operator.privatePem();
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----"));
        QString error;
        const Ed25519Key read = Ed25519Key::fromPrivatePem(pem, &error);
        QVERIFY2(read.isPrivate(), qPrintable(error));
        QCOMPARE(read.publicKey(), m_operator.publicKey());
        QVERIFY(m_operator.publicKey().size() == 32 &&
                Ed25519Key::fromPublicKey(m_operator.publicKey()).verify("m", read.sign("m")));

        for (const QByteArray &bad : {QByteArray(), QByteArrayLiteral("garbage"), pem.left(pem.size() / 2)}) {
            error.clear();
            QVERIFY(Ed25519Key::fromPrivatePem(bad, &error).isNull());
            QVERIFY(!error.isEmpty());
        }
        QVERIFY(Ed25519Key::fromPublicKey(QByteArray(31, 'a')).isNull());
    }

    // A signed statement reads back field for field, and its text is the one
    // documented.
    void roundTrip()
    {
        const QByteArray text = signedText(statementFor(m_list), {&m_operator, &m_next});
        QVERIFY(!text.isEmpty());
        QVERIFY(text.startsWith("kestrin-statement 1\nname velora\nserial 7\nsigned 2026-12-01T12:00:00Z\n"
                                "expires 2026-12-31T12:00:00Z\nsha256 " +
                                sha256(m_list).toHex() + "\nsignature "));
        SignedStatement read;
        QString error;
        QVERIFY2(read.parse(text, &error), qPrintable(error));
        QCOMPARE(read.name, QStringLiteral("velora"));
        QCOMPARE(read.serial, quint64(7));
        QCOMPARE(read.signedAt, Signed);
        QCOMPARE(read.expiresAt, Expires);
        QCOMPARE(read.sha256, sha256(m_list));
        QCOMPARE(read.signatures.size(), 2);
        QCOMPARE(read.signatures[1].publicKey, m_next.publicKey());
        QCOMPARE(read.serialize(), text);
    }

    void malformed_data()
    {
        QTest::addColumn<QByteArray>("text");
        SignedStatement s = statementFor(m_list);
        QVERIFY(s.addSignature(m_operator));
        const QByteArray good = s.serialize();
        const QByteArray sigLine = good.mid(good.indexOf("signature "));
        const auto replaced = [&good](const char *from, const char *to) {
            QByteArray text = good;
            return text.replace(from, to);
        };
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("10 MB") << QByteArray(10 * 1024 * 1024, 'a');
        QTest::newRow("10 MB starting well") << good + QByteArray(10 * 1024 * 1024, '\n');
        QTest::newRow("garbage") << [] {
            QByteArray noise(700, '\0');
            QRandomGenerator generator(20);
            for (char &c : noise)
                c = char(generator.generate());
            return noise;
        }();
        QTest::newRow("no signature") << s.body();
        QTest::newRow("carriage returns") << QByteArray(good).replace("\n", "\r\n");
        QTest::newRow("blank line at the end") << good + "\n";
        QTest::newRow("unknown version") << replaced("kestrin-statement 1", "kestrin-statement 2");
        QTest::newRow("two blanks") << replaced("name velora", "name  velora");
        QTest::newRow("name with a slash") << replaced("name velora", "name ../velora");
        QTest::newRow("serial with a leading zero") << replaced("serial 7", "serial 07");
        QTest::newRow("negative serial") << replaced("serial 7", "serial -7");
        QTest::newRow("serial beyond 64 bits") << replaced("serial 7", "serial 18446744073709551616");
        QTest::newRow("no such day") << replaced("signed 2026-12-01", "signed 2026-02-30");
        QTest::newRow("time with an offset") << replaced("T12:00:00Z", "T12:00:00+01");
        QTest::newRow("expires before signed") << replaced("expires 2026-12-31", "expires 2026-11-30");
        QTest::newRow("upper-case digest") << replaced(sha256(m_list).toHex(), sha256(m_list).toHex().toUpper());
        QTest::newRow("short digest") << replaced(sha256(m_list).toHex(), sha256(m_list).toHex().left(62));
        QTest::newRow("fields swapped") << replaced("name velora\nserial 7", "serial 7\nname velora");
        QTest::newRow("base64 without padding") << QByteArray(good).replace("=\n", "\n").replace("= ", " ");
        QTest::newRow("nine signatures") << s.body() + sigLine.repeated(9);
        QTest::newRow("a line after the signatures") << good + "comment\n";
    }

    // Each is refused with a reason, and every shorter prefix of a good
    // statement is refused as well.
    void malformed()
    {
        QFETCH(QByteArray, text);
        SignedStatement s;
        QString error;
        QVERIFY(!s.parse(text, &error));
        QVERIFY(!error.isEmpty());
        const StatementCheck check =
            StatementCheck::verify(text, QStringLiteral("velora"), sha256(m_list), trusting({&m_operator}), Signed);
        QCOMPARE(check.result(),
                 text.isEmpty() ? StatementCheck::Result::NotSigned : StatementCheck::Result::Malformed);
    }

    void truncated()
    {
        const QByteArray good = signedText(statementFor(m_list), {&m_operator, &m_next});
        for (int size = 0; size < good.size(); ++size) {
            SignedStatement s;
            // A prefix ending at a signature line's end is a shorter statement
            // with fewer signatures, and still a whole one.
            if (size > 0 && good[size - 1] == '\n' && good.left(size).count("signature ") == 1)
                continue;
            QVERIFY2(!s.parse(good.left(size)), qPrintable(QString::number(size)));
        }
    }

    void check_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<quint64>("lowestSerial");
        QTest::addColumn<StatementCheck::Result>("result");
        using R = StatementCheck::Result;
        const QByteArray good = signedText(statementFor(m_list), {&m_operator});
        const QDateTime now = Signed.addDays(1);

        QTest::newRow("good") << good << now << quint64(0) << R::Accepted;
        QTest::newRow("signed by a stranger")
            << signedText(statementFor(m_list), {&m_stranger}) << now << quint64(0) << R::UnknownKey;
        QTest::newRow("a stranger, then a trusted key")
            << signedText(statementFor(m_list), {&m_stranger, &m_operator}) << now << quint64(0) << R::Accepted;
        QByteArray altered = good;
        altered.replace("serial 7", "serial 9");
        QTest::newRow("serial changed after signing") << altered << now << quint64(0) << R::BadSignature;
        QTest::newRow("for the other channel")
            << signedText(statementFor(m_list, QStringLiteral("launcher")), {&m_operator}) << now << quint64(0)
            << R::OtherName;
        QTest::newRow("same serial as accepted") << good << now << quint64(7) << R::Accepted;
        QTest::newRow("lower serial than accepted") << good << now << quint64(8) << R::Rollback;
        QTest::newRow("expiry plus the skew") << good << Expires.addSecs(600) << quint64(0) << R::Accepted;
        QTest::newRow("a second past the skew") << good << Expires.addSecs(601) << quint64(0) << R::Expired;
        QTest::newRow("for another file")
            << signedText(statementFor("other"), {&m_operator}) << now << quint64(0) << R::Mismatch;
        QTest::newRow("not signed") << QByteArray() << now << quint64(0) << R::NotSigned;
        // A replayed old statement says first that it is old, then that it
        // expired; a stranger's statement says nothing of its fields.
        QTest::newRow("old and expired") << good << Expires.addDays(9) << quint64(8) << R::Rollback;
        QTest::newRow("stranger, other channel")
            << signedText(statementFor(m_list, QStringLiteral("launcher")), {&m_stranger}) << now << quint64(0)
            << R::UnknownKey;
    }

    void check()
    {
        QFETCH(QByteArray, text);
        QFETCH(QDateTime, now);
        QFETCH(quint64, lowestSerial);
        QFETCH(StatementCheck::Result, result);
        // The operator and the next key are both trusted, as during a rollover.
        const StatementCheck check = StatementCheck::verify(text, QStringLiteral("velora"), sha256(m_list),
                                                            trusting({&m_next, &m_operator}), now, lowestSerial);
        QVERIFY2(check.result() == result,
                 qPrintable(StatementCheck::resultName(check.result()) + QStringLiteral(": ") + check.reason()));
        QVERIFY(!check.reason().isEmpty());
        QCOMPARE(check.isAccepted(), result == StatementCheck::Result::Accepted);
    }

    // Only the key set decides: the same statement is refused where its key is
    // not trusted, and no key at all is not a way around the check.
    void onlyTrustedKeys()
    {
        const QByteArray text = signedText(statementFor(m_list), {&m_operator});
        const auto verify = [&](const TrustedKeys &keys) {
            return StatementCheck::verify(text, QStringLiteral("velora"), sha256(m_list), keys, Signed).result();
        };
        QCOMPARE(verify(trusting({&m_next})), StatementCheck::Result::UnknownKey);
        QCOMPARE(verify(TrustedKeys()), StatementCheck::Result::UnknownKey);
        QCOMPARE(verify(trusting({&m_operator})), StatementCheck::Result::Accepted);
    }

    void keyFile()
    {
        const QByteArray a = TrustedKeys::encodeKey(m_operator.publicKey());
        const QByteArray b = TrustedKeys::encodeKey(m_next.publicKey());
        QCOMPARE(a.size(), 44);

        TrustedKeys keys;
        keys.addText("# the operator's keys\n\n  " + a + "  # since 2026\n" + b + "\n" + a + "\n# end", "keys");
        QVERIFY(keys.problems().isEmpty());
        QCOMPARE(keys.keys(), (QList<QByteArray>{m_operator.publicKey(), m_next.publicKey()}));
        QVERIFY(keys.isEnforced());

        TrustedKeys comments;
        comments.addText("# no keys yet\n\n", "keys");
        QVERIFY(!comments.isEnforced());

        // A line that is meant as a key and is none still enforces the check.
        for (const QByteArray &bad : {a.left(43), a + "A", QByteArray(a).replace('=', 'A'), a.toLower() + "x"}) {
            TrustedKeys typo;
            typo.addText("# keys\n" + bad + "\n", "keys");
            QVERIFY2(typo.keys().isEmpty(), bad.constData());
            QCOMPARE(typo.problems().size(), 1);
            QVERIFY(typo.problems().first().contains("keys, line 2"));
            QVERIFY(typo.isEnforced());
        }

        TrustedKeys missing;
        QVERIFY(!missing.addFile(QStringLiteral("/nonexistent/trusted-keys.txt")));
        QVERIFY(missing.isEnforced());
    }
};

QTEST_GUILESS_MAIN(TestSignedStatement)
#include "tst_signedstatement.moc"
