#include "AppError.h"
#include "FormUpdate.h"

#include <QApplication>
#include <memory>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The application keeps its default name, the program file's, for the task bar and the error box.
    std::unique_ptr<TForm_Update> Form_Update;
    guarded(nullptr, [&] { Form_Update = std::make_unique<TForm_Update>(); });
    if (!Form_Update)
        return 1;
    Form_Update->show();
    return app.exec();
}
