// The About dialog's link: to the README that comes with the program, as a
// local file. Run from its build tree, that is the README of the sources.

#include "app/resources.h"
#include "forms/aboutdialog.h"

#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QUrl>
#include <QtTest>

class TestAboutDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { initResources(); }
    void cleanupTestCase() { cleanupResources(); }
    void linksToTheReadme();
};

void TestAboutDialog::linksToTheReadme()
{
    AboutDialog dialog(nullptr, QStringLiteral("0.1.3.5"));
    auto *link = dialog.findChild<QLabel *>(QStringLiteral("labelURL"));
    QVERIFY(link);
    QVERIFY(!link->isHidden());
    QVERIFY(link->openExternalLinks());

    const QRegularExpressionMatch href =
        QRegularExpression(QStringLiteral("^<a href=\"([^\"]+)\">Anleitung</a>$"))
            .match(link->text());
    QVERIFY2(href.hasMatch(), qPrintable(link->text()));
    const QUrl url(href.captured(1));
    QCOMPARE(url.scheme(), QStringLiteral("file"));
    const QFileInfo readme(url.toLocalFile());
    QCOMPARE(readme.fileName(), QStringLiteral("README.md"));
    QVERIFY(readme.isFile());
    QCOMPARE(readme.absoluteFilePath(),
             QFileInfo(QStringLiteral(VELSOR_SOURCE_DIR "/README.md")).absoluteFilePath());
}

QTEST_MAIN(TestAboutDialog)
#include "test_aboutdialog.moc"
