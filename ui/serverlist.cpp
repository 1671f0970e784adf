/*
 * A server picker card: it shows the chosen server's name, a status dot and its player count, and
 * a click opens a drop-down above it that lists the other servers as ServerWidget rows. The
 * drop-down frame sits on the card's grandparent, or its parent, so it can reach beyond the card.
 * The card filters events from the frame, viewport, list, thumb and every row, and turns wheel
 * steps, list drags and thumb drags into one scroll offset that a property animation on
 * "listOffset" moves. Rows that share a status id share one ServerQuery, and the chosen index is
 * kept in user.ini under SERVERS/Current.
 */
#include "ui/serverlist.h"

#include <QCursor>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QSettings>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "backend/serverquery.h"
#include "core/launcherdir.h"
#include "ui/fonts.h"
#include "ui/scaling.h"
#include "ui/serverwidget.h"

namespace {
const QColor kOnline(QStringLiteral("#00E0FF"));
const QColor kNoStatus(QStringLiteral("#54416D"));
constexpr int kScrollMs = 100;
constexpr int kDragThreshold = 5;
constexpr int kMinThumb = 20;
constexpr int kPopupBorder = 7;
constexpr int kPopupGap = 4;
constexpr int kThumbWidth = 3;

const QRect kDotRect(12, 17, 22, 22);
const QRect kTitleRect(40, 5, 188, 26);
const QRect kOnlineRect(40, 30, 188, 18);
const QRect kChevronRect(232, 20, 16, 16);

QSettings userIni()
{
    return QSettings(launcherPath(QStringLiteral("/user.ini")), QSettings::IniFormat);
}

// The arrow on the card: up while the drop-down (which opens upwards) can be
// opened, down while it is open.
class Chevron final : public QWidget
{
public:
    // Transparent to the mouse, so a press on the arrow reaches the card and toggles the
    // drop-down.
    explicit Chevron(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
    void setOpen(bool open)
    {
        m_open = open;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(QStringLiteral("#9A8FAF")), 1.5);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        const double w = width();
        const double h = height();
        const double top = h * 0.35;
        const double bottom = h * 0.65;
        // On a 16-pixel box the points sit at heights 5.6 and 10.4: open, the ends are high and
        // the middle low, a downward V; closed, the reverse.
        const QPointF left(w * 0.25, m_open ? top : bottom);
        const QPointF middle(w * 0.5, m_open ? bottom : top);
        const QPointF right(w * 0.75, m_open ? top : bottom);
        painter.drawLine(left, middle);
        painter.drawLine(middle, right);
    }

private:
    bool m_open = false;
};
} // namespace

StatusDot::StatusDot(QWidget *parent) : QWidget(parent), m_color(kNoStatus)
{
    // Clicks pass through to the card underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StatusDot::setColor(const QColor &color)
{
    // refreshCard sets the colour on every update; an unchanged colour causes no repaint.
    if (m_color == color)
        return;
    m_color = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double radius = std::min(width(), height()) / 2.0;
    QRadialGradient glow(centre, radius);
    QColor halo = m_color;
    halo.setAlpha(90);
    QColor rim = m_color;
    rim.setAlpha(0);
    // Solid colour out to about 41% of the radius, fading to alpha 90 at 65% and to fully
    // transparent at the rim, which gives the glow.
    glow.setColorAt(0.0, m_color);
    glow.setColorAt(0.409, m_color);
    glow.setColorAt(0.65, halo);
    glow.setColorAt(1.0, rim);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(centre, radius, radius);
}

ServerList::ServerList(QWidget *parent)
    : QWidget(parent), m_cardPicture(QStringLiteral(":/images/v2/server_card_plain.png"))
{
    // With a grandparent the drop-down hangs there, so it can extend above the card's own parent;
    // with no parent at all it falls back to the card itself.
    m_popupParent = parent ? (parent->parentWidget() ? parent->parentWidget() : parent) : this;
    setCursor(Qt::PointingHandCursor);

    m_dot = new StatusDot(this);
    m_dot->setObjectName(QStringLiteral("statusDot"));
    m_title = new QLabel(this);
    m_title->setStyleSheet(QStringLiteral("color: #FFFFFF; background: transparent;"));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The backend's server name: text, never markup.
    m_title->setTextFormat(Qt::PlainText);
    m_online = new QLabel(this);
    m_online->setStyleSheet(QStringLiteral("background: transparent;"));
    m_online->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Rich text because refreshCard writes the count as coloured spans.
    m_online->setTextFormat(Qt::RichText);
    for (QWidget *label : {static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_online)})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_chevron = new Chevron(this);

    m_popup = new QFrame(m_popupParent);
    m_popup->setObjectName(QStringLiteral("serverPopup"));
    m_popup->setStyleSheet(QStringLiteral(
        "QFrame#serverPopup { background: #1F1031; border: 1px solid rgba(207, 69, 255, 70); border-radius: 8px; }"));
    m_viewport = new QWidget(m_popup);
    m_viewport->setObjectName(QStringLiteral("serverViewport"));
    m_list = new QWidget(m_viewport);
    m_list->setObjectName(QStringLiteral("serverListContainer"));
    m_thumb = new QWidget(m_viewport);
    m_thumb->setObjectName(QStringLiteral("serverScrollThumb"));
    m_thumb->setAttribute(Qt::WA_StyledBackground);
    m_thumb->setStyleSheet(QStringLiteral("background-color: rgba(84, 65, 109, 153); border-radius: 2px;"));
    m_thumb->hide();
    // Every mouse and wheel event of these widgets goes through eventFilter first; rows are added
    // to the filter as they are created.
    for (QWidget *watched : {static_cast<QWidget *>(m_popup), m_viewport, m_list, m_thumb})
        watched->installEventFilter(this);
    m_popup->hide();

    m_scrollAnimation = std::make_unique<QPropertyAnimation>(this, "listOffset");
    m_scrollAnimation->setDuration(kScrollMs);

    // Places the children at design geometry; layoutRows and refreshCard then size the empty list
    // and show the placeholder title.
    setScale(1.0);
    layoutRows();
    refreshCard();
}

ServerList::~ServerList()
{
    // The animation goes first so no step of it moves the list while rows are destroyed; rows hold
    // query pointers from queryFor, so they must go before m_queries.
    m_scrollAnimation.reset();
    m_rows.clear();
    // Joins the status threads.
    m_queries.clear();
    // The drop-down lives on another parent; it goes with the card.
    delete m_popup;
}

int ServerList::px(int designValue) const
{
    // Rounds half up like scaledRect: 161 at 0.75 is 120.75, plus 0.5 floors to 121.
    return static_cast<int>(std::floor(designValue * m_scale + 0.5));
}

QRect ServerList::px(const QRect &design) const
{
    return scaledRect(design, m_scale);
}

void ServerList::setScale(double factor)
{
    // Any factor of 1.0 or more, or not above 0, counts as 1.0, so the card is only ever scaled
    // down.
    m_scale = factor > 0 && factor < 1.0 ? factor : 1.0;
    if (parentWidget())
        setGeometry(QRect(QPoint(0, 0), parentWidget()->size()));
    m_dot->setGeometry(px(kDotRect));
    m_title->setGeometry(px(kTitleRect));
    m_online->setGeometry(px(kOnlineRect));
    m_chevron->setGeometry(px(kChevronRect));
    m_title->setFont(montserratScaled(15, QFont::Medium, m_scale));
    m_online->setFont(montserratScaled(10, QFont::Medium, m_scale));
    // The full title is elided again for the new font and label width.
    if (!m_titleText.isEmpty())
        setTitle(m_titleText);
    layoutRows();
}

ServerQuery *ServerList::queryFor(const QString &addr, quint16 port)
{
    // Rows with the same status number read the same status file: one query
    // (and one thread) serves them all, so a long list cannot start a thread
    // per row.
    const int id = ServerWidget::statusIdForPort(port);
    // operator[] inserts an empty pointer for a new id; the first row with that id decides the
    // address and port the query uses.
    std::unique_ptr<ServerQuery> &query = m_queries[id];
    if (!query)
        query = std::make_unique<ServerQuery>(addr, port, id);
    return query.get();
}

void ServerList::addElement(const QString &name, const QString &addr, ushort port)
{
    // The index is taken before the push, so the click lambda reports this row's position.
    const int index = rowCount();
    auto row = std::make_unique<ServerWidget>(m_list, m_scale);
    row->installEventFilter(this);
    connect(row.get(), &ServerWidget::clicked, this, [this, index] { serverClicked(index); });
    connect(row.get(), &ServerWidget::updated, this, &ServerList::serverDataUpdated);
    ServerWidget *added = row.get();
    m_rows.push_back(std::move(row));
    added->setServer(name, addr, port, queryFor(addr, port));
    // Only the new row is placed: laying out every row for each one added
    // made a long list cost the square of its length.
    const int shownIndex = shownRowCount() - 1;
    // The new row goes into the last shown slot: with 3 rows of which row 1 is chosen, a 4th row
    // lands in slot 2, at 2 times kRowStep.
    added->setGeometry(px(QRect(kRowX, kRowStep * shownIndex, ServerWidget::kWidth, kRowHeight)));
    added->show();
    m_list->resize(px(kCardWidth), px(contentHeight()));
    // An open drop-down grows with the new row, up to kMaxVisibleRows.
    if (m_expanded)
        placePopup();
    refreshCard();
}

ServerWidget *ServerList::row(int index) const
{
    // An index out of range gives nullptr.
    return validIndex(index) ? m_rows[size_t(index)].get() : nullptr;
}

int ServerList::shownRowCount() const
{
    // The chosen row is shown on the card, so the drop-down lists one row fewer.
    return rowCount() - (validIndex(m_current) ? 1 : 0);
}

void ServerList::serverClicked(int id)
{
    // An invalid id still collapses the drop-down and refreshes, so it works as a plain close.
    if (validIndex(id)) {
        if (validIndex(m_current))
            m_rows[size_t(m_current)]->setSelected(false);
        m_rows[size_t(id)]->setSelected(true);
        m_current = id;
        QSettings settings = userIni();
        settings.setValue(QStringLiteral("SERVERS/Current"), id);
        // Written through at once, so loadCurrent on a later start finds the choice.
        settings.sync();
        emit onServerClicked(id);
    }
    collapse();
    static_cast<Chevron *>(m_chevron)->setOpen(false);
    // Hides the newly chosen row and puts the previously chosen one back into the list.
    layoutRows();
    refreshCard();
}

void ServerList::loadCurrent()
{
    bool ok = false;
    // A missing key gives -1, and a stored index past the current rows (a shorter list than
    // before) gives no choice.
    const int stored = userIni().value(QStringLiteral("SERVERS/Current"), -1).toInt(&ok);
    if (validIndex(m_current))
        m_rows[size_t(m_current)]->setSelected(false);
    m_current = ok && validIndex(stored) ? stored : -1;
    if (validIndex(m_current))
        m_rows[size_t(m_current)]->setSelected(true);
    layoutRows();
    refreshCard();
}

void ServerList::serverDataUpdated()
{
    refreshCard();
    // The automatic choice is made only while no server is chosen; once serverClicked stores one,
    // later updates stop here.
    if (m_current != -1 || m_rows.empty())
        return;
    int fewest = -1;
    int reporting = 0;
    for (int i = 0; i < rowCount(); ++i) {
        const ServerWidget &row = *m_rows[size_t(i)];
        // A row without a count may be down: it is never the emptiest.
        if (!row.isReady() || !hasKnownCount(row))
            continue;
        // The strict comparison keeps the earlier row on a tie: counts 5, 2, 2 pick row 1.
        if (fewest < 0 || row.players() < m_rows[size_t(fewest)]->players())
            fewest = i;
        if (row.players() >= 1)
            ++reporting;
    }
    // Only once all three servers are known to be up: a server that reports
    // nobody may be down, and a newcomer should not be sent there.
    if (reporting == 3 && fewest >= 0)
        serverClicked(fewest);
}

bool ServerList::hasKnownCount(const ServerWidget &row)
{
    // A negative player count or a total below 1 means the count is unknown.
    return row.players() >= 0 && row.total() >= 1;
}

QString ServerList::currentAddr() const
{
    if (validIndex(m_current))
        return m_rows[size_t(m_current)]->addr();
    // With nothing chosen the first row stands in; with no rows the result is empty.
    return m_rows.empty() ? QString() : m_rows.front()->addr();
}

quint16 ServerList::currentPort() const
{
    if (validIndex(m_current))
        return m_rows[size_t(m_current)]->port();
    return m_rows.empty() ? quint16(0) : m_rows.front()->port();
}

bool ServerList::containsWidget(const QWidget *widget) const
{
    // Walks up the parent chain, so anything inside the card or inside the drop-down, which is not
    // a child of the card, counts.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w == this || w == m_popup)
            return true;
    }
    return false;
}

QString ServerList::title() const
{
    return m_titleText;
}

void ServerList::setTitle(const QString &text)
{
    // The full text is kept so setScale can elide it again at a new size.
    m_titleText = text;
    // A long server name must not run under the chevron.
    m_title->setText(elidedToWidth(text, m_title->font(), m_title->width()));
}

QString ServerList::onlineText() const
{
    return m_online->text();
}

QColor ServerList::statusColor() const
{
    return m_dot->color();
}

void ServerList::refreshCard()
{
    // No valid choice shows the placeholder title, an empty count and the no-status dot.
    if (!validIndex(m_current)) {
        setTitle(QStringLiteral("Выберите сервер"));
        m_online->setText(QString());
        m_dot->setColor(kNoStatus);
        return;
    }
    const ServerWidget &row = *m_rows[size_t(m_current)];
    setTitle(row.name());
    // A count not known (no report yet, a server without status, a report
    // without slots) shows as the rows show it; a made-up 0/1000 would look
    // like an empty server.
    if (!hasKnownCount(row)) {
        m_online->setText(QStringLiteral("<span style='color:#78668D'>Онлайн:</span> <span "
                                         "style='color:#54416D'>-/-</span>"));
        m_dot->setColor(kNoStatus);
        return;
    }
    // With 57 of 100 players the line reads the label, 57 in the online colour, then "/100".
    m_online->setText(QStringLiteral("<span style='color:#78668D'>Онлайн:</span> <span style='color:#00E0FF'>%1</span>"
                                     "<span style='color:#78668D'>/%2</span>")
                          .arg(row.players())
                          .arg(row.total()));
    m_dot->setColor(kOnline);
}

int ServerList::contentHeight() const
{
    const int shown = shownRowCount();
    // n shown rows take n steps less the gap after the last one; an empty list still keeps one
    // row's height, so the list and drop-down never shrink to zero.
    return shown > 0 ? kRowStep * shown - (kRowStep - kRowHeight) : kRowHeight;
}

int ServerList::viewportHeight() const
{
    // The shown count is held between 1 and kMaxVisibleRows.
    return kRowStep * std::max(1, std::min(shownRowCount(), kMaxVisibleRows)) - (kRowStep - kRowHeight);
}

int ServerList::lowestOffset() const
{
    // Scrolled as far as possible, the last kMaxVisibleRows rows fill the viewport: each row
    // beyond them adds one step upwards.
    return scrollable() ? -(shownRowCount() - kMaxVisibleRows) * kRowStep : 0;
}

int ServerList::thumbLength() const
{
    const int viewport = viewportHeight();
    // The thumb's share of the viewport matches the viewport's share of the content: viewport 300
    // and content 600 give 150, never below kMinThumb.
    return std::max(kMinThumb,
                    static_cast<int>(std::lround(double(viewport) * viewport / std::max(contentHeight(), 1))));
}

void ServerList::layoutRows()
{
    int k = 0;
    for (int i = 0; i < rowCount(); ++i) {
        ServerWidget *row = m_rows[size_t(i)].get();
        // k counts only shown rows, so the hidden chosen row leaves no gap.
        if (i == m_current) {
            row->hide();
            continue;
        }
        row->setGeometry(px(QRect(kRowX, kRowStep * k, ServerWidget::kWidth, kRowHeight)));
        row->show();
        ++k;
    }
    m_list->resize(px(kCardWidth), px(contentHeight()));
    // The lowest offset changes with the row count, so the current offset is clamped again.
    setListOffset(m_offset);
    placePopup();
}

void ServerList::placePopup()
{
    const int viewport = viewportHeight();
    const int height = viewport + 2 * kPopupBorder;
    m_viewport->setGeometry(0, px(kPopupBorder), px(kCardWidth), px(viewport));
    // The card's top-left corner in the drop-down parent's coordinates; the frame goes its own
    // height plus the gap above it, so it opens upwards.
    const QPoint card = m_popupParent == this ? QPoint() : mapTo(m_popupParent, QPoint(0, 0));
    m_popup->setGeometry(card.x(), card.y() - px(height + kPopupGap), px(kCardWidth), px(height));
    placeThumb();
}

void ServerList::placeThumb()
{
    m_thumb->setVisible(scrollable());
    if (!scrollable())
        return;
    const int viewport = viewportHeight();
    const int length = thumbLength();
    const int room = viewport - length;
    // Maps the offset onto the thumb's free travel: room 150, scroll range 300 and offset -100 put
    // the thumb at 50.
    const int position =
        static_cast<int>(std::lround(double(-m_offset) * room / std::max(contentHeight() - viewport, 1)));
    m_thumb->setGeometry(px(kCardWidth - kThumbWidth - 2), px(std::clamp(position, 0, room)), px(kThumbWidth),
                         px(length));
    m_thumb->raise();
}

void ServerList::setListOffset(int offset)
{
    // Held between lowestOffset and 0; the scroll animation sets its values through here too.
    m_offset = std::clamp(offset, lowestOffset(), 0);
    m_list->move(0, px(m_offset));
    placeThumb();
    updateHover();
}

void ServerList::updateHover()
{
    // Rows moved under a pointer that stayed put get no enter or leave
    // event; the highlight follows the pointer all the same.
    const bool shown = m_popup->isVisible();
    const QPoint pointer = QCursor::pos();
    for (const auto &row : m_rows) {
        // Rows that are hidden but still highlighted are not skipped, so their highlight is
        // cleared.
        if (!row->isVisible() && !row->isHovered())
            continue;
        // Nothing is highlighted while the drop-down is closed.
        row->setHovered(shown && row->isVisible() && row->rect().contains(row->mapFromGlobal(pointer)));
    }
}

void ServerList::scrollTo(int offset, bool wholeRows)
{
    // Rounds to the nearest whole row: an offset of -1.6 steps becomes -2 steps.
    const int rows = static_cast<int>(std::lround(double(offset) / kRowStep));
    m_scrollTarget = std::clamp(wholeRows ? rows * kRowStep : offset, lowestOffset(), 0);
    // Stopping and restarting from the present offset lets a new target replace a running one
    // without a jump.
    m_scrollAnimation->stop();
    m_scrollAnimation->setStartValue(m_offset);
    m_scrollAnimation->setEndValue(m_scrollTarget);
    m_scrollAnimation->start();
}

void ServerList::toggleExpanded()
{
    if (rowCount() < 2)
        return;
    m_expanded = !m_expanded;
    static_cast<Chevron *>(m_chevron)->setOpen(m_expanded);
    if (m_expanded) {
        // Rows are laid out and the list returned to the top each time the drop-down opens, before
        // it is shown.
        layoutRows();
        m_scrollAnimation->stop();
        setListOffset(0);
        m_popup->show();
        m_popup->raise();
    } else {
        m_popup->hide();
    }
}

void ServerList::collapse()
{
    if (m_expanded)
        toggleExpanded();
}

void ServerList::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), m_cardPicture);
}

void ServerList::mousePressEvent(QMouseEvent *event)
{
    // The card is a button: the press must not start a window drag.
    event->accept();
}

void ServerList::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    // Only a release inside the card toggles, so pressing and dragging off the card does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()))
        toggleExpanded();
}

bool ServerList::filterWheel(QEvent *event)
{
    auto *wheel = static_cast<QWheelEvent *>(event);
    const int delta = wheel->angleDelta().y();
    if (!scrollable() || delta == 0)
        return false;
    // A notch of a plain wheel (120) is one row; the small steps of a
    // touchpad or a smooth wheel move their share of a row, and whole
    // notches still land on whole rows.
    m_wheelRest += delta * kRowStep;
    const int pixels = m_wheelRest / 120;
    m_wheelRest -= pixels * 120;
    // A step too small to move a pixel is still consumed, so it does not reach the widgets
    // underneath.
    if (pixels == 0) {
        wheel->accept();
        return true;
    }
    // Steps that arrive during a scroll add to where it is going.
    const bool running = m_scrollAnimation->state() == QAbstractAnimation::Running;
    scrollTo((running ? m_scrollTarget : m_offset) + pixels, delta % 120 == 0);
    wheel->accept();
    return true;
}

bool ServerList::filterListDrag(QEvent *event)
{
    auto *mouse = static_cast<QMouseEvent *>(event);
    // Screen coordinates, so the list moving under the pointer does not change the reading.
    const int y = mouse->globalPos().y();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton) {
            m_listPressed = true;
            m_listDragging = false;
            m_pressY = y;
            m_pressOffset = m_offset;
        }
        // The press is not consumed, so the row under it still sees it and a click can still
        // choose it.
        return false;
    case QEvent::MouseMove: {
        if (!m_listPressed || !scrollable() || !(mouse->buttons() & Qt::LeftButton))
            return false;
        // The pointer's travel is turned into design pixels, the unit of m_offset.
        const int moved = static_cast<int>(std::lround((y - m_pressY) / m_scale));
        // Under kDragThreshold design pixels the gesture still counts as a click.
        if (!m_listDragging && std::abs(moved) >= kDragThreshold) {
            m_listDragging = true;
            m_scrollAnimation->stop();
        }
        if (m_listDragging)
            setListOffset(m_pressOffset + moved);
        // Moves are consumed only once a drag has started.
        return m_listDragging;
    }
    case QEvent::MouseButtonRelease: {
        if (mouse->button() != Qt::LeftButton)
            return false;
        const bool wasDragging = m_listDragging;
        m_listPressed = false;
        m_listDragging = false;
        if (wasDragging)
            scrollTo(m_offset);
        // A drag is not a choice: the row under the pointer gets no release.
        return wasDragging;
    }
    default:
        return false;
    }
}

bool ServerList::filterThumbDrag(QEvent *event)
{
    auto *mouse = static_cast<QMouseEvent *>(event);
    const int y = mouse->globalPos().y();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (mouse->button() != Qt::LeftButton || !scrollable())
            return false;
        m_scrollAnimation->stop();
        m_thumbDragging = true;
        m_pressY = y;
        m_pressOffset = m_offset;
        // The press is consumed so it reaches neither the list nor a row.
        return true;
    case QEvent::MouseMove: {
        if (!m_thumbDragging)
            return false;
        const int room = viewportHeight() - thumbLength();
        const int range = contentHeight() - viewportHeight();
        if (room > 0) {
            const double moved = (y - m_pressY) / m_scale;
            // Thumb travel is scaled up to content travel and reversed: with room 150 and range
            // 300, moving the thumb 10 down lowers the offset by 20.
            setListOffset(m_pressOffset - static_cast<int>(std::lround(moved * range / room)));
        }
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (!m_thumbDragging || mouse->button() != Qt::LeftButton)
            return false;
        m_thumbDragging = false;
        scrollTo(m_offset);
        return true;
    default:
        return false;
    }
}

bool ServerList::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Wheel)
        return filterWheel(event) || QWidget::eventFilter(watched, event);
    const bool mouse =
        type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease;
    if (!mouse)
        return QWidget::eventFilter(watched, event);
    if (watched == m_thumb)
        return filterThumbDrag(event);
    // Mouse events of rows go through the drag filter, which returns false for a plain click so
    // the row still gets it.
    if (watched == m_list || qobject_cast<ServerWidget *>(watched))
        return filterListDrag(event);
    return QWidget::eventFilter(watched, event);
}
