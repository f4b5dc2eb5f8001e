// Gives the form's library a translation unit; the form itself is the
// generated ui_message_dialog.h.
#include "ui_message_dialog.h"
