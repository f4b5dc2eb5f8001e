#include "TrayDialogs.h"

#include "About.h"
#include "Globals.h"
#include "MessagesProcessor.h"
#include "TrayLink.h"
#include "VelmoraMessageDialog.h"
#include "ipc/MessageKeys.h"
#include "ipc/Messages.h"
#include "log/Logger.h"
#include "utils/ExceptionToMessage.h"

TrayDialogs::TrayDialogs(const TrayLink* link)
    : link(link)
{ }

TrayDialogs::~TrayDialogs() = default;

VelmoraMessageDialog& TrayDialogs::messageDialog()
{
    if (!msgDlg) {
        msgDlg = std::make_unique<VelmoraMessageDialog>();
        // Title, system menu and close button only, replacing every default flag.
        msgDlg->setWindowFlags(Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        // The size the form gave it: the dialog cannot be resized.
        msgDlg->setFixedSize(msgDlg->size());
        QObject::connect(msgDlg.get(), &VelmoraMessageDialog::confirmed,
            [this](const QString& id) { sendConfirmation(id); });
    }
    return *msgDlg;
}

About& TrayDialogs::aboutDialog()
{
    if (!aboutDlg)
        aboutDlg = std::make_unique<About>();
    return *aboutDlg;
}

void TrayDialogs::displayMessage(const QVariantMap& data)
{
    const QString level = data.contains(agent::keys::Level) ? data.value(agent::keys::Level).toString()
                                                            : QStringLiteral("unknown");
    const QString message = data.value(agent::keys::Message).toString();
    agent::logger.debug(QStringLiteral("Displaying message: {}, level: {}"), agent::untrusted(message),
        agent::untrusted(level));

    QString title;
    if (level == QLatin1String("error"))
        title = translate("msgDialog", "Error");
    else if (level == QLatin1String("warning"))
        title = translate("msgDialog", "Warning");
    else
        title = translate("msgDialog", "Information");

    // A confirmation needs the message's id to name it.
    const agent::UserMessage typed = agent::UserMessage::fromMap(data);
    VelmoraMessageDialog& dialog = messageDialog();
    dialog.askConfirmation(typed.ack ? typed.id : QString());
    dialog.setWindowTitle(title);
    dialog.displayMessage(message);
}

void TrayDialogs::sendConfirmation(const QString& messageId)
{
    try {
        agent::logger.info(
            QStringLiteral("The user confirmed reading message {}"), agent::untrusted(messageId));
        if (link && link->get())
            link->get()->acknowledge(messageId);
    } catch (...) {
        agent::logger.error(QStringLiteral("The confirmation of message {} did not go out: {}"),
            agent::untrusted(messageId), agent::exceptionToMessage(std::current_exception()));
    }
}

void TrayDialogs::about()
{
    About& dialog = aboutDialog();
    // Already running (the menu stays usable meanwhile): a second exec()
    // would only make Qt complain, so bring the one window back instead.
    if (dialog.isVisible()) {
        if (dialog.isMinimized())
            dialog.showNormal();
        dialog.raise();
        dialog.activateWindow();
        return;
    }
    // Modal to its own window only: it has no parent, so it blocks nothing
    // else, and the message dialog stays usable while About is open.
    dialog.setWindowModality(Qt::WindowModal);
    dialog.exec();
}
