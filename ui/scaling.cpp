/*
 * Works out one scale factor, from a "--scale=" argument or from how the design size fits the
 * screen, and applies it to a finished widget tree. Rectangles are rounded half up, point fonts
 * become pixel sizes, and label pictures are stretched to their labels' new sizes. applyScale
 * walks only the children that exist when it is called, so widgets made later must be scaled by
 * their own code.
 */
#include "ui/scaling.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {
// Rounds half up: 3 at factor 0.5 gives floor(2.0) = 2, and 1 at 0.5 gives floor(1.0) = 1.
int scaled(int value, double factor)
{
    return static_cast<int>(std::floor(value * factor + 0.5));
}
} // namespace

double computeScaleFactor(const QStringList &arguments, const QSize &availableArea)
{
    const QString prefix = QStringLiteral("--scale=");
    for (const QString &argument : arguments) {
        if (!argument.startsWith(prefix))
            continue;
        bool ok = false;
        // A value outside (0.1, 1.0] or one that is not a number is skipped, and later arguments
        // are still tried.
        const double factor = argument.mid(prefix.size()).toDouble(&ok);
        if (ok && factor > 0.1 && factor <= 1.0)
            return factor;
    }
    if (availableArea.width() <= 0 || availableArea.height() <= 0)
        return 1.0;
    // An area of 1280 by 720 gives min(0.889, 0.928, 1.0) = 0.889; a screen larger than the design
    // gives 1.0.
    return std::min(
        {availableArea.width() / double(kDesignWidth), availableArea.height() / double(kDesignHeight), 1.0});
}

double computeScaleFactor()
{
    QSize area;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry().size();
    return computeScaleFactor(QCoreApplication::arguments(), area);
}

QRect scaledRect(const QRect &rect, double factor)
{
    return QRect(scaled(rect.x(), factor), scaled(rect.y(), factor), scaled(rect.width(), factor),
                 scaled(rect.height(), factor));
}

int pixelsForPoints(double points, double factor)
{
    // 96 / 72: the pixels of a point at the 96 DPI the design was drawn at.
    return std::max(1, static_cast<int>(std::lround(points * 96.0 / 72.0 * factor)));
}

void usePixelFonts(QWidget *root, double factor)
{
    if (!root)
        return;
    QList<QWidget *> widgets{root};
    widgets += root->findChildren<QWidget *>();
    // Fonts are read before any is changed: a child inherits its parent's
    // font, and one already turned into pixels would no longer say its
    // points.
    QList<QFont> fonts;
    fonts.reserve(widgets.size());
    for (const QWidget *widget : qAsConst(widgets))
        fonts << widget->font();
    for (int i = 0; i < widgets.size(); ++i) {
        QFont font = fonts.at(i);
        // A font sized in pixels reports no point size and is left as it is.
        if (font.pointSizeF() <= 0)
            continue;
        font.setPixelSize(pixelsForPoints(font.pointSizeF(), factor));
        widgets.at(i)->setFont(font);
    }
}

void applyScale(QWidget *window, double factor)
{
    if (!window)
        return;
    // Fonts are converted even at factor 1, so text keeps its design pixel size on high-DPI
    // screens; the cap means text is never enlarged.
    usePixelFonts(window, std::min(factor, 1.0));
    if (factor >= 1.0)
        return;
    // Size limits are lifted first; a fixed minimum at the design size would stop the window
    // shrinking to the scaled geometry.
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    QList<QWidget *> widgets{window};
    widgets += window->findChildren<QWidget *>();
    for (QWidget *widget : qAsConst(widgets)) {
        // Each geometry is relative to its parent, so scaling every rectangle in place scales the
        // whole tree consistently.
        widget->setGeometry(scaledRect(widget->geometry(), factor));
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            const QPixmap picture = label->pixmap(Qt::ReturnByValue);
            if (!picture.isNull())
                label->setPixmap(picture.scaled(label->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        }
    }
    window->setFixedSize(window->size());
}
