#include "About.h"

About::About(QWidget*)
    : QDialog(nullptr)
{
}

void About::closeDialog()
{
    hide();
}
