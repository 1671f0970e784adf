/*
 * Declares a QObject helper that fades a target widget between normal and hover colours for its
 * background, border and glow, and dims it when disabled. The current background and border
 * colours are Qt properties, so a QPropertyAnimation can drive them by name through color/setColor
 * and borderColor/setBorderColor. Each part has its own on-flag, colour pair and animation slot.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

class QPropertyAnimation;
class QWidget;

// Fades a button's background, border and glow between a normal and a hover
// colour, and dims a disabled button.
class AnimBgButton final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor)

public:
    explicit AnimBgButton(QWidget *target);
    Q_DISABLE_COPY_MOVE(AnimBgButton)

    void setBackgroundColors(const QColor &normal, const QColor &hover);
    void setGlowColors(const QColor &normal, const QColor &hover);
    void setBorderColors(const QColor &normal, const QColor &hover);
    void setButtonEnabled(bool enabled);

    QColor color() const { return m_bgCurrent; }
    void setColor(const QColor &color);
    QColor borderColor() const { return m_borderCurrent; }
    void setBorderColor(const QColor &color);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void animate(bool toHover);
    void restyle();
    // Takes the slot by reference, so the caller's stored animation pointer can be replaced by the
    // new one.
    static void restart(QPointer<QPropertyAnimation> &slot, QObject *object, const QByteArray &property,
                        const QColor &from, const QColor &to);

    QWidget *m_target;
    QString m_baseStyleSheet;

    // Whether a background colour pair has been set; border and glow have matching flags below.
    bool m_bgOn = false;
    QColor m_bgNormal, m_bgHover, m_bgCurrent;
    bool m_borderOn = false;
    QColor m_borderNormal, m_borderHover, m_borderCurrent;
    bool m_glowOn = false;
    QColor m_glowNormal, m_glowHover;

    // A QPointer becomes null once its animation is deleted, so a finished animation never leaves
    // a dangling slot.
    QPointer<QPropertyAnimation> m_bgAnimation;
    QPointer<QPropertyAnimation> m_borderAnimation;
    QPointer<QPropertyAnimation> m_glowAnimation;
};
