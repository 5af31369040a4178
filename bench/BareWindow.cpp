// The baseline of the window program's start-up (bench/ui_startup.sh): a bare Qt Widgets window
// of the main window's size, built with the same compiler and Qt in the same tree. With --text it
// also shows one line of text, so that the toolkit's fonts are set up as in any window with words.
#include <cstring>

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    window.setFixedSize(411, 349);
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0)
        (new QLabel(QStringLiteral("A line of text"), &window))->move(20, 20);
    window.show();
    return app.exec();
}
