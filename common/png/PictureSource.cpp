// The pictures from PNGs rendered from their SVGs when the program was built (Pictures.cmake),
// for builds without Qt Svg. A size that was not rendered is scaled from the nearest larger one.
#include "Picture.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <algorithm>
#include <vector>

namespace {

class PngSource : public Picture::Source
{
public:
    explicit PngSource(const QString& resource)
    {
        const QFileInfo info(resource);
        const QString prefix = info.fileName() + u'-';
        const QDir folder(info.path());
        // No name filter: it would be a regular expression, compiled at every start.
        for (const QString& file : folder.entryList(QDir::Files)) {
            // "<name>-<width>x<height>.png"
            if (!file.startsWith(prefix) || !file.endsWith(QStringLiteral(".png")))
                continue;
            const QStringView size = QStringView(file).mid(prefix.size()).chopped(4);
            const qsizetype x = size.indexOf(u'x');
            bool wide = false, high = false;
            const int width = x < 0 ? 0 : size.left(x).toInt(&wide);
            const int height = x < 0 ? 0 : size.mid(x + 1).toInt(&high);
            if (wide && high && width > 0 && height > 0)
                m_files.push_back({ QSize(width, height), folder.filePath(file) });
        }
        std::sort(m_files.begin(), m_files.end(),
            [](const Rendered& a, const Rendered& b) { return a.size.width() < b.size.width(); });
    }

    bool isValid() const override { return !m_files.empty(); }

    void draw(QImage& image) override
    {
        const auto fits = std::find_if(m_files.begin(), m_files.end(),
            [&](const Rendered& r) { return r.size.width() >= image.width() && r.size.height() >= image.height(); });
        const Rendered& from = fits != m_files.end() ? *fits : m_files.back();
        QImage png(from.file);
        if (png.size() != image.size())
            png = png.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&image);
        painter.drawImage(0, 0, png);
    }

private:
    struct Rendered
    {
        QSize size;
        QString file;
    };
    std::vector<Rendered> m_files; // narrowest first
};

} // namespace

std::unique_ptr<Picture::Source> Picture::Source::open(const QString& resource)
{
    return std::make_unique<PngSource>(resource);
}
