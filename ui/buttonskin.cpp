/*
 * Gives a flat push button a picture look through an event filter. Enter, leave, press and release
 * events choose which of the three pixmaps is shown, and each paint event draws that pixmap
 * itself, shrunk about the centre by the current scale. A QVariantAnimation moves that scale
 * towards the press scale and back. skinButton places the button, loads its pictures and derives
 * the missing ones with the lighten and darken helpers, which change only the visible pixels and
 * keep each pixel's alpha.
 */
#include "ui/buttonskin.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVariantAnimation>

#include <cmath>

namespace {
constexpr int kPressMs = 80;
}

ButtonSkin::ButtonSkin(QPushButton *button, const QPixmap &normal, const QPixmap &hover, const QPixmap &pressed,
                       double pressScale)
    : QObject(button), m_button(button), m_normal(normal), m_hover(hover.isNull() ? normal : hover),
      m_pressed(pressed.isNull() ? normal : pressed), m_shown(&m_normal), m_pressScale(pressScale)
{
    button->installEventFilter(this);
}

void ButtonSkin::animateTo(double target)
{
    // With a press scale of 1 or more there is no shrink, and m_scale stays at 1.0.
    if (m_pressScale >= 1.0)
        return;
    // Each animation starts from the current m_scale. A release in the middle of a shrink
    // therefore reverses smoothly from where it stopped. DeleteWhenStopped frees finished
    // animations, and the QPointer then reads null.
    if (m_animation) {
        m_animation->stop();
        delete m_animation;
    }
    auto *animation = new QVariantAnimation(this);
    animation->setDuration(kPressMs);
    animation->setStartValue(m_scale);
    animation->setEndValue(target);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_scale = value.toDouble();
        m_button->update();
    });
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

bool ButtonSkin::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_button)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        m_shown = &m_pressed;
        animateTo(m_pressScale);
        m_button->update();
        break;
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // A release inside the button shows the hover picture; a release dragged outside shows the
        // normal one.
        m_shown = m_button->rect().contains(mouse->pos()) ? &m_hover : &m_normal;
        animateTo(1.0);
        m_button->update();
        break;
    }
    case QEvent::Enter:
        m_shown = &m_hover;
        m_button->update();
        break;
    case QEvent::Leave:
        m_shown = &m_normal;
        m_button->update();
        break;
    case QEvent::Paint: {
        QPainter painter(m_button);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        const int width = m_button->width();
        const int height = m_button->height();
        // For example, a width of 220 at scale 0.85 gives 187, and the picture is drawn at x =
        // (220 − 187) / 2 = 16.
        const int scaledWidth = static_cast<int>(std::lround(width * m_scale));
        const int scaledHeight = static_cast<int>(std::lround(height * m_scale));
        painter.drawPixmap(QRect((width - scaledWidth) / 2, (height - scaledHeight) / 2, scaledWidth, scaledHeight),
                           *m_shown);
        // Returning true consumes the paint event, so the button's own painting is skipped.
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

namespace {
// Applies fn to every pixel that is not fully transparent, keeping its alpha.
template <typename Fn> QImage mapVisiblePixels(const QImage &source, Fn fn)
{
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(line[x]);
            if (alpha == 0)
                continue;
            const QRgb rgb = fn(line[x]);
            line[x] = qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), alpha);
        }
    }
    return image;
}
} // namespace

QImage lightenImage(const QImage &source, int percent)
{
    // lighter(100 + percent) brightens by that percentage; for example, 25 becomes lighter(125).
    return mapVisiblePixels(source,
                            [percent](QRgb pixel) { return QColor::fromRgb(pixel).lighter(100 + percent).rgb(); });
}

QImage darkenImage(const QImage &source, int percent)
{
    // The factor is clamped to the range 0 to 1. For example, 30 gives 0.7, any percent of 100 or
    // more gives black, and a negative percent leaves colours unchanged.
    const double factor = qBound(0.0, 1.0 - percent / 100.0, 1.0);
    return mapVisiblePixels(source, [factor](QRgb pixel) {
        return qRgb(qRound(qRed(pixel) * factor), qRound(qGreen(pixel) * factor), qRound(qBlue(pixel) * factor));
    });
}

ButtonSkin *skinButton(QPushButton *button, const QString &normalPath, int x, int y, int width, int height,
                       const QString &hoverPath, const QString &pressedPath, double pressScale, int lightenPercent,
                       int darkenPercent)
{
    button->setGeometry(x, y, width, height);
    button->setText(QString());
    button->setIcon(QIcon());
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));

    const QPixmap normal(normalPath);
    QPixmap hover;
    if (!hoverPath.isEmpty())
        hover.load(hoverPath);
    // A lightened hover picture is made only when no hover picture loaded and lightenPercent is at
    // least 1.
    if (hover.isNull() && lightenPercent >= 1 && !normal.isNull())
        hover = QPixmap::fromImage(lightenImage(normal.toImage(), lightenPercent));
    QPixmap pressed;
    // A pressed picture that fails to load stays null, and the constructor then shows the normal
    // picture when pressed.
    if (!pressedPath.isEmpty() && pressed.load(pressedPath) && darkenPercent > 0)
        pressed = QPixmap::fromImage(darkenImage(pressed.toImage(), darkenPercent));
    return new ButtonSkin(button, normal, hover, pressed, pressScale);
}
