#include <QtTest>

#include "crypto/textcipher.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>

namespace {

constexpr quint64 TestKey = 0x0807060504030201ull; // key bytes 01 02 03 ... 08

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(generator.generate() & 0xFF);
    return bytes;
}

// Undoes the chaining on its own, so the tests can look at the deciphered
// block layout directly.
QByteArray unchain(const QByteArray &cipher, quint64 key)
{
    QByteArray block = cipher.mid(2);
    quint8 last = 0;
    for (int i = 0; i < block.size(); ++i) {
        const quint8 enc = quint8(block[i]);
        block[i] = char(enc ^ quint8(key >> (8 * (i % 8))) ^ last);
        last = enc;
    }
    return block;
}

} // namespace

class TestTextCipher : public QObject
{
    Q_OBJECT

private slots:
    // Both vectors were worked out on paper from the algorithm; key bytes
    // k0..k7 = 01 02 03 04 05 06 07 08, each cipher byte c[i] =
    // p[i] ^ k[i mod 8] ^ c[i-1], with c[-1] = 0.
    //
    // "Hi", no compression, no integrity, random byte 5A, flags 00:
    //   block 5A 48 69
    //   c0 = 5A^01^00 = 5B;  c1 = 48^02^5B = 11;  c2 = 69^03^11 = 7B
    //   -> 1C 00 5B 11 7B
    //
    // "123456789", no compression, checksum, random byte 00, flags 02. The
    // ISO 3309 CRC-16 of "123456789" is the catalogue check value 0x906E,
    // stored big-endian, so the block is 00 90 6E 31 32 33 34 35 36 37 38 39:
    //   c0  = 00^01^00 = 01   c1  = 90^02^01 = 93   c2  = 6E^03^93 = FE
    //   c3  = 31^04^FE = CB   c4  = 32^05^CB = FC   c5  = 33^06^FC = C9
    //   c6  = 34^07^C9 = FA   c7  = 35^08^FA = C7   c8  = 36^01^C7 = F0
    //   c9  = 37^02^F0 = C5   c10 = 38^03^C5 = FE   c11 = 39^04^FE = C3
    //   -> 1C 02 01 93 FE CB FC C9 FA C7 F0 C5 FE C3
    void handVector_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<int>("integrity");
        QTest::addColumn<int>("randomByte");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain chain") << QByteArray("Hi") << int(TextCipher::ProtectionNone) << 0x5A
                                     << QByteArray::fromHex("1C005B117B");
        QTest::newRow("checksum") << QByteArray("123456789") << int(TextCipher::ProtectionChecksum) << 0x00
                                  << QByteArray::fromHex("1C020193FECBFCC9FAC7F0C5FEC3");
    }

    void handVector()
    {
        QFETCH(QByteArray, plain);
        QFETCH(int, integrity);
        QFETCH(int, randomByte);
        QFETCH(QByteArray, expected);

        TextCipher cipher(TestKey);
        cipher.setCompressionMode(TextCipher::CompressionNever);
        cipher.setIntegrityProtection(TextCipher::IntegrityProtection(integrity));
        cipher.setRandomByteForTesting(quint8(randomByte));
        QCOMPARE(cipher.encrypt(plain).toHex(), expected.toHex());
        QCOMPARE(cipher.lastError(), TextCipher::ErrorNoError);

        TextCipher other(TestKey);
        QCOMPARE(other.decrypt(expected), plain);
        QCOMPARE(other.lastError(), TextCipher::ErrorNoError);
    }

    void keyBytesLeastSignificantFirst()
    {
        TextCipher cipher(TestKey);
        QCOMPARE(cipher.keyBytes(), QByteArray::fromHex("0102030405060708"));
        QCOMPARE(TextCipher::makeKey(0x04030201u, 0x08070605u), TestKey);
        QVERIFY(TextCipher().keyBytes().isEmpty());
    }

    // The hash prefix is the raw 20-byte SHA-1 and the compressed payload is
    // qCompress' layout (big-endian length, then zlib).
    void blockLayout()
    {
        TextCipher cipher(TestKey);
        cipher.setCompressionMode(TextCipher::CompressionNever);
        cipher.setIntegrityProtection(TextCipher::ProtectionHash);
        cipher.setRandomByteForTesting(0x77);
        const QByteArray hashed = cipher.encrypt("abc");
        QCOMPARE(hashed.left(2), QByteArray::fromHex("1C04"));
        QCOMPARE(unchain(hashed, TestKey).toHex(), QByteArray("77a9993e364706816aba3e25717850c26c9cd0d89d616263"));

        cipher.setCompressionMode(TextCipher::CompressionAlways);
        cipher.setIntegrityProtection(TextCipher::ProtectionNone);
        const QByteArray text(1000, 'x');
        const QByteArray compressed = cipher.encrypt(text);
        QCOMPARE(quint8(compressed.at(1)), quint8(0x01));
        const QByteArray payload = unchain(compressed, TestKey).mid(1);
        QCOMPARE(qFromBigEndian<quint32>(payload.constData()), quint32(1000));
        QCOMPARE(qUncompress(payload), text);
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("integrity");
        QTest::addColumn<QByteArray>("plain");
        const QByteArray texts[] = {QByteArray(), QByteArray("a"), QByteArray(5000, 'k'),
                                    QByteArray("{\"servers\":[]}").repeated(40), randomBytes(3000, 7)};
        const char *textNames[] = {"empty", "one byte", "repetitive", "json", "random"};
        const char *compressionNames[] = {"auto", "always", "never"};
        const char *integrityNames[] = {"none", "checksum", "hash"};
        for (int c = 0; c < 3; ++c) {
            for (int i = 0; i < 3; ++i) {
                for (int t = 0; t < 5; ++t) {
                    QTest::addRow("%s/%s/%s", compressionNames[c], integrityNames[i], textNames[t])
                        << c << i << texts[t];
                }
            }
        }
    }

    void roundTrip()
    {
        QFETCH(int, compression);
        QFETCH(int, integrity);
        QFETCH(QByteArray, plain);
        TextCipher cipher(0xDEADBEEFCAFEF00Dull);
        cipher.setCompressionMode(TextCipher::CompressionMode(compression));
        cipher.setIntegrityProtection(TextCipher::IntegrityProtection(integrity));
        const QByteArray enciphered = cipher.encrypt(plain);
        QVERIFY(enciphered.size() > 2);
        QCOMPARE(enciphered.at(0), char(0x1C));

        TextCipher reader(0xDEADBEEFCAFEF00Dull);
        const QByteArray back = reader.decrypt(enciphered);
        QCOMPARE(reader.lastError(), TextCipher::ErrorNoError);
        QCOMPARE(back, plain);
    }

    void autoCompressionOnlyWhenShorter()
    {
        TextCipher cipher(TestKey);
        QCOMPARE(cipher.compressionMode(), TextCipher::CompressionAuto);
        QCOMPARE(cipher.integrityProtection(), TextCipher::ProtectionChecksum);
        QCOMPARE(quint8(cipher.encrypt(randomBytes(500, 3)).at(1)), quint8(0x02));
        QCOMPARE(quint8(cipher.encrypt(QByteArray(500, 'z')).at(1)), quint8(0x03));
    }

    // The chaining carries a different first byte through the whole block.
    void randomByteChangesEveryByte()
    {
        TextCipher cipher(TestKey);
        cipher.setIntegrityProtection(TextCipher::ProtectionHash);
        const QByteArray text("the same text enciphered twice");
        cipher.setRandomByteForTesting(0x10);
        const QByteArray first = cipher.encrypt(text);
        cipher.setRandomByteForTesting(0x11);
        const QByteArray second = cipher.encrypt(text);
        QCOMPARE(first.size(), second.size());
        QCOMPARE(first.left(2), second.left(2));
        for (int i = 2; i < first.size(); ++i)
            QVERIFY2(first.at(i) != second.at(i), qPrintable(QStringLiteral("byte %1 equal").arg(i)));
        TextCipher reader(TestKey);
        QCOMPARE(reader.decrypt(first), text);
        QCOMPARE(reader.decrypt(second), text);
    }

    // CRC-16 catches every burst of up to 16 bits, and one changed cipher
    // byte damages at most two plain bytes, so both integrity modes must
    // catch every single-byte change.
    void singleByteDamageDetected_data()
    {
        QTest::addColumn<int>("integrity");
        QTest::addColumn<int>("compression");
        QTest::newRow("hash") << int(TextCipher::ProtectionHash) << int(TextCipher::CompressionAlways);
        QTest::newRow("checksum") << int(TextCipher::ProtectionChecksum) << int(TextCipher::CompressionNever);
    }

    void singleByteDamageDetected()
    {
        QFETCH(int, integrity);
        QFETCH(int, compression);
        TextCipher cipher(TestKey);
        cipher.setIntegrityProtection(TextCipher::IntegrityProtection(integrity));
        cipher.setCompressionMode(TextCipher::CompressionMode(compression));
        const QByteArray good = cipher.encrypt("server list cache, tampered with byte by byte");
        for (int i = 2; i < good.size(); ++i) {
            QByteArray bad = good;
            bad[i] = char(bad[i] ^ 0x20);
            TextCipher reader(TestKey);
            QVERIFY2(reader.decrypt(bad).isEmpty(), qPrintable(QStringLiteral("byte %1").arg(i)));
            QCOMPARE(reader.lastError(), TextCipher::ErrorIntegrityFailed);
        }
    }

    void wrongKeyFails()
    {
        TextCipher cipher(TestKey);
        cipher.setIntegrityProtection(TextCipher::ProtectionHash);
        const QByteArray enciphered = cipher.encrypt("secret");
        TextCipher reader(TestKey + 1);
        QVERIFY(reader.decrypt(enciphered).isEmpty());
        QCOMPARE(reader.lastError(), TextCipher::ErrorIntegrityFailed);
    }

    void rejections()
    {
        TextCipher cipher(TestKey);

        QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
        QVERIFY(cipher.decrypt(QByteArray::fromHex("1D00AABBCC")).isEmpty());
        QCOMPARE(cipher.lastError(), TextCipher::ErrorUnknownVersion);

        // Two bytes or fewer: empty, and the last error stays as it was.
        QVERIFY(cipher.decrypt(QByteArray::fromHex("1C04")).isEmpty());
        QCOMPARE(cipher.lastError(), TextCipher::ErrorUnknownVersion);

        // Flags promise a prefix the block is too short to hold.
        QVERIFY(cipher.decrypt(QByteArray::fromHex("1C04AABBCC")).isEmpty());
        QCOMPARE(cipher.lastError(), TextCipher::ErrorIntegrityFailed);
        QVERIFY(cipher.decrypt(QByteArray::fromHex("1C02AABB")).isEmpty());
        QCOMPARE(cipher.lastError(), TextCipher::ErrorIntegrityFailed);

        TextCipher keyless;
        QTest::ignoreMessage(QtWarningMsg, "No key set.");
        QVERIFY(keyless.encrypt("text").isEmpty());
        QCOMPARE(keyless.lastError(), TextCipher::ErrorNoKeySet);
        QTest::ignoreMessage(QtWarningMsg, "No key set.");
        QVERIFY(keyless.decrypt(QByteArray::fromHex("1C00AABBCC")).isEmpty());
        QCOMPARE(keyless.lastError(), TextCipher::ErrorNoKeySet);
        keyless.setKey(TestKey);
        QVERIFY(!keyless.encrypt("text").isEmpty());
        QCOMPARE(keyless.lastError(), TextCipher::ErrorNoError);
    }

    // Without an integrity prefix nothing else notices a damaged stream; an
    // empty result must then not report success, and a length prefix that
    // no zlib stream of that size can produce must not be believed.
    void damagedCompressedPayload_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("inflated");
        QByteArray garbled = qCompress(QByteArray(4000, 'q'), 9);
        garbled[10] = char(garbled[10] ^ 0x55);
        garbled[11] = char(garbled[11] ^ 0x55);
        QTest::newRow("garbled stream") << garbled << true;
        QByteArray huge = qCompress(QByteArray("small"), 9);
        qToBigEndian<quint32>(0x7FFFFFF0u, huge.data());
        QTest::newRow("claims 2 GiB") << huge << false;
        QTest::newRow("cut prefix") << QByteArray::fromHex("0000") << false;
    }

    void damagedCompressedPayload()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, inflated);
        QByteArray block;
        block.append('\0'); // random byte
        block.append(payload);
        // Chain it by hand with flags "compressed" only.
        QByteArray cipherText = QByteArray::fromHex("1C01");
        quint8 last = 0;
        for (int i = 0; i < block.size(); ++i) {
            last = quint8(quint8(block[i]) ^ quint8(TestKey >> (8 * (i % 8))) ^ last);
            cipherText.append(char(last));
        }
        TextCipher reader(TestKey);
        if (inflated)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^qUncompress: "));
        QVERIFY(reader.decrypt(cipherText).isEmpty());
        QCOMPARE(reader.lastError(), TextCipher::ErrorIntegrityFailed);
    }
};

QTEST_GUILESS_MAIN(TestTextCipher)
#include "tst_textcipher.moc"
