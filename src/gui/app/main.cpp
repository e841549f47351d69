#include "app/mainwindow.h"
#include "app/resources.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    initResources();
    int result = 0;
    {
        MainWindow window;
        window.show();
        result = app.exec();
    }
    cleanupResources();
    return result;
}
