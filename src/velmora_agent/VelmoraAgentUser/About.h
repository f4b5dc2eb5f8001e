#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QVBoxLayout;

// The About window of the tray menu: logo, name, version, Qt version, Close.
class About : public QDialog
{
    Q_OBJECT

public:
    explicit About(QWidget* parent = nullptr);

public Q_SLOTS:
    void closeDialog();

private:
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* image = nullptr;
    QLabel* appl_name = nullptr;
    QLabel* appl_version = nullptr;
    QLabel* qt_version = nullptr;
    QDialogButtonBox* buttonBox = nullptr;
};
