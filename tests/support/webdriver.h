#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's chromium, headless, driven through chromedriver's W3C WebDriver
// protocol on 127.0.0.1. Both are started and stopped by their pid; the
// browser keeps its profile in a directory of its own.
class WebDriver
{
public:
    WebDriver();
    ~WebDriver();

    WebDriver(const WebDriver &) = delete;
    WebDriver &operator=(const WebDriver &) = delete;

    // Starts chromedriver and a browser session with a window of the given
    // size; the browser's console and network logs are kept for log().
    bool start(int width, int height);
    QString errorString() const { return error; }

    bool open(const QString &url);
    bool setWindowSize(int width, int height);

    // Runs `script` as the body of a function in the page and returns what
    // it returns; an undefined value on failure (see errorString()).
    QJsonValue execute(const QString &script, const QJsonArray &arguments = {});
    // The same for a script that calls its last argument with the result.
    QJsonValue executeAsync(const QString &script, const QJsonArray &arguments = {});

    // Log entries since the last call: "browser" (the console) or
    // "performance" (DevTools events, the network's among them).
    QJsonArray log(const QString &type);

    // A PNG of the viewport.
    QByteArray screenshot();

private:
    QJsonValue command(const QByteArray &method, const QString &path, const QJsonObject &body = {});
    void stop();

    QTemporaryDir profile;
    QProcess driver;
    QNetworkAccessManager network;
    QString base;
    QString session;
    QString error;
};
