// The pictures drawn from their SVGs with Qt Svg.
#include "Picture.h"

#include <QPainter>
#include <QSvgRenderer>

namespace {

class SvgSource : public Picture::Source
{
public:
    explicit SvgSource(const QString& file)
        : m_renderer(file)
    {
    }
    bool isValid() const override { return m_renderer.isValid(); }
    void draw(QImage& image) override
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // With no target rectangle given, the drawing is stretched over the painter's whole
        // viewport, here the full image.
        m_renderer.render(&painter);
    }

private:
    QSvgRenderer m_renderer;
};

} // namespace

std::unique_ptr<Picture::Source> Picture::Source::open(const QString& resource)
{
    // The renderer loads in its constructor, so a missing or malformed file still yields a source,
    // one whose isValid() is false.
    return std::make_unique<SvgSource>(resource + QStringLiteral(".svg"));
}
