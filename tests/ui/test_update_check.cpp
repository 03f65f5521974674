// The update notice against a canned HTTP(S) server on loopback: what is fetched, what is
// refused, the time limit, and the question with its answer.
#include "engine/constants.h"
#include "app/update_check.h"
#include "scripted_dialogs.h"
#include "ui/app.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMainWindow>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <map>

using namespace parvela;
using parvela::testing_support::ScriptedDialogs;

namespace {

QByteArray http(const QByteArray &status, const QByteArray &body, const QByteArray &headers = {})
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A loopback server answering each path with canned bytes, sent in slices: the first after
// `delay_ms`, the next ones `gap_ms` apart. Plain HTTP, or HTTPS with a given identity.
class CannedServer : public QObject {
public:
    struct Answer {
        QByteArrayList slices;
        int delay_ms = 0;
        int gap_ms = 0;
    };

    explicit CannedServer(const QSslConfiguration *tls = nullptr)
    {
        if (tls) {
            auto *s = new QSslServer(this);
            s->setSslConfiguration(*tls);
            srv = s;
        } else {
            srv = new QTcpServer(this);
        }
        connect(srv, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *c = srv->nextPendingConnection())
                serve(c);
        });
        QVERIFY(srv->listen(QHostAddress(QHostAddress::LocalHost), 0));
        scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    }

    QString url(const QString &path = QStringLiteral("/api/app.json")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(srv->serverPort()).arg(path);
    }

    std::map<QByteArray, Answer> answers;
    QByteArrayList requests;

private:
    void serve(QTcpSocket *c)
    {
        auto *got = new QByteArray;
        connect(c, &QObject::destroyed, this, [got] { delete got; });
        connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
        connect(c, &QTcpSocket::readyRead, this, [this, c, got] {
            *got += c->readAll();
            if (!got->contains("\r\n\r\n") || got->isEmpty())
                return;
            requests << *got;
            const QByteArray path = got->split(' ').value(1);
            got->clear();
            const auto it = answers.find(path);
            const Answer a = it != answers.end() ? it->second : Answer{{http("404 Not Found", "{}")}};
            for (qsizetype i = 0; i < a.slices.size(); ++i) {
                const bool last = i + 1 == a.slices.size();
                QTimer::singleShot(a.delay_ms + int(i) * a.gap_ms, c, [c, bytes = a.slices[i], last] {
                    c->write(bytes);
                    if (last)
                        c->disconnectFromHost();
                });
            }
        });
    }

    QTcpServer *srv = nullptr;
    QString scheme;
};

// Runs fetch_config to its end and returns its outcome.
std::optional<QJsonObject> fetch(const QString &url, qint64 *ms = nullptr)
{
    QObject context;
    bool finished = false;
    std::optional<QJsonObject> result;
    QElapsedTimer t;
    t.start();
    fetch_config(url, &context, [&](std::optional<QJsonObject> cfg) {
        result = std::move(cfg);
        finished = true;
    });
    QElapsedTimer guard;
    guard.start();
    while (!finished && guard.elapsed() < 15000)
        QTest::qWait(10);
    if (ms)
        *ms = t.elapsed();
    return finished ? result : std::optional<QJsonObject>(QJsonObject{{"test", "fetch never finished"}});
}

QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class UpdateCheckTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fetch_data();
    void fetch();
    void request_header();
    void read_limit_is_per_read_not_whole();
    void stalled_server_gives_nothing_and_start_up_goes_on();
    void https_data();
    void https();
    void texts_data();
    void texts();
    void question_data();
    void question();
    void bootstrap_asks_and_opens();
    void vendor_sample_is_a_document();

private:
    QTemporaryDir pki;
    QSslConfiguration server_tls;
    QString ca_file;
    bool have_tls = false;
};

void UpdateCheckTest::initTestCase()
{
    // Hermetic: a proxy from the environment must not stand between us and loopback.
    for (const char *v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        qunsetenv(v);

    // A throw-away CA and a server certificate for 127.0.0.1, made fresh for this run.
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty() || !QSslSocket::supportsSsl())
        return;
    const QString d = pki.path();
    auto run = [&](const QStringList &args) {
        QProcess p;
        p.setWorkingDirectory(d);
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    };
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    if (!run(QStringList{"req", "-x509"} + ec +
             QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Parvela Test CA"}))
        return;
    if (!run(QStringList{"req"} + ec + QStringList{"-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1"}))
        return;
    QFile ext(d + QStringLiteral("/ext.cnf"));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    ext.write("subjectAltName=IP:127.0.0.1\n");
    ext.close();
    if (!run({"x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
              "srv.crt", "-days", "2", "-extfile", "ext.cnf"}))
        return;
    QFile key(d + QStringLiteral("/srv.key"));
    QVERIFY(key.open(QIODevice::ReadOnly));
    server_tls = QSslConfiguration::defaultConfiguration();
    server_tls.setLocalCertificateChain(QSslCertificate::fromPath(d + QStringLiteral("/srv.crt")));
    server_tls.setPrivateKey(QSslKey(&key, QSsl::Ec));
    server_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    ca_file = d + QStringLiteral("/ca.crt");
    have_tls = !server_tls.privateKey().isNull() && !server_tls.localCertificate().isNull();
}

void UpdateCheckTest::fetch_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("present");
    const QByteArray doc = R"({"version":"1.4","update_url":"https://parvela.example/download"})";
    QTest::newRow("a JSON object") << http("200 OK", doc) << true;
    QTest::newRow("an HTTP error, body and all") << http("404 Not Found", doc) << false;
    QTest::newRow("a server error") << http("500 Internal Server Error", doc) << false;
    QTest::newRow("a byte-order mark") << http("200 OK", "\xEF\xBB\xBF" + doc) << false;
    QTest::newRow("bad UTF-8") << http("200 OK", R"({"version":"1.4)" "\xFF" R"("})") << false;
    QTest::newRow("bad JSON") << http("200 OK", R"({"version":"1.4",})") << false;
    QTest::newRow("an array") << http("200 OK", R"(["1.4"])") << false;
    QTest::newRow("an empty body") << http("200 OK", "") << false;
    QTest::newRow("a redirect is followed")
        << http("302 Found", "", "Location: /api/moved.json\r\n") << true;
}

void UpdateCheckTest::fetch()
{
    QFETCH(QByteArray, response);
    QFETCH(bool, present);
    CannedServer srv;
    srv.answers["/api/app.json"] = {{response}};
    srv.answers["/api/moved.json"] = {{http("200 OK", R"({"version":"1.4","update_url":"https://a.example/"})")}};
    const auto cfg = ::fetch(srv.url());
    QCOMPARE(cfg.has_value(), present);
    if (present)
        QCOMPARE(cfg->value("version").toString(), QStringLiteral("1.4"));
}

void UpdateCheckTest::request_header()
{
    CannedServer srv;
    srv.answers["/api/app.json"] = {{http("200 OK", "{}")}};
    QVERIFY(::fetch(srv.url()).has_value());
    QCOMPARE(srv.requests.size(), 1);
    const QByteArray req = srv.requests.constFirst();
    QVERIFY2(req.startsWith("GET /api/app.json HTTP/1.1\r\n"), req.constData());
    QVERIFY2(req.contains("\r\nUser-Agent: Parvela/1.3\r\n"), req.constData());
}

void UpdateCheckTest::read_limit_is_per_read_not_whole()
{
    // The headers, then the body in five slices 1.5 s apart: 6 s in all, but never 4 s
    // without a byte.
    const QByteArray body = R"({"version":"2.0","update_url":"https://a.example/","padding":"....."})";
    const QByteArray whole = http("200 OK", body);
    CannedServer srv;
    CannedServer::Answer a;
    a.slices << whole.left(whole.size() - body.size());
    const qsizetype step = body.size() / 4 + 1;
    for (qsizetype i = 0; i < body.size(); i += step)
        a.slices << body.mid(i, step);
    a.gap_ms = 1500;
    srv.answers["/api/app.json"] = a;
    qint64 ms = 0;
    const auto cfg = ::fetch(srv.url(), &ms);
    QVERIFY(cfg.has_value());
    QCOMPARE(cfg->value("version").toString(), QStringLiteral("2.0"));
    QVERIFY2(ms > 5000, qPrintable(QString::number(ms)));
}

void UpdateCheckTest::stalled_server_gives_nothing_and_start_up_goes_on()
{
    // The server takes the request and stays silent for 5 s, then sends a document that would
    // ask: the check must have given up by then, and the GUI thread kept working meanwhile.
    CannedServer srv;
    srv.answers["/api/app.json"] = {{http("200 OK", R"({"version":"9.9","update_url":"https://a.example/"})")},
                                    5000};
    QMainWindow root;
    ScriptedDialogs d;
    App app(&root, false, &d);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { app.post([&] { ++ticks; }); });
    ticker.start(50);

    QElapsedTimer t;
    t.start();
    bootstrap(app, srv.url());
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    qint64 ms = 0;
    QVERIFY(!::fetch(srv.url(), &ms).has_value());
    QVERIFY2(ms >= 3500, qPrintable(QString::number(ms)));
    QTest::qWait(2000); // past the moment the document arrives
    ticker.stop();
    QVERIFY2(ticks >= 40, qPrintable(QString::number(ticks)));
    QVERIFY2(d.shown.empty(), qPrintable(d.problems().join('\n')));
}

void UpdateCheckTest::https_data()
{
    QTest::addColumn<bool>("trust_ca");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("present");
    const QByteArray doc = R"({"version":"1.4","update_url":"https://a.example/"})";
    QTest::newRow("trusted certificate") << true << http("200 OK", doc) << true;
    QTest::newRow("certificate of an unknown CA") << false << http("200 OK", doc) << false;
    QTest::newRow("redirect down to http is not followed")
        << true << http("302 Found", "", "Location: HTTP_URL\r\n") << false;
}

void UpdateCheckTest::https()
{
    QFETCH(bool, trust_ca);
    QFETCH(QByteArray, response);
    QFETCH(bool, present);
    if (!have_tls)
        QSKIP("needs openssl and Qt's TLS backend to make a test CA");
    CannedServer plain;
    plain.answers["/api/app.json"] = {{http("200 OK", R"({"version":"1.4","update_url":"https://a.example/"})")}};
    response.replace("HTTP_URL", plain.url().toUtf8());
    CannedServer tls(&server_tls);
    tls.answers["/api/app.json"] = {{response}};

    // The test CA is trusted for this test only, through Qt's default configuration.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    if (trust_ca) {
        QSslConfiguration conf = saved;
        QVERIFY(conf.addCaCertificates(ca_file));
        QSslConfiguration::setDefaultConfiguration(conf);
    }
    const auto cfg = ::fetch(tls.url());
    QSslConfiguration::setDefaultConfiguration(saved);
    QVERIFY(!tls.requests.isEmpty() || !trust_ca); // with the CA, the request got through
    QCOMPARE(cfg.has_value(), present);
    QVERIFY(plain.requests.isEmpty());
}

void UpdateCheckTest::texts_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("string") << QByteArray(R"("1.4")") << QStringLiteral("1.4");
    QTest::newRow("number") << QByteArray("1.3") << QStringLiteral("1.3");
    QTest::newRow("whole number") << QByteArray("2") << QStringLiteral("2");
    QTest::newRow("true") << QByteArray("true") << QStringLiteral("true");
    QTest::newRow("null") << QByteArray("null") << QStringLiteral("null");
    QTest::newRow("array") << QByteArray(R"([1,"a"])") << QStringLiteral(R"([1,"a"])");
}

void UpdateCheckTest::texts()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, text);
    const QJsonObject cfg = QJsonDocument::fromJson("{\"v\":" + value + "}").object();
    QCOMPARE(config_text(cfg.value("v")), text);
    QCOMPARE(config_text(cfg.value("absent")), QString());
}

void UpdateCheckTest::question_data()
{
    QTest::addColumn<QByteArray>("doc");
    QTest::addColumn<bool>("asks");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("opened");
    QTest::newRow("same version") << QByteArray(R"({"version":"1.3","update_url":"https://a.example/"})") << false
                                  << false << QString();
    QTest::newRow("same version as a number")
        << QByteArray(R"({"version":1.3,"update_url":"https://a.example/"})") << false << false << QString();
    QTest::newRow("older version, yes")
        << QByteArray(R"({"version":"1.2","update_url":"https://a.example/dl?x=1"})") << true << true
        << QStringLiteral("https://a.example/dl?x=1");
    QTest::newRow("newer version, no") << QByteArray(R"({"version":"2.0","update_url":"http://a.example/"})")
                                       << true << false << QString();
    QTest::newRow("no update_url") << QByteArray(R"({"version":"2.0"})") << false << false << QString();
    QTest::newRow("empty update_url") << QByteArray(R"({"version":"2.0","update_url":""})") << false << false
                                      << QString();
    QTest::newRow("no version") << QByteArray(R"({"update_url":"https://a.example/"})") << false << false
                                << QString();
    QTest::newRow("a file address is not opened")
        << QByteArray(R"({"version":"2.0","update_url":"file:///etc/passwd"})") << true << true << QString();
    QTest::newRow("a script address is not opened")
        << QByteArray(R"j({"version":"2.0","update_url":"javascript:alert(1)"})j") << true << true << QString();
    QTest::newRow("a bare word is not opened") << QByteArray(R"({"version":"2.0","update_url":"calc.exe"})")
                                               << true << true << QString();
    QTest::newRow("an upper-case scheme is still https")
        << QByteArray(R"({"version":"2.0","update_url":"HTTPS://a.example/"})") << true << true
        << QStringLiteral("HTTPS://a.example/");
}

void UpdateCheckTest::question()
{
    QFETCH(QByteArray, doc);
    QFETCH(bool, asks);
    QFETCH(bool, answer);
    QFETCH(QString, opened);
    QMainWindow root;
    ScriptedDialogs d;
    if (asks)
        d.expect("ask", QStringLiteral("发现新版本"), answer);
    if (!opened.isEmpty())
        d.expect("url", opened);
    App app(&root, false, &d);
    const QJsonObject cfg = obj(doc.constData());
    apply_config(app, cfg);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    if (asks)
        QCOMPARE(d.shown.front().text, QStringLiteral("Parvela 已发布新版本 ") + config_text(cfg.value("version")) +
                                           QStringLiteral("（当前 1.3）。\n\n是否前往下载更新？"));
}

void UpdateCheckTest::bootstrap_asks_and_opens()
{
    CannedServer srv;
    srv.answers["/api/app.json"] = {
        {http("200 OK", R"({"version":"1.4","update_url":"https://parvela.example/download","notes":"x"})")}};
    QMainWindow root;
    ScriptedDialogs d;
    d.expect("ask", QStringLiteral("发现新版本"), true);
    d.expect("url", QStringLiteral("https://parvela.example/download"));
    App app(&root, false, &d);
    bootstrap(app, srv.url());
    QTRY_COMPARE_WITH_TIMEOUT(d.shown.size(), size_t(2), 10000);
    QVERIFY2(d.problems().isEmpty(), qPrintable(d.problems().join('\n')));
    QCOMPARE(d.shown.front().text, QStringLiteral("Parvela 已发布新版本 1.4（当前 1.3）。\n\n是否前往下载更新？"));
}

void UpdateCheckTest::vendor_sample_is_a_document()
{
    // The sample the vendor serves must pass the same strict reading as the real download.
    QFile f(QFINDTESTDATA("../../server/app.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const auto cfg = parse_config(f.readAll());
    QVERIFY(cfg.has_value());
    QCOMPARE(config_text(cfg->value("version")), QLatin1String(APP_VERSION));
    QVERIFY(QUrl(config_text(cfg->value("update_url"))).scheme() == u"https");
}

QTEST_MAIN(UpdateCheckTest)
#include "test_update_check.moc"
