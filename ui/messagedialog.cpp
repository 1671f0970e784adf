/*
 * Builds the launcher's modal message dialog. The constructor styles the header and body labels
 * and the three buttons; setKind and setButtons then pick the icon, accent colour, title and which
 * buttons show. showAndWait is the usual entry point: it dims the main window through its counted
 * overlay, runs the dialog modally and undims the window afterwards, so each dimming call is
 * paired with an undimming one. The dialog can be dragged with the left button, and on release it
 * is pulled back so that at least half of it stays on the primary screen.
 */
#include "ui/messagedialog.h"

#include "ui_messagedialog.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>

#include "ui/animbgbutton.h"
#include "ui/customlabel.h"
#include "ui/scaling.h"
#include "ui/mainwindow.h"

namespace {
// One kind's look: a resource path for the icon, the header title as UTF-8, and the CSS colour of
// the body's top border.
struct KindLook
{
    const char *icon;
    const char *title;
    const char *accent;
};

// Ordered by Kind's values 0, 1 and 2; setKind clamps the index into this range, so a negative
// kind looks like Information and one above 2 looks like Error.
const KindLook kKinds[] = {
    {":/images/info.png", "Информация", "#CF45FF"},
    {":/images/alert.png", "Предупреждение", "#FFC700"},
    {":/images/error.png", "Ошибка", "#FF5050"},
};

constexpr float kTextScale = 5.0f;

QFont montserrat(int pixelSize, int weight)
{
    QFont font(QStringLiteral("Montserrat"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}
} // namespace

// Gives a button the dialogs' flat white-text style and attaches an AnimBgButton with purple
// border, background and glow pairs.
void styleDialogButton(QPushButton *button)
{
    button->setStyleSheet(QStringLiteral("border-radius: 4px;\ncolor: #ffffff; \nborder: none; \npadding: 0;"));
    QFont font(QStringLiteral("Montserrat"), 10);
    font.setWeight(QFont::DemiBold);
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    auto *animation = new AnimBgButton(button);
    animation->setBorderColors(QColor(207, 69, 255), QColor(207, 69, 255));
    animation->setBackgroundColors(QColor(31, 16, 49), QColor(207, 69, 255));
    animation->setGlowColors(QColor(207, 69, 255, 0), QColor(207, 69, 255, 200));
}

MessageDialog::MessageDialog(QWidget *parent) : QDialog(parent), ui(new Ui::MessageDialog)
{
    ui->setupUi(this);
    // Fixes the dialog at the size the form gave it, so it cannot be resized.
    setFixedSize(size());
    // Empties the form's own texts, so only what the CustomLabel draws on each host label shows.
    ui->headerLabel->setText(QString());
    ui->textLabel->setText(QString());

    m_header = new CustomLabel(ui->headerLabel, kTextScale);
    // Auto-rendering is paused while font, colour and alignment are set and turned back on
    // afterwards, so the label is not redrawn for each setting.
    m_header->setAutoRender(false);
    m_header->setLabelFont(montserrat(85, QFont::Bold));
    m_header->setColor(Qt::white);
    m_header->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_header->setAutoRender(true);

    m_text = new CustomLabel(ui->textLabel, kTextScale);
    m_text->setAutoRender(false);
    m_text->setLabelFont(montserrat(67, QFont::Medium));
    m_text->setColor(QColor(0xE9, 0xE2, 0xF2));
    m_text->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap);
    m_text->setLabelText(QString());
    m_text->setAutoRender(true);

    for (QPushButton *button : {ui->btnOkTrigger, ui->btnYesTrigger, ui->btnNoTrigger})
        styleDialogButton(button);
    // The buttons act on release, not on press.
    connect(ui->btnOkTrigger, &QPushButton::released, this, &MessageDialog::btnOk);
    connect(ui->btnYesTrigger, &QPushButton::released, this, &MessageDialog::btnYes);
    connect(ui->btnNoTrigger, &QPushButton::released, this, &MessageDialog::btnNo);

    // Until a caller says otherwise, the dialog is an information message with the single Ок
    // button.
    setKind(Information);
    setButtons(OkButton);
    // The dialog's boxes are in pixels; so are its texts, at any DPI.
    usePixelFonts(this);
}

MessageDialog::~MessageDialog()
{
    delete ui;
}

void MessageDialog::setKind(Kind kind)
{
    const KindLook &look = kKinds[qBound(0, int(kind), 2)];
    ui->iconLabel->setStyleSheet(
        QStringLiteral("background-image: url(%1); background-position: left center; background-repeat: no-repeat;")
            .arg(QLatin1String(look.icon)));
    ui->bodyWidget->setStyleSheet(
        QStringLiteral("#bodyWidget {background: #2B1B3E;border-top: 2px solid %1;}").arg(QLatin1String(look.accent)));
    // A second style sheet on a widget that was never shown is not picked up
    // by itself; without this every kind keeps the first accent colour.
    ui->bodyWidget->style()->unpolish(ui->bodyWidget);
    ui->bodyWidget->style()->polish(ui->bodyWidget);
    m_header->setLabelText(QString::fromUtf8(look.title));
}

void MessageDialog::setButtons(Buttons buttons)
{
    // Any value other than YesNoButtons shows only the single Ок button.
    const bool yesNo = buttons == YesNoButtons;
    ui->btnOkTrigger->setVisible(!yesNo);
    ui->btnYesTrigger->setVisible(yesNo);
    ui->btnNoTrigger->setVisible(yesNo);
}

void MessageDialog::setText(const QString &text)
{
    // Whitespace at either end is dropped, so stray newlines take no lines in the wrapped label.
    m_text->setLabelText(text.trimmed());
}

QString MessageDialog::headerText() const
{
    return m_header->labelText();
}

QString MessageDialog::messageText() const
{
    return m_text->labelText();
}

void MessageDialog::btnOk()
{
    // Ок and Да both end the dialog with 1, so callers only test for 1.
    done(1);
}

void MessageDialog::btnYes()
{
    done(1);
}

void MessageDialog::btnNo()
{
    // Нет gives 0, the same result exec returns when the dialog is rejected in any other way, such
    // as Escape.
    done(0);
}

int MessageDialog::showAndWait(MainWindow *parent, Kind kind, const QString &text, Buttons buttons)
{
    // Dims the main window before the dialog exists; the matching false call below runs after exec
    // returns, keeping the window's overlay count balanced.
    if (parent)
        parent->setOverlayVisible(true);
    auto *dialog = new MessageDialog(parent);
    dialog->setKind(kind);
    dialog->setButtons(buttons);
    dialog->setText(text);
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    const int result = dialog->exec();
    // Deleted as soon as exec returns, so the dialog never outlives this call.
    delete dialog;
    if (parent)
        parent->setOverlayVisible(false);
    return result;
}

QPoint MessageDialog::keepHalfOnScreen(const QPoint &topLeft, const QSize &size, const QRect &screen)
{
    // Only the screen's width and height are used, as if the screen started at 0,0. Example: size
    // 400x200, screen 1920x1080, topLeft (-300, 1000): x = max(-300, -200) = -200, y = 1000, then
    // y = min(1000, 980) = 980, giving (-200, 980).
    int x = std::max(topLeft.x(), -size.width() / 2);
    int y = std::max(topLeft.y(), -size.height() / 2);
    x = std::min(x, screen.width() - size.width() / 2);
    y = std::min(y, screen.height() - size.height() / 2);
    return QPoint(x, y);
}

void MessageDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Keeps the cursor's offset from the top-left corner, so the dialog moves with the cursor
        // instead of jumping its corner to it.
        m_dragOffset = event->globalPos() - pos();
    }
    QDialog::mousePressEvent(event);
}

void MessageDialog::mouseMoveEvent(QMouseEvent *event)
{
    // Moves only while the left button is still held.
    if (m_dragging && (event->buttons() & Qt::LeftButton))
        move(event->globalPos() - m_dragOffset);
    QDialog::mouseMoveEvent(event);
}

void MessageDialog::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_dragging) {
        m_dragging = false;
        // Checked against the primary screen only; if there is no screen, the dialog stays where
        // it was dropped.
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (screen)
            move(keepHalfOnScreen(pos(), size(), screen->geometry()));
    }
    QDialog::mouseReleaseEvent(event);
}
