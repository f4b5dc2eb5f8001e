#pragma once

#include <QJsonObject>
#include <QString>

// One audit record as one line for people: the time, the event, then each
// field as key=value in the order of the keys. Texts came from other
// processes (user names, reasons quoting the caller): each is escaped as one
// column, so no name can start a line, carry a terminal escape or look like
// another field.
QString auditText(const QJsonObject& record);
