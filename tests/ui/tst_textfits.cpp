// Every text of the window fits its box whatever the screen's DPI: ctest runs
// this at 96, 120 and 144 DPI (QT_FONT_DPI). The main page, the settings
// page, the server drop-down with long names, and the dialogs.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QScreen>
#include <QTextDocument>
#include <QtMath>

#include "core/launcherdir.h"
#include "core/stopflag.h"
#include "ui/betadialog.h"
#include "ui/fonts.h"
#include "ui/mainwindow.h"
#include "ui/messagedialog.h"
#include "ui/resources.h"
#include "ui/serverlist.h"
#include "ui/serverwidget.h"

namespace {
// Width and height the text needs in the widget's font; the height is the
// font's size (its em), which the glyphs of one line stay within.
QSize needed(const QWidget &widget, const QString &text, bool rich)
{
    // The needed height is the font's pixel size, not a line spacing, so a box passes when it is
    // at least one em tall. QFontInfo gives the size actually resolved for the widget's font,
    // which changes with the DPI under test.
    const int em = QFontInfo(widget.font()).pixelSize();
    if (rich) {
        QTextDocument document;
        document.setDefaultFont(widget.font());
        // With the margin at zero, idealWidth is the laid-out text alone; the default margin would
        // add to every rich label and report false overflows.
        document.setDocumentMargin(0);
        document.setHtml(text);
        // idealWidth is fractional, so it is rounded up: a line of 120.3 pixels needs a 121-pixel
        // box.
        return QSize(qCeil(document.idealWidth()), em);
    }
    return QSize(QFontMetrics(widget.font()).horizontalAdvance(text), em);
}

// The texts under `root` that do not fit, as "name: text (needed in box)".
QStringList overflowing(QWidget *root)
{
    QStringList bad;
    // findChildren returns descendants only, so the root is added in front to check it as well.
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *widget : qAsConst(widgets)) {
        // Visibility is judged relative to the root, so hidden pages are skipped while the
        // children of a dialog that was never shown still count.
        if (!widget->isVisibleTo(root))
            continue;
        QString text;
        bool rich = false;
        // contentsRect leaves out the contents margins, so the text is compared with the room it
        // really gets.
        QSize box = widget->contentsRect().size();
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            // A wrapping label may spread its text over several lines, which this one-line measure
            // cannot judge, so it is skipped.
            if (label->wordWrap())
                continue;
            text = label->text();
            // AutoText uses the same guess QLabel makes, so a name with tags, such as the bold
            // server name, is measured as rendered HTML, not as its source.
            rich = label->textFormat() == Qt::RichText ||
                   (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            text = button->text();
        } else if (auto *field = qobject_cast<QLineEdit *>(widget)) {
            // An empty field shows its placeholder, so that is what must fit.
            text = field->text().isEmpty() ? field->placeholderText() : field->text();
            box -= QSize(4, 2); // the field's own margins
        }
        if (text.isEmpty())
            continue;
        const QSize need = needed(*widget, text, rich);
        if (need.width() > box.width() || need.height() > box.height())
            bad << QStringLiteral("%1: %2 (%3x%4 in %5x%6)")
                       .arg(widget->objectName(), text)
                       .arg(need.width())
                       .arg(need.height())
                       .arg(box.width())
                       .arg(box.height());
    }
    return bad;
}
void expectFits(QWidget *root)
{
    const QStringList bad = overflowing(root);
    // All overflowing texts are joined into one failure message, so a single run lists every
    // offender at this DPI.
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join(QStringLiteral("; "))));
}
} // namespace

class TextFitsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // HOME and the launcher folder point into the temporary directory, so the windows' files
        // stay out of the real home; the folder exists before any MainWindow is built.
        qputenv("HOME", m_home.path().toLocal8Bit());
        setLauncherDir(m_home.path() + QStringLiteral("/launcher"));
        QVERIFY(QDir().mkpath(launcherDir()));
        initUiResources();
        registerApplicationFonts();
        // The logged DPI tells which of the runs a failure came from.
        qInfo("logical DPI %d", int(QApplication::primaryScreen()->logicalDotsPerInchY()));
    }

    // stopRequested is reset before each test function, so a value set in one does not carry into
    // the next.
    void init() { stopRequested = false; }

    void mainPageAndDropDown()
    {
        MainWindow window;
        window.show();
        ServerList *list = window.serverList();
        const QStringList names = {"Москва", "Санкт-Петербург", "Екатеринбург Северо-Западный Большой",
                                   "<b>Разметка</b> в имени сервера", "Новосибирск"};
        for (int i = 0; i < names.size(); ++i)
            list->addElement(names.at(i), QStringLiteral("10.0.0.1"), ushort(9000 + i));
        expectFits(&window);
        // Each server is updated and selected in turn, with a check after each selection.
        for (int i = 0; i < names.size(); ++i) {
            list->row(i)->infoUpdated(1000, 1000);
            list->serverClicked(i);
            expectFits(&window);
        }
        list->toggleExpanded();
        QVERIFY(list->popup()->isVisible());
        // The popup is checked as its own root; QCOMPARE prints the overflowing texts on failure.
        QCOMPARE(overflowing(list->popup()), QStringList());
    }

    void settingsPage()
    {
        MainWindow window;
        window.show();
        window.btnSettingsClick();
        expectFits(&window);
    }

    void dialogs()
    {
        MainWindow window;
        // These dialogs are never shown; because visibility is judged relative to each dialog,
        // their texts are still measured. Both button sets are checked, since setButtons changes
        // which buttons and texts exist.
        MessageDialog message(&window);
        message.setButtons(MessageDialog::YesNoButtons);
        expectFits(&message);
        message.setButtons(MessageDialog::OkButton);
        expectFits(&message);
        BetaDialog offer(&window.options(), &window);
        expectFits(&offer);
    }

private:
    // m_home lives as long as the test object, so the HOME set from it stays valid for every test
    // function.
    QTemporaryDir m_home;
};

QTEST_MAIN(TextFitsTest)
#include "tst_textfits.moc"
