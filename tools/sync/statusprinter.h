#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdio>

// Shows the driver's two status texts and its progress bar on the console:
// on a terminal one line redrawn in place (a new line whenever the left-hand
// text changes, so the stages stay readable), otherwise plain lines, printed
// when the left-hand text changes and at most once a second for changes of
// the right-hand text alone.
class StatusPrinter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusPrinter)

public:
    StatusPrinter(std::FILE *out, bool terminal, QObject *parent = nullptr);

    // Ends a line that is still being redrawn.
    void finishLine();
    [[nodiscard]] QString lastLeft() const { return m_left; }
    [[nodiscard]] QString lastRight() const { return m_right; }

public slots:
    void setProgressText(const QString &left, const QString &right);
    void setProgressState(qulonglong currentValue, qulonglong maxValue);

private:
    void redraw();
    [[nodiscard]] QString bar() const;
    [[nodiscard]] int terminalWidth() const;

    std::FILE *m_out;
    const bool m_terminal;
    QString m_left;
    QString m_right;
    qulonglong m_current = 0;
    qulonglong m_max = 0;
    bool m_lineOpen = false;
    QElapsedTimer m_lastPrint;
};
