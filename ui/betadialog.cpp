/*
 * Runs the new-engine offer dialog. The constructor picks one of three pictures, styles the texts
 * and buttons, and wires each button to a slot. Each slot writes the answer into the shared
 * OptionsFile, saves it at once, and accepts the dialog. showAndWait dims the main window, centres
 * the dialog on it, runs it modally, deletes it and removes the dimming.
 */
#include "ui/betadialog.h"

#include "ui_betadialog.h"

#include <QApplication>
#include <QDateTime>
#include <QGraphicsDropShadowEffect>

#include <cstdlib>

#include "launch/optionsfile.h"
#include "platform/tickcount.h"
#include "ui/mainwindow.h"
#include "ui/messagedialog.h"
#include "ui/scaling.h"

namespace {
// These are seconds: one day is 24 × 3600 and three days are 3 × 86400.
constexpr qint64 kOneDay = 86400;
constexpr qint64 kThreeDays = 259200;

quint32 secondsFromNow(qint64 seconds)
{
    // This is an absolute epoch time that many seconds ahead, narrowed to 32 bits for setUInt.
    return static_cast<quint32>(QDateTime::currentSecsSinceEpoch() + seconds);
}
} // namespace

BetaDialog::BetaDialog(OptionsFile *options, QWidget *parent)
    : QDialog(parent), ui(new Ui::BetaDialog), m_options(options)
{
    ui->setupUi(this);
    setFixedSize(size());

    // Seeding from the tick count varies the picture between showings; rand() % 3 gives 0, 1 or 2,
    // which selects beta0.png to beta2.png.
    std::srand(tickCount());
    m_picture = std::rand() % 3;
    ui->imageWidget->setStyleSheet(
        QString::asprintf("#imageWidget {background-image: url(:/images/beta%d.png);}", m_picture));

    auto *shadow = new QGraphicsDropShadowEffect(ui->bodyWidget);
    shadow->setColor(QColor(0, 0, 0, 160));
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(24);
    ui->bodyWidget->setGraphicsEffect(shadow);

    QFont title(QStringLiteral("Montserrat"), 15);
    title.setWeight(QFont::ExtraBold);
    ui->titleLabel->setFont(title);
    ui->titleLabel->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
    QFont body(QStringLiteral("Montserrat"), 10);
    body.setWeight(QFont::Medium);
    ui->mainTextLabel->setFont(body);
    ui->mainTextLabel->setStyleSheet(QStringLiteral("color: #CFC4DE; background: transparent;"));

    for (QPushButton *button : {ui->btnVelora, ui->btnOld, ui->btnLater})
        styleDialogButton(button);
    connect(ui->btnVelora, &QPushButton::released, this, &BetaDialog::btnVelora);
    connect(ui->btnOld, &QPushButton::released, this, &BetaDialog::btnOld);
    connect(ui->btnLater, &QPushButton::released, this, &BetaDialog::btnLater);
    // The dialog's boxes are in pixels; so are its texts, at any DPI.
    usePixelFonts(this);
}

BetaDialog::~BetaDialog()
{
    delete ui;
}

void BetaDialog::btnVelora()
{
    m_options->setBool(QStringLiteral("velora"), true);
    (void)m_options->save();
    accept();
}

void BetaDialog::btnOld()
{
    m_options->setBool(QStringLiteral("velora"), false);
    // loadFinish offers the dialog again only when "velora" is false and the current time has
    // passed this timeout. That means three days from now.
    m_options->setUInt(QStringLiteral("veloraTimeout"), secondsFromNow(kThreeDays));
    (void)m_options->save();
    accept();
}

void BetaDialog::btnLater()
{
    // "Later" leaves the "velora" choice as it is and only postpones the offer by one day.
    m_options->setUInt(QStringLiteral("veloraTimeout"), secondsFromNow(kOneDay));
    (void)m_options->save();
    accept();
}

int BetaDialog::showAndWait(MainWindow *parent)
{
    // The main window counts overlay requests, so a dialog opened over another dialog keeps the
    // window dimmed.
    parent->setOverlayVisible(true);
    auto *dialog = new BetaDialog(&parent->options(), parent);
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    const QRect frame = parent->frameGeometry();
    // This centres the dialog on the parent's frame. For example, a frame centred at (720, 388)
    // and a 400×300 dialog give a top-left corner of (520, 238).
    dialog->move(frame.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    const int result = dialog->exec();
    dialog->clearFocus();
    QApplication::processEvents();
    delete dialog;
    parent->setOverlayVisible(false);
    return result;
}
