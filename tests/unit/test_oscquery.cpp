// The OSCQuery HTTP side: the tree built from the links, requests -> status
// and body, the server's limits over real TCP connections, the judgement of
// a discovered service, and the "oscquery" key.

#include "config/oscquery_mode.h"
#include "osc/oscquery/oscquery_http.h"
#include "osc/platform/mdns_socket.h"
#include "osc/oscquery/oscquery_server.h"
#include "osc/oscquery/vr_client_discovery.h"

#include "test_support.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessarune;
using namespace tessarune::oscquery;
using tessarune::test::J;

namespace {

// The port 40123 is repeated as a literal in the host info row, in the byte-at-a-time test and in
// the http_get test, so a change here has to be made there too.
const HostInfo SAMPLE_HOST{"Tessarune-00c0ff", "127.0.0.1", 40123};

// Builds the tree afresh on each call. The tests compare served bodies with a second call, so the
// same input has to give an equal tree every time.
Json tree()
{
    // Three of the six entries survive. The 70-character text is there to pass the 60-character
    // cut; "../escape", the empty name and "a//b" each break a different rule for names.
    return build_tree({{"url01", "https://example.com/live"},
                       {"FT/v2/EyeLeftX", "eye"},
                       {"日本", std::string(70, 'x')},
                       {"../escape", "skipped"},
                       {"", "skipped"},
                       {"a//b", "skipped"}});
}

// Runs parse_request and then answer without a socket, so the request rows test parsing and lookup
// alone. A parse failure becomes the error response that carries the parser's own status.
Response ask(const std::string &raw)
{
    Request r;
    const ParseResult p = parse_request(raw.data(), raw.size(), r);
    if (p.status == ParseStatus::Bad)
        return error_response(p.http_status);
    // 0 is no HTTP status, so a row whose head is wrongly taken as unfinished fails on its status
    // instead of hanging.
    if (p.status == ParseStatus::Incomplete)
        return error_response(0);
    return answer(r, tree(), SAMPLE_HOST);
}

// The raw answer to one request sent over a fresh connection, serving
// events meanwhile (the server runs on this thread).
QByteArray exchange(quint16 port, const QByteArray &request, int timeout_ms = 8000)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    QByteArray got;
    bool closed = false;
    QObject::connect(&s, &QTcpSocket::connected, &s, [&] { s.write(request); });
    QObject::connect(&s, &QTcpSocket::readyRead, &s, [&] { got += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::disconnected, &s, [&] { closed = true; });
    QElapsedTimer t;
    t.start();
    // The server closes after its answer (the responses say "Connection: close"), so the
    // disconnect marks the end and no Content-Length has to be read. On a timeout the bytes
    // received so far are returned, perhaps none.
    while (!closed && t.elapsed() < timeout_ms)
        QTest::qWait(10);
    return got;
}

} // namespace

// Qt Test runs each private slot as a test and feeds a slot from the one with the same name plus
// "_data": requests_data fills the rows that requests fetches. A column name and its QFETCH
// variable must therefore match exactly, and so must their types.
class TestOscQuery : public QObject
{
    Q_OBJECT

private slots:
    void tree_shape()
    {
        // Kept in a named variable because params, url01 and eye below are references into it;
        // they would dangle if they were taken from a temporary.
        const Json t = tree();
        QCOMPARE(QString::fromStdString(t["FULL_PATH"]), QStringLiteral("/"));
        const Json &params = t["CONTENTS"]["avatar"]["CONTENTS"]["parameters"];
        QCOMPARE(QString::fromStdString(params["FULL_PATH"]), QStringLiteral("/avatar/parameters"));
        const Json &url01 = params["CONTENTS"]["url01"];
        QCOMPARE(QString::fromStdString(url01["FULL_PATH"]), QStringLiteral("/avatar/parameters/url01"));
        // "T" is the OSC type tag for true, and ACCESS 2 means write-only in OSCQuery: a client
        // may send to the address but finds no value to read.
        QCOMPARE(QString::fromStdString(url01["TYPE"]), QStringLiteral("T"));
        QCOMPARE(url01["ACCESS"].get<int>(), 2);
        QCOMPARE(QString::fromStdString(url01["DESCRIPTION"]), QStringLiteral("https://example.com/live"));
        // A name with slashes nests containers, as OSC addresses do.
        const Json &eye = params["CONTENTS"]["FT"]["CONTENTS"]["v2"]["CONTENTS"]["EyeLeftX"];
        QCOMPARE(QString::fromStdString(eye["FULL_PATH"]), QStringLiteral("/avatar/parameters/FT/v2/EyeLeftX"));
        // A container holds no value, so its ACCESS is 0, neither readable nor writable.
        QCOMPARE(params["CONTENTS"]["FT"]["ACCESS"].get<int>(), 0);
        // Long texts are cut to 60 characters and an ellipsis.
        QCOMPARE(QString::fromStdString(params["CONTENTS"]["日本"]["DESCRIPTION"]),
                 QString(60, QLatin1Char('x')) + QStringLiteral("…"));
        // Names that would leave the subtree or hold empty segments are left out.
        QCOMPARE(params["CONTENTS"].size(), std::size_t{3});
    }

    void parameters_from_links()
    {
        // A param with a control character never maps, so the tree leaves it out too.
        const Config cfg = Config::parse(J("{'links':[{'param':'url01','text':'A'},{'param':'url01','text':'B'},"
                                           "{'param':'','text':'C'},{'param':'image01','url':'D'},{'text':'E'},"
                                           "{'param':'bad\\nname','text':'F'},{'param':'del\\u007f','text':'G'},"
                                           "{'param':'c1\\u0085','text':'H'}]}"));
        // Eight links go in and two come out. The second "url01" loses to the first, so text "B"
        // is gone; the empty and the missing param drop out, and so do the names holding a
        // newline, U+007F and U+0085. "image01" has no text, so its url "D" takes that place.
        const auto params = OscQueryServer::parameters_from_links(parse_settings(cfg).links);
        QCOMPARE(params.size(), std::size_t{2});
        QCOMPARE(params[0].name, std::string("url01"));
        QCOMPARE(params[0].text, std::string("A"));
        QCOMPARE(params[1].text, std::string("D"));
    }

    void requests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // JSON compared as JSON; "" for none; "*" for any
        const QByteArray eye =
            R"({"FULL_PATH":"/avatar/parameters/FT/v2/EyeLeftX","TYPE":"T","ACCESS":2,"DESCRIPTION":"eye"})";
        QTest::newRow("node") << QByteArray("GET /avatar/parameters/FT/v2/EyeLeftX HTTP/1.1\r\nHost: x\r\n\r\n") << 200
                              << eye;
        // Lines ending in a bare LF count as lines, and two of them in a row end the head.
        QTest::newRow("node, HTTP/1.0, bare LF")
            << QByteArray("GET /avatar/parameters/FT/v2/EyeLeftX HTTP/1.0\n\n") << 200 << eye;
        QTest::newRow("node, trailing slash")
            << QByteArray("GET /avatar/parameters/FT/v2/EyeLeftX/ HTTP/1.1\r\n\r\n") << 200 << eye;
        // The escapes are the UTF-8 bytes of 日本, so they must be decoded before the name is looked
        // up. An attribute query returns an object with that one attribute, not the whole node.
        QTest::newRow("percent-encoded UTF-8 name")
            << QByteArray("GET /avatar/parameters/%E6%97%A5%E6%9C%AC?TYPE HTTP/1.1\r\n\r\n") << 200
            << QByteArray(R"({"TYPE":"T"})");
        QTest::newRow("attribute") << QByteArray("GET /avatar/parameters/url01?ACCESS HTTP/1.1\r\n\r\n") << 200
                                   << QByteArray(R"({"ACCESS":2})");
        // /avatar is a container and has no TYPE. As TYPE is an attribute the server does serve,
        // the answer is 204 without a body; the next row asks for one it never serves and gets
        // 400.
        QTest::newRow("served attribute the node lacks")
            << QByteArray("GET /avatar?TYPE HTTP/1.1\r\n\r\n") << 204 << QByteArray();
        QTest::newRow("attribute not served")
            << QByteArray("GET /avatar/parameters/url01?VALUE HTTP/1.1\r\n\r\n") << 400 << QByteArray("*");
        QTest::newRow("unknown query") << QByteArray("GET /?LISTEN=/foo HTTP/1.1\r\n\r\n") << 400 << QByteArray("*");
        QTest::newRow("host info")
            << QByteArray("GET /?HOST_INFO HTTP/1.1\r\n\r\n") << 200
            << QByteArray(
                   R"({"NAME":"Tessarune-00c0ff","EXTENSIONS":{"FULL_PATH":true,"CONTENTS":true,"TYPE":true,"ACCESS":true,)"
                   R"("DESCRIPTION":true,"VALUE":false,"RANGE":false,"TAGS":false,"EXTENDED_TYPE":false,"UNIT":false,)"
                   R"("CRITICAL":false,"CLIPMODE":false,"LISTEN":false,"PATH_CHANGED":false},)"
                   R"("OSC_IP":"127.0.0.1","OSC_PORT":40123,"OSC_TRANSPORT":"UDP"})");
        QTest::newRow("unknown path") << QByteArray("GET /chatbox/input HTTP/1.1\r\n\r\n") << 404 << QByteArray("*");
        // url01 exists but has no CONTENTS, so the walk has to stop there with 404 rather than
        // answer with the method itself.
        QTest::newRow("unknown path below a method")
            << QByteArray("GET /avatar/parameters/url01/x HTTP/1.1\r\n\r\n") << 404 << QByteArray("*");
        QTest::newRow("path with ..") << QByteArray("GET /avatar/../avatar HTTP/1.1\r\n\r\n") << 404 << QByteArray("*");
        // The method alone decides the status; the two body bytes after the head play no part in
        // it.
        QTest::newRow("POST") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}") << 405 << QByteArray("*");
        QTest::newRow("PUT") << QByteArray("PUT /avatar HTTP/1.1\r\n\r\n") << 405 << QByteArray("*");
        QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505 << QByteArray("*");
        QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << 400 << QByteArray("*");
        // The scheme and authority are dropped and the rest is looked up as a normal path. The
        // host and port are not compared with anything, as "x:1" in the next row shows.
        QTest::newRow("absolute form") << QByteArray(
            "GET http://127.0.0.1:40124/avatar/parameters/FT/v2/EyeLeftX HTTP/1.1\r\n\r\n")
                                       << 200 << eye;
        // The scheme matches in upper case as well, and a query straight after the authority means
        // the path is "/". The root is a container, hence ACCESS 0.
        QTest::newRow("absolute form, query, no path")
            << QByteArray("GET HTTP://x:1?ACCESS HTTP/1.1\r\n\r\n") << 200 << QByteArray(R"({"ACCESS":0})");
        QTest::newRow("absolute form without a host")
            << QByteArray("GET http:///avatar HTTP/1.1\r\n\r\n") << 400 << QByteArray("*");
        // Blank lines before the request line are skipped, whether they end in CRLF or a bare LF.
        QTest::newRow("empty lines before the request line")
            << QByteArray("\r\n\n\r\nGET /avatar/parameters/FT/v2/EyeLeftX HTTP/1.1\r\nHost: x\r\n\r\n") << 200 << eye;
        // The sequence CRLF CRLF never occurs in this request, so a search for those four bytes
        // would wait forever. The end of the head has to be found line by line.
        QTest::newRow("bare LF before the final CRLF")
            << QByteArray("GET /avatar/parameters/FT/v2/EyeLeftX HTTP/1.1\r\nHost: x\n\r\n") << 200 << eye;
        // 5000 times two bytes is 10000, over the 8192 limit. Skipped blank lines count towards
        // it; otherwise a client could send them without end and the parse would stay incomplete.
        QTest::newRow("only empty lines, over 8 KiB") << QByteArray("\r\n").repeated(5000) << 431 << QByteArray("*");
        QTest::newRow("bad percent escape") << QByteArray("GET /%G1 HTTP/1.1\r\n\r\n") << 400 << QByteArray("*");
        // The escape is well formed, but a decoded NUL is refused with 400 before any lookup, not
        // answered 404 as an unknown path.
        QTest::newRow("percent-encoded NUL") << QByteArray("GET /a%00b HTTP/1.1\r\n\r\n") << 400 << QByteArray("*");
        QTest::newRow("header without colon")
            << QByteArray("GET / HTTP/1.1\r\nHost x\r\n\r\n") << 400 << QByteArray("*");
        QTest::newRow("space before colon")
            << QByteArray("GET / HTTP/1.1\r\nHost : x\r\n\r\n") << 400 << QByteArray("*");
        QTest::newRow("head over 8 KiB") << (QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(9000, 'a') + "\r\n\r\n")
                                         << 431 << QByteArray("*");
        // 80 headers of 6 bytes are only 480 bytes, far below the size limit, so this row reaches
        // the separate limit on the number of headers.
        QTest::newRow("too many headers")
            << (QByteArray("GET / HTTP/1.1\r\n") + QByteArray("A: b\r\n").repeated(80) + "\r\n") << 431
            << QByteArray("*");
    }
    void requests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const Response r = ask(request.toStdString());
        QCOMPARE(r.status, status);
        if (body == "*")
            return;
        if (body.isEmpty()) {
            QVERIFY(r.body.empty());
            return;
        }
        // Both sides are parsed and dumped again, so differences in whitespace do not matter, and
        // a failure prints both texts.
        QCOMPARE(QString::fromStdString(Json::parse(r.body).dump()),
                 QString::fromStdString(Json::parse(body.toStdString()).dump()));
    }

    void root_is_the_whole_tree()
    {
        const Response r = ask("GET / HTTP/1.1\r\n\r\n");
        QCOMPARE(r.status, 200);
        QVERIFY(Json::parse(r.body) == tree());
        QCOMPARE(r.content_type, std::string("application/json"));
    }

    void incomplete_head_waits()
    {
        Request r;
        const std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
        QCOMPARE(parse_request(part.data(), part.size(), r).status, ParseStatus::Incomplete);
        // The bytes after the blank line belong to whatever follows the head and must not be
        // counted as consumed.
        const std::string whole = part + "\r\nextra";
        const ParseResult p = parse_request(whole.data(), whole.size(), r);
        QCOMPARE(p.status, ParseStatus::Complete);
        // part is 25 bytes (16 for the request line, 9 for the header) and the closing CRLF adds
        // 2, so 27 are consumed and "extra" is left over.
        QCOMPARE(p.consumed, part.size() + 2);
    }

    // Checks the exact bytes for one answer with a body and one without. Content-Length is 12
    // because {"TYPE":"T"} is 12 bytes long.
    void wire_form()
    {
        const std::string ok = serialize(ask("GET /avatar/parameters/url01?TYPE HTTP/1.1\r\n\r\n"), false);
        QCOMPARE(QString::fromStdString(ok),
                 QStringLiteral("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: 12\r\nConnection: close\r\n\r\n{\"TYPE\":\"T\"}"));
        // The second argument leaves out the body but keeps the header with its length, as HEAD
        // requires. Ending in the blank line shows that nothing follows the head.
        const std::string head = serialize(ask("HEAD / HTTP/1.1\r\n\r\n"), true);
        QVERIFY(head.ends_with("\r\n\r\n"));
        QVERIFY(head.find("Content-Length: ") != std::string::npos);
        // A 204 has no body, so it carries neither Content-Type nor Content-Length.
        const std::string none = serialize(ask("GET /avatar?TYPE HTTP/1.1\r\n\r\n"), false);
        QCOMPARE(QString::fromStdString(none), QStringLiteral("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"));
        // A 405 has to name the methods that do work, and HEAD is one of them.
        const std::string method = serialize(ask("DELETE / HTTP/1.1\r\n\r\n"), false);
        QVERIFY(method.find("\r\nAllow: GET, HEAD\r\n") != std::string::npos);
    }

    void server_over_tcp()
    {
        OscQueryServer server;
        QString error;
        // Port 0 lets the system pick a free port, so test runs cannot collide; port() then tells
        // which one it was.
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        server.set_tree(tree());
        server.set_host_info(SAMPLE_HOST);
        const quint16 port = server.port();
        QVERIFY(port != 0);

        // A request sent a byte at a time is still answered.
        {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            // This succeeds before the server has accepted anything, because the kernel completes
            // the handshake for a listening socket. The server itself runs only when the test
            // enters the event loop.
            QVERIFY(s.waitForConnected(3000));
            // Flushing and then serving events after each byte makes the server see many short
            // reads, so it has to keep the partial head and parse again as it grows.
            for (char c : QByteArray("GET /?HOST_INFO HTTP/1.1\r\n\r\n")) {
                s.write(&c, 1);
                s.flush();
                QTest::qWait(2);
            }
            QByteArray got;
            // The comma expression appends new bytes on every retry, so an answer that arrives in
            // pieces is still matched as a whole.
            QTRY_VERIFY_WITH_TIMEOUT((got += s.readAll(), got.contains("\"OSC_PORT\":40123")), 5000);
            QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
        }
        // An endless head is cut off at the limit, not buffered.
        {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(s.waitForConnected(3000));
            s.write("GET / HTTP/1.1\r\nX: ");
            QByteArray got;
            // Sends at most 64 KiB, eight times the limit, and stops early once the refusal has
            // arrived.
            for (int i = 0; i < 64 && !got.contains("431"); ++i) {
                s.write(QByteArray(1024, 'a'));
                s.waitForBytesWritten(100);
                QTest::qWait(5);
                got += s.readAll();
            }
            QTRY_VERIFY_WITH_TIMEOUT((got += s.readAll(), got.startsWith("HTTP/1.1 431 ")), 5000);
        }
        // Both clients have gone out of scope, but the server learns of that only through events,
        // so the count is retried until it reaches zero.
        QTRY_COMPARE_WITH_TIMEOUT(server.open_connections(), 0, 5000);
    }

    void server_limits()
    {
        OscQueryServer server;
        QString error;
        QVERIFY2(server.listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
        const quint16 port = server.port();
        // Silent clients fill every slot; the next is turned away at once.
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < OscQueryServer::MAX_CONNECTIONS; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(idle.back()->waitForConnected(3000));
        }
        // The clients are connected as far as the kernel is concerned; waiting here lets the
        // server accept them all, so that the extra client below really finds every slot taken.
        QTRY_COMPARE_WITH_TIMEOUT(server.open_connections(), OscQueryServer::MAX_CONNECTIONS, 5000);
        QTcpSocket extra;
        extra.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(extra.waitForConnected(3000));
        QByteArray got;
        // The extra client sends nothing, so the 503 must come on connecting and not in reply to a
        // request.
        QTRY_VERIFY_WITH_TIMEOUT((got += extra.readAll(), got.startsWith("HTTP/1.1 503 ")), 5000);
        // A silent client is answered 408 and closed after the timeout,
        // which frees its slot.
        QByteArray timed_out;
        QTRY_VERIFY_WITH_TIMEOUT((timed_out += idle.front()->readAll(), timed_out.startsWith("HTTP/1.1 408 ")),
                                 OscQueryServer::REQUEST_TIMEOUT_MS + 3000);
        idle.clear();
        QTRY_COMPARE_WITH_TIMEOUT(server.open_connections(), 0, 5000);
        // Shows that the server recovers after being full. No tree was set here, and the root is
        // still answered with 200.
        QVERIFY(exchange(port, "GET / HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 200 OK\r\n"));
    }

    void judge_data()
    {
        QTest::addColumn<QByteArray>("tree");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QString>("service"); // where the service was found
        QTest::addColumn<QString>("ip");      // "" when refused
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("name");
        // The least that passes as a VR client: a writable /chatbox/input and an
        // /avatar/parameters container. Most refusal rows below change one detail of this tree or
        // of the info text.
        const QByteArray vr =
            R"({"FULL_PATH":"/","CONTENTS":{"chatbox":{"CONTENTS":{"input":{"FULL_PATH":"/chatbox/input","ACCESS":2,"TYPE":"sTT"}}},)"
            R"("avatar":{"CONTENTS":{"parameters":{"FULL_PATH":"/avatar/parameters","CONTENTS":{}}}}}})";
        const QByteArray info = R"({"NAME":"VR client","OSC_IP":"127.0.0.1","OSC_PORT":9000,"OSC_TRANSPORT":"UDP"})";
        QTest::newRow("the VR client") << vr << info << "127.0.0.1"
                                       << "127.0.0.1" << 9000 << "VR client";
        QTest::newRow("read-write chat box")
            << QByteArray(vr).replace("\"ACCESS\":2", "\"ACCESS\":3") << info << "127.0.0.1"
            << "127.0.0.1" << 9000 << "VR client";
        // OSC_IP, NAME and OSC_TRANSPORT may all be missing: the address falls back to the
        // service's own and the name to the "label" that judge passes in. Only the port has no
        // fallback here.
        QTest::newRow("no name, no ip: the service's own") << vr << QByteArray(R"({"OSC_PORT":9000})") << "127.0.0.1"
                                                           << "127.0.0.1" << 9000 << "label";
        QTest::newRow("0.0.0.0 means the service's host")
            << vr << QByteArray(R"({"OSC_IP":"0.0.0.0","OSC_PORT":9000})") << "10.1.2.3"
            << "10.1.2.3" << 9000 << "label";
        // ACCESS is a bit mask with 1 for read and 2 for write, so 1 is refused while 2 and 3 are
        // accepted.
        QTest::newRow("read-only chat box")
            << QByteArray(vr).replace("\"ACCESS\":2", "\"ACCESS\":1") << info << "127.0.0.1"
            << "" << 0 << "";
        QTest::newRow("chat box without ACCESS") << QByteArray(vr).replace("\"ACCESS\":2,", "") << info << "127.0.0.1"
                                                 << "" << 0 << "";
        // 6 has the write bit set (4 + 2), so a test of that bit alone would accept it. Values
        // outside 0 to 3 are refused as a whole.
        QTest::newRow("ACCESS out of range")
            << QByteArray(vr).replace("\"ACCESS\":2", "\"ACCESS\":6") << info << "127.0.0.1"
            << "" << 0 << "";
        QTest::newRow("no avatar parameters") << QByteArray(vr).replace("parameters", "params") << info << "127.0.0.1"
                                              << "" << 0 << "";
        // A tree like the one this server publishes has avatar parameters but no chat box, so the
        // program does not take itself, or another like it, for the VR client.
        QTest::newRow("another OSC program (our own kind of tree)")
            << QByteArray(R"({"CONTENTS":{"avatar":{"CONTENTS":{"parameters":{"CONTENTS":{"url01":{"ACCESS":2}}}}}}})")
            << info << "127.0.0.1"
            << "" << 0 << "";
        QTest::newRow("TCP transport") << vr << QByteArray(info).replace("UDP", "TCP") << "127.0.0.1"
                                       << "" << 0 << "";
        QTest::newRow("port 0") << vr << QByteArray(info).replace("9000", "0") << "127.0.0.1"
                                << "" << 0 << "";
        QTest::newRow("port as text") << vr << QByteArray(info).replace("9000", "\"9000\"") << "127.0.0.1"
                                      << "" << 0 << "";
        // 70000 cut to 16 bits would be 4464, a port that looks valid, so the range has to be
        // checked before the value is narrowed.
        QTest::newRow("port out of range") << vr << QByteArray(info).replace("9000", "70000") << "127.0.0.1"
                                           << "" << 0 << "";
        QTest::newRow("OSC address on a third host")
            << vr << QByteArray(info).replace("127.0.0.1", "10.9.9.9") << "10.1.2.3"
            << "" << 0 << "";
        // A host name is refused even from a local service; the address has to be a literal IP.
        QTest::newRow("OSC address that is no address")
            << vr << QByteArray(info).replace("127.0.0.1", "example.com") << "127.0.0.1"
            << "" << 0 << "";
        QTest::newRow("tree not JSON") << QByteArray("<html>") << info << "127.0.0.1"
                                       << "" << 0 << "";
        QTest::newRow("host info an array") << vr << QByteArray("[1]") << "127.0.0.1"
                                            << "" << 0 << "";
        QTest::newRow("CONTENTS not an object") << QByteArray(R"({"CONTENTS":[1,2]})") << info << "127.0.0.1"
                                                << "" << 0 << "";
    }
    void judge()
    {
        QFETCH(QByteArray, tree);
        QFETCH(QByteArray, info);
        QFETCH(QString, service);
        QFETCH(QString, ip);
        QFETCH(int, port);
        QFETCH(QString, name);
        const auto target = judge_vr_client(tree, info, QHostAddress(service), QStringLiteral("label"));
        // An empty ip marks a refusal, so the row's port and name are just fillers.
        if (ip.isEmpty()) {
            QVERIFY(!target);
            return;
        }
        QVERIFY(target);
        QCOMPARE(target->ip, QHostAddress(ip));
        QCOMPARE(int{target->port}, port);
        QCOMPARE(target->name, name);
    }

    void http_get_bounds()
    {
        // A peer that never answers and one that answers too much both end in status 0.
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        // These sockets are children of peer, which deletes them; the list is used only to count
        // and to tell the first connection from the second.
        std::vector<QTcpSocket *> accepted;
        connect(&peer, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = peer.nextPendingConnection()) {
                accepted.push_back(s);
                if (accepted.size() == 2) {
                    s->write("HTTP/1.0 200 OK\r\n\r\n");
                    // 32 KiB more than the limit, so the reader must give up on size, although the
                    // status line it has already seen says 200.
                    s->write(QByteArray(static_cast<qsizetype>(MAX_BODY) + 32 * 1024, 'x'));
                }
            }
        });
        QObject owner;
        // -1 means the callback has not run yet, which keeps that apart from the 0 that reports a
        // failure.
        int silent = -1, flood = -1;
        QElapsedTimer t;
        t.start();
        http_get(&owner, QHostAddress::LocalHost, peer.serverPort(), "/",
                 [&](int status, QByteArray) { silent = status; });
        // The peer stays silent to its first connection and floods the second, so the silent
        // request must have been accepted before the other one starts.
        QTRY_VERIFY_WITH_TIMEOUT(accepted.size() == 1, 3000);
        http_get(&owner, QHostAddress::LocalHost, peer.serverPort(), "/",
                 [&](int status, QByteArray) { flood = status; });
        QTRY_COMPARE_WITH_TIMEOUT(flood, 0, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(silent, 0, FETCH_TIMEOUT_MS + 3000);
        // It waited for its timeout (a coarse timer may fire up to 5 % early).
        QVERIFY(t.elapsed() >= FETCH_TIMEOUT_MS * 9 / 10);
        // Our own server answers it.
        OscQueryServer server;
        QString error;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0, &error));
        server.set_host_info(SAMPLE_HOST);
        int status = -1;
        QByteArray body;
        http_get(&owner, QHostAddress::LocalHost, server.port(), "/?HOST_INFO", [&](int s, QByteArray b) {
            status = s;
            body = b;
        });
        // The callback sets status and body together, so body is filled by the time 200 is seen
        // here.
        QTRY_COMPARE_WITH_TIMEOUT(status, 200, 5000);
        QCOMPARE(Json::parse(body.toStdString())["OSC_PORT"].get<int>(), 40123);
    }

    void shared_port_data()
    {
        QTest::addColumn<int>("option");
        QTest::addColumn<bool>("shared");
        QTest::newRow("a peer with SO_REUSEADDR (Avahi, Node)") << int(SO_REUSEADDR) << true;
        // Sharing through SO_REUSEPORT could hand us datagrams meant for
        // another member's groups, so ours does not offer it: beside such a
        // peer the bind fails and says why.
        QTest::newRow("a peer with SO_REUSEPORT alone") << int(SO_REUSEPORT) << false;
    }
    void shared_port()
    {
        // Ours binds beside a responder that shares the port through
        // SO_REUSEADDR. (A free UDP port stands for 5353.)
        QFETCH(int, option);
        QFETCH(bool, shared);
        const quint16 port = tessarune::test::free_udp_port();
        // A plain socket carries just the one option the row names, so the outcome depends on that
        // option alone.
        const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        QVERIFY(peer >= 0);
        const int on = 1;
        // The option has to be set before bind, since that is when the kernel decides whether a
        // port may be shared.
        QCOMPARE(::setsockopt(peer, SOL_SOCKET, option, &on, sizeof on), 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        QCOMPARE(::bind(peer, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        QString error;
        {
            // The inner scope closes our socket before the peer's descriptor is closed below.
            QUdpSocket ours;
            QVERIFY2(mdns::bind_shared(ours, port, &error) == shared, qPrintable(error));
            if (!shared)
                QVERIFY2(error.startsWith(QStringLiteral("cannot bind UDP port %1: ").arg(port)), qPrintable(error));
        }
        ::close(peer);
    }

    void mode_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("problem");
        QTest::newRow("absent") << "{}" << int(OscQueryMode::Auto) << false;
        QTest::newRow("auto") << "{'oscquery':'auto'}" << int(OscQueryMode::Auto) << false;
        QTest::newRow("always") << "{'oscquery':'always'}" << int(OscQueryMode::Always) << false;
        QTest::newRow("never") << "{'oscquery':'never'}" << int(OscQueryMode::Never) << false;
        // The value is matched with its case, so "Never" does not switch anything off: it falls
        // back to Auto and reports a problem.
        QTest::newRow("other case") << "{'oscquery':'Never'}" << int(OscQueryMode::Auto) << true;
        QTest::newRow("a boolean") << "{'oscquery':false}" << int(OscQueryMode::Auto) << true;
        // A null is not the same as an absent key: both give Auto, but only the null is reported.
        QTest::newRow("null") << "{'oscquery':null}" << int(OscQueryMode::Auto) << true;
    }
    void mode()
    {
        QFETCH(QString, json);
        QFETCH(int, mode);
        QFETCH(bool, problem);
        QString why;
        QCOMPARE(int(config_oscquery_mode(Config::parse(J(json.toStdString())), &why)), mode);
        // The reason text is filled in exactly when the value was not understood, so an empty text
        // means the setting was absent or valid.
        QCOMPARE(!why.isEmpty(), problem);
    }
};

// Gives the tests an event loop, which the sockets and timers need, without requiring a display.
QTEST_GUILESS_MAIN(TestOscQuery)
#include "test_oscquery.moc"
