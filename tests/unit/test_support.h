#pragma once
// Shared fixtures for the unit tests: a private home so no test can touch the
// user's files, and small file helpers.

#include "config/config_store.h"
#include "osc/osc_codec.h"
#include "osc/oscquery/mdns_responder.h"
#include "osc/oscquery/oscquery_server.h"
#include "tray/texts.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <memory>
#include <optional>
#include <string>

namespace tessarune::test {

// Points APPDATA, HOME and XDG_CONFIG_HOME into a fresh temporary folder and
// recomputes the program's paths. Restores nothing: every test process uses
// one or more of these and never the real home.
class TempHome
{
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return dir_.path(); }
    QString appdata() const;
    QString xdg_config_home() const;

private:
    QTemporaryDir dir_;
};

QByteArray read_file(const QString &path);
bool write_file(const QString &path, const QByteArray &bytes);

// JSON written with ' for " keeps the tables readable (and moc cannot lex raw
// strings holding quotes).
std::string J(std::string json);

// The current user's start-at-login entry as the desktop keeps it (the XDG
// autostart file; on Windows the Run value): whether it is there, and a
// stale one planted for a test to see removed.
bool run_at_login_entry_exists();
bool plant_run_at_login_entry();

// The name of every link the tests make themselves: a veth pair between the
// private network namespace and a second one that stands for a host on the LAN.
inline constexpr const char *TEST_LINK_PREFIX = "tsr-";

// No link is up but loopback and the tests' own veth: a private network
// namespace, where multicast cannot leave the machine (tests/oscquery/run makes one).
bool only_loopback_network();

// A UDP port on 127.0.0.1 that was free a moment ago.
quint16 free_udp_port();

// The next OSC message that reached socket, serving events while waiting (the
// handlers need the GUI thread for the clipboard); nullopt after timeout_ms or
// when the datagram is not one message.
std::optional<osc::Message> receive_message(QUdpSocket &socket, int timeout_ms = 5000);

// A VR client of this PC as OSCQuery shows it: its tree (the chat box and an
// avatar with the Bool params given) over HTTP on 127.0.0.1, advertised by
// multicast DNS. For a private network namespace only.
class VrClientTree
{
public:
    explicit VrClientTree(const std::vector<std::string> &params);
    bool start(QString *error);
    // Another avatar: its tree from now on.
    void set_params(const std::vector<std::string> &params);
    // The HTTP side alone: closed, and open again on the same port.
    void close_http() { http_.close(); }
    bool reopen_http(QString *error) { return http_.listen(QHostAddress::LocalHost, http_port_, error); }

private:
    OscQueryServer http_;
    std::unique_ptr<MdnsResponder> responder_;
    quint16 http_port_ = 0;
};

// The Bool params of a tree body as avatar_bool_params reads them.
std::vector<std::string> tree_bool_params(const QByteArray &body);

// UDP sockets of this process bound to the multicast DNS port; nullopt where
// /proc cannot tell (not on Linux).
std::optional<int> mdns_sockets_of_this_process();

// The VR client's side of an OSC test: a socket bound to 127.0.0.1 that gets
// what the program sends, in a private home with the log open (the bridge
// logs every copy and failure there). Made in a test's init(), after which
// bound() says whether the port could be had.
class OscPeer : public QUdpSocket
{
public:
    OscPeer();

    bool bound() const { return state() == QAbstractSocket::BoundState; }

    // The record's VR client ("vrc_in_ip", "vrc_in_port") is this peer, and its
    // listener ("vrc_out_ip", "vrc_out_port") listen_port on 127.0.0.1.
    void aim(Config &cfg, quint16 listen_port = free_udp_port()) const;

    // The private home the peer's program runs in.
    const TempHome &home() const { return home_; }

private:
    TempHome home_;
};

// While it lives, every save of config.json fails for real and leaves the
// files as they are, while they can still be read and the log appended to:
// on Linux the folder is made immutable (no new file can be made in it); on
// Windows config.json is held open so that it cannot be replaced. Needs an
// existing config.json on Windows; ok() says whether it could be had.
class SaveBlocker
{
public:
    SaveBlocker();
    ~SaveBlocker();
    SaveBlocker(const SaveBlocker &) = delete;
    SaveBlocker &operator=(const SaveBlocker &) = delete;

    bool ok() const { return ok_; }

private:
    QString folder_;
    bool ok_ = false;
    void *handle_ = nullptr; // Windows: the open file
};

// A menu's entries as texts, a separator as "---". (A template, so that the
// tests without widgets need not see QMenu.)
template <typename Menu>
QStringList menu_texts(const Menu &menu)
{
    QStringList texts;
    for (const auto *action : menu.actions())
        texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
    return texts;
}

// The tray menu's fixed end, from the separator above "設定...": every menu
// ends with it, whatever the table holds. (Inline, so that only the tests of
// the tray, which link its texts, need them.)
inline QStringList fixed_menu_tail()
{
    return {QStringLiteral("---"),     texts::menu_settings(), texts::menu_restart_osc(),
            texts::menu_open_folder(), QStringLiteral("---"),  texts::menu_quit()};
}

} // namespace tessarune::test

// How QCOMPARE prints a record that differs. Without it QTest probes for a
// QDebug operator, and on Windows one of those takes the incomplete MSG type,
// which the record's implicit conversions trip over.
namespace QTest {
template <>
inline char *toString(const tessarune::Config &cfg)
{
    // A record may hold bytes that are not UTF-8 (the tests feed it some).
    return qstrdup(cfg.dump(-1, ' ', false, tessarune::Config::error_handler_t::replace).c_str());
}
} // namespace QTest
