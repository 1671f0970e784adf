/*
 * Adds hover fades to an existing widget without subclassing it. The object is parented to the
 * target and filters its Enter and Leave events. Background, border and glow each fade between a
 * normal and a hover colour over 250 ms, but only once their setter has been called. Background
 * and border are applied by rebuilding the widget's style sheet from the sheet it had at
 * construction plus the current colours. The glow animates the colour of a drop-shadow graphics
 * effect, and the other two fades drive this object's "color" and "borderColor" properties.
 */
#include "ui/animbgbutton.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QWidget>

namespace {
constexpr int kFadeMs = 250;
}

// The style sheet is captured once; anything set on the target later is overwritten at the next
// restyle.
AnimBgButton::AnimBgButton(QWidget *target) : QObject(target), m_target(target), m_baseStyleSheet(target->styleSheet())
{
    m_target->setMouseTracking(true);
    m_target->installEventFilter(this);
}

void AnimBgButton::setBackgroundColors(const QColor &normal, const QColor &hover)
{
    m_bgOn = true;
    m_bgNormal = normal;
    m_bgHover = hover;
    setColor(normal);
}

void AnimBgButton::setGlowColors(const QColor &normal, const QColor &hover)
{
    m_glowOn = true;
    m_glowNormal = normal;
    m_glowHover = hover;
    // Only an existing drop shadow is recoloured; without one, the first hover creates it.
    if (auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(m_target->graphicsEffect()))
        shadow->setColor(normal);
}

void AnimBgButton::setBorderColors(const QColor &normal, const QColor &hover)
{
    m_borderOn = true;
    m_borderNormal = normal;
    m_borderHover = hover;
    setBorderColor(normal);
}

void AnimBgButton::setButtonEnabled(bool enabled)
{
    // A widget carries one graphics effect, so this opacity effect replaces any glow shadow, which
    // Qt deletes; with glow on, the next hover installs a new shadow in its place.
    auto *effect = new QGraphicsOpacityEffect(m_target);
    effect->setOpacity(enabled ? 1.0 : 0.5);
    m_target->setGraphicsEffect(effect);
    m_target->setEnabled(enabled);
}

void AnimBgButton::setColor(const QColor &color)
{
    m_bgCurrent = color;
    restyle();
}

void AnimBgButton::setBorderColor(const QColor &color)
{
    m_borderCurrent = color;
    restyle();
}

bool AnimBgButton::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_target) {
        if (event->type() == QEvent::Enter) {
            // Swallowing Enter on a disabled target keeps it from lighting up.
            if (!m_target->isEnabled())
                return true;
            animate(true);
        } else if (event->type() == QEvent::Leave) {
            // Fading back also runs for a button disabled while hovered, so
            // it never stays lit.
            animate(false);
        }
    }
    return QObject::eventFilter(watched, event);
}

void AnimBgButton::restart(QPointer<QPropertyAnimation> &slot, QObject *object, const QByteArray &property,
                           const QColor &from, const QColor &to)
{
    // Any running fade is stopped and deleted first. The new one starts from the fixed normal or
    // hover colour, not from the colour reached so far.
    if (slot) {
        slot->stop();
        delete slot;
    }
    auto *animation = new QPropertyAnimation(object, property, object);
    animation->setDuration(kFadeMs);
    animation->setStartValue(from);
    animation->setEndValue(to);
    slot = animation;
    // DeleteWhenStopped frees a finished fade, and the QPointer slot then reads null, so the next
    // restart skips the delete.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void AnimBgButton::animate(bool toHover)
{
    if (m_bgOn)
        restart(m_bgAnimation, this, "color", toHover ? m_bgNormal : m_bgHover, toHover ? m_bgHover : m_bgNormal);
    if (m_borderOn)
        restart(m_borderAnimation, this, "borderColor", toHover ? m_borderNormal : m_borderHover,
                toHover ? m_borderHover : m_borderNormal);
    if (m_glowOn) {
        // An existing shadow is reused; a new one gets blur 20 and zero offset so the glow
        // surrounds the widget evenly.
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(m_target->graphicsEffect());
        if (!shadow) {
            shadow = new QGraphicsDropShadowEffect(m_target);
            shadow->setColor(m_glowNormal);
            shadow->setBlurRadius(20);
            shadow->setOffset(0, 0);
            m_target->setGraphicsEffect(shadow);
        }
        restart(m_glowAnimation, shadow, "color", toHover ? m_glowNormal : m_glowHover,
                toHover ? m_glowHover : m_glowNormal);
    }
}

void AnimBgButton::restyle()
{
    // Declarations are appended to the original sheet each time, never to the previous result, so
    // they do not pile up.
    QString style = m_baseStyleSheet;
    if (m_bgOn)
        style += QStringLiteral("background-color: rgba(%1, %2, %3, %4);")
                     .arg(m_bgCurrent.red())
                     .arg(m_bgCurrent.green())
                     .arg(m_bgCurrent.blue())
                     .arg(m_bgCurrent.alpha());
    if (m_borderOn)
        style += QStringLiteral("border: 1px solid rgba(%1, %2, %3, %4);")
                     .arg(m_borderCurrent.red())
                     .arg(m_borderCurrent.green())
                     .arg(m_borderCurrent.blue())
                     .arg(m_borderCurrent.alpha());
    m_target->setStyleSheet(style);
}
