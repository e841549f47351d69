// Where the window keeps its INI file and writes its recordings: beside the
// program when it may write there, else in the user's configuration location
// and documents. HOME and XDG_CONFIG_HOME point into a scratch directory, so
// the user locations are those Qt computes for a real user, without touching
// the real home.

#include "base/inifile.h"
#include "storage/filelocations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

class TestFileLocations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void decision_data();
    void decision();
    void besideProgram_data();
    void besideProgram();
    void systemPath_data();
    void systemPath();
    void ensureDataDirectory_data();
    void ensureDataDirectory();
    void iniFileCreatedWithItsFolder();

private:
    QString home() const { return scratch.path() + QStringLiteral("/home"); }
    QString configHome() const { return home() + QStringLiteral("/.config"); }
    QString dirs() const { return scratch.path() + QStringLiteral("/dirs"); }
    QString readOnlyDir() const { return dirs() + QStringLiteral("/readonly"); }
    void writeUserDirs(const QString &documents);

    QTemporaryDir scratch;
};

void TestFileLocations::initTestCase()
{
    QVERIFY(scratch.isValid());
    // The window sets no application name: Qt takes the executable's.
    QCoreApplication::setApplicationName(QStringLiteral("VelsorBus"));
    qputenv("HOME", QFile::encodeName(home()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
}

void TestFileLocations::init()
{
    // A failed row may leave its write-protected directory behind.
    QFile::setPermissions(readOnlyDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(QDir(home()).removeRecursively());
    QVERIFY(QDir().mkpath(home()));
}

// The documents folder as a desktop in another language names it, through
// the user's xdg-user-dirs file.
void TestFileLocations::writeUserDirs(const QString &documents)
{
    QVERIFY(QDir().mkpath(configHome()));
    QFile file(configHome() + QStringLiteral("/user-dirs.dirs"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("XDG_DOCUMENTS_DIR=\"$HOME/" + documents.toUtf8() + "\"\n");
}

void TestFileLocations::decision_data()
{
    QTest::addColumn<bool>("besideProgram");
    QTest::addColumn<QString>("userDocuments"); // empty: no xdg-user-dirs file
    QTest::addColumn<QString>("iniFile");       // relative to HOME when not beside
    QTest::addColumn<QString>("dataDirectory");

    QTest::newRow("beside the program")
        << true << QString() << QStringLiteral("/media/anna/STICK/VelsorBus.ini")
        << QStringLiteral("/media/anna/STICK");
    QTest::newRow("installed") << false << QString()
                               << QStringLiteral(".config/VelsorBus/VelsorBus.ini")
                               << QStringLiteral("Documents/Velsor-Bus");
    QTest::newRow("installed, German desktop")
        << false << QStringLiteral("Dokumente") << QStringLiteral(".config/VelsorBus/VelsorBus.ini")
        << QStringLiteral("Dokumente/Velsor-Bus");
}

void TestFileLocations::decision()
{
    QFETCH(bool, besideProgram);
    QFETCH(QString, userDocuments);
    QFETCH(QString, iniFile);
    QFETCH(QString, dataDirectory);
    if (!userDocuments.isEmpty())
        writeUserDirs(userDocuments);
    if (!besideProgram) {
        iniFile = home() + QLatin1Char('/') + iniFile;
        dataDirectory = home() + QLatin1Char('/') + dataDirectory;
    }

    const FileLocations locations = fileLocations(QStringLiteral("/media/anna/STICK"),
                                                  QStringLiteral("VelsorBus"), besideProgram);
    QCOMPARE(locations.besideProgram, besideProgram);
    QCOMPARE(locations.iniFile, iniFile);
    QCOMPARE(locations.dataDirectory, dataDirectory);
    // Deciding creates nothing: the documents folder appears on first use.
    if (!besideProgram)
        QVERIFY(!QFileInfo::exists(dataDirectory));
}

void TestFileLocations::besideProgram_data()
{
    QTest::addColumn<QString>("directory"); // relative to the scratch directory unless absolute
    QTest::addColumn<bool>("beside");

    QTest::newRow("writable directory: a build tree") << QStringLiteral("build/src") << true;
    QTest::newRow("missing directory") << QStringLiteral("gone") << false;
    QTest::newRow("a file, not a directory") << QStringLiteral("file") << false;
    // As root, /usr/bin passes the permission check: only its place keeps the
    // files out. As a user, both do.
    QTest::newRow("installed in /usr/bin") << QStringLiteral("/usr/bin") << false;
    QTest::newRow("link to /usr/bin") << QStringLiteral("bin-link") << false;
    // Root may write into a directory without write permission, so this case
    // only exists for an ordinary user.
    if (geteuid() != 0)
        QTest::newRow("write-protected directory") << QStringLiteral("readonly") << false;
}

void TestFileLocations::besideProgram()
{
    QFETCH(QString, directory);
    QFETCH(bool, beside);

    const QString base = dirs();
    QVERIFY(QDir(base).removeRecursively());
    QVERIFY(QDir().mkpath(base + QStringLiteral("/build/src")));
    QVERIFY(QDir().mkpath(readOnlyDir()));
    QVERIFY(QFile::setPermissions(readOnlyDir(), QFile::ReadOwner | QFile::ExeOwner));
    QFile file(base + QStringLiteral("/file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QFile::link(QStringLiteral("/usr/bin"), base + QStringLiteral("/bin-link")));

    const QString path =
        directory.startsWith(QLatin1Char('/')) ? directory : base + QLatin1Char('/') + directory;
    QCOMPARE(canKeepFilesBesideProgram(path), beside);
    const FileLocations locations = fileLocations(path, QStringLiteral("VelsorBus"));
    QCOMPARE(locations.besideProgram, beside);
    QCOMPARE(locations.iniFile.startsWith(path + QLatin1Char('/')), beside);
}

void TestFileLocations::cleanupTestCase()
{
    QFile::setPermissions(readOnlyDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestFileLocations::systemPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("system");

    QTest::newRow("/usr") << QStringLiteral("/usr") << true;
    QTest::newRow("/usr/bin") << QStringLiteral("/usr/bin") << true;
    QTest::newRow("/usr/local/bin") << QStringLiteral("/usr/local/bin") << true;
    QTest::newRow("/bin") << QStringLiteral("/bin") << true;
    QTest::newRow("/sbin") << QStringLiteral("/sbin") << true;
    QTest::newRow("/opt/velsor-bus") << QStringLiteral("/opt/velsor-bus") << true;
    QTest::newRow("trailing slash") << QStringLiteral("/usr/bin/") << true;
    QTest::newRow("out of /usr by ..") << QStringLiteral("/usr/../home/anna/build") << false;
    QTest::newRow("same prefix, other name") << QStringLiteral("/usrdata/bin") << false;
    QTest::newRow("home") << QStringLiteral("/home/anna/velsor-bus/build/src") << false;
    QTest::newRow("a stick") << QStringLiteral("/media/anna/STICK") << false;
}

void TestFileLocations::systemPath()
{
    QFETCH(QString, path);
    QFETCH(bool, system);
    QCOMPARE(isSystemPath(path), system);
}

void TestFileLocations::ensureDataDirectory_data()
{
    QTest::addColumn<bool>("besideProgram");
    QTest::addColumn<bool>("documentsIsFile");
    QTest::addColumn<bool>("created");

    QTest::newRow("installed: created on first use") << false << false << true;
    QTest::newRow("installed: documents blocked by a file") << false << true << false;
    QTest::newRow("beside the program: already there") << true << false << true;
}

void TestFileLocations::ensureDataDirectory()
{
    QFETCH(bool, besideProgram);
    QFETCH(bool, documentsIsFile);
    QFETCH(bool, created);

    const QString documents = home() + QStringLiteral("/Documents");
    if (documentsIsFile) {
        QFile file(documents);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString program = scratch.path() + QStringLiteral("/program");
    QVERIFY(QDir().mkpath(program));
    const FileLocations locations =
        fileLocations(program, QStringLiteral("VelsorBus"), besideProgram);

    QCOMPARE(::ensureDataDirectory(locations), created);
    QCOMPARE(QFileInfo(locations.dataDirectory).isDir(), created);
    // A second start finds it in place.
    QCOMPARE(::ensureDataDirectory(locations), created);
    if (besideProgram)
        QVERIFY(!QFileInfo::exists(documents));
}

// On a user's first start the configuration folder does not exist yet; the
// settings written at exit must create it.
void TestFileLocations::iniFileCreatedWithItsFolder()
{
    const FileLocations locations =
        fileLocations(QStringLiteral("/usr/bin"), QStringLiteral("VelsorBus"), false);
    QVERIFY(!QFileInfo::exists(QFileInfo(locations.iniFile).path()));
    QString error;
    QVERIFY2(writeIniValues(locations.iniFile,
                            {{QStringLiteral("System/COMPort"), QStringLiteral("ttyUSB0")}},
                            &error),
             qPrintable(error));
    QCOMPARE(readIniFile(locations.iniFile).values.value(QStringLiteral("System/COMPort")),
             QStringLiteral("ttyUSB0"));
}

QTEST_GUILESS_MAIN(TestFileLocations)
#include "test_filelocations.moc"
