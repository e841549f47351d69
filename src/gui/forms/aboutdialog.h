/*
 * Shows version, README link and animated logo; OK hides the dialog, ready for reuse.
 */
#pragma once

#include <QDialog>

namespace Ui {
class AboutDialog;
}

class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    AboutDialog(QWidget *parent, const QString &version);
    ~AboutDialog() override;

private:
    Ui::AboutDialog *ui;
};
