#pragma once

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <memory>

// A picture kept as a resource and drawn at the size asked for, each size once, so that no
// icon-engine plugin is needed at run time. How it is drawn is chosen at build time, one file
// per form: from its SVG (svg/PictureSource.cpp), or from PNGs rendered from that SVG when the
// program is built (png/PictureSource.cpp, for builds without Qt Svg; see Pictures.cmake).
class Picture
{
public:
    // `resource` is the picture's path without its ending, e.g. ":/update/images/side": the
    // SVG form reads "side.svg", the PNG form "side-<width>x<height>.png".
    explicit Picture(QString resource);
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // `pixels` in device pixels. Transparent when the picture cannot be read.
    QPixmap pixmap(QSize pixels);
    bool isValid();

    // An icon of this square picture. It is drawn square at the largest side the slot allows,
    // centred, never stretched; disabled and selected looks come from the style. `sizes` are
    // the ones the icon lists as available.
    static QIcon icon(std::shared_ptr<Picture> picture, QList<QSize> sizes);

    // What draws the pixels; one per form.
    class Source;

private:
    void dropCache();

    QString m_resource;
    std::unique_ptr<Source> m_source; // made at the first pixmap
    QHash<quint64, QPixmap> m_pixmaps; // by width and height in device pixels
};

class Picture::Source
{
public:
    static std::unique_ptr<Source> open(const QString& resource);
    virtual ~Source() = default;
    virtual bool isValid() const = 0;
    // Draws the whole picture over `image`, which is transparent and the size asked for.
    virtual void draw(QImage& image) = 0;
};
