/*
 * Qt Test suite that checks the launcher's main window, message dialog and beta dialog while HOME
 * points at a temporary folder. initTestCase redirects HOME, sets the launcher directory beneath
 * it and loads resources and fonts once for the whole run. init then wipes and recreates the user
 * files folder before every test, so no options file carries over between tests. Tests that open a
 * modal dialog call whenModal before the blocking showAndWait call, because that call only returns
 * once the dialog has closed. Data-driven tests pair each *_data function with the columns its
 * test reads through QFETCH.
 */
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QValidator>

#include <cmath>

#include <functional>

#include "core/edition.h"
#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "launch/optionsfile.h"
#include "platform/clientregistry.h"
#include "ui/betadialog.h"
#include "ui/customlabel.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/messagedialog.h"
#include "ui/resources.h"
#include "ui/scaling.h"

namespace {
// Appended to the temporary home; listva.cfg, the options file, is expected inside this folder.
const QString kUserFiles = QStringLiteral("/Documents/GTA San Andreas User Files");

// Runs action on the modal dialog once it is open.
void whenModal(const std::function<void(QDialog *)> &action)
{
    // Polls every 20 ms and reschedules itself until a QDialog is the active modal widget, with no
    // retry limit. The action is captured by value because later retries run after the caller's
    // frame may be gone.
    QTimer::singleShot(20, [action] {
        // qobject_cast yields null both when no modal widget exists and when it is not a QDialog;
        // either case retries.
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            action(dialog);
        else
            whenModal(action);
    });
}

// Delivers a synthetic mouse event synchronously, so the caller can check window positions right
// after each call.
void sendMouse(QWidget *target, QEvent::Type type, const QPoint &globalPos, Qt::MouseButtons buttons)
{
    // The position is converted to target-local coordinates. The event's button is always
    // LeftButton, and `buttons` says whether it is held, so a move with NoButton simulates
    // hovering after release.
    QMouseEvent event(type, target->mapFromGlobal(globalPos), globalPos, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}
} // namespace

class WindowTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before all tests; a failed QVERIFY here aborts the whole run.
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // HOME is set before anything resolves paths from it. XDG_CONFIG_HOME is cleared so
        // configuration paths also fall back under the temporary HOME.
        qputenv("HOME", m_home.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        setLauncherDir(m_home.path() + QStringLiteral("/launcher"));
        initUiResources();
        registerApplicationFonts();
    }

    void init()
    {
        // Each test starts from a game folder with no options file.
        QDir(m_home.path() + kUserFiles).removeRecursively();
        // mkpath recreates the missing parents too, and removeRecursively above does not fail when
        // the folder is absent.
        QVERIFY(QDir().mkpath(m_home.path() + kUserFiles));
    }

    void constructionPreparesTheWindow()
    {
        MainWindow window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Korvane Launcher"));
        // Construction alone must create both edition folders; Edition::classic maps to the rorov
        // one.
        QVERIFY(QDir(m_home.path() + QStringLiteral("/launcher/rorov")).exists());
        QVERIFY(QDir(m_home.path() + QStringLiteral("/launcher/velora")).exists());
        QCOMPARE(window.gameDir(Edition::classic()), m_home.path() + QStringLiteral("/launcher/rorov"));
        QCOMPARE(window.options().optionsFilePath(), m_home.path() + kUserFiles + QStringLiteral("/listva.cfg"));
        auto *join = window.findChild<QPushButton *>(QStringLiteral("btnJoinGame"));
        // Join stays disabled until syncerFinish(true) marks the game ready, as
        // readyStateEnablesJoin checks.
        QVERIFY(!join->isEnabled());
        QVERIFY(window.findChild<QWidget *>(QStringLiteral("overlayWidget"))->isHidden());
        auto *left = window.findChild<CustomLabel *>(QStringLiteral("leftProgressText"));
        QCOMPARE(left->labelText(), QStringLiteral("Загрузка списка серверов и новостей..."));
        // The offscreen screen is smaller than the design size.
        const double scale = window.scaleFactor();
        QVERIFY(scale < 1.0);
        // Expected size is the 1440 x 776 design size times the scale. The 1e-9 lifts a product
        // that floating error leaves just under .5, so qRound still rounds it up.
        QCOMPARE(window.size(), QSize(qRound(1440 * scale + 1e-9), qRound(776 * scale + 1e-9)));
        auto *field = window.findChild<QLineEdit *>(QStringLiteral("nicknameField"));
        QCOMPARE(field->placeholderText(), QStringLiteral("Имя_Фамилия"));
        QVERIFY(field->validator());
        QString text = QStringLiteral("Иван");
        int pos = 0;
        // validate needs a position argument, but it is not checked. Cyrillic letters are rejected
        // outright, while Latin letters joined by an underscore are accepted.
        QCOMPARE(field->validator()->validate(text, pos), QValidator::Invalid);
        text = QStringLiteral("Ivan_Petrov");
        QCOMPARE(field->validator()->validate(text, pos), QValidator::Acceptable);
    }

    // The window sanitises the stored registry name. Every row matches dropping characters other
    // than Latin letters and underscores, then trimming underscores at both ends. For example,
    // "Ivan_Петров" loses Петров, and the trailing underscore of "Ivan_" goes.
    void nicknameFromRegistry_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("underscores at both ends") << "__Ivan_Petrov__"
                                                  << "Ivan_Petrov";
        QTest::newRow("cyrillic only") << "Иван_Петров"
                                       << "";
        QTest::newRow("mixed scripts") << "Ivan_Петров"
                                       << "Ivan";
        QTest::newRow("blanks and digits removed") << " Ivan Petrov 99 "
                                                   << "IvanPetrov";
        QTest::newRow("only underscores") << "____"
                                          << "";
        QTest::newRow("plain") << "John_Smith"
                               << "John_Smith";
    }

    void nicknameFromRegistry()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        // Written before the window exists because the field is filled during construction.
        QVERIFY(ClientRegistry::setValue(QStringLiteral("player_name"), stored));
        MainWindow window;
        QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("nicknameField"))->text(), shown);
    }

    // Fraction is current/maximum capped at 1, and a zero maximum gives 0. The percent text rounds
    // while the fraction does not: 1/200 is 0.5 % shown as "1%", and 999/1000 shows "100%" yet
    // still counts as running. In the last row, 1/(2^64-1) is about 5e-20, so the fill floors to
    // 0.
    void progressState_data()
    {
        QTest::addColumn<quint64>("current");
        QTest::addColumn<quint64>("maximum");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("percent");
        QTest::newRow("0 of 0") << quint64(0) << quint64(0) << 0.0 << "0%";
        QTest::newRow("5 of 10") << quint64(5) << quint64(10) << 0.5 << "50%";
        QTest::newRow("20 of 10 is capped") << quint64(20) << quint64(10) << 1.0 << "100%";
        QTest::newRow("rounds half up") << quint64(1) << quint64(200) << 0.005 << "1%";
        QTest::newRow("just below full") << quint64(999) << quint64(1000) << 0.999 << "100%";
        QTest::newRow("huge values") << quint64(1) << quint64(0xFFFFFFFFFFFFFFFFull) << 0.0 << "0%";
    }

    void progressState()
    {
        QFETCH(quint64, current);
        QFETCH(quint64, maximum);
        QFETCH(double, fraction);
        QFETCH(QString, percent);
        MainWindow window;
        auto *track = window.findChild<QWidget *>(QStringLiteral("progressBarWidget"));
        auto *fill = window.findChild<QWidget *>(QStringLiteral("progressBarLayer"));
        auto *state1 = window.findChild<QLabel *>(QStringLiteral("progressBarState1"));
        auto *state2 = window.findChild<QLabel *>(QStringLiteral("progressBarState2"));
        // Kept so the test can confirm that only the fill's width changes.
        const QRect fillBefore = fill->geometry();
        window.syncerSetProgressState(current, maximum);

        // Fill width is floor(track width × fraction). For example, a 600-pixel track at 0.999
        // gives 599, not 600.
        QCOMPARE(fill->width(), int(std::floor(track->width() * fraction)));
        QCOMPARE(fill->x(), fillBefore.x());
        QCOMPARE(fill->height(), fillBefore.height());
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("percentLabel"))->text(), percent);
        // "Running" means below a full fraction, not below a "100%" label. The row 999 of 1000
        // therefore keeps the track and the second state label visible.
        const bool running = fraction < 1.0;
        QCOMPARE(track->isHidden(), !running);
        QCOMPARE(state2->isHidden(), !running);
        const double scale = window.scaleFactor();
        // Design rects are scaled by scaledRect. When finished, the label moves 9 design pixels
        // down and grows from 22 to 30 high.
        QCOMPARE(state1->geometry(), scaledRect(running ? QRect(456, 679, 333, 22) : QRect(456, 688, 333, 30), scale));
        auto *left = window.findChild<CustomLabel *>(QStringLiteral("leftProgressText"));
        QCOMPARE(left->labelFont().pixelSize(), running ? 75 : 100);
        // The left progress label is resized to match progressBarState1 in both layouts.
        QCOMPARE(left->size(), state1->size());

        // Back below 100 % the running layout returns.
        window.syncerSetProgressState(1, 10);
        // Going back from finished to 1/10 must restore the running layout.
        QVERIFY(!track->isHidden());
        QCOMPARE(state1->geometry(), scaledRect(QRect(456, 679, 333, 22), scale));
        QCOMPARE(left->labelFont().pixelSize(), 75);
    }

    // A QPixmap cacheKey changes when a new pixmap is set. Equal keys therefore show the label was
    // not re-rendered for identical text.
    void sameProgressTextIsNotRedrawn()
    {
        MainWindow window;
        auto *left = window.findChild<CustomLabel *>(QStringLiteral("leftProgressText"));
        auto *right = window.findChild<CustomLabel *>(QStringLiteral("rightProgressText"));
        window.syncerSetProgressText(QStringLiteral("Проверка файлов..."), QStringLiteral("12 / 300"));
        QCOMPARE(left->labelText(), QStringLiteral("Проверка файлов..."));
        QCOMPARE(right->labelText(), QStringLiteral("12 / 300"));
        const qint64 leftKey = left->pixmap(Qt::ReturnByValue).cacheKey();
        const qint64 rightKey = right->pixmap(Qt::ReturnByValue).cacheKey();
        window.syncerSetProgressText(QStringLiteral("Проверка файлов..."), QStringLiteral("12 / 300"));
        QCOMPARE(left->pixmap(Qt::ReturnByValue).cacheKey(), leftKey);
        QCOMPARE(right->pixmap(Qt::ReturnByValue).cacheKey(), rightKey);
        // Only the right text changes here, so only the right label gets a new pixmap.
        window.syncerSetProgressText(QStringLiteral("Проверка файлов..."), QStringLiteral("13 / 300"));
        QCOMPARE(left->pixmap(Qt::ReturnByValue).cacheKey(), leftKey);
        QVERIFY(right->pixmap(Qt::ReturnByValue).cacheKey() != rightKey);
    }

    void longProgressTextIsElided()
    {
        MainWindow window;
        auto *left = window.findChild<CustomLabel *>(QStringLiteral("leftProgressText"));
        // 200 x's guarantee the text cannot fit without eliding.
        const QString longText = QStringLiteral("Загрузка: ") + QString(200, QLatin1Char('x'));
        window.syncerSetProgressText(longText, QString());
        // U+2026 is the single-character ellipsis appended by the elision.
        QVERIFY(left->labelText().endsWith(QChar(0x2026)));
        QFont font(QStringLiteral("Montserrat"));
        font.setPixelSize(75);
        // Measured in 75-pixel Montserrat, the elided text must fall between 4 and 5 times 333,
        // the design width of progressBarState1. This checks it is cut close to that limit rather
        // than far short of it.
        QVERIFY(QFontMetrics(font).horizontalAdvance(left->labelText()) <= 5 * 333);
        QVERIFY(QFontMetrics(font).horizontalAdvance(left->labelText()) > 4 * 333);
    }

    void readyStateEnablesJoin()
    {
        MainWindow window;
        auto *join = window.findChild<QPushButton *>(QStringLiteral("btnJoinGame"));
        // true marks a successful finish; this sets the ready state, enables Join and forces the
        // 100 % text.
        window.syncerFinish(true);
        QVERIFY(window.isGameReady());
        QVERIFY(join->isEnabled());
        QCOMPARE(window.findChild<CustomLabel *>(QStringLiteral("leftProgressText"))->labelText(),
                 QStringLiteral("Готово к игре!"));
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("percentLabel"))->text(), QStringLiteral("100%"));
    }

    // The overlay uses a show/hide counter. With depths 1, 2, 1, 0, the overlay stays visible
    // until the second hide. The extra hide keeps the depth at 0 instead of going negative, so the
    // next show appears at once.
    void overlayIsCounted()
    {
        MainWindow window;
        auto *overlay = window.findChild<QWidget *>(QStringLiteral("overlayWidget"));
        window.setOverlayVisible(true);
        window.setOverlayVisible(true);
        QVERIFY(!overlay->isHidden());
        window.setOverlayVisible(false);
        QVERIFY(!overlay->isHidden());
        QCOMPARE(window.overlayDepth(), 1);
        window.setOverlayVisible(false);
        QVERIFY(overlay->isHidden());
        // An extra hide does not swallow the next show.
        window.setOverlayVisible(false);
        QCOMPARE(window.overlayDepth(), 0);
        window.setOverlayVisible(true);
        QVERIFY(!overlay->isHidden());
    }

    void mainPageCanBeHidden()
    {
        MainWindow window;
        // Hides the listed page controls, while btnJoinGame stays visible.
        window.setMainPageVisible(false);
        for (const char *name :
             {"forumBtn", "donateBtn", "helpBtn", "settingsBtnTrigger", "nicknameField", "playerCardPixmap"})
            QVERIFY2(window.findChild<QWidget *>(QLatin1String(name))->isHidden(), name);
        QVERIFY(!window.findChild<QWidget *>(QStringLiteral("btnJoinGame"))->isHidden());
        window.setMainPageVisible(true);
        QVERIFY(!window.findChild<QWidget *>(QStringLiteral("forumBtn"))->isHidden());
    }

    void dragMovesOnlyFromPassiveAreas()
    {
        MainWindow window;
        // Set before show() so the window opens frameless, as the launcher's own drag handling
        // expects.
        window.setWindowFlags(Qt::FramelessWindowHint);
        window.move(100, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QPoint origin = window.pos();
        const double s = window.scaleFactor();
        // The sky above the title: a picture, so it drags the window.
        const QPoint sky = window.mapToGlobal(QPoint(int(700 * s), int(40 * s)));
        sendMouse(&window, QEvent::MouseButtonPress, sky, Qt::LeftButton);
        sendMouse(&window, QEvent::MouseMove, sky + QPoint(30, 20), Qt::LeftButton);
        // While the button is held, the window follows the cursor by the same offset.
        QCOMPARE(window.pos(), origin + QPoint(30, 20));
        sendMouse(&window, QEvent::MouseButtonRelease, sky + QPoint(30, 20), Qt::NoButton);
        // After release, moving the mouse must leave the window where it is.
        sendMouse(&window, QEvent::MouseMove, sky + QPoint(60, 60), Qt::NoButton);
        QCOMPARE(window.pos(), origin + QPoint(30, 20));

        // The progress bar is an interactive area: no drag starts there.
        auto *track = window.findChild<QWidget *>(QStringLiteral("progressBarWidget"));
        // A point just inside the track's top-left corner.
        const QPoint onTrack = track->mapToGlobal(QPoint(5, 2));
        const QPoint before = window.pos();
        sendMouse(&window, QEvent::MouseButtonPress, onTrack, Qt::LeftButton);
        sendMouse(&window, QEvent::MouseMove, onTrack + QPoint(40, 0), Qt::LeftButton);
        QCOMPARE(window.pos(), before);
        sendMouse(&window, QEvent::MouseButtonRelease, onTrack, Qt::NoButton);
    }

    // kind and buttons are cast to MessageDialog::Kind and Buttons. Rows imply 0 is OK-only and 1
    // is Yes/No. A result of 1 comes from OK or Yes; No and Escape give 0.
    void messageDialogResults_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("accent");
        QTest::newRow("information ok") << 0 << 0 << "btnOkTrigger" << 1 << "Информация"
                                        << "#CF45FF";
        QTest::newRow("warning yes") << 1 << 1 << "btnYesTrigger" << 1 << "Предупреждение"
                                     << "#FFC700";
        QTest::newRow("warning no") << 1 << 1 << "btnNoTrigger" << 0 << "Предупреждение"
                                    << "#FFC700";
        QTest::newRow("error escape") << 2 << 0 << "escape" << 0 << "Ошибка"
                                      << "#FF5050";
        QTest::newRow("yes/no escape") << 0 << 1 << "escape" << 0 << "Информация"
                                       << "#CF45FF";
    }

    void messageDialogResults()
    {
        QFETCH(int, kind);
        QFETCH(int, buttons);
        QFETCH(QString, press);
        QFETCH(int, result);
        QFETCH(QString, title);
        QFETCH(QString, accent);
        MainWindow window;
        auto *overlay = window.findChild<QWidget *>(QStringLiteral("overlayWidget"));
        bool checked = false;
        // Capturing locals by reference works because showAndWait below blocks until the dialog
        // closes. `checked` is set only after every check in the callback has passed.
        whenModal([&](QDialog *dialog) {
            auto *message = qobject_cast<MessageDialog *>(dialog);
            QVERIFY(message);
            // The dialog raises the owner's overlay while it is open.
            QVERIFY(!overlay->isHidden());
            QCOMPARE(message->headerText(), title);
            QCOMPARE(message->messageText(), QStringLiteral("Строка один\nСтрока два"));
            auto *body = message->findChild<QWidget *>(QStringLiteral("bodyWidget"));
            QVERIFY(body->styleSheet().contains(accent));
            // The top border really is drawn in the kind's colour.
            QCOMPARE(QColor(body->grab().toImage().pixel(body->width() / 2, 0)), QColor(accent));
            QVERIFY(message->windowFlags() & Qt::FramelessWindowHint);
            // OK and Yes/No are mutually exclusive: exactly one set is shown.
            const bool yesNo = buttons == 1;
            QCOMPARE(message->findChild<QPushButton *>(QStringLiteral("btnOkTrigger"))->isHidden(), yesNo);
            QCOMPARE(message->findChild<QPushButton *>(QStringLiteral("btnYesTrigger"))->isHidden(), !yesNo);
            QCOMPARE(message->findChild<QPushButton *>(QStringLiteral("btnNoTrigger"))->isHidden(), !yesNo);
            checked = true;
            if (press == QLatin1String("escape"))
                QTest::keyClick(message, Qt::Key_Escape);
            else
                message->findChild<QPushButton *>(press)->click();
        });
        const int answer = MessageDialog::showAndWait(&window, MessageDialog::Kind(kind),
                                                      QStringLiteral("\n\n  Строка один\nСтрока два \n\n"),
                                                      MessageDialog::Buttons(buttons));
        QVERIFY(checked);
        QCOMPARE(answer, result);
        // After the dialog closes, the overlay is hidden again and its depth returns to 0.
        QVERIFY(overlay->isHidden());
        QCOMPARE(window.overlayDepth(), 0);
    }

    void messageDialogWithoutWindow()
    {
        // With no parent window, there is no overlay to count; the dialog must still open and
        // return 1 for OK.
        whenModal([](QDialog *dialog) { dialog->findChild<QPushButton *>(QStringLiteral("btnOkTrigger"))->click(); });
        QCOMPARE(MessageDialog::showAndWait(nullptr, MessageDialog::Error, QStringLiteral("Лаунчер уже запущен"),
                                            MessageDialog::OkButton),
                 1);
    }

    // keepHalfOnScreen clamps x to [-w/2, screenW - w/2] and y to [-h/2, screenH - h/2]. For 460 x
    // 232 on 800 x 600, that is x in [-230, 570] and y in [-116, 484]. The boundary row shows the
    // limits are inclusive.
    void halfStaysOnScreen_data()
    {
        QTest::addColumn<QPoint>("released");
        QTest::addColumn<QPoint>("expected");
        // A 460 x 232 dialog on an 800 x 600 screen.
        QTest::newRow("inside") << QPoint(100, 100) << QPoint(100, 100);
        QTest::newRow("far left") << QPoint(-5000, 100) << QPoint(-230, 100);
        QTest::newRow("far up") << QPoint(100, -900) << QPoint(100, -116);
        QTest::newRow("far right") << QPoint(5000, 100) << QPoint(570, 100);
        QTest::newRow("far down") << QPoint(100, 5000) << QPoint(100, 484);
        QTest::newRow("exactly half out") << QPoint(-230, -116) << QPoint(-230, -116);
    }

    void halfStaysOnScreen()
    {
        QFETCH(QPoint, released);
        QFETCH(QPoint, expected);
        QCOMPARE(MessageDialog::keepHalfOnScreen(released, QSize(460, 232), QRect(0, 0, 800, 600)), expected);
    }

    void draggedDialogComesBack()
    {
        // Built without a parent, so the real widget size and screen are used.
        MessageDialog dialog;
        dialog.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
        dialog.move(100, 100);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QPoint grab = dialog.pos() + QPoint(20, 20);
        sendMouse(&dialog, QEvent::MouseButtonPress, grab, Qt::LeftButton);
        sendMouse(&dialog, QEvent::MouseMove, grab - QPoint(3000, 0), Qt::LeftButton);
        // While dragging, the dialog follows the cursor with no clamping: 100 - 3000 = -2900.
        QCOMPARE(dialog.pos().x(), 100 - 3000);
        sendMouse(&dialog, QEvent::MouseButtonRelease, grab - QPoint(3000, 0), Qt::NoButton);
        // On release it snaps back so half its width remains visible. y is unchanged because it
        // was never out of range.
        QCOMPARE(dialog.pos().x(), -dialog.width() / 2);
        QCOMPARE(dialog.pos().y(), 100);
        dialog.hide();
    }

    // Per button: btnVelora sets velora on and leaves the timeout alone. btnOld turns it off and
    // postpones by 259200 s (72 hours). btnLater postpones by 86400 s (24 hours). Escape changes
    // nothing.
    void betaDialogAnswers_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<bool>("storedVelora");
        QTest::addColumn<bool>("velora");
        QTest::addColumn<qint64>("postponed"); // seconds ahead, or -1 for "unchanged"
        QTest::newRow("Перейти на VELORA") << "btnVelora" << false << true << qint64(-1);
        QTest::newRow("Остаться на ZT-MP") << "btnOld" << true << false << qint64(259200);
        // Postponing keeps the edition the player has, whichever it is.
        QTest::newRow("Напомнить позже, velora on") << "btnLater" << true << true << qint64(86400);
        QTest::newRow("Напомнить позже, velora off") << "btnLater" << false << false << qint64(86400);
        QTest::newRow("escape") << "escape" << true << true << qint64(-1);
    }

    void betaDialogAnswers()
    {
        QFETCH(QString, press);
        QFETCH(bool, storedVelora);
        QFETCH(bool, velora);
        QFETCH(qint64, postponed);
        const QString path = m_home.path() + kUserFiles + QStringLiteral("/listva.cfg");
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // veloraTimeout=5 is a marker value, so an untouched timeout is recognisable
            // afterwards.
            file.write(storedVelora ? "velora=1\nveloraTimeout=5\n" : "velora=0\nveloraTimeout=5\n");
        }
        MainWindow window;
        whenModal([&](QDialog *dialog) {
            auto *beta = qobject_cast<BetaDialog *>(dialog);
            QVERIFY(beta);
            // The dialog picks one of three pictures; its index must name a resource that loads
            // and appears in imageWidget's stylesheet.
            QVERIFY(beta->pictureIndex() >= 0 && beta->pictureIndex() <= 2);
            const QString picture = QStringLiteral(":/images/beta%1.png").arg(beta->pictureIndex());
            QVERIFY(beta->findChild<QWidget *>(QStringLiteral("imageWidget"))->styleSheet().contains(picture));
            QVERIFY(!QPixmap(picture).isNull());
            if (press == QLatin1String("escape"))
                QTest::keyClick(beta, Qt::Key_Escape);
            else
                beta->findChild<QPushButton *>(press)->click();
        });
        // These timestamps bracket the dialog. A postponed timeout must lie between before and
        // after plus the delay, which tolerates seconds ticking over during the call.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        BetaDialog::showAndWait(&window);
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(window.overlayDepth(), 0);

        OptionsFile stored;
        // loadFrom is given the Documents folder and must reach the same listva.cfg. Both the
        // window's in-memory options and the file on disk are then checked.
        stored.loadFrom(m_home.path() + QStringLiteral("/Documents"));
        for (const OptionsFile *options :
             {static_cast<const OptionsFile *>(&window.options()), static_cast<const OptionsFile *>(&stored)}) {
            QCOMPARE(options->getBool(QStringLiteral("velora"), true), velora);
            // The default of 0 applies only when the key is missing.
            const qint64 timeout = options->getUInt(QStringLiteral("veloraTimeout"), 0);
            if (postponed < 0) {
                QCOMPARE(timeout, qint64(5));
            } else {
                QVERIFY(timeout >= before + postponed);
                QVERIFY(timeout <= after + postponed);
            }
        }
    }

    // The MainWindow destructor raises the global stopRequested flag. The flag is reset on both
    // sides so other tests see it false.
    void destructionSetsTheStopFlag()
    {
        stopRequested = false;
        {
            MainWindow window;
            QVERIFY(!stopRequested);
        }
        QVERIFY(stopRequested);
        stopRequested = false;
    }

private:
    // Shared by every test and used as HOME. QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir m_home;
};

// Supplies main() and the application object that the widgets and QTest need.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
