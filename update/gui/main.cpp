#include "AppError.h"
#include "CurlHttpClient.h"
#include "FormUpdate.h"
#include "LazyHttpClient.h"
#include "QtChinese.h"

#include <QApplication>
#include <QFileInfo>
#include <memory>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    installQtChinese(app);
    // The task bar and the error box show the program file's name without its extension.
    QCoreApplication::setApplicationName(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());

    std::unique_ptr<TForm_Update> Form_Update;
    // libcurl is set up at the first request (the first 下一步), after the window is shown.
    guarded(nullptr, [&] {
        Form_Update = std::make_unique<TForm_Update>(
            std::make_unique<LazyHttpClient>([] { return std::make_unique<upd::CurlHttpClient>(); }));
    });
    if (!Form_Update)
        return 1;
    Form_Update->show();
    return app.exec();
}
