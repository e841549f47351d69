#include "forms/aboutdialog.h"

#include "ui_aboutdialog.h"

#include <QFile>
#include <QMovie>

AboutDialog::AboutDialog(QWidget *parent, const QString &version)
    : QDialog(parent)
    , ui(new Ui::AboutDialog)
{
    ui->setupUi(this);
    connect(ui->pb_OK, &QPushButton::clicked, this, &QDialog::hide);
    ui->labelVersion->setText(version);

    const QString logoPath = QStringLiteral(":/images/images/logo_g.gif");
    if (QFile::exists(logoPath)) {
        // Owned by the dialog so that it goes with it; it keeps running while
        // the dialog is hidden, so the logo is already moving when it is shown.
        auto *movie = new QMovie(logoPath, QByteArray(), this);
        ui->label->setMovie(movie);
        movie->start();
    } else {
        qDebug("*** Error - Resource path not found : \"%s\"", logoPath.toLatin1().constData());
    }
}

AboutDialog::~AboutDialog()
{
    delete ui;
}
