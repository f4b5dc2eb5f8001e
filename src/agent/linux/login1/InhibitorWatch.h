#pragma once

#include "linux/login1/Login1.h"

#include <QList>
#include <QObject>

class QDBusMessage;

namespace agent::login1 {

// logind's inhibitors, followed on the system bus: the list is read
// (ListInhibitors) when watching starts, when logind announces a change of
// the inhibited kinds (PropertiesChanged of BlockInhibited or DelayInhibited
// on the manager) and when the caller asks (its periodic relist catches the
// changes logind does not announce: a second idle inhibitor while one is
// held already). Never per check, never blocking: asynchronous calls, one in
// flight at a time.
class InhibitorWatch : public QObject
{
    Q_OBJECT

public:
    explicit InhibitorWatch(QObject* parent = nullptr);

    // Subscribes to logind's announcements and reads the list.
    void start();
    // Reads the list again (one more read follows when one is in flight).
    void refresh();

Q_SIGNALS:
    // The whole list as logind answered it.
    void listed(const QList<Inhibitor>& inhibitors);

private Q_SLOTS:
    void onManagerChanged(const QDBusMessage& message);

private:
    bool m_reading = false;
    bool m_again = false;
};

} // namespace agent::login1
