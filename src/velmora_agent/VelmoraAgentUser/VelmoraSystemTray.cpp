#include "VelmoraSystemTray.h"

#include "About.h"
#include "MessagesProcessor.h"
#include "VelmoraMessageDialog.h"

#include <QApplication>
#include <QMenu>
#include <QTimer>

VelmoraSystemTray::VelmoraSystemTray(QApplication* app_, QWidget* parent)
    : QSystemTrayIcon(parent)
    , app(app_)
{
}

VelmoraSystemTray::~VelmoraSystemTray() = default;

void VelmoraSystemTray::setOffline()
{
}

void VelmoraSystemTray::setOnline()
{
}

void VelmoraSystemTray::disconnect()
{
}

void VelmoraSystemTray::logoff()
{
    quit(true);
}

void VelmoraSystemTray::quit(bool)
{
}
