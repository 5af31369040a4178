// The baseline of the window program's start-up (bench/ui_startup.sh): a bare Qt Widgets window
// of the main window's size, built with the same compiler and Qt in the same tree.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.setFixedSize(411, 349);
    window.show();
    return app.exec();
}
