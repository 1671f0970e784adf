/*
 * Unit tests for the launcher's widget helpers: choosing a scale factor from the command line and
 * the screen size, scaling a widget tree, formatting the build date, drawing captions, progress
 * bars, animated and picture buttons, tinting images, and checking the bundled fonts and pictures.
 * initTestCase loads the UI resources once, before any test; the picture, skin and font tests read
 * from those resources. Each _data slot supplies rows to the test slot of the same name. The
 * helpers compare pixels with a tolerance and send mouse events straight to a widget.
 */
#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QRegularExpression>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "ui/animbgbutton.h"
#include "ui/builddate.h"
#include "ui/buttonskin.h"
#include "ui/customlabel.h"
#include "ui/fonts.h"
#include "ui/progressbarskin.h"
#include "ui/resources.h"
#include "ui/scaling.h"

namespace {
bool near(QRgb pixel, const QColor &expected, int tolerance = 12)
{
    // Only red, green and blue are compared, each within the tolerance; alpha is ignored. With the
    // default of 12, a red of 0xC8 against 0xCF (a difference of 7) still passes.
    return qAbs(qRed(pixel) - expected.red()) <= tolerance && qAbs(qGreen(pixel) - expected.green()) <= tolerance &&
           qAbs(qBlue(pixel) - expected.blue()) <= tolerance;
}

void sendMouse(QWidget *target, QEvent::Type type, const QPoint &pos)
{
    // A press carries the left button in its button state. A release reports the left button as
    // the one that changed but no buttons still held, as a real release does.
    QMouseEvent event(type, pos, target->mapToGlobal(pos), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the event synchronously and bypasses the event queue, so the button
    // reacts before the call returns.
    QApplication::sendEvent(target, &event);
}
} // namespace

class WidgetsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { initUiResources(); }

    void scaleFactor_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<double>("expected");
        const QString prog = QStringLiteral("kestrin-launcher");
        const QSize big(1920, 1040);
        // An accepted --scale wins over the screen. The rows accept 0.11 and 1, and reject 0.1,
        // 1.5, 2, text that is not a number, and an upper-case option name.
        QTest::newRow("0.5") << QStringList{prog, "--scale=0.5"} << big << 0.5;
        QTest::newRow("0.1 ignored") << QStringList{prog, "--scale=0.1"} << QSize(1280, 680) << 680.0 / 776.0;
        QTest::newRow("1.5 ignored") << QStringList{prog, "--scale=1.5"} << big << 1.0;
        QTest::newRow("abc then 0.8") << QStringList{prog, "--scale=abc", "--scale=0.8"} << big << 0.8;
        QTest::newRow("first valid wins") << QStringList{prog, "--scale=0.7", "--scale=0.9"} << big << 0.7;
        QTest::newRow("just above 0.1") << QStringList{prog, "--scale=0.11"} << big << 0.11;
        QTest::newRow("exactly 1") << QStringList{prog, "--scale=1"} << QSize(800, 600) << 1.0;
        QTest::newRow("case-sensitive") << QStringList{prog, "--SCALE=0.5"} << big << 1.0;
        QTest::newRow("large screen") << QStringList{prog} << big << 1.0;
        // Without an accepted option, the expected factor is the smaller of height/776 and
        // width/1440, capped at 1. For 1280x680, 680/776 ≈ 0.876 is below 1280/1440 ≈ 0.889. For
        // 1024x900, 1024/1440 ≈ 0.711 wins. For 1920x1040, both ratios exceed 1, so the factor is
        // 1.
        QTest::newRow("1280x680") << QStringList{prog} << QSize(1280, 680) << 680.0 / 776.0;
        QTest::newRow("narrow screen") << QStringList{prog} << QSize(1024, 900) << 1024.0 / 1440.0;
        QTest::newRow("ignored arg then screen") << QStringList{prog, "--scale=2"} << QSize(1280, 680) << 680.0 / 776.0;
    }

    void scaleFactor()
    {
        QFETCH(QStringList, args);
        QFETCH(QSize, screen);
        QFETCH(double, expected);
        // QCOMPARE on doubles compares fuzzily, so a ratio computed in another order still
        // matches.
        QCOMPARE(computeScaleFactor(args, screen), expected);
    }

    // Geometry stays; a font in points becomes the pixels those points have
    // at 96 DPI, so it no longer grows with the screen's DPI.
    void applyScaleAtOneKeepsGeometry()
    {
        QWidget window;
        window.setFixedSize(1440, 776);
        auto *child = new QLabel(&window);
        child->setGeometry(11, 21, 31, 41);
        child->setFont(QFont(QStringLiteral("Montserrat"), 10));
        applyScale(&window, 1.0);
        QCOMPARE(window.minimumSize(), QSize(1440, 776));
        QCOMPARE(window.maximumSize(), QSize(1440, 776));
        QCOMPARE(child->geometry(), QRect(11, 21, 31, 41));
        // 10 points at 96 DPI are 10 × 96 / 72 ≈ 13.3 pixels, stored as 13.
        QCOMPARE(child->font().pixelSize(), 13);
    }

    void applyScaleHalvesEverythingOnce()
    {
        QWidget window;
        window.setGeometry(0, 0, 1440, 776);
        window.setFont(QFont(QStringLiteral("Montserrat"), 10));
        auto *panel = new QWidget(&window);
        panel->setGeometry(11, 21, 31, 41);
        auto *nested = new QLabel(panel);
        nested->setGeometry(2, 2, 40, 20);
        QPixmap picture(40, 20);
        picture.fill(Qt::red);
        nested->setPixmap(picture);

        applyScale(&window, 0.5);
        // Halves are rounded up.
        QCOMPARE(panel->geometry(), QRect(6, 11, 16, 21));
        QCOMPARE(nested->geometry(), QRect(1, 1, 20, 10));
        // The label's pixmap is scaled along with its geometry, so a 40x20 picture becomes 20x10.
        QCOMPARE(nested->pixmap(Qt::ReturnByValue).size(), QSize(20, 10));
        // An inherited font is scaled once, not once per level: 10 points
        // are 13.3 pixels at 96 DPI, 6.7 at half size.
        QCOMPARE(window.font().pixelSize(), 7);
        QCOMPARE(nested->font().pixelSize(), 7);
        // Although the window was only given a geometry, after scaling it is fixed at half of
        // 1440x776.
        QCOMPARE(window.minimumSize(), QSize(720, 388));
        QCOMPARE(window.maximumSize(), QSize(720, 388));
    }

    void buildDate_data()
    {
        QTest::addColumn<QByteArray>("compilerDate");
        QTest::addColumn<QString>("expected");
        QTest::newRow("padded day") << QByteArray("Jan  5 2024") << "05.01.2024";
        QTest::newRow("december") << QByteArray("Dec 31 1999") << "31.12.1999";
        QTest::newRow("leap day") << QByteArray("Feb 29 2028") << "29.02.2028";
        QTest::newRow("september") << QByteArray("Sep 10 2026") << "10.09.2026";
        QTest::newRow("two-digit year") << QByteArray("Mar  7 24") << "07.03.2024";
        QTest::newRow("unknown month") << QByteArray("Foo  7 2024") << "";
        QTest::newRow("month not on boundary") << QByteArray("anF  7 2024") << "";
        QTest::newRow("garbage") << QByteArray("yesterday") << "";
    }

    void buildDate()
    {
        QFETCH(QByteArray, compilerDate);
        QFETCH(QString, expected);
        // The input uses the layout of the compiler's __DATE__, a month abbreviation and then a
        // space-padded day. The output is day.month.year with two-digit fields; a two-digit year
        // is put in the 2000s. An unknown month, a month not at the start, or unreadable text
        // gives an empty string.
        QCOMPARE(buildDateText(compilerDate.constData()), expected);
    }

    void buildDateOfThisBuild()
    {
        // Without an argument, the date of this binary's own build is used; it changes every
        // build, so only its shape is checked.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4}$")).match(buildDateText()).hasMatch());
    }

    void customLabelRendersAtItsScale()
    {
        QLabel parent;
        parent.resize(100, 20);
        CustomLabel label(&parent, 5.0f);
        label.setLabelText(QStringLiteral("Сервера"));
        // The label renders into an image five times its parent's size, 100x20 × 5 = 500x100, and
        // shows it scaled down to its own size.
        QCOMPARE(label.image().size(), QSize(500, 100));
        QCOMPARE(label.pixmap(Qt::ReturnByValue).size(), QSize(100, 20));
        // The label lets mouse events through to the widgets beneath it.
        QVERIFY(label.testAttribute(Qt::WA_TransparentForMouseEvents));
        // Shown smaller (a scaled-down window), the caption keeps its layout
        // and is only drawn smaller.
        label.resize(50, 10);
        label.render();
        // After a resize, the image keeps its original size, so the caption's layout is unchanged;
        // only the shown pixmap follows the new size.
        QCOMPARE(label.image().size(), QSize(500, 100));
        QCOMPARE(label.pixmap(Qt::ReturnByValue).size(), QSize(50, 10));
    }

    void customLabelDrawsItsText()
    {
        QLabel parent;
        parent.resize(100, 20);
        CustomLabel label(&parent, 5.0f);
        // With auto-render off, the colour and text changes do not each render; the explicit
        // render afterwards draws once with both applied.
        label.setAutoRender(false);
        label.setColor(Qt::white);
        label.setLabelText(QString());
        label.setAutoRender(true);
        label.render();
        // The lambda reads label.image() on every call, so it counts pixels of the latest render,
        // not a copy taken earlier.
        const auto opaquePixels = [&label] {
            int count = 0;
            for (int y = 0; y < label.image().height(); ++y)
                for (int x = 0; x < label.image().width(); ++x)
                    count += qAlpha(label.image().pixel(x, y)) > 0;
            return count;
        };
        QCOMPARE(opaquePixels(), 0);
        label.setLabelText(QStringLiteral("Text"));
        // Setting the text while auto-render is on re-renders by itself; no render call follows
        // it. More than 100 visible pixels shows that glyphs were drawn.
        QVERIFY(opaquePixels() > 100);
    }

    void progressBarFill_data()
    {
        QTest::addColumn<int>("fillWidth");
        QTest::addColumn<int>("x");
        QTest::addColumn<bool>("filled");
        QTest::newRow("empty, start") << 0 << 5 << false;
        QTest::newRow("tiny fill is a dot") << 2 << 5 << true;
        QTest::newRow("tiny fill, past the dot") << 2 << 20 << false;
        QTest::newRow("half, inside") << 200 << 190 << true;
        QTest::newRow("half, outside") << 200 << 215 << false;
        QTest::newRow("full, end") << 400 << 394 << true;
    }

    void progressBarFill()
    {
        QFETCH(int, fillWidth);
        QFETCH(int, x);
        QFETCH(bool, filled);
        QWidget track;
        track.resize(400, 10);
        auto *fill = new QWidget(&track);
        fill->setGeometry(0, 0, fillWidth, 10);
        // The fill widget is hidden, so any fill colour in the grabbed image comes from
        // ProgressBarSkin painting the track from the fill's geometry.
        fill->hide();
        new ProgressBarSkin(&track, fill);
        const QImage image = track.grab().toImage();
        // Row x is sampled at mid-height, y = 5. A 2-pixel fill still shows as a dot at x = 5 but
        // not at x = 20. A 200-pixel fill is coloured at 190 and not at 215. A full fill reaches
        // 394.
        QVERIFY(near(image.pixel(x, 5), filled ? QColor(0xCF, 0x45, 0xFF) : QColor(0x1F, 0x10, 0x31)));
    }

    void disabledAnimatedButtonIgnoresHover()
    {
        QPushButton button;
        button.setStyleSheet(QStringLiteral("border: none;"));
        AnimBgButton animation(&button);
        const QColor normal(31, 16, 49);
        const QColor hover(207, 69, 255);
        animation.setBackgroundColors(normal, hover);
        // The background colour is appended to the existing style sheet, so rules set earlier,
        // such as the border, are kept.
        QVERIFY(button.styleSheet().startsWith(QStringLiteral("border: none;")));
        QVERIFY(button.styleSheet().contains(QStringLiteral("background-color: rgba(31, 16, 49, 255);")));

        animation.setButtonEnabled(false);
        QVERIFY(!button.isEnabled());
        auto *opacity = qobject_cast<QGraphicsOpacityEffect *>(button.graphicsEffect());
        QVERIFY(opacity);
        // Disabling adds an opacity effect at half strength as the visual cue.
        QCOMPARE(opacity->opacity(), 0.5);
        const QString styleBefore = button.styleSheet();
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(&button, &enter);
        QTest::qWait(300);
        QCOMPARE(animation.color(), normal);
        // After an enter event and a 300 ms wait, the disabled button's colour and style sheet are
        // unchanged, so hover had no effect.
        QCOMPARE(button.styleSheet(), styleBefore);

        animation.setButtonEnabled(true);
        QVERIFY(button.isEnabled());
        opacity = qobject_cast<QGraphicsOpacityEffect *>(button.graphicsEffect());
        QVERIFY(opacity);
        QCOMPARE(opacity->opacity(), 1.0);
        QApplication::sendEvent(&button, &enter);
        // QTRY_COMPARE polls until the fade reaches the hover colour or QTest's default timeout
        // runs out.
        QTRY_COMPARE(animation.color(), hover);
        QVERIFY(button.styleSheet().contains(QStringLiteral("background-color: rgba(207, 69, 255, 255);")));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        QTRY_COMPARE(animation.color(), normal);
    }

    void quickLeaveFadesBackFromTheHoverColour()
    {
        QPushButton button;
        AnimBgButton animation(&button);
        const QColor normal(31, 16, 49);
        const QColor hover(207, 69, 255);
        animation.setBackgroundColors(normal, hover);
        animation.setBorderColors(normal, hover);
        QEvent enter(QEvent::Enter);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &enter);
        // The fade in starts from the normal colour, so right after the enter event nothing has
        // changed yet.
        QCOMPARE(animation.color(), normal);
        // Left before the fade in got anywhere: the fade out still runs its
        // whole way, from the hover colour, not from the colour reached.
        QApplication::sendEvent(&button, &leave);
        QCOMPARE(animation.color(), hover);
        QCOMPARE(animation.borderColor(), hover);
        QTRY_COMPARE(animation.color(), normal);
        QTRY_COMPARE(animation.borderColor(), normal);
        // The first fade was stopped: nothing takes the colour back to hover.
        QTest::qWait(300);
        QCOMPARE(animation.color(), normal);
        // The border colour is written into the style sheet alongside the background.
        QVERIFY(button.styleSheet().contains(QStringLiteral("border: 1px solid rgba(31, 16, 49, 255);")));
    }

    void glowGetsADropShadowOnHover()
    {
        QPushButton button;
        AnimBgButton animation(&button);
        animation.setGlowColors(QColor(207, 69, 255, 0), QColor(207, 69, 255, 200));
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(&button, &enter);
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(button.graphicsEffect());
        QVERIFY(shadow);
        // Hovering installs a drop-shadow graphics effect, blurred 20 pixels and centred, whose
        // colour then animates toward the hover glow.
        QCOMPARE(shadow->blurRadius(), 20.0);
        QCOMPARE(shadow->offset(), QPointF(0, 0));
        QTRY_COMPARE(shadow->color(), QColor(207, 69, 255, 200));
    }

    void pictureButtonShrinksWhilePressed_data()
    {
        QTest::addColumn<double>("pressScale");
        QTest::newRow("join button") << 0.85;
        QTest::newRow("menu button") << 1.0;
    }

    void pictureButtonShrinksWhilePressed()
    {
        QFETCH(double, pressScale);
        QPushButton button;
        ButtonSkin *skin = skinButton(&button, QStringLiteral(":/images/v2/btn_play.png"), 10, 20, 220, 72, QString(),
                                      QStringLiteral(":/images/v2/btn_play.png"), pressScale, 25, 0);
        // skinButton places the button at the given rectangle and leaves its text empty, so only
        // the picture is shown.
        QCOMPARE(button.geometry(), QRect(10, 20, 220, 72));
        QVERIFY(button.text().isEmpty());
        QVERIFY(!skin->shownPicture().isNull());
        const qint64 normalKey = skin->shownPicture().cacheKey();
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(&button, &enter);
        // The hover picture is made by lightening the normal one.
        QVERIFY(skin->shownPicture().cacheKey() != normalKey);

        sendMouse(&button, QEvent::MouseButtonPress, QPoint(50, 30));
        // Pressing animates the scale toward pressScale. The 120 ms wait then confirms it holds
        // while the button stays down. With pressScale 1.0 the scale never leaves 1, so the same
        // checks pass at once.
        QTRY_COMPARE(skin->currentScale(), pressScale);
        QTest::qWait(120);
        QCOMPARE(skin->currentScale(), pressScale);
        sendMouse(&button, QEvent::MouseButtonRelease, QPoint(50, 30));
        // Release animates the scale back to full size.
        QTRY_COMPARE(skin->currentScale(), 1.0);
    }

    void lightenAndDarkenKeepAlpha()
    {
        QImage image(3, 1, QImage::Format_ARGB32);
        image.setPixel(0, 0, qRgba(0, 0, 0, 0));
        image.setPixel(1, 0, qRgba(100, 50, 0, 255));
        image.setPixel(2, 0, qRgba(200, 100, 50, 128));
        const QImage lighter = lightenImage(image, 25);
        QCOMPARE(lighter.pixel(0, 0), qRgba(0, 0, 0, 0));
        // Lightening by 25 matches QColor::lighter(125), 100 plus the amount as a percentage. The
        // fully transparent pixel stays as it was, and alpha is kept.
        QCOMPARE(lighter.pixel(1, 0), QColor(100, 50, 0).lighter(125).rgba());
        QCOMPARE(qAlpha(lighter.pixel(2, 0)), 128);
        const QImage darker = darkenImage(image, 20);
        QCOMPARE(darker.pixel(1, 0), qRgba(80, 40, 0, 255));
        // Darkening by 20 keeps 80 percent of each channel, 100, 50, 0 → 80, 40, 0 and 200, 100,
        // 50 → 160, 80, 40, with alpha unchanged. An amount over 100, such as 150, gives black
        // rather than wrapping.
        QCOMPARE(darker.pixel(2, 0), qRgba(160, 80, 40, 128));
        QCOMPARE(darkenImage(image, 150).pixel(1, 0), qRgba(0, 0, 0, 255));
    }

    void fontsShipMontserratOnly()
    {
        QCOMPARE(applicationFontFiles().size(), 13);
        // Both counts are fixed, so adding or removing a bundled font file makes this test fail.
        QCOMPARE(registerApplicationFonts(), 7);
        QVERIFY(QFontDatabase().families().contains(QStringLiteral("Montserrat")));
        QVERIFY(QFile::exists(QStringLiteral(":/fonts/Montserrat-ExtraBold.ttf")));
        // The fonts are compiled in, so their licence travels with them.
        QVERIFY(QFile::exists(QStringLiteral(":/fonts/OFL.txt")));
    }

    void everyNamedPictureExists_data()
    {
        QTest::addColumn<QString>("path");
        const char *names[] = {"favicon.png",
                               "info.png",
                               "alert.png",
                               "error.png",
                               "beta0.png",
                               "beta1.png",
                               "beta2.png",
                               "v2/bg_main.png",
                               "v2/panel_left.png",
                               "v2/panel_bottom.png",
                               "v2/logo.png",
                               "v2/title.png",
                               "v2/news_title.png",
                               "v2/player_card_clean.png",
                               "v2/btn_play.png",
                               "v2/menu_forum.png",
                               "v2/menu_forum_hover.png",
                               "v2/menu_account.png",
                               "v2/menu_account_hover.png",
                               "v2/menu_support.png",
                               "v2/menu_support_hover.png",
                               "v2/menu_settings.png",
                               "v2/menu_settings_hover.png",
                               "v2/win_min.png",
                               "v2/win_min_hover.png",
                               "v2/win_close.png",
                               "v2/win_close_hover.png",
                               "v2/btn_fix_game.png",
                               "v2/btn_fix_game_hover.png",
                               "v2/btn_save.png",
                               "v2/btn_back.png",
                               "v2/icon_gear.png",
                               "v2/server_card_plain.png",
                               "v2/server_row_plain.png",
                               "v2/server_row_plain_hover.png"};
        for (const char *name : names)
            QTest::newRow(name) << QStringLiteral(":/images/") + QLatin1String(name);
    }

    void everyNamedPictureExists()
    {
        QFETCH(QString, path);
        // QPixmap is null when the resource is missing or cannot be decoded.
        QVERIFY(!QPixmap(path).isNull());
    }
};

QTEST_MAIN(WidgetsTest)
#include "tst_widgets.moc"
