#include "ui/customlabel.h"

#include <QPainter>

#include <cmath>

// Overlays a QLabel with text rendered into an image m_scale times larger, then shows that image
// scaled down to the widget's current size. Each setter stores its value and re-renders when
// auto-render is on. Callers switch auto-render off to batch several setters, then call render
// once.
CustomLabel::CustomLabel(QLabel *parent, float scale)
    : QLabel(parent), m_width(parent->width()), m_height(parent->height()), m_scale(scale)
{
    // The overlay covers the parent and lets mouse events pass through to it.
    setGeometry(0, 0, m_width, m_height);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("background: transparent;"));
}

void CustomLabel::setLabelFont(const QFont &font)
{
    m_font = font;
    autoRender();
}

void CustomLabel::setColor(const QColor &color)
{
    m_color = color;
    autoRender();
}

void CustomLabel::setLabelText(const QString &text)
{
    m_text = text;
    autoRender();
}

void CustomLabel::setLabelAlignment(int alignment)
{
    m_alignment = alignment;
    autoRender();
}

void CustomLabel::setRenderSize(int width, int height)
{
    m_width = width;
    m_height = height;
    autoRender();
}

int CustomLabel::imageWidth() const
{
    // For example, a width of 333 at scale 5 gives 1665, the width that text is elided against.
    return static_cast<int>(std::floor(m_width * m_scale));
}

void CustomLabel::autoRender()
{
    if (m_autoRender)
        render();
}

void CustomLabel::render()
{
    const int imageHeight = static_cast<int>(std::floor(m_height * m_scale));
    // Each side is at least 1 pixel, so a zero render size still yields a valid image.
    m_image = QImage(qMax(imageWidth(), 1), qMax(imageHeight, 1), QImage::Format_ARGB32_Premultiplied);
    m_image.fill(Qt::transparent);
    {
        QPainter painter(&m_image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(m_color);
        painter.setFont(m_font);
        painter.drawText(QRect(QPoint(0, 0), m_image.size()), m_alignment, m_text);
    }
    // A label with no area shows no pixmap instead of scaling the image to nothing.
    if (width() < 1 || height() < 1) {
        setPixmap(QPixmap());
        return;
    }
    // KeepAspectRatio shrinks the caption as a whole on a scaled-down window instead of squashing
    // it.
    setPixmap(QPixmap::fromImage(m_image.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}
