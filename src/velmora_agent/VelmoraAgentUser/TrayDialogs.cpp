#include "TrayDialogs.h"

#include "About.h"
#include "Globals.h"
#include "MessagesProcessor.h"
#include "NoticeTexts.h"
#include "TrayLink.h"
#include "VelmoraMessageDialog.h"
#include "ipc/MessageKeys.h"
#include "ipc/session/Messages.h"
#include "log/Logger.h"
#include "utils/ExceptionToMessage.h"

#include <utility>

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
        QObject::connect(msgDlg.get(), &VelmoraMessageDialog::confirmed, [this](const QString& id) {
            m_confirming = true;
            m_line.confirm();
            sendConfirmation(id);
        });
        QObject::connect(msgDlg.get(), &VelmoraMessageDialog::dismissed, [this] { dismissed(); });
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
    // The service's own notices in the user's language; the rest as sent.
    const QString shown = notice_texts::serviceNotice(data).value_or(message);
    const bool shownNow = m_line.arrive({ title, shown, typed.id, typed.ack });
    if (shownNow)
        showCurrent();
    else
        messageDialog().setWaiting(m_line.waiting());
    if (m_unconfirmedChanged)
        m_unconfirmedChanged(m_line.unconfirmed());
}

void TrayDialogs::showCurrent()
{
    VelmoraMessageDialog& dialog = messageDialog();
    const std::optional<MessageLine::Entry>& entry = m_line.current();
    if (!entry) {
        if (dialog.isVisible())
            dialog.hide();
        return;
    }
    dialog.askConfirmation(entry->ack ? entry->id : QString());
    dialog.setWaiting(m_line.waiting());
    dialog.setWindowTitle(entry->title);
    dialog.displayMessage(entry->text);
}

void TrayDialogs::dismissed()
{
    if (!std::exchange(m_confirming, false))
        m_line.close();
    showCurrent();
    if (m_unconfirmedChanged)
        m_unconfirmedChanged(m_line.unconfirmed());
}

bool TrayDialogs::reopenUnconfirmed()
{
    if (!m_line.reopen())
        return false;
    showCurrent();
    return true;
}

void TrayDialogs::sendConfirmation(const QString& messageId)
{
    try {
        agent::logger.info(
            QStringLiteral("The user confirmed reading message {}"), agent::untrusted(messageId));
        if (link && link->get())
            link->get()->confirm(messageId);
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
