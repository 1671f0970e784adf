// The driver's texts, names and the throttling of its progress signals.

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "core/edition.h"
#include "core/endpoints.h"
#include "core/launcherdir.h"
#include "storage/contentlayout.h"
#include "sync/syncthread.h"

// Qt Test runs each private slot as one test, and a slot with a _data twin once for each row the
// twin adds, fetching that row's columns by name.
class TestSyncThread : public QObject
{
    Q_OBJECT

private slots:
    // Rows pair a raw name with its normal form: lower case, trimmed at both ends, each run of
    // whitespace (space, tab, line feed, no-break space) folded into one underscore. For example,
    // " x\t y " trims to "x\t y", and the run "\t " becomes one underscore, giving "x_y".
    void normalName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("normal");
        QTest::newRow("folder") << QStringLiteral("Models Folder") << QStringLiteral("models_folder");
        QTest::newRow("two blanks") << QStringLiteral("A  B.TXD") << QStringLiteral("a_b.txd");
        QTest::newRow("trimmed, tabs") << QStringLiteral(" x\t y ") << QStringLiteral("x_y");
        QTest::newRow("already normal") << QStringLiteral("gta3.img") << QStringLiteral("gta3.img");
        QTest::newRow("cyrillic") << QStringLiteral("Текстуры Машин") << QStringLiteral("текстуры_машин");
        QTest::newRow("cyrillic, normal") << QStringLiteral("текстуры_машин") << QStringLiteral("текстуры_машин");
        QTest::newRow("one capital") << QStringLiteral("gta3.IMG") << QStringLiteral("gta3.img");
        QTest::newRow("line feed") << QStringLiteral("a\nb") << QStringLiteral("a_b");
        QTest::newRow("no-break space") << QStringLiteral("a\u00a0b") << QStringLiteral("a_b");
        // A null name maps to a null name, and since name equals normal here, isNormalName must
        // also report true for it.
        QTest::newRow("empty") << QString() << QString();
    }

    // The walk asks isNormalName of every file; it must agree with normalName.
    void normalName()
    {
        QFETCH(QString, name);
        QFETCH(QString, normal);
        QCOMPARE(ContentLayout::normalName(name), normal);
        // A name counts as normal exactly when normalName leaves it unchanged, so the second check
        // follows from the row's two columns.
        QCOMPARE(ContentLayout::isNormalName(name), name == normal);
    }

    // Rows pair a stage and a file argument with the text stageText must build from them.
    void stageTexts_data()
    {
        using Stage = SyncThread::Stage;
        QTest::addColumn<Stage>("stage");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text");
        QTest::newRow("old copy") << Stage::HashingOldCopy << QStringLiteral("a.txt")
                                  << QStringLiteral("Проверка целостности старой копии игры (a.txt)...");
        QTest::newRow("conversion") << Stage::ConvertingImg << QStringLiteral("gta3.img")
                                    << QStringLiteral("Конвертация IMG архивов в формат v2staticHeader (gta3.img)...");
        QTest::newRow("reservation") << Stage::Reserving << QStringLiteral("x")
                                     << QStringLiteral("Резервация места на диске (x)...");
        // Downloading puts the file argument after the word as given, with no parentheses, so the
        // caller supplies the trailing dots itself.
        QTest::newRow("download") << Stage::Downloading << QStringLiteral("a.txt...")
                                  << QStringLiteral("Скачивание a.txt...");
        // Checking has two forms: with an empty file it names the whole pass, and with a file it
        // names that file without trailing dots.
        QTest::newRow("check, no file") << Stage::Checking << QString()
                                        << QStringLiteral("Проверка целостности и поиск обновлений...");
        QTest::newRow("check, a file") << Stage::Checking << QStringLiteral("a.txt")
                                       << QStringLiteral("Проверка целостности a.txt");
        QTest::newRow("rebuild") << Stage::Rebuilding << QStringLiteral("gta3.img")
                                 << QStringLiteral("Пересборка обновленных IMG архивов (gta3.img)...");
        // Stage::None yields a null text whatever file is passed.
        QTest::newRow("between stages") << Stage::None << QStringLiteral("x") << QString();
    }

    void stageTexts()
    {
        QFETCH(SyncThread::Stage, stage);
        QFETCH(QString, file);
        QFETCH(QString, text);
        QCOMPARE(SyncThread::stageText(stage, file), text);
    }

    // Within 40 ms only the first intermediate value passes; the last step of
    // a pass and zero values always do.
    void progressThrottle()
    {
        // The driver is never started here; each call runs directly on the test thread.
        SyncThread driver;
        QSignalSpy bar(&driver, &SyncThread::setProgressState);
        // With no stage set, even a nonzero value is dropped.
        driver.updateProgressBar(100, 5);
        QCOMPARE(bar.count(), 0); // no stage, nothing is sent

        driver.setStage(SyncThread::Stage::HashingOldCopy);
        // The value 1 is the first in a new 40 ms window and passes; 2 to 10 fall in the same
        // window and are held back, leaving one signal.
        for (qulonglong i = 1; i <= 10; ++i)
            driver.updateProgressBar(100, i);
        QCOMPARE(bar.count(), 1);
        // 100 of 100 is the last step and passes despite the window; (0, 0) passes as a zero
        // value, giving 3 signals.
        driver.updateProgressBar(100, 100);
        driver.updateProgressBar(0, 0);
        QCOMPARE(bar.count(), 3);
        QCOMPARE(bar.at(1).at(0).toULongLong(), 100ull);
        QTest::qWait(50);
        // The wait exceeded the 40 ms window, so this intermediate value passes; the signal
        // carries value then maximum, the reverse of updateProgressBar's order, hence 50 at index
        // 0 and 100 at index 1.
        driver.updateProgressBar(100, 50);
        QCOMPARE(bar.count(), 4);
        QCOMPARE(bar.at(3).at(0).toULongLong(), 50ull);
        QCOMPARE(bar.at(3).at(1).toULongLong(), 100ull);
    }

    void textThrottle()
    {
        SyncThread driver;
        QSignalSpy text(&driver, &SyncThread::setProgressText);
        driver.setStage(SyncThread::Stage::Checking);
        // The first text in a window passes.
        driver.updateCurrentFile(QStringLiteral("a.txt"));
        driver.updateCurrentFile(QStringLiteral("b.txt")); // within 40 ms
        driver.updateCurrentFile(QStringLiteral("a.txt")); // repeats the last text
        QCOMPARE(text.count(), 1);
        // An empty file under Checking gives the pass-wide text.
        driver.updateCurrentFile(QString()); // the end of a pass is never held back
        QCOMPARE(text.count(), 2);
        QCOMPARE(text.at(1).at(0).toString(), QStringLiteral("Проверка целостности и поиск обновлений..."));
        QTest::qWait(50);
        driver.updateCurrentFile(QStringLiteral("b.txt"));
        QCOMPARE(text.count(), 3);

        // Downloads are shown at once, with the speed on the right.
        driver.setStage(SyncThread::Stage::Downloading);
        // Downloading skips both the window and the repeated-text rule: five identical calls add
        // five signals, 3 + 5 = 8.
        for (int i = 0; i < 5; ++i)
            driver.updateCurrentFile(QStringLiteral("x..."), QStringLiteral("1/2 КБ"));
        QCOMPARE(text.count(), 8);
        QCOMPARE(text.last().at(0).toString(), QStringLiteral("Скачивание x..."));
        QCOMPARE(text.last().at(1).toString(), QStringLiteral("1/2 КБ"));
    }

    // A stop while the lists are fetched is a failed fetch: the player is
    // told so, nothing follows the list requests, and the game is reported
    // ready.
    void stopWhileFetchingTheLists()
    {
        // A loopback HTTP server that records each request path, answers 200 with an empty body
        // and closes the connection.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QStringList requests;
        connect(&server, &QTcpServer::newConnection, this, [&server, &requests] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket, &requests] {
                    // Peeking leaves the bytes buffered until the blank line ending the headers
                    // has arrived, since readyRead can fire on a partial request.
                    const QByteArray head = socket->peek(socket->bytesAvailable());
                    if (!head.contains("\r\n\r\n"))
                        return;
                    socket->readAll();
                    // The request line splits on spaces into method, path and protocol; value(1)
                    // gives an empty string if the line is too short.
                    requests.append(QString::fromLatin1(head.split(' ').value(1)));
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });

        QTemporaryDir launcher;
        QVERIFY(launcher.isValid());
        setLauncherDir(launcher.path());
        setCdnBase(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));

        QThread thread;
        // The driver has no parent so it can be moved to the thread, and is deleted by hand once
        // the thread has finished.
        auto *driver = new SyncThread;
        driver->setEdition(Edition::classic());
        // No start delay, so the run begins as soon as start is called.
        driver->setStartDelay(0);
        driver->moveToThread(&thread);
        QStringList texts;
        QList<bool> finishes;
        QList<SyncThread::Outcome> endings;
        connect(driver, &SyncThread::setProgressText, this,
                [&texts](const QString &left, const QString &) { texts.append(left); });
        connect(driver, &SyncThread::finish, this, [&finishes](bool ready) { finishes.append(ready); });
        connect(driver, &SyncThread::ended, this, [&endings](SyncThread::Outcome outcome) { endings.append(outcome); });
        // Asked before the run begins; the first request is still sent.
        connect(
            &thread, &QThread::started, &thread, [&thread] { thread.requestInterruption(); }, Qt::DirectConnection);
        connect(&thread, &QThread::started, driver, &SyncThread::start);
        thread.start();
        // Polls for up to 20 seconds until the worker thread has ended.
        QTRY_VERIFY_WITH_TIMEOUT(thread.isFinished(), 20000);
        // Signals from the driver's thread reach this object queued; processing events delivers
        // them to the lambdas before the checks.
        QCoreApplication::processEvents();
        delete driver;

        // The list files go out together; nothing follows them.
        requests.sort();
        QCOMPARE(requests,
                 (QStringList{QStringLiteral("/launcher/sync.lst"), QStringLiteral("/launcher/sync.lst.hash")}));
        QCOMPARE(texts.value(texts.size() - 1), QStringLiteral("Ошибка: не удалось получить список файлов"));
        // The game is still reported ready once, and the outcome is Stopped rather than a failure.
        QCOMPARE(finishes, QList<bool>{true});
        QCOMPARE(endings, QList<SyncThread::Outcome>{SyncThread::Outcome::Stopped});
        QVERIFY(!QFileInfo::exists(launcher.path() + QStringLiteral("/zt_launcher.bin")));
    }
};

// Builds main around a QCoreApplication, so the tests need no GUI.
QTEST_GUILESS_MAIN(TestSyncThread)
#include "tst_syncthread.moc"
