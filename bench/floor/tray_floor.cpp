// The least a Qt tray program costs: an application object and one
// QSystemTrayIcon showing the given image, nothing else. The tray agent's
// memory, start-up and idle figures are measured against it.
//   bench_tray_floor ICON_FILE
#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QApplication::setQuitOnLastWindowClosed(false);
    QSystemTrayIcon tray(QIcon(QString::fromLocal8Bit(argv[1])));
    tray.show();
    return app.exec();
}
