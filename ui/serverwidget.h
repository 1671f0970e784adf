#pragma once

#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QString>

class QLabel;
class ServerQuery;

// Where a fraction of a circle is filled clockwise from 12 o'clock: how full a
// server is.
class PieIndicator final : public QWidget
{
public:
    explicit PieIndicator(QWidget *parent);
    Q_DISABLE_COPY_MOVE(PieIndicator)

    void setFraction(double fraction);
    double fraction() const { return m_fraction; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction = 0.0;
};

// One server of the drop-down: its name, its live online count and a pie of
// how full it is. The status query that keeps the count current is shared by
// every row with the same status number and owned by the list.
class ServerWidget final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int kWidth = 252;
    static constexpr int kHeight = 41;

    explicit ServerWidget(QWidget *parent, double scale = 1.0);
    ~ServerWidget() override;
    Q_DISABLE_COPY_MOVE(ServerWidget)

    // The status number of a port: 7771 to 7773 are status files 1 to 3
    // (ids 0 to 2); any other port has no status (-1).
    static int statusIdForPort(quint16 port);

    void setServer(const QString &name, const QString &addr, quint16 port, ServerQuery *query);
    void setSelected(bool selected);
    // The pointer is over the row; the list sets it when the rows move under
    // a pointer that stays put (no enter or leave event comes then).
    void setHovered(bool hovered);

    QString name() const { return m_name; }
    QString addr() const { return m_addr; }
    quint16 port() const { return m_port; }
    bool isReady() const { return m_ready; }
    int players() const { return m_players; }
    int total() const { return m_total; }
    bool isSelected() const { return m_selected; }
    bool isHovered() const { return m_hovered; }
    QColor statusColor() const { return m_statusColor; }
    const ServerQuery *query() const { return m_query; }
    QString countText() const;
    // The name as the row shows it, shortened to its box.
    QString shownName() const;
    const PieIndicator *pie() const { return m_pie; }

public slots:
    void infoUpdated(int players, int total);

signals:
    void clicked();
    void updated();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QString m_name;
    QString m_addr;
    quint16 m_port = 0;
    bool m_ready = false;
    int m_players = -1;
    int m_total = -1;
    ServerQuery *m_query = nullptr; // owned by the list, which outlives its rows

    bool m_selected = false;
    bool m_hovered = false;
    QColor m_statusColor{QStringLiteral("#54416D")};
    QLabel *m_nameLabel = nullptr;
    QLabel *m_countLabel = nullptr;
    PieIndicator *m_pie = nullptr;
    QPixmap m_plain;
    QPixmap m_highlighted;
};
