/*
 * Tests the server picker: a card that shows the chosen server and, when opened, a drop-down of
 * rows above it with player counts, a pie and a status dot. One local development server runs for
 * the whole test run. It serves status files from a shared api folder, and the primary URL
 * variable points the queries at it. Each test gets a fresh launcher folder whose user.ini holds
 * the stored choice. Most tests add servers on ports outside 7771..7773 and feed counts to rows
 * through infoUpdated; the live tests first write serv1..serv3 and wait for the rows to report.
 */
#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QSet>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <memory>

#include "backend/serverquery.h"
#include "core/launcherdir.h"
#include "support/devserverprocess.h"
#include "ui/fonts.h"
#include "ui/resources.h"
#include "ui/serverlist.h"
#include "ui/serverwidget.h"

namespace {
// The window's arrangement: the card's place on a central widget, which is
// where the drop-down opens above the card.
struct Window
{
    // Builds a 1440x776 window with a 266x56 slot whose top is at 672, so the drop-down has room
    // to open upward above the card.
    Window()
    {
        central.resize(1440, 776);
        place = new QWidget(&central);
        // The width of 266 is the popup width checked later, and y 672 is the line the popup's
        // bottom must stay above.
        place->setGeometry(900, 672, 266, 56);
        list = new ServerList(place);
        // The window is shown so that popup visibility and widget grabs act on shown widgets.
        central.show();
    }
    // The top-level parent: place and list belong to it through Qt's parent chain, so the raw
    // pointers are never deleted by hand.
    QWidget central;
    QWidget *place = nullptr;
    ServerList *list = nullptr;

    // Servers without a status file (ports outside 7771..7773): no queries.
    void addQuiet(int count)
    {
        // Server i gets address 10.0.0.i and port 9000+i. For example, three servers take ports
        // 9000, 9001 and 9002, which tests later expect from currentPort.
        for (int i = 0; i < count; ++i)
            list->addElement(QStringLiteral("Server %1").arg(i), QStringLiteral("10.0.0.%1").arg(i), ushort(9000 + i));
    }
};

// Sends a vertical wheel event with angle delta (0, delta) and no pixel delta at local point (10,
// 10). 120 is one notch, and a negative delta moves the list toward its end, which lowers the
// offset.
void wheel(QWidget *target, int delta)
{
    const QPoint pos(10, 10);
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// The button is always left. Press and move report it as held, and release reports no buttons
// held, as a real release does.
void mouse(QWidget *target, QEvent::Type type, const QPoint &pos)
{
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, target->mapToGlobal(pos), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Rows in the drop-down from top to bottom, by name.
QStringList shownRows(const ServerList &list)
{
    // Keys the visible rows by their y so the map hands back names top to bottom whatever their
    // index. The hidden chosen row drops out because it is not visible in the container.
    QMap<int, QString> byY;
    for (int i = 0; i < list.rowCount(); ++i) {
        if (list.row(i)->isVisibleTo(list.listContainer()))
            byY.insert(list.row(i)->y(), list.row(i)->name());
    }
    return byY.values();
}
} // namespace

// QTest runs initTestCase once, then init before each slot; data slots feed their rows to the test
// slot of the same name.
class ServerListTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(apiDir()));
        // Points at the temporary root until init gives each test a folder of its own.
        setLauncherDir(m_dir.path());
        initUiResources();
        registerApplicationFonts();
        DevServerProcess::Options options;
        options.apiDir = apiDir();
        m_server = std::make_unique<DevServerProcess>(options);
        // On failure the server's own error text is printed with the check.
        QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));
        // Status files come from the local server: a missing one is a failed
        // query, which reports nothing.
        qputenv("KESTRIN_PRIMARY_URL", m_server->baseUrl().toUtf8());
    }

    void init()
    {
        // A launcher folder of its own for every test: QSettings keeps a file
        // it has read and trusts it while its size and time stamp stay the
        // same, and a file written behind its back within one tick of the
        // file system's clock keeps both (seen on a busy machine: a choice
        // stored by the previous test was read instead of the new file's).
        m_launcher = m_dir.path() + QStringLiteral("/launcher%1").arg(++m_launchers);
        QVERIFY(QDir().mkpath(m_launcher));
        setLauncherDir(m_launcher);
        // Clears the status files a live test left behind, so a later test's queries fail and
        // report nothing unless it writes its own.
        for (int n = 1; n <= 3; ++n)
            QFile::remove(apiDir() + QStringLiteral("/serv%1.txt").arg(n));
    }

    void statusIdFollowsThePort_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("statusId");
        // Only 7771..7773 map to status ids 0..2. The neighbours 7770 and 7774, and port 0, get
        // -1.
        QTest::newRow("7770") << 7770 << -1;
        QTest::newRow("7771") << 7771 << 0;
        QTest::newRow("7772") << 7772 << 1;
        QTest::newRow("7773") << 7773 << 2;
        QTest::newRow("7774") << 7774 << -1;
        QTest::newRow("0") << 0 << -1;
    }

    void statusIdFollowsThePort()
    {
        QFETCH(int, port);
        Window window;
        // Even a port with id -1 gets a query object, and before any report the row reads -/- with
        // players -1.
        window.list->addElement(QStringLiteral("A"), QStringLiteral("1.2.3.4"), ushort(port));
        const ServerWidget *row = window.list->row(0);
        QVERIFY(row->isReady());
        QVERIFY(row->query());
        QTEST(row->query()->id(), "statusId");
        QCOMPARE(row->countText(), QStringLiteral("-/-"));
        QCOMPARE(row->players(), -1);
    }

    void rowAndCardShowTheNumbers_data()
    {
        QTest::addColumn<int>("players");
        QTest::addColumn<int>("total");
        QTest::addColumn<QString>("rowText");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<double>("pie"); // -1: hidden
        QTest::addColumn<QString>("cardCount");
        // The dim -/- used when no count is known.
        const QString grey = QStringLiteral("<span style='color:#78668D'>-/-</span>");
        const auto count = [](int players, int total) {
            return QStringLiteral("<span style='color:#00E0FF'>%1</span><span style='color:#78668D'>/%2</span>")
                .arg(players)
                .arg(total);
        };
        // The pie fraction is players over total: 15/200 gives 0.075 and 50/50 gives 1.0. The
        // card's count markup is the same as the row's.
        QTest::newRow("15 of 200") << 15 << 200 << count(15, 200) << "#00E0FF" << 0.075 << count(15, 200);
        QTest::newRow("full") << 50 << 50 << count(50, 50) << "#00E0FF" << 1.0 << count(50, 50);
        // 1 of 1000 is 0.001, below the pie's threshold, so the pie hides while the count still
        // shows.
        QTest::newRow("nearly empty") << 1 << 1000 << count(1, 1000) << "#00E0FF" << -1.0 << count(1, 1000);
        // Zero slots is no count: both row and card turn the dim #54416D, and the pie hides.
        QTest::newRow("no slots") << 0 << 0 << grey << "#54416D" << -1.0
                                  << QStringLiteral("<span style='color:#54416D'>-/-</span>");
    }

    void rowAndCardShowTheNumbers()
    {
        QFETCH(int, players);
        QFETCH(int, total);
        QFETCH(double, pie);
        Window window;
        window.addQuiet(2);
        // Choosing row 1 makes the card mirror that row, so the second half checks the card
        // against the same numbers.
        window.list->serverClicked(1);
        ServerWidget *row = window.list->row(1);
        QSignalSpy updated(row, &ServerWidget::updated);
        row->infoUpdated(players, total);
        // One report emits updated exactly once.
        QCOMPARE(updated.count(), 1);
        QTEST(row->countText(), "rowText");
        QTEST(row->statusColor().name().toUpper(), "colour");
        QCOMPARE(row->pie()->isVisibleTo(row), pie >= 0);
        if (pie >= 0)
            QCOMPARE(row->pie()->fraction(), pie);

        QFETCH(QString, cardCount);
        QCOMPARE(window.list->title(), QStringLiteral("Server 1"));
        // The card's line is the grey label followed by the row's count markup.
        QCOMPARE(window.list->onlineText(), QStringLiteral("<span style='color:#78668D'>Онлайн:</span> ") + cardCount);
        QTEST(window.list->statusColor().name().toUpper(), "colour");
    }

    void thePieFillsClockwiseFromTwelve()
    {
        QWidget host;
        PieIndicator pie(&host);
        // A 21x21 pie: points (15,6) and (5,6) sit above the centre, right and left, and (15,15)
        // sits below and to the right.
        pie.setGeometry(0, 0, 21, 21);
        pie.setFraction(0.25);
        QVERIFY(pie.isVisibleTo(&host));
        const QImage quarter = pie.grab().toImage();
        // Matches the cyan #00E0FF (red 0, green 224, blue 255) with room for antialiasing.
        const auto isOnline = [](const QColor &c) { return c.green() > 200 && c.blue() > 200 && c.red() < 60; };
        // A quarter from twelve o'clock clockwise fills only the upper right.
        QVERIFY(isOnline(quarter.pixelColor(15, 6)));   // upper right
        QVERIFY(!isOnline(quarter.pixelColor(5, 6)));   // upper left
        QVERIFY(!isOnline(quarter.pixelColor(15, 15))); // lower right
        pie.setFraction(0.75);
        const QImage threeQuarters = pie.grab().toImage();
        // Three quarters add the lower right and lower left, but the upper left stays empty.
        QVERIFY(isOnline(threeQuarters.pixelColor(15, 15)));
        QVERIFY(isOnline(threeQuarters.pixelColor(5, 15)));
        QVERIFY(!isOnline(threeQuarters.pixelColor(5, 6)));
        // Nothing is drawn behind the pie: the empty part shows the row.
        QImage bare(pie.size(), QImage::Format_ARGB32);
        bare.fill(Qt::transparent);
        // Rendering into a transparent image with only DrawChildren leaves out the window
        // background, so any unpainted pixel stays at alpha 0.
        pie.render(&bare, QPoint(), QRegion(), QWidget::DrawChildren);
        QCOMPARE(bare.pixelColor(5, 6).alpha(), 0);
        QVERIFY(isOnline(bare.pixelColor(15, 15)));
        // 0.009 hides the pie, as 0.001 did in the row test, while 0.075 still shows it.
        pie.setFraction(0.009);
        QVERIFY(!pie.isVisibleTo(&host));
    }

    void theStatusDotGlowsOut()
    {
        Window window;
        window.addQuiet(1);
        window.list->serverClicked(0);
        window.list->row(0)->infoUpdated(5, 10);
        // The dot is found by object name, so renaming it breaks this test.
        auto *dot = window.list->findChild<QWidget *>(QStringLiteral("statusDot"));
        QVERIFY(dot);
        // A 22x22 dot has its centre at (11, 11) and a radius of 11.
        QCOMPARE(dot->size(), QSize(22, 22));
        QImage image(dot->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // Without the window background, so the glow's own alpha shows.
        dot->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const QColor centre = image.pixelColor(11, 11);
        QCOMPARE(centre, QColor(QStringLiteral("#00E0FF")));
        // Solid to 0.409 of the radius, a halo at 0.65, nothing at the rim.
        QCOMPARE(image.pixelColor(11 + 3, 11).alpha(), 255);
        const int halo = image.pixelColor(11 + 7, 11).alpha();
        QVERIFY2(halo > 60 && halo < 110, qPrintable(QString::number(halo)));
        QVERIFY(image.pixelColor(21, 11).alpha() < 40);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    }

    void cardBeforeAnyChoiceOrReport()
    {
        Window window;
        // With no servers the card shows the placeholder title, no online line, an empty address
        // and port 0.
        QCOMPARE(window.list->title(), QStringLiteral("Выберите сервер"));
        QCOMPARE(window.list->onlineText(), QString());
        QCOMPARE(window.list->currentAddr(), QString());
        QCOMPARE(window.list->currentPort(), quint16(0));

        window.addQuiet(2);
        // Without a choice the join goes to the first server.
        QCOMPARE(window.list->currentAddr(), QStringLiteral("10.0.0.0"));
        // currentAddr and currentPort fall back to row 0 while currentIndex is still unset.
        QCOMPARE(window.list->currentPort(), quint16(9000));
        window.list->serverClicked(1);
        const QString unknown = QStringLiteral("<span style='color:#78668D'>Онлайн:</span> <span "
                                               "style='color:#54416D'>-/-</span>");
        // A chosen server with no report shows the dim -/- on the card.
        QCOMPARE(window.list->onlineText(), unknown);
        QCOMPARE(window.list->statusColor(), QColor(QStringLiteral("#54416D")));
        // A report without slots is no count either: never 0 of 1000.
        window.list->row(1)->infoUpdated(0, 0);
        QCOMPARE(window.list->onlineText(), unknown);
        window.list->row(1)->infoUpdated(12, 150);
        QCOMPARE(window.list->onlineText(), QStringLiteral("<span style='color:#78668D'>Онлайн:</span> <span "
                                                           "style='color:#00E0FF'>12</span><span "
                                                           "style='color:#78668D'>/150</span>"));
        QCOMPARE(window.list->statusColor(), QColor(QStringLiteral("#00E0FF")));
        QCOMPARE(window.list->currentAddr(), QStringLiteral("10.0.0.1"));
        QCOMPARE(window.list->currentPort(), quint16(9001));
    }

    // The three status files as the local server serves them; the choice is
    // made only when all three servers report players.
    void automaticChoiceFromLiveCounts_data()
    {
        // The replies are the contents of serv1, serv2, and so on, in order, with a null entry
        // meaning a server with no file.
        QTest::addColumn<QStringList>("replies");
        QTest::addColumn<int>("chosen");
        // 3 of 100 is the fewest players, so index 1 is taken and stored.
        QTest::newRow("fewest players") << QStringList{"15/200", "3/100", "9/50"} << 1;
        // The first and third tie on 7 players; the first of them is taken.
        QTest::newRow("first of equals") << QStringList{"7/200", "9/100", "7/50"} << 0;
        // One server reporting 0 players blocks the automatic choice, as does an unreadable reply
        // or a list of only two servers.
        QTest::newRow("one reports nobody") << QStringList{"15/200", "0/100", "9/50"} << -1;
        QTest::newRow("one unreadable") << QStringList{"15/200", "abc/def", "9/50"} << -1;
        QTest::newRow("only two servers") << QStringList{"15/200", "3/100"} << -1;
        // A server without a status number may be down: it is never taken
        // for the emptiest.
        QTest::newRow("and one without status") << QStringList{"50/200", "30/100", "10/50", QString()} << 2;
        QTest::newRow("without status first") << QStringList{QString(), "50/200", "30/100", "10/50"} << 3;
    }

    // Files and ports are handed out in the same order, so the n-th server with a reply reads serv
    // n and gets port 7770+n. A null reply gets port 7800, which has no status number. Each row
    // with a reply is waited on up to 15 seconds.
    void automaticChoiceFromLiveCounts()
    {
        QFETCH(QStringList, replies);
        QFETCH(int, chosen);
        int file = 0;
        for (const QString &reply : qAsConst(replies))
            if (!reply.isNull())
                writeFile(apiDir() + QStringLiteral("/serv%1.txt").arg(++file), reply.toLatin1());

        Window window;
        QSignalSpy clicked(window.list, &ServerList::onServerClicked);
        int status = 0;
        for (int i = 0; i < replies.size(); ++i)
            window.list->addElement(QStringLiteral("S%1").arg(i), QStringLiteral("127.0.0.1"),
                                    ushort(replies.at(i).isNull() ? 7800 : 7771 + status++));
        for (int i = 0; i < replies.size(); ++i) {
            if (!replies.at(i).isNull())
                QTRY_VERIFY_WITH_TIMEOUT(window.list->row(i)->players() >= 0, 15000);
        }

        QCOMPARE(window.list->currentIndex(), chosen);
        // An automatic choice emits onServerClicked once with its index and stores it; without one
        // nothing is stored and the read falls back to -1.
        QCOMPARE(clicked.count(), chosen < 0 ? 0 : 1);
        QSettings settings(userIni(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("SERVERS/Current"), -1).toInt(), chosen);
        if (chosen >= 0) {
            QCOMPARE(clicked.first().first().toInt(), chosen);
            QCOMPARE(window.list->title(), QStringLiteral("S%1").arg(chosen));
        } else {
            QCOMPARE(window.list->title(), QStringLiteral("Выберите сервер"));
        }
    }

    void aChoiceMadeIsNotOverridden()
    {
        // Counts 10, 7 and 4 out of 100 land after row 2 is already chosen by hand.
        Window window;
        window.addQuiet(3);
        window.list->serverClicked(2);
        for (int i = 0; i < 3; ++i)
            window.list->row(i)->infoUpdated(10 - i * 3, 100);
        QCOMPARE(window.list->currentIndex(), 2);
        window.list->serverClicked(0);
        // Row 1 now has the fewest players, yet the choice made by hand stays on row 0.
        window.list->row(1)->infoUpdated(1, 100);
        QCOMPARE(window.list->currentIndex(), 0);
    }

    void storedChoiceIsLoaded_data()
    {
        QTest::addColumn<QByteArray>("userIni");
        QTest::addColumn<int>("servers");
        QTest::addColumn<int>("current");
        // The stored index must fall within the servers present: 2 is valid for three servers but
        // not for two. Negative, non-numeric and missing values also leave no choice.
        QTest::newRow("third of three") << QByteArray("[SERVERS]\nCurrent=2\n") << 3 << 2;
        QTest::newRow("index 2 of two") << QByteArray("[SERVERS]\nCurrent=2\n") << 2 << -1;
        QTest::newRow("negative") << QByteArray("[SERVERS]\nCurrent=-3\n") << 3 << -1;
        QTest::newRow("not a number") << QByteArray("[SERVERS]\nCurrent=abc\n") << 3 << -1;
        QTest::newRow("no file") << QByteArray() << 3 << -1;
    }

    void storedChoiceIsLoaded()
    {
        QFETCH(QByteArray, userIni);
        QFETCH(int, servers);
        QFETCH(int, current);
        // The "no file" row writes nothing, and init's fresh folder holds no user.ini.
        if (!userIni.isEmpty())
            writeFile(this->userIni(), userIni);
        Window window;
        window.addQuiet(servers);
        QSignalSpy clicked(window.list, &ServerList::onServerClicked);
        window.list->loadCurrent();
        QCOMPARE(window.list->currentIndex(), current);
        // Loading a stored choice sets it without emitting onServerClicked.
        QCOMPARE(clicked.count(), 0);
        QCOMPARE(window.list->title(),
                 current < 0 ? QStringLiteral("Выберите сервер") : QStringLiteral("Server %1").arg(current));
        // The chosen row moves to the card, so the drop-down shows one row fewer.
        QCOMPARE(window.list->shownRowCount(), servers - (current < 0 ? 0 : 1));
        for (int i = 0; i < servers; ++i)
            QCOMPARE(window.list->row(i)->isSelected(), i == current);
    }

    void clickingARowChoosesItAndRemembersIt()
    {
        Window window;
        window.addQuiet(4);
        QSignalSpy clicked(window.list, &ServerList::onServerClicked);
        QVERIFY(!window.list->isExpanded());
        // A click in the middle of the 266x56 card opens the drop-down.
        QTest::mouseClick(window.list, Qt::LeftButton, Qt::NoModifier, QPoint(100, 28));
        QVERIFY(window.list->isExpanded());
        QVERIFY(window.list->popup()->isVisible());
        // The drop-down opens above the card.
        const QRect popup = window.list->popup()->geometry();
        QVERIFY2(popup.bottom() < window.place->y(), qPrintable(QString::number(popup.bottom())));
        QCOMPARE(popup.width(), 266);
        // Rows are 41 tall with 4 pixels between them, a pitch of 45. Four rows give 4*45-4 = 176.
        QCOMPARE(window.list->viewport()->height(), 45 * 4 - 4);
        QCOMPARE(shownRows(*window.list), (QStringList{"Server 0", "Server 1", "Server 2", "Server 3"}));
        // Row 3 sits at 3*45 = 135, inset 7 on each side: 266-14 = 252.
        QCOMPARE(window.list->row(3)->geometry(), QRect(7, 135, 252, 41));

        QTest::mouseClick(window.list->row(2), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.first().first().toInt(), 2);
        QCOMPARE(window.list->currentIndex(), 2);
        QVERIFY(!window.list->isExpanded());
        QVERIFY(!window.list->popup()->isVisible());
        // The click is written to user.ini at once, under SERVERS/Current.
        QCOMPARE(QSettings(userIni(), QSettings::IniFormat).value(QStringLiteral("SERVERS/Current")).toInt(), 2);
        QCOMPARE(window.list->title(), QStringLiteral("Server 2"));
        QCOMPARE(window.list->currentAddr(), QStringLiteral("10.0.0.2"));
        QCOMPARE(window.list->currentPort(), quint16(9002));

        // The chosen server is on the card, not in the list.
        window.list->toggleExpanded();
        QCOMPARE(shownRows(*window.list), (QStringList{"Server 0", "Server 1", "Server 3"}));
        // With row 2 hidden, row 3 moves up to 2*45 = 90.
        QCOMPARE(window.list->row(3)->geometry(), QRect(7, 90, 252, 41));
        // containsWidget is true for the list, its viewport and its rows, and false for the list's
        // outer parent.
        QVERIFY(window.list->containsWidget(window.list->row(0)));
        QVERIFY(window.list->containsWidget(window.list->viewport()));
        QVERIFY(window.list->containsWidget(window.list));
        QVERIFY(!window.list->containsWidget(&window.central));
        window.list->collapse();
        QVERIFY(!window.list->popup()->isVisible());
    }

    void oneServerCannotBeOpened()
    {
        Window window;
        window.addQuiet(1);
        // With one server the toggle does nothing; a second server lets it open.
        window.list->toggleExpanded();
        QVERIFY(!window.list->isExpanded());
        QVERIFY(!window.list->popup()->isVisible());
        window.addQuiet(1);
        window.list->toggleExpanded();
        QVERIFY(window.list->isExpanded());
    }

    void scrollingStopsAtWholeRows_data()
    {
        QTest::addColumn<int>("servers");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("lowest");
        // The viewport shows at most five rows: 5*45-4 = 221. Six rows are 266 tall, so the lowest
        // offset is 266-221 = -45. Seven with one chosen also show six rows.
        QTest::newRow("six, none chosen") << 6 << -1 << -45;
        QTest::newRow("six and a current one") << 7 << 3 << -45;
        // Five shown rows fit exactly, so nothing scrolls and the thumb stays hidden.
        QTest::newRow("five shown") << 6 << 0 << 0;
        // Nine rows are 9*45-4 = 401 tall, so the lowest offset is 221-401 = -180.
        QTest::newRow("nine") << 9 << -1 << -180;
    }

    void scrollingStopsAtWholeRows()
    {
        QFETCH(int, servers);
        QFETCH(int, current);
        QFETCH(int, lowest);
        Window window;
        window.addQuiet(servers);
        if (current >= 0)
            window.list->serverClicked(current);
        window.list->toggleExpanded();
        QCOMPARE(window.list->viewport()->height(), 221);
        QCOMPARE(window.list->scrollThumb()->isVisibleTo(window.list->popup()), lowest < 0);
        // Row 0 is the chosen one and hidden when current is 0, so row 1 receives the wheel then.
        QWidget *anyRow = window.list->row(current == 0 ? 1 : 0);

        wheel(anyRow, -120);
        // One notch moves one whole row of 45, never past the lowest offset. QTRY waits because
        // the offset may reach its target after the event returns.
        QTRY_COMPARE(window.list->listOffset(), std::max(-45, lowest));
        QCOMPARE(window.list->listContainer()->y(), window.list->listOffset());
        for (int i = 0; i < 10; ++i)
            wheel(anyRow, -120);
        QTRY_COMPARE(window.list->listOffset(), lowest);
        if (lowest < 0) {
            const QWidget *thumb = window.list->scrollThumb();
            // At the end of the list the thumb's bottom rests on the viewport's last pixel, 220,
            // and it is never under 20 tall.
            QCOMPARE(thumb->geometry().bottom(), 220);
            QVERIFY(thumb->height() >= 20);
        }
        wheel(window.list->viewport(), 120);
        // One notch back moves the list up a row, stopping at 0.
        QTRY_COMPARE(window.list->listOffset(), std::min(0, lowest + 45));

        // Reopening starts at the top again.
        window.list->collapse();
        window.list->toggleExpanded();
        QCOMPARE(window.list->listOffset(), 0);
    }

    void draggingTheListSnapsToARowAndChoosesNothing()
    {
        Window window;
        window.addQuiet(9);
        window.list->toggleExpanded();
        QSignalSpy clicked(window.list, &ServerList::onServerClicked);
        ServerWidget *row = window.list->row(3);

        // Under 5 pixels the list stays put and the release is a click.
        mouse(row, QEvent::MouseButtonPress, QPoint(20, 20));
        mouse(row, QEvent::MouseMove, QPoint(20, 16));
        QCOMPARE(window.list->listOffset(), 0);
        mouse(row, QEvent::MouseButtonRelease, QPoint(20, 16));
        QCOMPARE(clicked.count(), 1);

        window.list->toggleExpanded();
        row = window.list->row(4);
        mouse(row, QEvent::MouseButtonPress, QPoint(20, 20));
        // The list follows the pointer pixel for pixel while dragging: -70.
        mouse(row, QEvent::MouseMove, QPoint(20, 20 - 70));
        QCOMPARE(window.list->listOffset(), -70);
        mouse(row, QEvent::MouseButtonRelease, QPoint(20, 20 - 70));
        // On release it snaps to the nearest whole row: 70 is about 1.6 rows, so it rounds to 2
        // rows, or -90. A drag chooses nothing and leaves the drop-down open.
        QTRY_COMPARE(window.list->listOffset(), -90);
        QCOMPARE(clicked.count(), 1);
        QVERIFY(window.list->isExpanded());

        // Dragged far past the end, it rests on the last row.
        mouse(row, QEvent::MouseButtonPress, QPoint(20, 20));
        mouse(row, QEvent::MouseMove, QPoint(20, 20 - 1000));
        // Row 3 is now chosen and hidden, so eight rows show: 8*45-4 = 356, and the offset stops
        // at 221-356 = -135.
        QCOMPARE(window.list->listOffset(), -135);
        mouse(row, QEvent::MouseButtonRelease, QPoint(20, 20 - 1000));
        QTRY_COMPARE(window.list->listOffset(), -135);
    }

    void theThumbDragsTheList()
    {
        Window window;
        // Ten rows are 10*45-4 = 446 tall; the thumb is 221*221/446, about 110, and the list's
        // range is 446-221 = 225.
        window.addQuiet(10); // content 446, viewport 221: thumb 110, range 225
        window.list->toggleExpanded();
        QWidget *thumb = window.list->scrollThumb();
        QCOMPARE(thumb->height(), 110);
        mouse(thumb, QEvent::MouseButtonPress, QPoint(1, 5));
        // 70 of the thumb's 111 pixels of room is 142 of the list's 225.
        mouse(thumb, QEvent::MouseMove, QPoint(1, 5 + 70));
        // The thumb has 221-110 = 111 pixels of room. 70/111 of the 225 range is about 141.9, or
        // -142.
        QCOMPARE(window.list->listOffset(), -142);
        mouse(thumb, QEvent::MouseButtonRelease, QPoint(1, 5 + 70));
        // On release it snaps to 3 rows, -135, and the thumb follows: 135/225 of 111 is about
        // 66.6, or 67.
        QTRY_COMPARE(window.list->listOffset(), -135);
        QCOMPARE(thumb->y(), 67);
    }

    // Only a left-button release over the row chooses it.
    void onlyALeftReleaseOnTheRowChooses()
    {
        Window window;
        window.addQuiet(4);
        window.list->toggleExpanded();
        QSignalSpy clicked(window.list, &ServerList::onServerClicked);
        ServerWidget *row = window.list->row(1);
        // Right and middle clicks choose nothing.
        QTest::mouseClick(row, Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
        QTest::mouseClick(row, Qt::MiddleButton, Qt::NoModifier, QPoint(20, 20));
        // Pressed on the row, let go beside it (less than a drag's 5 pixels
        // up or down, so the list does not move).
        mouse(row, QEvent::MouseButtonPress, QPoint(20, 20));
        // The release lands 30 pixels right of the row, so it is not over the row and chooses
        // nothing.
        mouse(row, QEvent::MouseButtonRelease, QPoint(row->width() + 30, 22));
        QCOMPARE(clicked.count(), 0);
        QCOMPARE(window.list->currentIndex(), -1);
        QVERIFY(window.list->isExpanded());
        QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(window.list->currentIndex(), 1);
    }

    // A touchpad's small steps move their share of a row; whole notches
    // still move whole rows.
    void smallWheelStepsScrollTheirShare()
    {
        Window window;
        window.addQuiet(9);
        window.list->toggleExpanded();
        QWidget *row = window.list->row(0);
        // -40 is a third of a notch, so it moves a third of a row: 15 pixels.
        wheel(row, -40);
        QTRY_COMPARE(window.list->listOffset(), -15);
        wheel(row, -40);
        wheel(row, -40);
        QTRY_COMPARE(window.list->listOffset(), -45);
        wheel(row, -120);
        QTRY_COMPARE(window.list->listOffset(), -90);
        wheel(row, 20);
        // +20 is a sixth of a notch, 7.5 pixels up from -90, landing on -83. Small steps do not
        // snap to whole rows.
        QTRY_COMPARE(window.list->listOffset(), -83);
    }

    // The highlight is on the row under the pointer after the rows moved
    // beneath it, by the wheel or a drag.
    void hoverFollowsThePointerAfterAScroll()
    {
        Window window;
        window.addQuiet(9);
        window.list->toggleExpanded();
        // The real cursor is placed over row 1, and hover flags are set by hand because no enter
        // event is sent.
        QCursor::setPos(window.list->row(1)->mapToGlobal(QPoint(30, 20)));
        for (int i = 0; i < 9; ++i)
            window.list->row(i)->setHovered(i == 1);
        wheel(window.list->row(1), -120);
        QTRY_COMPARE(window.list->listOffset(), -45);
        // One notch moves row 2 under the unmoved cursor, and the highlight moves to it.
        QTRY_VERIFY(window.list->row(2)->isHovered());
        QVERIFY(!window.list->row(1)->isHovered());

        ServerWidget *pressed = window.list->row(2);
        mouse(pressed, QEvent::MouseButtonPress, QPoint(30, 20));
        mouse(pressed, QEvent::MouseMove, QPoint(30, 20 - 90));
        // Dragging 90 up from -45 gives -135, three rows down, so the cursor's slot now holds row
        // 4. Hover follows the cursor, not the pressed row.
        QCOMPARE(window.list->listOffset(), -135);
        QVERIFY(window.list->row(4)->isHovered());
        QVERIFY(!pressed->isHovered());
        mouse(pressed, QEvent::MouseButtonRelease, QPoint(30, 20 - 90));
        // Closes the drop-down; the release came after a drag, so nothing was chosen.
        window.list->collapse();
    }

    // Names come from the backend: markup in them is shown as text, and a
    // long name ends in "..." inside its box instead of running into the
    // count.
    void namesAreTextAndFitTheirBox()
    {
        Window window;
        const QString markup = QStringLiteral("<b>Big</b><img src=x><a href='http://x'>link</a>");
        const QString longName = QStringLiteral("Санкт-Петербург Северо-Западный 2");
        window.list->addElement(markup, QStringLiteral("10.0.0.1"), 9000);
        window.list->addElement(longName, QStringLiteral("10.0.0.2"), 9001);
        window.list->toggleExpanded();
        const auto labelShowing = [](QWidget *parent, const QString &start) -> QLabel * {
            for (QLabel *label : parent->findChildren<QLabel *>())
                if (label->text().startsWith(start))
                    return label;
            return nullptr;
        };
        // The label is found by its raw text, which is only possible if the markup is not
        // rendered.
        QLabel *shown = labelShowing(window.list->row(0), QStringLiteral("<b>"));
        QVERIFY(shown);
        QCOMPARE(shown->textFormat(), Qt::PlainText);
        // The label shows the elided name, so its text minus the three dots equals the start of
        // the markup.
        QCOMPARE(window.list->row(0)->shownName(), markup.left(shown->text().size() - 3) + QStringLiteral("..."));

        const QString elided = window.list->row(1)->shownName();
        QVERIFY2(elided.endsWith(QStringLiteral("...")) && elided.size() < longName.size(), qPrintable(elided));
        QLabel *name = labelShowing(window.list->row(1), elided);
        // The elided name's width in the label's font fits the label's width.
        QVERIFY(QFontMetrics(name->font()).horizontalAdvance(elided) <= name->width());

        window.list->serverClicked(0);
        QLabel *title = labelShowing(window.list, QStringLiteral("<b>"));
        QVERIFY(title);
        QCOMPARE(title->textFormat(), Qt::PlainText);
    }

    // However many rows, the status numbers are three: one query each.
    void rowsShareTheQueryOfTheirStatusNumber()
    {
        Window window;
        for (int i = 0; i < 30; ++i)
            window.list->addElement(QStringLiteral("S%1").arg(i), QStringLiteral("127.0.0.1"), ushort(7771 + i % 4));
        QSet<const ServerQuery *> queries;
        for (int i = 0; i < 30; ++i) {
            queries << window.list->row(i)->query();
            QCOMPARE(window.list->row(i)->query()->id(), ServerWidget::statusIdForPort(ushort(7771 + i % 4)));
        }
        // Four objects: one per status id 0..2, and one shared by every id -1 row.
        QCOMPARE(queries.size(), 4);
        // A row added after the first report shows it at once.
        writeFile(apiDir() + QStringLiteral("/serv1.txt"), "7/70");
        Window second;
        second.list->addElement(QStringLiteral("A"), QStringLiteral("127.0.0.1"), 7771);
        // Waits for the live query of serv1 to report 7 of 70.
        QTRY_VERIFY_WITH_TIMEOUT(second.list->row(0)->players() == 7, 15000);
        second.list->addElement(QStringLiteral("B"), QStringLiteral("127.0.0.1"), 7771);
        // A row added after the report gets both numbers without waiting, from the query it
        // shares.
        QCOMPARE(second.list->row(1)->players(), 7);
        QCOMPARE(second.list->row(1)->total(), 70);
    }

private:
    // Sits under the temporary root, is shared by every test, and is the folder the local server
    // serves.
    QString apiDir() const { return m_dir.path() + QStringLiteral("/api"); }
    // Lives in the per-test launcher folder, so each test starts with no stored choice.
    QString userIni() const { return m_launcher + QStringLiteral("/user.ini"); }
    static void writeFile(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(data), qint64(data.size()));
    }

    // A QTemporaryDir removes itself and its contents when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_launcher;
    // Counts launcher folders, so each test gets launcher1, launcher2, and so on.
    int m_launchers = 0;
    // The server process lives for the whole run and ends with the test object.
    std::unique_ptr<DevServerProcess> m_server;
};

// Creates the QApplication the widgets need, and then runs the test slots.
QTEST_MAIN(ServerListTest)
#include "tst_serverlist.moc"
