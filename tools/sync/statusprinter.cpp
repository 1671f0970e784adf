/*
 * Shows the driver's status texts and a progress bar on a stdio stream. setProgressText and
 * setProgressState store the latest values. On a terminal, redraw rewrites a single line in place
 * with a carriage return and erase-to-end, at most once per 100 ms, and finishLine closes that
 * line with a newline. Otherwise each left-hand change is printed as its own line, right-hand-only
 * changes at most once a second, and progress values are stored but never printed. m_lastPrint is
 * the throttle clock for both paths.
 */
#include "tools/sync/statusprinter.h"

#include <algorithm>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {
constexpr int BarWidth = 24;
constexpr qint64 RedrawMs = 100;
constexpr qint64 PlainRepeatMs = 1000;
} // namespace

StatusPrinter::StatusPrinter(std::FILE *out, bool terminal, QObject *parent)
    : QObject(parent), m_out(out), m_terminal(terminal)
{
}

// Asks the kernel for the stream's column count and falls back to 100 when the ioctl fails or
// reports 20 columns or fewer.
int StatusPrinter::terminalWidth() const
{
    winsize size{};
    if (ioctl(fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return 100;
}

QString StatusPrinter::bar() const
{
    // A zero maximum is an empty bar, as the window shows it.
    const double fraction = m_max == 0 ? 0.0 : std::min(1.0, double(m_current) / double(m_max));
    // Rounds to the nearest cell: current 1 of max 3 gives fraction 0.333, filled int(8.5) = 8 of
    // 24, and a percentage of 33.
    const int filled = int(fraction * BarWidth + 0.5);
    return QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(BarWidth - filled, QLatin1Char('.')) +
           QStringLiteral("] %1%").arg(int(fraction * 100.0), 3);
}

void StatusPrinter::redraw()
{
    QString line = bar() + QStringLiteral("  ") + m_left;
    if (!m_right.isEmpty())
        line += QStringLiteral("  ") + m_right;
    // One column is kept spare and a longer line is cut to width−3 characters plus "...", so the
    // carriage return still reaches the line's start.
    const int width = terminalWidth() - 1;
    if (line.size() > width)
        line = line.left(width - 3) + QStringLiteral("...");
    std::fprintf(m_out, "\r\033[K%s", line.toUtf8().constData());
    std::fflush(m_out);
    m_lineOpen = true;
    m_lastPrint.restart();
}

void StatusPrinter::finishLine()
{
    if (m_terminal && m_lineOpen) {
        redraw();
        std::fputc('\n', m_out);
        std::fflush(m_out);
        m_lineOpen = false;
    }
}

void StatusPrinter::setProgressText(const QString &left, const QString &right)
{
    const bool leftChanged = left != m_left;
    if (!leftChanged && right == m_right)
        return;
    if (m_terminal) {
        if (leftChanged)
            finishLine();
        m_left = left;
        m_right = right;
        // A new stage draws at once; a right-hand-only change waits for the 100 ms throttle and is
        // shown by a later redraw.
        if (leftChanged || !m_lastPrint.isValid() || m_lastPrint.elapsed() >= RedrawMs)
            redraw();
        return;
    }
    m_left = left;
    m_right = right;
    if (!leftChanged && m_lastPrint.isValid() && m_lastPrint.elapsed() < PlainRepeatMs)
        return;
    QString line = left;
    if (!right.isEmpty())
        line += QStringLiteral("  [") + right + QLatin1Char(']');
    std::fprintf(m_out, "%s\n", line.toUtf8().constData());
    std::fflush(m_out);
    m_lastPrint.restart();
}

void StatusPrinter::setProgressState(qulonglong currentValue, qulonglong maxValue)
{
    m_current = currentValue;
    m_max = maxValue;
    // A bar at a non-zero maximum is drawn at once despite the throttle, so it does not stay short
    // of full. Progress alone never opens a line.
    if (m_terminal && m_lineOpen &&
        (!m_lastPrint.isValid() || m_lastPrint.elapsed() >= RedrawMs || (maxValue != 0 && currentValue == maxValue)))
        redraw();
}
