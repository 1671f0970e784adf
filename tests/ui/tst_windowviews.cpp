// The server chooser and the news column inside the real window: the
// window's slots feed them, and clicks and keys elsewhere close the drop-down.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>

#include "backend/serverquery.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "support/devserverprocess.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/newslist.h"
#include "ui/resources.h"
#include "ui/serverlist.h"
#include "ui/serverwidget.h"

// Each test builds its own MainWindow under a temporary HOME. init() runs before every test,
// removes user.ini and clears the stop flag, so no test sees a saved choice or a stop request left
// by the one before.
class WindowViewsTest : public QObject
{
    Q_OBJECT
private slots:
    // HOME is pointed at the temporary folder and XDG_CONFIG_HOME is dropped, so any path the
    // platform derives from the home folder lands inside it. Resources and fonts are registered
    // once, before the first window is built.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        // The launcher folder must exist before a test writes user.ini into it through
        // launcherPath().
        setLauncherDir(m_home.path() + QStringLiteral("/launcher"));
        QVERIFY(QDir().mkpath(launcherDir()));
        initUiResources();
        registerApplicationFonts();
    }

    void init()
    {
        // Without user.ini a window starts with no server chosen. listSlotsFeedTheViews writes its
        // own file after this runs.
        QFile::remove(launcherPath(QStringLiteral("/user.ini")));
        // Every window sets the process-wide stop flag when it goes.
        stopRequested = false;
    }

    // Each view is reparented into a placeholder widget, found here by object name, and takes that
    // placeholder's full size.
    void theViewsSitInTheirPlaces()
    {
        MainWindow window;
        auto *serverPlace = window.findChild<QWidget *>(QStringLiteral("serverListWidget"));
        auto *newsPlace = window.findChild<QWidget *>(QStringLiteral("newsListWidget"));
        QVERIFY(window.serverList() && window.newsList());
        QCOMPARE(window.serverList()->parentWidget(), serverPlace);
        QCOMPARE(window.newsList()->parentWidget(), newsPlace);
        QCOMPARE(window.serverList()->size(), serverPlace->size());
        QCOMPARE(window.newsList()->size(), newsPlace->size());
    }

    void listSlotsFeedTheViews()
    {
        QFile ini(launcherPath(QStringLiteral("/user.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Current=1 names the second of the two servers added below. The index is -1 until
        // serverListLoaded() applies the saved choice.
        ini.write("[SERVERS]\nCurrent=1\n");
        ini.close();

        MainWindow window;
        window.serverList()->addElement(QStringLiteral("Москва"), QStringLiteral("10.0.0.1"), 9001);
        window.serverList()->addElement(QStringLiteral("Санкт-Петербург"), QStringLiteral("10.0.0.2"), 9002);
        QCOMPARE(window.serverList()->currentIndex(), -1);
        window.serverListLoaded();
        QCOMPARE(window.serverList()->currentIndex(), 1);
        QCOMPARE(window.serverList()->title(), QStringLiteral("Санкт-Петербург"));

        window.newsList()->addNews(QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("1"),
                                   QStringLiteral("https://a.example/"));
        window.newsList()->addNews(QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("2"),
                                   QStringLiteral("https://b.example/"));
        window.newsListLoaded();
        QCOMPARE(window.newsList()->cardCount(), 2);
        // Only card 1 gets a picture. Card 0 staying empty shows that the image went to the index
        // it was sent with and to no other card.
        QImage picture(40, 20, QImage::Format_RGB32);
        picture.fill(Qt::green);
        window.newsImageLoaded(1, picture);
        QVERIFY(!window.newsList()->cardPicture(1).isNull());
        QVERIFY(window.newsList()->cardPicture(0).isNull());
        window.show();
        // QTRY_VERIFY polls through the event loop, because the reveal is not required to happen
        // inside show() itself.
        QTRY_VERIFY(window.newsList()->isCardRevealed(1));
    }

    void theDropDownClosesOnPressesElsewhereAndEscape()
    {
        MainWindow window;
        window.show();
        ServerList *list = window.serverList();
        for (int i = 0; i < 3; ++i)
            list->addElement(QStringLiteral("S%1").arg(i), QStringLiteral("10.0.0.%1").arg(i), ushort(9000 + i));

        list->toggleExpanded();
        QVERIFY(list->isExpanded());
        // A press inside the drop-down (on its frame, between rows) keeps it
        // open and does not drag the window.
        const QPoint inPopup = list->popup()->mapTo(&window, QPoint(3, 3));
        press(window, inPopup);
        QVERIFY(list->isExpanded());
        release(window, inPopup);

        // A press on the window's background closes it.
        const QPoint background = QPoint(700, 560) * window.scaleFactor();
        QCOMPARE(window.childAt(background)->parentWidget(), window.centralWidget());
        press(window, background);
        QVERIFY(!list->isExpanded());
        release(window, background);

        // The list is reopened so that Escape, sent to the window rather than to the list, has
        // something to close.
        list->toggleExpanded();
        QTest::keyClick(&window, Qt::Key_Escape);
        QVERIFY(!list->isExpanded());
        QVERIFY(!list->popup()->isVisible());
    }

    void aScaledWindowScalesWhatArrivesLater()
    {
        // The offscreen screen is 800 x 600: the window is scaled down.
        MainWindow window;
        // The scale comes from the offscreen screen's size, so this test depends on running on
        // that platform.
        const double scale = window.scaleFactor();
        QVERIFY(scale < 1.0);
        // Rounds half up after scaling. For example, with scale 0.5, px(45) = floor(22.5 + 0.5) =
        // 23, which matches a view that scales its design geometry the same way.
        const auto px = [scale](int design) { return int(std::floor(design * scale + 0.5)); };
        window.serverList()->addElement(QStringLiteral("A"), QStringLiteral("10.0.0.1"), 9001);
        window.serverList()->addElement(QStringLiteral("B"), QStringLiteral("10.0.0.2"), 9002);
        // Rows added after the window was built must still come out scaled. Row 1 sits at design y
        // 45 inside a 252 x 41 design rect.
        QCOMPARE(window.serverList()->row(1)->geometry(), QRect(px(7), px(45), px(252), px(41)));
        window.newsList()->addNews(QStringLiteral("A"), QString(), QString(), QString());
        window.newsList()->addNews(QStringLiteral("B"), QString(), QString(), QString());
        window.newsListLoaded();
        QCOMPARE(window.newsList()->card(1)->geometry(), QRect(0, px(161), px(261), px(147)));
        // The drop-down still opens right above the card.
        window.serverList()->toggleExpanded();
        const QRect popup = window.serverList()->popup()->geometry();
        const QRect card(window.serverList()->mapTo(window.centralWidget(), QPoint()), window.serverList()->size());
        QVERIFY(popup.bottom() < card.top());
        // The extra pixel allows for rounding between the two scaled values. Without it, a design
        // gap of 4 could fail by one pixel.
        QVERIFY(card.top() - popup.bottom() <= px(4) + 1);
        QCOMPARE(popup.left(), card.left());
    }

    void closingJoinsTheStatusThreads()
    {
        // Status files that answer only after a long pause: every query is
        // in the middle of its request when the window goes.
        const QString api = m_home.path() + QStringLiteral("/api");
        QVERIFY(QDir().mkpath(api));
        for (int n = 1; n <= 3; ++n) {
            QFile file(api + QStringLiteral("/serv%1.txt").arg(n));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("5/10");
        }
        DevServerProcess::Options options;
        options.apiDir = api;
        DevServerProcess server(options);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Every reply under /serv stalls for 30 seconds. The 10-second bound at the end therefore
        // proves closing did not wait for any reply.
        QVERIFY(server.setFault(QStringLiteral("/serv"), QStringLiteral("stall"), {{"seconds", "30"}}));
        qputenv("KESTRIN_PRIMARY_URL", server.baseUrl().toUtf8());

        auto window = std::make_unique<MainWindow>();
        // A QPointer goes null when its QThread is deleted. That lets the test see each thread's
        // deletion without holding a dangling pointer.
        QList<QPointer<QThread>> threads;
        for (int i = 0; i < 3; ++i) {
            window->serverList()->addElement(QStringLiteral("S%1").arg(i), QStringLiteral("127.0.0.1"),
                                             ushort(7771 + i));
            QObject *worker = window->serverList()->row(i)->query()->workerForTesting();
            QVERIFY(worker);
            threads << QPointer<QThread>(worker->thread());
        }
        // The test waits until all three requests have reached the server, so each worker is
        // mid-request when the window goes.
        QTRY_COMPARE(server.requestCount(QStringLiteral("/serv")), 3);
        for (const QPointer<QThread> &thread : threads)
            QVERIFY(thread && thread->isRunning());

        QElapsedTimer closing;
        closing.start();
        // Destroying the window must stop, join and delete every row's thread before reset()
        // returns.
        window.reset();
        // Each thread was stopped, joined and deleted with its row, long
        // before the stalled replies would have come.
        for (const QPointer<QThread> &thread : threads)
            QVERIFY(thread.isNull());
        QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
        qunsetenv("KESTRIN_PRIMARY_URL");
    }

private:
    // To the widget under the pointer, as the system would; the application
    // passes it up to the window when nothing on the way takes it.
    static void press(QWidget &window, const QPoint &pos)
    {
        // childAt() gives the deepest child under the point. With none there, the window itself
        // gets the press, as it would on bare background.
        QWidget *target = window.childAt(pos) ? window.childAt(pos) : &window;
        // The event position is local to the target, while the global position comes from the
        // window's mapping.
        QMouseEvent event(QEvent::MouseButtonPress, target->mapFrom(&window, pos), window.mapToGlobal(pos),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }

    static void release(QWidget &window, const QPoint &pos)
    {
        // The release goes straight to the window, in window coordinates, whatever lies under the
        // point. The tests only use it to finish the press they started.
        QMouseEvent event(QEvent::MouseButtonRelease, pos, window.mapToGlobal(pos), Qt::LeftButton, Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&window, &event);
    }

    QTemporaryDir m_home;
};

QTEST_MAIN(WindowViewsTest)
#include "tst_windowviews.moc"
