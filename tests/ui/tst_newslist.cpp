/*
 * Tests the news list widget on its own, checking how records are shortened, the scroll geometry,
 * thumb dragging, the card reveal, picture processing, label styling and which links may open.
 * Each test builds a NewsList inside a host widget and adds records with addNews; only buildCards
 * turns those records into on-screen cards. Most hosts are 469 pixels tall, and the expected sizes
 * below are worked out from that height. initTestCase routes every scheme a link could use to the
 * UrlRecorder, and init clears what it recorded before each test.
 */
#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QWheelEvent>

#include <memory>

#include "ui/customlabel.h"
#include "ui/fonts.h"
#include "ui/newslist.h"
#include "ui/resources.h"

namespace {
// Stands in for the system browser: every scheme a test link uses is routed
// here, so a link that got past the view would show up in `opened`.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Every URL that QDesktopServices handed over, in order; init empties it before each test.
    QList<QUrl> opened;
public slots:
    // Must stay a slot: setUrlHandler is given only this method's name and invokes it through the
    // meta-object system.
    void open(const QUrl &url) { opened << url; }
};

// "c" is listed because QUrl reads a drive path such as "C:\..." as a URL with the scheme "c", so
// such a path would also reach the recorder if the view let it through.
const QStringList kRoutedSchemes{QStringLiteral("http"),   QStringLiteral("https"), QStringLiteral("file"),
                                 QStringLiteral("mailto"), QStringLiteral("c"),     QStringLiteral("javascript"),
                                 QStringLiteral("steam")};

void wheel(QWidget *target, int delta)
{
    const QPoint pos(10, 10);
    // The angle delta is (0, delta); -120 is one wheel notch scrolling down and +120 one notch up.
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

void mouse(QWidget *target, QEvent::Type type, const QPoint &pos)
{
    // A release carries no held buttons, while a press or move carries the left button, so a move
    // after a press counts as a drag.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, target->mapToGlobal(pos), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}
} // namespace

class NewsListTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initUiResources();
        registerApplicationFonts();
        for (const QString &scheme : kRoutedSchemes)
            QDesktopServices::setUrlHandler(scheme, &m_browser, "open");
    }

    void cleanupTestCase()
    {
        // The handlers point at m_browser, which is destroyed with the test object, so they are
        // removed before that happens.
        for (const QString &scheme : kRoutedSchemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    void init() { m_browser.opened.clear(); }

    void recordsAreShortened_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shownCaption");
        QTest::addColumn<QString>("shownText");
        // 29 characters plus '!' make exactly 30, the longest caption that is kept whole; t160 is
        // the longest text kept whole.
        const QString c30 = QString(29, QChar(0x0416)) + QLatin1Char('!');
        const QString t160 = QString(160, QLatin1Char('t'));
        QTest::newRow("at the limits") << c30 << t160 << c30 << t160;
        // One character over either limit cuts the value back to the limit and appends "...".
        QTest::newRow("one over") << c30 + QLatin1Char('x') << t160 + QLatin1Char('y') << c30 + QStringLiteral("...")
                                  << t160 + QStringLiteral("...");
        QTest::newRow("empty") << QString() << QString() << QString() << QString();
    }

    void recordsAreShortened()
    {
        QFETCH(QString, caption);
        QFETCH(QString, text);
        QWidget host;
        NewsList news(&host);
        QCOMPARE(news.addNews(caption, text, QStringLiteral("01.02.2026"), QStringLiteral("https://a.example/")), 0u);
        const NewsRecord record = news.record(0);
        QTEST(record.caption, "shownCaption");
        QTEST(record.text, "shownText");
        QCOMPARE(record.date, QStringLiteral("01.02.2026"));
    }

    void theLoaderThreadAddsRecordsWithoutCards()
    {
        QWidget host;
        NewsList news(&host);
        QList<uint> indices;
        // Calls addNews from a second thread; the indices it returns must still be 0 to 49 in the
        // order of the calls.
        std::unique_ptr<QThread> loader(QThread::create([&] {
            for (int i = 0; i < 50; ++i)
                indices << news.addNews(QString::number(i), QString(), QString(), QString());
        }));
        loader->start();
        QVERIFY(loader->wait(10000));
        QCOMPARE(indices.size(), 50);
        for (int i = 0; i < indices.size(); ++i)
            QCOMPARE(indices.at(i), uint(i));
        QCOMPARE(news.recordCount(), 50);
        QCOMPARE(news.record(49).caption, QStringLiteral("49"));
        // Records alone make nothing on screen.
        QCOMPARE(news.cardCount(), 0);
    }

    void contentHeightAndScrollRange_data()
    {
        QTest::addColumn<int>("cards");
        QTest::addColumn<int>("contentHeight");
        QTest::addColumn<bool>("scrollBar");
        QTest::addColumn<int>("thumbLength");
        QTest::addColumn<int>("lowestOffset");
        // The card pitch is 161, so content height is 161 times the card count. Three cards give
        // 483, which is 14 more than the 469-pixel view, so the list can scroll to -14. The thumb
        // length is 469*469/contentHeight, rounded: 455 for three cards and 137 for ten.
        QTest::newRow("two") << 2 << 322 << false << 469 << 0;
        QTest::newRow("three") << 3 << 483 << true << 455 << -14;
        QTest::newRow("ten") << 10 << 1610 << true << 137 << -1141;
    }

    void contentHeightAndScrollRange()
    {
        QFETCH(int, cards);
        QFETCH(int, lowestOffset);
        QWidget host;
        host.resize(300, 469);
        NewsList news(&host);
        addCards(news, cards);
        news.buildCards();
        QTEST(news.contentHeight(), "contentHeight");
        QTEST(news.isScrollBarVisible(), "scrollBar");
        QTEST(news.thumbLength(), "thumbLength");

        // Far more wheel than content: the list stops at its last card and
        // comes back to exactly the top.
        for (int i = 0; i < 20; ++i)
            wheel(news.card(0), -120);
        // QTRY is used because the offset may reach its end over several events rather than at
        // once.
        QTRY_COMPARE(news.scrollOffset(), lowestOffset);
        // At the bottom the thumb sits at the end of its track: 469 minus the thumb length, which
        // for ten cards is 332.
        if (news.isScrollBarVisible())
            QCOMPARE(news.thumbPosition(), 469 - news.thumbLength());
        // These notches go to the list itself rather than to a card, so both ways of receiving the
        // wheel are covered.
        for (int i = 0; i < 20; ++i)
            wheel(&news, 120);
        QTRY_COMPARE(news.scrollOffset(), 0);
        QCOMPARE(news.thumbPosition(), 0);
    }

    void theThumbDragsTheContent()
    {
        QWidget host;
        host.resize(300, 469);
        NewsList news(&host);
        addCards(news, 10);
        news.buildCards();
        auto *track = news.findChild<QWidget *>(QStringLiteral("newsScrollTrack"));
        QVERIFY(track);

        // A press on the track below the thumb centres the thumb there; with
        // a thumb of 137 that is past the end, so the list is at its bottom.
        mouse(track, QEvent::MouseButtonPress, QPoint(3, 400));
        // Centring a 137-pixel thumb on y=400 would put its top at 332, which is already the end
        // of the track, so the list sits at its lowest offset.
        QCOMPARE(news.scrollOffset(), -1141);
        QCOMPARE(news.thumbPosition(), 332);
        // Half the thumb's room up is half the content's range.
        mouse(track, QEvent::MouseMove, QPoint(3, 400 - 166));
        QCOMPARE(news.thumbPosition(), 166);
        // 166 is half of the 332-pixel thumb room, so the offset is half of -1141, giving -570.5,
        // which is expected as -571.
        QCOMPARE(news.scrollOffset(), -571);
        mouse(track, QEvent::MouseButtonRelease, QPoint(3, 234));
        // After the release the track has no drag in progress, so a move changes nothing.
        mouse(track, QEvent::MouseMove, QPoint(3, 10));
        QCOMPARE(news.scrollOffset(), -571);
    }

    void cardsSlideInOneAfterAnother()
    {
        QWidget host;
        host.resize(300, 469);
        host.show();
        NewsList news(&host);
        news.show();
        addCards(news, 3);
        news.buildCards();
        news.startReveal();
        for (int i = 0; i < 3; ++i)
            QVERIFY(!news.isCardRevealed(i));
        // The first and last cards are awaited and the middle one is then checked directly, so the
        // cards are expected to reveal in order.
        QTRY_VERIFY(news.isCardRevealed(0));
        QTRY_VERIFY(news.isCardRevealed(2));
        QVERIFY(news.isCardRevealed(1));
        for (int i = 0; i < 3; ++i) {
            QTRY_COMPARE(news.card(i)->pos(), QPoint(0, 161 * i));
            // 161 minus the 147-pixel card height leaves the 14-pixel gap between cards.
            QCOMPARE(news.card(i)->size(), QSize(261, 147));
        }
    }

    void picturesAreRoundedAndDarkenedBelow()
    {
        QWidget host;
        host.resize(300, 469);
        NewsList news(&host);
        addCards(news, 2);
        news.buildCards();
        QImage picture(800, 300, QImage::Format_RGB32);
        picture.fill(QColor(200, 220, 240));

        // Index 5 is beyond the two cards and must be ignored; a null image leaves a card with no
        // picture.
        news.setNewsImage(5, picture);
        news.setNewsImage(1, QImage());
        QVERIFY(news.cardPicture(1).isNull());

        news.setNewsImage(1, picture);
        const QImage shown = news.cardPicture(1);
        QCOMPARE(shown.size(), QSize(261, 147));
        // A transparent corner pixel shows that the picture is rounded; the colour at y=20 is
        // unchanged, while the bottom row is darkened.
        QCOMPARE(qAlpha(shown.pixel(0, 0)), 0);
        const QColor top = shown.pixelColor(130, 20);
        const QColor bottom = shown.pixelColor(130, 146);
        QCOMPARE(top, QColor(200, 220, 240));
        QVERIFY2(bottom.blue() < 60 && bottom.red() < 40, qPrintable(bottom.name()));
        // Only card 1 received a picture, so card 0 has none.
        QVERIFY(news.cardPicture(0).isNull());
    }

    // The card's texts are plain white, markup included as text; a long
    // date wraps in its box instead of running out of it.
    void cardTextsArePlainWhite()
    {
        QWidget host;
        host.resize(300, 469);
        NewsList news(&host);
        news.addNews(QStringLiteral("<b>Caption</b>"), QStringLiteral("<i>Short</i> text"),
                     QStringLiteral("13 декабря 2026 года"), QStringLiteral("https://news.example/"));
        news.buildCards();
        const auto label = [&news](const QString &text) -> CustomLabel * {
            for (CustomLabel *candidate : news.card(0)->findChildren<CustomLabel *>())
                if (candidate->labelText() == text)
                    return candidate;
            return nullptr;
        };
        // The markup must appear unchanged as label text, which shows the labels do not render it.
        for (const QString &text : {QStringLiteral("<b>Caption</b>"), QStringLiteral("<i>Short</i> text"),
                                    QStringLiteral("13 декабря 2026 года")}) {
            CustomLabel *shown = label(text);
            QVERIFY2(shown, qPrintable(text));
            QCOMPARE(shown->color(), QColor(Qt::white));
            QVERIFY(shown->labelAlignment() & Qt::TextWordWrap);
        }
    }

    void onlyWebLinksReachTheBrowser_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QStringLiteral("https://news.example/post/7") << true;
        QTest::newRow("http") << QStringLiteral("http://news.example/post/8") << true;
        QTest::newRow("local program") << QStringLiteral("file:///usr/bin/xterm") << false;
        QTest::newRow("drive path") << QStringLiteral("C:\\Windows\\System32\\calc.exe") << false;
        QTest::newRow("script") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("custom scheme") << QStringLiteral("steam://run/1") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void onlyWebLinksReachTheBrowser()
    {
        QFETCH(QString, link);
        QFETCH(bool, opened);
        QWidget host;
        host.resize(300, 469);
        NewsList news(&host);
        news.addNews(QStringLiteral("Caption"), QStringLiteral("Text"), QStringLiteral("Date"), link);
        news.buildCards();

        // (100, 70) lies inside the 261x147 card, so this click counts as a click on the card.
        QTest::mouseClick(news.card(0), Qt::LeftButton, Qt::NoModifier, QPoint(100, 70));
        QCOMPARE(m_browser.opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(m_browser.opened.first(), QUrl(link));
    }

    void aReleaseOutsideTheCardOpensNothing()
    {
        QWidget host;
        host.resize(300, 469);
        NewsList news(&host);
        addCards(news, 1);
        news.buildCards();
        mouse(news.card(0), QEvent::MouseButtonPress, QPoint(100, 70));
        // y=200 is below the card's 147-pixel height, so the release is outside the card and
        // nothing opens.
        mouse(news.card(0), QEvent::MouseButtonRelease, QPoint(100, 200));
        QVERIFY(m_browser.opened.isEmpty());
    }

private:
    static void addCards(NewsList &news, int count)
    {
        for (int i = 0; i < count; ++i)
            news.addNews(QStringLiteral("Caption %1").arg(i), QStringLiteral("Text"), QStringLiteral("01.01.2026"),
                         QStringLiteral("https://news.example/%1").arg(i));
    }

    UrlRecorder m_browser;
};

QTEST_MAIN(NewsListTest)
#include "tst_newslist.moc"
