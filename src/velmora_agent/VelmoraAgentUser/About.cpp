#include "About.h"

#include "Globals.h"
#include "config/Config.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

// The parent is not passed on: the dialog is always a window of its own.
About::About(QWidget*)
    : QDialog(nullptr)
{
    const agent::Config& cfg = agent::config();

    // Title, system menu and close button only: no minimise, maximise or help.
    setWindowFlags(Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(translate("appl_about", "About"));

    verticalLayout = new QVBoxLayout(this);

    // Created with the dialog as parent so that its current size is the
    // minimum size when the logo is scaled to it below.
    image = new QLabel(this);
    image->setAlignment(Qt::AlignCenter);
    image->setMinimumSize(347, 51);
    image->setAutoFillBackground(true);

    appl_name = new QLabel(translate("appl_about", "Name"), this);
    appl_name->setAlignment(Qt::AlignCenter);

    appl_version = new QLabel(translate("appl_about", "Version"), this);
    appl_version->setAlignment(Qt::AlignCenter);

    qt_version = new QLabel(QStringLiteral("Qt version: %1").arg(QLatin1String(QT_VERSION_STR)), this);
    qt_version->setAlignment(Qt::AlignCenter);

    buttonBox = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QWidget::close);

    verticalLayout->addWidget(image);
    verticalLayout->addWidget(appl_name);
    verticalLayout->addWidget(appl_version);
    verticalLayout->addWidget(qt_version);
    verticalLayout->addWidget(buttonBox);

    // Set here whichever way the tray image was loaded.
    QIcon::setThemeSearchPaths({ cfg.IMG_DIR });
    QIcon::setThemeName(cfg.QT5_THEME_NAME);

    setWindowIcon(QIcon::fromTheme(cfg.QT5_ICON_FILE));
    image->setPixmap(QIcon::fromTheme(cfg.QT5_LOGO_FILE).pixmap(image->size()));

    // The size is taken while the name and version lines hold only their
    // labels; the values are filled in afterwards.
    setFixedSize(sizeHint());

    appl_name->setText(QStringLiteral("%1: %2").arg(appl_name->text(), cfg.APPLICATION_TITLE));
    appl_version->setText(QStringLiteral("%1: %2").arg(appl_version->text(), cfg.VERSION_DISPLAY));
}

void About::closeDialog()
{
    hide();
}
