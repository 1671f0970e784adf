#include <QtTest>

#include "core/edition.h"
#include "core/endpoints.h"

// What tells the editions apart lives in one value each; these are the
// facts a player's disk and the content host already hold, so they must not
// move.
class TestEdition : public QObject
{
    Q_OBJECT

private slots:
    void fields_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("veloraOption");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("gameDir");
        QTest::addColumn<QString>("statePath");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("firstArgument");
        QTest::newRow("classic") << "classic" << false << "launcher"
                                 << "/l/rorov"
                                 << "/l/zt_launcher.bin"
                                 << "gta_sa.exe"
                                 << "-kestrin";
        QTest::newRow("velora") << "velora" << true << "velora"
                                << "/l/velora"
                                << "/l/zt_launcher_velora.bin"
                                << "velora.exe"
                                << "-vlqK4819206";
    }
    void fields()
    {
        QFETCH(QString, name);
        QFETCH(bool, veloraOption);
        QFETCH(QString, channel);
        QFETCH(QString, gameDir);
        QFETCH(QString, statePath);
        QFETCH(QString, executable);
        QFETCH(QString, firstArgument);
        const Edition *edition = Edition::fromName(name);
        QVERIFY(edition);
        QCOMPARE(*edition, Edition::fromVeloraOption(veloraOption));
        QCOMPARE(edition->isVelora(), veloraOption);
        QCOMPARE(QString(edition->name), name);
        QCOMPARE(QString(edition->channel), channel);
        QCOMPARE(edition->gameDirectory(QStringLiteral("/l")), gameDir);
        QCOMPARE(edition->statePath(QStringLiteral("/l")), statePath);
        QCOMPARE(QString(edition->executable), executable);
        QCOMPARE(QString(edition->firstArgument), firstArgument);
        setCdnBase(QStringLiteral("http://cdn/"));
        QCOMPARE(cdnChannelUrl(*edition), QStringLiteral("http://cdn/") + channel);
    }

    void unknownNamesAreRefused()
    {
        for (const char *name : {"", "Velora", "classic ", "launcher", "rorov"})
            QVERIFY2(!Edition::fromName(QString::fromLatin1(name)), name);
    }

    // Two editions never share a folder, a state file or a channel: one would
    // delete or overwrite the other's files.
    void editionsShareNothingOnDisk()
    {
        const auto &all = Edition::all();
        for (size_t i = 0; i < all.size(); ++i) {
            for (size_t j = i + 1; j < all.size(); ++j) {
                QVERIFY(*all[i] != *all[j]);
                QVERIFY(all[i]->gameFolder != all[j]->gameFolder);
                QVERIFY(all[i]->stateFile != all[j]->stateFile);
                QVERIFY(all[i]->channel != all[j]->channel);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestEdition)
#include "tst_edition.moc"
