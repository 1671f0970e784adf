/*
 * Checks the status-line texts for the download: the size pair, the speed suffix, the main line
 * for each DownloadState, which byte counts a state shows, and the speed smoothing. Each slot is
 * table-driven, so a `_data` function fills rows and its partner fetches them and compares a
 * single `DownloadTexts` call with the expected value. The functions under test are static and
 * keep no state, so rows run in any order. Expected strings are exact, including spaces, decimals
 * and the unit words.
 */
#include <QtTest>

#include "download/downloadtexts.h"

// Registers DownloadState with the meta-type system so it can be used as the type of a QTest data
// column.
Q_DECLARE_METATYPE(DownloadState)

// The status line's wording is what the player reads; every form is checked
// character for character.
class TestDownloadTexts : public QObject
{
    Q_OBJECT

private slots:
    // The unit is picked from the total alone, and done is printed in that same unit. The switch
    // points are 1024 for KB and 1048576 for MB.
    void sizeText_data()
    {
        QTest::addColumn<quint64>("done");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<QString>("expected");
        // Below 1024 the pair is shown as whole numbers with the byte unit, even when both values
        // are zero.
        QTest::newRow("empty unit") << quint64(0) << quint64(0) << QStringLiteral("0/0 Байт");
        QTest::newRow("1023 bytes at start") << quint64(0) << quint64(1023) << QStringLiteral("0/1023 Байт");
        QTest::newRow("1023 bytes done") << quint64(1023) << quint64(1023) << QStringLiteral("1023/1023 Байт");
        // At 1024 the KB unit starts and both numbers get two decimals: 0/1024 gives 0.00 and
        // 1024/1024 gives 1.00.
        QTest::newRow("1024 bytes at start") << quint64(0) << quint64(1024) << QStringLiteral("0.00/1.00 КБ");
        // 1536 / 1024 = 1.50 and 10240 / 1024 = 10.00.
        QTest::newRow("KiB with decimals") << quint64(1536) << quint64(10240) << QStringLiteral("1.50/10.00 КБ");
        // A total of 1048575 is still under one MiB, so it stays in KB as 1023.999… rounded to
        // 1024.00. Done is 512 / 1024 = 0.50.
        QTest::newRow("just below MiB") << quint64(512) << quint64(1048575) << QStringLiteral("0.50/1024.00 КБ");
        QTest::newRow("one MiB") << quint64(0) << quint64(1048576) << QStringLiteral("0.00/1.00 МБ");
        QTest::newRow("MiB rounding") << quint64(1572864) << quint64(3145728) << QStringLiteral("1.50/3.00 МБ");
        // There is no unit above MB. 5368709120 / 1048576 = 5120 and 6442450944 / 1048576 = 6144.
        // These totals do not fit 32 bits, so the arguments must stay 64-bit.
        QTest::newRow("beyond 4 GiB") << quint64(5368709120ULL) << quint64(6442450944ULL)
                                      << QStringLiteral("5120.00/6144.00 МБ");
    }
    void sizeText()
    {
        QFETCH(quint64, done);
        QFETCH(quint64, total);
        QFETCH(QString, expected);
        QCOMPARE(DownloadTexts::sizeText(done, total), expected);
    }

    // The speed text starts with a space and is wrapped in parentheses so it can be appended
    // straight after the size text. The thresholds match sizeText.
    void speedText_data()
    {
        QTest::addColumn<qint32>("speed");
        QTest::addColumn<QString>("expected");
        // -1 is the "not measured yet" value. It prints a question mark with the MB/s unit rather
        // than a number.
        QTest::newRow("unknown") << qint32(-1) << QStringLiteral(" (? МБ/с)");
        QTest::newRow("zero") << qint32(0) << QStringLiteral(" (0 Байт/с)");
        QTest::newRow("bytes") << qint32(1023) << QStringLiteral(" (1023 Байт/с)");
        QTest::newRow("KiB") << qint32(1024) << QStringLiteral(" (1.00 КБ/с)");
        // 250000 / 1024 = 244.140625, printed as 244.14. Likewise 12345678 / 1048576 = 11.773…,
        // printed as 11.77.
        QTest::newRow("KiB decimals") << qint32(250000) << QStringLiteral(" (244.14 КБ/с)");
        QTest::newRow("MiB") << qint32(1048576) << QStringLiteral(" (1.00 МБ/с)");
        QTest::newRow("MiB decimals") << qint32(12345678) << QStringLiteral(" (11.77 МБ/с)");
    }
    void speedText()
    {
        QFETCH(qint32, speed);
        QFETCH(QString, expected);
        QCOMPARE(DownloadTexts::speedText(speed), expected);
    }

    // The name column is either a plain file path or a member name. A non-empty archive column
    // switches to the "name (archive)" form. The error code and retry delay appear only in the two
    // failure states.
    void mainText_data()
    {
        QTest::addColumn<DownloadState>("state");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("delay");
        QTest::addColumn<QString>("expected");
        const QString file = QStringLiteral("data/handling.cfg");
        const QString member = QStringLiteral("infernus.dff");
        const QString img = QStringLiteral("models/gta3.img");
        // Idle and Downloading give the same text: just the name followed by an ellipsis.
        QTest::newRow("idle") << DownloadState::Idle << file << QString() << 0 << 0
                              << QStringLiteral("data/handling.cfg...");
        QTest::newRow("network error") << DownloadState::NetworkFailed << file << QString() << 203 << 3
                                       << QStringLiteral("data/handling.cfg: ошибка сети (#203), повтор через 3...");
        QTest::newRow("check failed") << DownloadState::CheckFailed << file << QString() << 0 << 2
                                      << QStringLiteral("data/handling.cfg: неверный md5-хэш, повтор через 2...");
        QTest::newRow("downloading") << DownloadState::Downloading << file << QString() << 0 << 0
                                     << QStringLiteral("data/handling.cfg...");
        QTest::newRow("saving") << DownloadState::Saving << file << QString() << 0 << 0
                                << QStringLiteral("data/handling.cfg: сохранение...");
        QTest::newRow("unpacking") << DownloadState::Unpacking << file << QString() << 0 << 0
                                   << QStringLiteral("data/handling.cfg: разархивирование...");
        QTest::newRow("member idle") << DownloadState::Idle << member << img << 0 << 0
                                     << QStringLiteral("infernus.dff (models/gta3.img)...");
        QTest::newRow("member network error")
            << DownloadState::NetworkFailed << member << img << 5 << 1
            << QStringLiteral("infernus.dff (models/gta3.img): ошибка сети (#5), повтор через 1...");
        QTest::newRow("member check failed")
            << DownloadState::CheckFailed << member << img << 0 << 3
            << QStringLiteral("infernus.dff (models/gta3.img): неверный md5-хэш, повтор через 3...");
        QTest::newRow("member downloading") << DownloadState::Downloading << member << img << 0 << 0
                                            << QStringLiteral("infernus.dff (models/gta3.img)...");
        QTest::newRow("member saving") << DownloadState::Saving << member << img << 0 << 0
                                       << QStringLiteral("infernus.dff (models/gta3.img): сохранение...");
        QTest::newRow("member unpacking") << DownloadState::Unpacking << member << img << 0 << 0
                                          << QStringLiteral("infernus.dff (models/gta3.img): разархивирование...");
        // Package member names keep their leading slash, and the archive is shown in parentheses
        // just as for an IMG archive.
        QTest::newRow("package member") << DownloadState::Downloading << QStringLiteral("/vehicles/car.txd")
                                        << QStringLiteral("data/a.rpak") << 0 << 0
                                        << QStringLiteral("/vehicles/car.txd (data/a.rpak)...");
        // A name that looks like a placeholder stays as it is.
        QTest::newRow("percent in name") << DownloadState::NetworkFailed << QStringLiteral("data/%2%1.txt") << QString()
                                         << 7 << 3
                                         << QStringLiteral("data/%2%1.txt: ошибка сети (#7), повтор через 3...");
    }
    // The call passes error and delay in every row, even for states whose text ignores them.
    void mainText()
    {
        QFETCH(DownloadState, state);
        QFETCH(QString, name);
        QFETCH(QString, archive);
        QFETCH(int, error);
        QFETCH(int, delay);
        QFETCH(QString, expected);
        QCOMPARE(DownloadTexts::mainText(state, name, archive, error, delay), expected);
    }

    // The call under test always gets 700 received, 900 announced and a unit size of 5000. The
    // table gives the pair expected for each state.
    void sizeCounts_data()
    {
        QTest::addColumn<DownloadState>("state");
        QTest::addColumn<quint64>("done");
        QTest::addColumn<quint64>("total");
        // bytes received 700 of 900 announced; the unit is 5000 bytes
        QTest::newRow("not started") << DownloadState::Idle << quint64(0) << quint64(5000);
        QTest::newRow("network error") << DownloadState::NetworkFailed << quint64(700) << quint64(900);
        QTest::newRow("check failed") << DownloadState::CheckFailed << quint64(700) << quint64(900);
        QTest::newRow("downloading, or done and waiting for the check")
            << DownloadState::Downloading << quint64(700) << quint64(900);
        // Once saving or unpacking, the whole unit size is shown as both done and total, instead
        // of the received/announced pair.
        QTest::newRow("saving") << DownloadState::Saving << quint64(5000) << quint64(5000);
        QTest::newRow("unpacking") << DownloadState::Unpacking << quint64(5000) << quint64(5000);
    }

    void sizeCounts()
    {
        QFETCH(DownloadState, state);
        QFETCH(quint64, done);
        QFETCH(quint64, total);
        // The byte arguments are fixed literals, so only the state changes between rows.
        const DownloadTexts::SizeCounts counts = DownloadTexts::sizeCounts(state, 700, 900, 5000);
        QCOMPARE(counts.done, done);
        QCOMPARE(counts.total, total);
    }

    // The expected values fit new = (previous + bytes * 1000 / elapsedMs) / 2, truncated toward
    // zero.
    void smoothSpeed_data()
    {
        QTest::addColumn<qint32>("previous");
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<quint32>("elapsedMs");
        QTest::addColumn<qint32>("expected");
        // Before the first run the speed is -1; the first tick truncates
        // -0.5 to 0.
        QTest::newRow("first tick before a run") << qint32(-1) << quint64(0) << quint32(100) << qint32(0);
        // 2,000,000 bytes in 2000 ms is 1,000,000 B/s. Averaged with a previous 0, that gives
        // 500000.
        QTest::newRow("half of the rate") << qint32(0) << quint64(2000000) << quint32(2000) << qint32(500000);
        // Averaging 1,000,000 and 2,000,000 B/s gives 1,500,000.
        QTest::newRow("weighted with the previous")
            << qint32(1000000) << quint64(4000000) << quint32(2000) << qint32(1500000);
        // With no elapsed time the bytes do not count. The result 500 is (1000 + 0) / 2, and the
        // division by zero is avoided.
        QTest::newRow("no time passed") << qint32(1000) << quint64(500) << quint32(0) << qint32(500);
        // 2 bytes in 1000 ms is 2 B/s, and (3 + 2) / 2 = 2.5 is truncated to 2.
        QTest::newRow("truncated") << qint32(3) << quint64(2) << quint32(1000) << qint32(2);
        // 2^40 bytes in 1 ms far exceeds the qint32 range. The result is clamped to 2147483647
        // rather than wrapping.
        QTest::newRow("capped") << qint32(2147483647) << quint64(1ULL << 40) << quint32(1) << qint32(2147483647);
    }
    void smoothSpeed()
    {
        QFETCH(qint32, previous);
        QFETCH(quint64, bytes);
        QFETCH(quint32, elapsedMs);
        QFETCH(qint32, expected);
        QCOMPARE(DownloadTexts::smoothSpeed(previous, bytes, elapsedMs), expected);
    }
};

// Runs the slots without creating a GUI application object, so the test needs no display.
QTEST_GUILESS_MAIN(TestDownloadTexts)
#include "tst_downloadtexts.moc"
