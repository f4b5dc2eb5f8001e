// The least a Qt tray program costs: an application object and one
// QSystemTrayIcon showing the given image, nothing else. The tray agent's
// memory, start-up and idle figures are measured against it.
//   bench_tray_floor ICON_FILE [--text]
// --text first sizes one label, which makes Qt set up its fonts: what any
// text built before the icon is shown adds to the start.
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QSystemTrayIcon>
#include <cstring>
#include <memory>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<QLabel> label;
    if (argc > 2 && std::strcmp(argv[2], "--text") == 0) {
        label = std::make_unique<QLabel>(QStringLiteral("Information"));
        label->setFixedSize(label->sizeHint());
    }
    QSystemTrayIcon tray(QIcon(QString::fromLocal8Bit(argv[1])));
    tray.show();
    return app.exec();
}
