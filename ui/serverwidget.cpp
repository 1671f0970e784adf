/*
 * Draws one server row of the drop-down and its fullness pie. A row stays blank, with its labels
 * hidden, until setServer gives it a name, an address, a port and a shared status query. From then
 * on it listens to the query's infoUpdated signal: infoUpdated rewrites the count label, the
 * status colour and the pie, then emits updated. The background picture switches between plain and
 * highlighted through enter and leave events, setHovered from the list, and setSelected. A
 * left-button release over a row that has a query emits clicked.
 */
#include "ui/serverwidget.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "backend/serverquery.h"
#include "ui/fonts.h"
#include "ui/scaling.h"

namespace {
// Colour of the count and of the pie for a server that reports slots; statusColor also returns it
// in that case.
const QColor kOnline(QStringLiteral("#00E0FF"));
const QColor kNoStatus(QStringLiteral("#54416D"));
// Fractions below this hide the pie: 0 players of 100 stays hidden, while 1 of 100 (exactly 0.01)
// is shown.
constexpr double kPieHidden = 0.01;
} // namespace

PieIndicator::PieIndicator(QWidget *parent) : QWidget(parent)
{
    // Clicks pass through to the row underneath, so the pie never blocks a choice; it stays hidden
    // until a fraction of at least kPieHidden arrives.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void PieIndicator::setFraction(double fraction)
{
    // The clamp matters when a report has more players than slots: 70 of 60 draws a full circle
    // rather than an overlapping one.
    m_fraction = std::clamp(fraction, 0.0, 1.0);
    setVisible(m_fraction >= kPieHidden);
    update();
}

void PieIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The pie starts at 90 degrees (12 o'clock), and its negative span runs clockwise: a fraction
    // of 0.25 gives a span of -1440, which is a quarter turn.
    painter.setBrush(kOnline);
    // Qt counts angles anticlockwise from 3 o'clock in sixteenths of a degree.
    painter.drawPie(circle, 90 * 16, -static_cast<int>(std::lround(m_fraction * 360 * 16)));
}

ServerWidget::ServerWidget(QWidget *parent, double scale)
    : QFrame(parent), m_plain(QStringLiteral(":/images/v2/server_row_plain.png")),
      m_highlighted(QStringLiteral(":/images/v2/server_row_plain_hover.png"))
{
    resize(scaledRect(QRect(0, 0, kWidth, kHeight), scale).size());
    const QFont font = montserratScaled(9, QFont::Medium, scale);

    m_nameLabel = new QLabel(this);
    m_nameLabel->setGeometry(scaledRect(QRect(14, 0, 134, kHeight), scale));
    m_nameLabel->setFont(font);
    m_nameLabel->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
    m_nameLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The name comes from the backend: shown as it is, never as markup.
    m_nameLabel->setTextFormat(Qt::PlainText);

    m_countLabel = new QLabel(this);
    m_countLabel->setGeometry(scaledRect(QRect(152, 0, 66, kHeight), scale));
    m_countLabel->setFont(font);
    m_countLabel->setStyleSheet(QStringLiteral("background: transparent;"));
    m_countLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Rich text, unlike the name, because infoUpdated colours the two halves of the count with
    // span tags and puts only integers into them.
    m_countLabel->setTextFormat(Qt::RichText);

    m_pie = new PieIndicator(this);
    m_pie->setGeometry(scaledRect(QRect(220, 10, 21, 21), scale));

    // Both labels ignore the mouse, so the row itself gets enter, leave and click events; they
    // stay hidden until setServer fills them.
    for (QWidget *child : {static_cast<QWidget *>(m_nameLabel), static_cast<QWidget *>(m_countLabel)}) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
        child->hide();
    }
}

ServerWidget::~ServerWidget() = default;

int ServerWidget::statusIdForPort(quint16 port)
{
    switch (port) {
    case 7771:
        return 0;
    case 7772:
        return 1;
    case 7773:
        return 2;
    default:
        return -1;
    }
}

void ServerWidget::setServer(const QString &name, const QString &addr, quint16 port, ServerQuery *query)
{
    m_name = name;
    m_addr = addr;
    m_port = port;
    // The name is cut to the label's width here, and shownName returns this shortened text.
    m_nameLabel->setText(elidedToWidth(name, m_nameLabel->font(), m_nameLabel->width()));
    m_countLabel->setText(QStringLiteral("-/-"));
    m_nameLabel->show();
    m_countLabel->show();
    setCursor(Qt::PointingHandCursor);
    m_query = query;
    connect(m_query, &ServerQuery::infoUpdated, this, &ServerWidget::infoUpdated);
    m_ready = true;
    // A row that joins a query after its first report shows it at once.
    if (m_query->hasReported())
        infoUpdated(m_query->players(), m_query->total());
}

QString ServerWidget::shownName() const
{
    return m_nameLabel->text();
}

void ServerWidget::setHovered(bool hovered)
{
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    update();
}

QString ServerWidget::countText() const
{
    return m_countLabel->text();
}

void ServerWidget::infoUpdated(int players, int total)
{
    m_players = players;
    m_total = total;
    // A total below 1, including the -1 that every row starts with, means there is no slot count:
    // the row shows a grey placeholder, the no-status colour and a hidden pie.
    if (total < 1) {
        m_countLabel->setText(QStringLiteral("<span style='color:#78668D'>-/-</span>"));
        m_statusColor = kNoStatus;
        m_pie->setFraction(0.0);
    } else {
        m_countLabel->setText(
            QStringLiteral("<span style='color:#00E0FF'>%1</span><span style='color:#78668D'>/%2</span>")
                .arg(players)
                .arg(total));
        m_statusColor = kOnline;
        // For example, 30 players of 60 fills half the pie.
        m_pie->setFraction(double(players) / double(total));
    }
    // This is emitted on both branches, so the list can refresh whatever it shows from this row.
    emit updated();
}

void ServerWidget::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

void ServerWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), m_hovered || m_selected ? m_highlighted : m_plain);
}

void ServerWidget::enterEvent(QEvent *event)
{
    QFrame::enterEvent(event);
    setHovered(true);
}

void ServerWidget::leaveEvent(QEvent *event)
{
    QFrame::leaveEvent(event);
    setHovered(false);
}

void ServerWidget::mousePressEvent(QMouseEvent *event)
{
    // A row with a query accepts the press so that it receives the matching release; a blank row
    // lets the press go on to its parent.
    if (m_query)
        event->accept();
    else
        QFrame::mousePressEvent(event);
}

void ServerWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Double clicks are swallowed in the same way, so they do not reach the parent.
    if (m_query)
        event->accept();
    else
        QFrame::mouseDoubleClickEvent(event);
}

void ServerWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_query) {
        QFrame::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    // A choice is a left-button release over the row: another button, or a
    // press that slid off the row before it was let go, chooses nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()))
        emit clicked();
}
