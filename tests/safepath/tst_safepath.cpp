/*
 * Checks isSafeRelativePath and safeJoin against one table of paths. Each row says whether the
 * path must be accepted, and classify requires safeJoin onto /game to return an empty string
 * exactly for the rejected rows, so the two functions can never disagree.
 */
#include <QtTest>

#include "storage/safepath.h"

class TestSafePath : public QObject
{
    Q_OBJECT

private slots:
    void classify_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "gta_sa.exe" << true;
        QTest::newRow("nested") << "models/gta3.img" << true;
        // Dots are refused only as whole components; two dots inside a name are fine.
        QTest::newRow("dots inside a name") << "data/..hidden/a..b.txt" << true;
        // Non-ASCII names are accepted like any other.
        QTest::newRow("cyrillic") << "моды/файл.txt" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("parent") << "../evil" << false;
        QTest::newRow("parent inside") << "a/../../evil" << false;
        QTest::newRow("parent at end") << "a/.." << false;
        QTest::newRow("dot component") << "a/./b" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("drive letter") << "C:/Windows/x" << false;
        // A drive letter is refused even without a slash after it.
        QTest::newRow("drive relative") << "c:evil" << false;
        QTest::newRow("backslash") << "a\\..\\evil" << false;
        QTest::newRow("empty component") << "a//b" << false;
        QTest::newRow("trailing slash") << "a/" << false;
        QTest::newRow("control character") << QStringLiteral("a\nb") << false;
    }

    void classify()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(isSafeRelativePath(path), safe);
        QCOMPARE(safeJoin(QStringLiteral("/game"), path).isEmpty(), !safe);
    }

    void joinKeepsOneSeparator()
    {
        QCOMPARE(safeJoin(QStringLiteral("/game"), QStringLiteral("a/b")), QStringLiteral("/game/a/b"));
        // A trailing slash on the base is not doubled.
        QCOMPARE(safeJoin(QStringLiteral("/game/"), QStringLiteral("a")), QStringLiteral("/game/a"));
    }
};

QTEST_GUILESS_MAIN(TestSafePath)
#include "tst_safepath.moc"
