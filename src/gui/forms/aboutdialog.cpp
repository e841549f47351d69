#include "forms/aboutdialog.h"

#include "ui_aboutdialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMovie>
#include <QUrl>

namespace {

// The installed program links to the README installed with it, one run from
// its build tree to the README of its sources.
QString readmePath()
{
    const bool installed = QDir(QCoreApplication::applicationDirPath()) ==
                           QDir(QStringLiteral(VELSOR_INSTALLED_BINDIR));
    return QString::fromUtf8(installed ? VELSOR_INSTALLED_README : VELSOR_SOURCE_README);
}

} // namespace

AboutDialog::AboutDialog(QWidget *parent, const QString &version)
    : QDialog(parent)
    , ui(new Ui::AboutDialog)
{
    ui->setupUi(this);
    connect(ui->pb_OK, &QPushButton::clicked, this, &QDialog::hide);
    ui->labelVersion->setText(version);

    const QString readme = readmePath();
    if (QFileInfo::exists(readme)) {
        const QString url = QUrl::fromLocalFile(readme).toString(QUrl::FullyEncoded);
        ui->labelURL->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                                  .arg(url.toHtmlEscaped(), ui->labelURL->text().toHtmlEscaped()));
    } else {
        ui->labelURL->hide();
    }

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
