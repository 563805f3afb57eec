// The tray controller with its view: the start, the menu's actions, the
// quick-copy block, the settings round trip and the reload of an outside edit,
// offscreen, with balloons, the file manager, the modal dialog and its message
// boxes observed through the services it is given.

#include "base/log.h"
#include "base/paths.h"
#include "osc/osc_dispatcher.h"
#include "osc/osc_sender.h"
#include "osc/osc_worker.h"
#include "test_support.h"
#include "tray/message_box.h"
#include "tray/platform/desktop.h"
#include "tray/quickcopy_menu.h"
#include "tray/settings_dialog.h"
#include "tray/texts.h"
#include "tray/tray_controller.h"
#include "tray/tray_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QClipboard>
#include <QMenu>
#include <QNetworkDatagram>
#include <QPointer>
#include <QStyle>
#include <QTableWidget>
#include <QUdpSocket>
#include <QtTest>

#include <filesystem>

using namespace tessarune;

using test::free_udp_port;
using test::J;
using test::menu_texts;

namespace {

// One balloon_requested signal as it was emitted, kept so that tests can check wording, order and
// duration without a real balloon.
struct BalloonRecord
{
    QString title;
    QString text;
    int msecs;
};

// A fixed entry of the tray menu, found by its label as a user finds it.
QAction *menu_action(TrayController &tray, const QString &label)
{
    for (QAction *action : tray.view().menu().actions())
        if (action->text() == label)
            return action;
    // Ends the process, so callers use the result without a null check and no return is needed
    // after the loop.
    qFatal("no menu entry %s", qPrintable(label));
}

} // namespace

// A test runs in a fixed order: init() makes a peer with a fresh home, write_config() stores a
// record aimed at that peer, and make_tray() starts the controller on it. The tray is a local of
// the test, so it is gone before cleanup() removes the home and closes the log. What the tray
// would show or open is collected in the members at the end of the class.
class TestTrayController : public QObject
{
    Q_OBJECT

    // Writes config.json from a JSON text (with ' for ") and the free ports.
    void write_config(const std::string &json)
    {
        Config cfg = Config::parse(J(json));
        // Overwrites the four address keys with this peer and a free listening port, whatever the
        // JSON said. A test that needs one of them missing has to erase it afterwards, as
        // quick_copy_without_sender_still_copies() does.
        peer_->aim(cfg);
        QVERIFY(save_config(cfg));
    }

    // The tray as main builds it, with the folder opener, the dialog's modal
    // run and its message boxes answered here and every balloon recorded.
    std::unique_ptr<TrayController> make_tray()
    {
        // Starts from the real services and replaces some of them, so whatever is not overridden
        // below behaves as on the desktop.
        TrayServices services = TrayServices::desktop();
        services.open_url = [this](const QUrl &url) {
            opened_.push_back(url);
            return true;
        };
        // The runner is looked up when the dialog opens, not when the tray is built, so a test may
        // set it after make_tray(). With none set, exec() blocks until the dialog is closed.
        services.run_dialog = [this](SettingsDialog &dialog) {
            return dialog_runner_ ? dialog_runner_(dialog) : dialog.exec();
        };
        services.show_message = [this](QWidget *, MessageKind, const QString &, const QString &text) {
            message_boxes_ << text;
        };
        // The capture takes the real copy function before the assignment replaces it, so accepted
        // copies still reach the clipboard. The refusal is read at each call, so a test can switch
        // it on midway.
        services.copy_text = [this, copy = services.copy_text](const QString &text, QString *error) {
            if (copy_refusal_.isEmpty())
                return copy(text, error);
            *error = copy_refusal_;
            return false;
        };
        auto tray = std::make_unique<TrayController>(qApp, QIcon(), std::move(services));
        // Connected before start(), because the first balloon is requested during the start and
        // would otherwise be missed.
        connect(&tray->view(), &TrayView::balloon_requested, this,
                [this](const QString &title, const QString &text, int msecs) {
                    balloons_.push_back({title, text, msecs});
                });
        tray->start();
        return tray;
    }

    // Puts document in force as an outside edit of config.json does: written,
    // then reloaded.
    static void use_document(TrayController &tray, const Config &document)
    {
        QVERIFY(save_config(document));
        // Calls the reload directly instead of waiting for the file to be noticed, so the tests
        // can check the result on the next line.
        tray.reload_from_disk();
    }

    // The record's links replaced by links. Every load brings the default
    // links back; they are written with empty texts, so that only links make
    // entries.
    static void use_links(TrayController &tray, const Config &links)
    {
        Config document = tray.record()->document;
        document["links"] = links;
        // The blanked defaults go after the given links, so the first quick-copy entry belongs to
        // the first given link that has a text. Since a default whose param is present is not
        // added again, its usual text stays out of the menu.
        for (const Config &link : DEFAULT_CONFIG.at("links"))
            document["links"].push_back(Config::object({{"param", link.at("param")}, {"text", ""}}));
        use_document(tray, document);
    }

    // A trigger as the VR client sends it, to the tray's listener.
    static void send_trigger(TrayController &tray, const std::string &param)
    {
        // Encodes a single true, the value a pressed parameter carries: for "p" the address is
        // /avatar/parameters/p.
        const auto bytes = osc::encode_message(std::string(PARAM_PREFIX) + param, {true});
        QUdpSocket out;
        // The port is read at the time of sending, so a trigger still finds the listener after a
        // restart has moved it.
        out.writeDatagram(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()),
                          QHostAddress::LocalHost, tray.worker().listening_port());
    }

    // Reads the disk, not the record in memory, so comparing the two shows whether a change was
    // saved as well as applied.
    Config file_config() const { return Config::parse(test::read_file(config_file()).toStdString()); }

    QByteArray log_bytes() const { return test::read_file(log_file()); }

    // What the program sent to the VR client. To show that nothing was sent, tests pass a short
    // wait such as 300 ms, because that case lasts for the whole timeout.
    std::optional<osc::Message> next_sent(int timeout_ms = 3000) { return test::receive_message(*peer_, timeout_ms); }

    QStringList balloon_texts() const
    {
        QStringList texts;
        for (const auto &b : balloons_)
            texts << b.text;
        return texts;
    }

private slots:
    void init()
    {
        peer_ = std::make_unique<test::OscPeer>();
        QVERIFY(peer_->bound());
        balloons_.clear();
        opened_.clear();
        dialog_runner_ = {};
        message_boxes_.clear();
        copy_refusal_.clear();
        // A known text to start from: finding "before" later proves that nothing was copied in
        // between.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    }
    void cleanup()
    {
        // A runner may hold references to locals of the test that has just returned, such as the
        // list of offered names.
        dialog_runner_ = {};
        // Destroyed here, not by the assignment in init(): that would build the new peer first,
        // and the old home's destructor would then shut down the log the new one had just set up.
        peer_.reset();
    }

    void startup_builds_menu_saves_and_listens()
    {
        // One link of its own, so the load has to add the other seven defaults, plus an unknown
        // key that must outlive the rewrite.
        write_config("{'enabled':true,'run_at_login':true,'links':[{'param':'url01','text':'A'}],'zzz':1}");
        auto tray = make_tray();

        const QStringList expected{texts::menu_enabled(), "---", QStringLiteral("[url01] A"),
                                   QStringLiteral("[url02] https://example.com/album")};
        QCOMPARE(menu_texts(tray->view().menu()).mid(0, 4), expected);
        const QStringList tail = QStringList{"---"} + test::fixed_menu_tail();
        // Two entries lead the menu and eight links follow, so position 10 is the separator that
        // closes the quick-copy block. The fixed part begins with a separator of its own, which is
        // why two stand side by side.
        QCOMPARE(menu_texts(tray->view().menu()).mid(2 + 8), tail);
        // Eight links and their closing separator, which belongs to the block and is replaced
        // along with it.
        QCOMPARE(tray->view().quickcopy_actions().size(), std::size_t{9});
        QVERIFY(menu_action(*tray, texts::menu_enabled())->isCheckable()
                && menu_action(*tray, texts::menu_enabled())->isChecked());
        QCOMPARE(tray->view().tool_tip(), QStringLiteral("Tessarune"));
        QVERIFY(!tray->view().icon().isNull()); // the style's computer icon when none was given

        // The file was migrated and rewritten in the exact format; the unknown key stayed.
        const QByteArray bytes = test::read_file(config_file());
        // Compared byte for byte with the serializer's output, so a difference in layout alone
        // fails as well.
        QCOMPARE(bytes, QByteArray::fromStdString(serialize_config(tray->record()->document)));
        QVERIFY(tray->record()->document.contains("zzz"));
        QVERIFY(test::run_at_login_entry_exists());
        // Where the desktop shows a description of the entry, it is in the user's words.
        if (platform::desktop_family() == platform::DesktopFamily::Xdg) {
            const QByteArray entry = test::read_file(
                peer_->home().xdg_config_home() + QStringLiteral("/autostart/io.github.tessarune.Tessarune.desktop"));
            QVERIFY2(entry.contains("\nComment[ja]=" + texts::autostart_comment_ja().toUtf8() + "\n"),
                     entry.constData());
        }
        QVERIFY(tray->worker().is_listening());
        QVERIFY(log_bytes().contains(" INFO OSC listen 127.0.0.1:"));

        // Exactly one: applying the stored enabled and start-at-login settings at the start
        // announces nothing.
        QCOMPARE(balloons_.size(), std::size_t{1});
        QCOMPARE(balloons_[0].title, QStringLiteral("Tessarune"));
        QCOMPARE(balloons_[0].text, texts::balloon_running());
        QCOMPARE(balloons_[0].msecs, 3000);
    }

    void run_at_login_off_removes_the_entry()
    {
        // Planted first, because finding no entry at the end would prove nothing if there had
        // never been one.
        QVERIFY(test::plant_run_at_login_entry());
        QVERIFY(test::run_at_login_entry_exists());
        write_config("{'run_at_login':false}");
        auto tray = make_tray();
        QVERIFY(!test::run_at_login_entry_exists());
    }

    void starts_disabled_without_toggle_balloon()
    {
        write_config("{'enabled':false}");
        auto tray = make_tray();
        QVERIFY(!menu_action(*tray, texts::menu_enabled())->isChecked());
        // Compares the whole list, so a balloon about being disabled would fail the test even if
        // the start balloon were also there.
        QCOMPARE(balloon_texts(), QStringList{texts::balloon_running()});
    }

    void unchecking_enabled_saves_and_stops_triggers()
    {
        write_config("{'enabled':true,'links':[{'param':'p','text':'T'}]}");
        auto tray = make_tray();
        // Holds on to the old record across the switch, to compare it with the new one below.
        const auto before = tray->record();
        menu_action(*tray, texts::menu_enabled())->trigger(); // uncheck
        QCOMPARE(file_config()["enabled"], Config(false));
        QCOMPARE(tray->record()->document.at("enabled"), Config(false));
        QCOMPARE(before->document.at("enabled"), Config(true)); // swapped whole, not edited under a reader
        QCOMPARE(balloons_.back().text, texts::balloon_disabled());
        QCOMPARE(balloons_.back().msecs, 1500);

        // The running listener sees the switch at its next message: no reset
        // comes back, nothing is copied, and no restart was needed.
        const quint16 port = tray->worker().listening_port();
        send_trigger(*tray, "p");
        QVERIFY(!next_sent(300));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

        menu_action(*tray, texts::menu_enabled())->trigger();
        QCOMPARE(balloons_.back().text, texts::balloon_enabled());
        QCOMPARE(file_config()["enabled"], Config(true));
        // The same port as before both switches: the listener was never restarted to pick up the
        // setting.
        QCOMPARE(tray->worker().listening_port(), port);
        send_trigger(*tray, "p");
        // The answer to a trigger is false sent to the same address, which resets the parameter.
        // Waiting for it serves events too, so the copy can reach the clipboard before the next
        // check.
        QCOMPARE(next_sent(), std::optional(osc::Message{"/avatar/parameters/p", {false}}));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("T"));
    }

    void toggle_save_failure_is_logged_and_record_kept()
    {
        write_config("{'enabled':true}");
        auto tray = make_tray();
        // Made after the tray, so the save at the start goes through and only the toggle's save
        // fails. Being the later local, it is also lifted before the tray is destroyed.
        const test::SaveBlocker blocked;
        if (!blocked.ok())
            QSKIP("the configuration folder cannot be made to refuse a save here");
        menu_action(*tray, texts::menu_enabled())->trigger();
        // The switch holds in memory though the file keeps the old value; a failed save does not
        // undo what the user chose.
        QCOMPARE(tray->record()->document.at("enabled"), Config(false));
        QCOMPARE(file_config()["enabled"], Config(true));
        QVERIFY(log_bytes().contains(" ERROR Failed to save config\r\n"));
    }

    void activation_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("pops_up");
        QTest::newRow("plain click") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("context click") << int(QSystemTrayIcon::Context) << false;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
    }
    void activation()
    {
        QFETCH(int, reason);
        QFETCH(bool, pops_up);
        write_config("{}");
        auto tray = make_tray();
        // Hands the view the reason directly, as offscreen there is no tray icon to click.
        tray->view().activate(static_cast<QSystemTrayIcon::ActivationReason>(reason));
        QCOMPARE(tray->view().menu().isVisible(), pops_up);
        // Closed again so that a popup left open does not outlast the row that opened it.
        tray->view().menu().hide();
    }

    // Another program on the listening port: the start balloon says the
    // connection goes through OSCQuery, naming the port that was taken.
    void start_balloon_when_the_port_is_taken()
    {
        if (!test::only_loopback_network())
            QSKIP("advertises through multicast: needs a private network namespace (tests/oscquery/run)");
        write_config("{}");
        // Read back from the file, because write_config() chose the port itself and does not
        // return it.
        const quint16 taken = file_config()["vrc_out_port"].get<quint16>();
        QUdpSocket squatter;
        // Has to hold the port before the tray starts, so that the tray's first choice is already
        // refused.
        QVERIFY(squatter.bind(QHostAddress::LocalHost, taken));
        auto tray = make_tray();
        QVERIFY(tray->worker().is_listening());
        QVERIFY(tray->worker().listening_port() != taken);
        QVERIFY(!balloons_.empty());
        QCOMPARE(balloons_.back().text, texts::balloon_port_taken(taken));
    }

    void restart_shows_balloon_even_when_start_fails()
    {
        write_config("{}");
        auto tray = make_tray();
        menu_action(*tray, texts::menu_restart_osc())->trigger();
        QVERIFY(tray->worker().is_listening());
        QCOMPARE(balloons_.back().text, texts::balloon_osc_restarted());
        QCOMPARE(balloons_.back().msecs, 2000);

        {
            Config document = tray->record()->document;
            // The load does not put this key back as it does the links, so the restart below finds
            // no address to listen on.
            document.erase("vrc_out_ip");
            use_document(*tray, document);
        }
        menu_action(*tray, texts::menu_restart_osc())->trigger();
        QVERIFY(!tray->worker().is_listening());
        // The same balloon as after a good restart; the failure shows in the log and in the
        // listener's state.
        QCOMPARE(balloons_.back().text, texts::balloon_osc_restarted());
        QVERIFY(log_bytes().contains(" ERROR OSC start failed\r\n"));
    }

    void opens_the_config_folder()
    {
        write_config("{}");
        auto tray = make_tray();
        menu_action(*tray, texts::menu_open_folder())->trigger();
        // The opener installed by make_tray() only records the address, so no file manager starts.
        QCOMPARE(opened_.size(), std::size_t{1});
        QVERIFY(opened_[0].isLocalFile());
        QCOMPARE(opened_[0].toLocalFile(), config_dir());
    }

    void quit_hides_stops_and_ends_the_loop()
    {
        write_config("{}");
        auto tray = make_tray();
        QVERIFY(tray->worker().is_listening());
        // Queued with a zero timer so that it fires once exec() is running. Triggered directly,
        // quit would come before the loop existed, and exec() would then wait for an end that had
        // already been asked for.
        QTimer::singleShot(0, menu_action(*tray, texts::menu_quit()), &QAction::trigger);
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!tray->view().is_visible());
        QVERIFY(!tray->worker().is_listening()); // cleanup ran at aboutToQuit
    }

    void quick_copy_entries_follow_the_links()
    {
        write_config("{}");
        auto tray = make_tray();
        Config cfg = tray->record()->document;
        // Four cases in one table. Spaces around a text are trimmed and its line break becomes a
        // space in the label; an empty param gives a label without brackets; a blank text makes no
        // entry; a link with only url uses that as its text.
        cfg["links"] = Config::parse(J("[{'param':'a','text':' one\\nline2 '},{'param':'','text':'two'},"
                                       "{'param':'x','text':'  '},{'param':'c','url':'three'}]"));
        // A QPointer turns null when its action is destroyed, which shows whether rebuilt menus
        // leave old entries behind.
        std::vector<QPointer<QAction>> old;
        for (int round = 0; round < 4; ++round) {
            for (QAction *a : tray->view().quickcopy_actions())
                old.emplace_back(a);
            use_links(*tray, cfg["links"]);
        }
        // The rounds note 9 + 4 + 4 + 4 = 21 actions, each set just before it is replaced: the
        // default block first, then three entries and a separator each time. The first 17 must be
        // gone; the four noted last are not checked.
        QVERIFY(std::all_of(old.begin(), old.end() - 4, [](const QPointer<QAction> &a) { return a.isNull(); }));
        const QStringList block{QStringLiteral("[a] one line2"), QStringLiteral("two"), QStringLiteral("[c] three"),
                                "---"};
        const QStringList expected = QStringList{texts::menu_enabled(), "---"} + block + test::fixed_menu_tail();
        QCOMPARE(menu_texts(tray->view().menu()), expected);

        tray->view().quickcopy_actions().front()->trigger();
        // The label is flattened to one line, but the clipboard gets the trimmed text with its
        // line break kept.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("one\nline2"));
        QCOMPARE(balloons_.back().text, texts::balloon_copied(QStringLiteral("one\nline2")));
        QCOMPARE(balloons_.back().msecs, 2200);
        QVERIFY(log_bytes().contains(" INFO Copied from tray: one\r\nline2\r\n"));
    }

    void quick_copy_long_table_goes_into_submenus()
    {
        write_config("{}");
        auto tray = make_tray();
        Config links = Config::array();
        // 31 is one more than two groups of fifteen, so the last submenu holds a single entry.
        for (int i = 1; i <= 31; ++i)
            links.push_back({{"param", "p" + std::to_string(i)}, {"text", "text " + std::to_string(i)}});
        use_links(*tray, links);

        const QStringList menu = menu_texts(tray->view().menu());
        // The switch and its separator, fifteen direct entries, two submenus, then the block's
        // separator and the six fixed items: 26 in all.
        QCOMPARE(menu.size(), 2 + 15 + 2 + 7);
        // Link 15 sits at index 2 + 14 = 16, and the two submenus follow it, labelled with the
        // ranges 16 to 30 and 31 to 31.
        QCOMPARE(menu.mid(16, 3), (QStringList{QStringLiteral("[p15] text 15"), texts::menu_more_entries(16, 30),
                                               texts::menu_more_entries(31, 31)}));
        QCOMPARE(menu.back(), texts::menu_quit());
        // Index 15 within the block, counted from zero, is the first entry after the fifteen
        // direct ones: the submenu that starts at link 16.
        QMenu *submenu = QMenu::menuInAction(tray->view().quickcopy_actions().at(15));
        QVERIFY(submenu);
        QCOMPARE(menu_texts(*submenu).size(), 15);
        // The third entry of a submenu that starts at 16 is link 18, which shows that the
        // numbering carries over into submenus.
        submenu->actions().at(2)->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("text 18"));
        QCOMPARE(balloons_.back().text, texts::balloon_copied(QStringLiteral("text 18")));

        // A rebuild with a short table takes the submenus away.
        const QPointer<QMenu> watched(submenu);
        use_links(*tray, Config::parse(J("[{'param':'a','text':'A'}]")));
        QVERIFY(watched.isNull());
        QCOMPARE(menu_texts(tray->view().menu()).size(), 2 + 1 + 7);
    }

    void no_texts_leave_only_the_fixed_menu()
    {
        write_config("{}");
        auto tray = make_tray();
        // The second table has texts that are empty or made of white space alone, the ideographic
        // space included; both count as no text.
        for (const char *links : {"[]", "[{'param':'a','text':''},{'param':'b','text':' \\u3000'}]"}) {
            use_links(*tray, Config::parse(J(links)));
            const QStringList expected = QStringList{texts::menu_enabled(), "---"} + test::fixed_menu_tail();
            QCOMPARE(menu_texts(tray->view().menu()), expected);
            QVERIFY(tray->view().quickcopy_actions().empty());
            // With no entries, the separator under the switch meets the one that opens the fixed
            // part. Collapsing makes the menu draw them as one.
            QVERIFY(tray->view().menu().separatorsCollapsible());
        }
    }

    void quick_copy_ignores_enabled_and_announces_without_reset()
    {
        // The enabled switch governs triggers from VR, as the unchecking test shows; a copy from
        // the menu must work with it off.
        write_config("{'enabled':false,'send_chatbox':true,'links':[{'param':'p','text':'T'}]}");
        auto tray = make_tray();
        tray->view().quickcopy_actions().front()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("T"));
        QCOMPARE(balloons_.back().text, texts::balloon_copied(QStringLiteral("T")));
        const auto sent = next_sent();
        QVERIFY(sent);
        // The chat box message carries the announcement text followed by true and false, in that
        // order.
        const osc::Message expected{"/chatbox/input", {std::string("\xF0\x9F\x93\x8B コピーしました: T"), true, false}};
        QCOMPARE(*sent, expected);
        QVERIFY(!next_sent(300)); // no reset from the tray
    }

    // A copy the clipboard refused is an error line, never shown, logged or
    // announced as a copy.
    void quick_copy_refused_is_reported_not_announced()
    {
        write_config("{'send_chatbox':true,'links':[{'param':'p','text':'T'}]}");
        auto tray = make_tray();
        // Drops the start balloon, so that an empty list below means the refused copy showed
        // nothing.
        balloons_.clear();
        copy_refusal_ = QStringLiteral("process 42 keeps the clipboard open");
        tray->view().quickcopy_actions().front()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(balloons_.empty());
        // Chat box announcements are on in this record, so silence here comes from the refusal and
        // not from a setting.
        QVERIFY(!next_sent(300));
        // The reason the copy service gave is logged on a line of its own under the error.
        QVERIFY(log_bytes().contains(" ERROR Copy failed\r\nprocess 42 keeps the clipboard open\r\n"));
        QVERIFY(!log_bytes().contains("Copied from tray"));
    }

    void quick_copy_without_sender_still_copies()
    {
        write_config("{'send_chatbox':true,'links':[{'param':'p','text':'T'}]}");
        {
            // Edits the stored file before the tray exists, because write_config() has just filled
            // in the address that has to be missing.
            Config cfg = file_config();
            cfg.erase("vrc_in_ip");
            QVERIFY(save_config(cfg));
        }
        auto tray = make_tray();
        // Without an address there is no sender at all, so the copy has to cope with a null client
        // and still reach the clipboard and the balloon.
        QVERIFY(!tray->worker().client());
        tray->view().quickcopy_actions().front()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("T"));
        QCOMPARE(balloons_.back().text, texts::balloon_copied(QStringLiteral("T")));
        QVERIFY(!next_sent(300));
        QVERIFY(!log_bytes().contains("copy_from_tray failed"));
    }

    void settings_saved_reloads_everything()
    {
        write_config("{'enabled':true,'links':[]}");
        auto tray = make_tray();
        balloons_.clear();
        // Runs in place of the modal loop and works the real dialog through its object names. The
        // result it returns is what the tray would have got from exec().
        dialog_runner_ = ([](SettingsDialog &dialog) {
            // Delete url01's row, add a new link, switch "enabled" off.
            dialog.findChild<QTableWidget *>(QStringLiteral("links"))->selectRow(0);
            dialog.delete_row();
            dialog.append_row(QStringLiteral("newp"), QStringLiteral("https://new.test/"));
            dialog.findChild<QCheckBox *>(QStringLiteral("enabled"))->setChecked(false);
            dialog.save_settings();
            return dialog.result();
        });
        menu_action(*tray, texts::menu_settings())->trigger();

        const Config cfg = tray->record()->document;
        const Config &links = cfg["links"];
        QCOMPARE(links.back()["param"], Config("url01")); // the deleted default is back, last
        // The table is now url02 to url08, then newp, then the restored url01: nine links, with
        // newp next to last.
        QCOMPARE(links[links.size() - 2]["param"], Config("newp"));
        QCOMPARE(file_config(), cfg);
        QVERIFY(!menu_action(*tray, texts::menu_enabled())->isChecked());
        QCOMPARE(file_config()["enabled"], Config(false));
        // The dialog switched enabled off, so its balloon comes first and the one for the save
        // last.
        QCOMPARE(balloon_texts(), (QStringList{texts::balloon_disabled(), texts::balloon_settings_saved()}));
        QCOMPARE(balloons_.back().msecs, 1800);
        // Index 2 + 8 is the ninth and last link. Its text is the default again, since the deleted
        // row took nothing with it that a load would keep.
        QCOMPARE(menu_texts(tray->view().menu()).at(2 + 8), QStringLiteral("[url01] https://example.com/live"));
        QCOMPARE(menu_texts(tray->view().menu()).at(2 + 7), QStringLiteral("[newp] https://new.test/"));
        // The listener was restarted with the new table.
        const auto &addresses = tray->worker().dispatcher()->addresses();
        QVERIFY(std::find(addresses.begin(), addresses.end(), "/avatar/parameters/newp") != addresses.end());
        QVERIFY(tray->worker().is_listening());
    }

    void settings_dialog_learns_a_press_in_vr()
    {
        write_config("{'enabled':true,'links':[{'param':'x','text':'X'}]}");
        auto tray = make_tray();
        QVERIFY(tray->worker().is_listening());
        TrayController *t = tray.get();
        QStringList offered;
        dialog_runner_ = ([t, &offered](SettingsDialog &dialog) {
            auto *table = dialog.findChild<QTableWidget *>(QStringLiteral("links"));
            table->selectRow(0);
            // Seen as a Bool while the dialog is open: offered in the list.
            const auto bytes = osc::encode_message(std::string(PARAM_PREFIX) + "seenp", {false});
            QUdpSocket out;
            out.writeDatagram(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()),
                              QHostAddress::LocalHost, t->worker().listening_port());
            dialog.findChild<QPushButton *>(QStringLiteral("learn"))->click();
            send_trigger(*t, "url05");
            auto *status = dialog.findChild<QLabel *>(QStringLiteral("status"));
            // The dialog's own loop is not running here, so the wait has to serve events itself.
            // On timeout the dialog counts as rejected, and the comparisons after it fail instead
            // of the test hanging.
            if (!QTest::qWaitFor([&] { return status->text() == texts::learn_received("url05"); }, 5000))
                return int(QDialog::Rejected);
            table->setCurrentCell(0, 0);
            // Opens the cell's editor, as the combo box exists only while the cell is being
            // edited.
            table->editItem(table->item(0, 0));
            if (auto *combo = dialog.findChild<QComboBox *>(QStringLiteral("param_editor"))) {
                for (int i = 0; i < combo->count(); ++i)
                    offered << combo->itemText(i);
            }
            dialog.save_settings();
            return dialog.result();
        });
        menu_action(*tray, texts::menu_settings())->trigger();
        QCOMPARE(offered, (QStringList{"seenp", "url05"}));
        // The learned name replaced the param of row 0, which was selected when learning began;
        // the row's text stayed as it was.
        QCOMPARE(file_config()["links"][0], Config::parse(J("{'param':'url05','text':'X'}")));
        // Closed, the dialog leaves nothing running.
        QVERIFY(!tray->worker().is_learning());
    }

    void settings_cancelled_changes_nothing()
    {
        write_config("{'links':[{'param':'url01','text':'A'}]}");
        auto tray = make_tray();
        const QByteArray file = test::read_file(config_file());
        const auto record = tray->record();
        const QStringList menu = menu_texts(tray->view().menu());
        const auto dispatcher = tray->worker().dispatcher();
        balloons_.clear();
        dialog_runner_ = ([](SettingsDialog &dialog) {
            dialog.findChild<QTableWidget *>(QStringLiteral("links"))->selectRow(0);
            dialog.delete_row();
            dialog.findChild<QCheckBox *>(QStringLiteral("enabled"))->setChecked(false);
            dialog.reject();
            return dialog.result();
        });
        menu_action(*tray, texts::menu_settings())->trigger();
        QCOMPARE(test::read_file(config_file()), file);
        // Still the very same record, not an equal copy: a cancelled dialog must not even cause a
        // reload.
        QCOMPARE(tray->record(), record);
        QCOMPARE(menu_texts(tray->view().menu()), menu);
        // An unchanged dispatcher shows that the listener was not restarted either.
        QCOMPARE(tray->worker().dispatcher(), dispatcher);
        QVERIFY(balloons_.empty());
    }

    void settings_save_failure_keeps_everything()
    {
        write_config("{'links':[{'param':'url01','text':'A'}]}");
        auto tray = make_tray();
        const QByteArray file = test::read_file(config_file());
        const auto record = tray->record();
        balloons_.clear();
        const test::SaveBlocker blocked;
        if (!blocked.ok())
            QSKIP("the configuration folder cannot be made to refuse a save here");
        dialog_runner_ = ([](SettingsDialog &dialog) {
            dialog.append_row(QStringLiteral("newp"), QStringLiteral("x"));
            dialog.save_settings(); // fails: the dialog stays open
            // Read before reject(), so a save that went through after all would reach the tray as
            // accepted and fail the checks below, not be hidden by the closing.
            const int result = dialog.result();
            dialog.reject();
            return result;
        });
        menu_action(*tray, texts::menu_settings())->trigger();
        QCOMPARE(test::read_file(config_file()), file);
        QCOMPARE(tray->record(), record);
        QVERIFY(balloons_.empty());
        // The dialog's warning went through the services the tray was given.
        QCOMPARE(message_boxes_.size(), 1);
        // Only the beginning is compared, because the reason that follows comes from the system
        // and varies.
        QVERIFY(message_boxes_.front().startsWith(texts::save_failed(QString())));
    }

    // The start-up balloon says where a damaged file went.
    void startup_balloon_names_the_set_aside_file()
    {
        // Written raw, since write_config() parses its text and would throw on this. The aimed
        // ports are therefore missing as well.
        QVERIFY(test::write_file(config_file(), "{\"links\": [ not json"));
        auto tray = make_tray();
        const QStringList aside = QDir(config_dir()).entryList({QStringLiteral("config.json.broken-*")});
        QCOMPARE(aside.size(), 1);
        // The whole list again: this balloon takes the place of the usual one at the start and
        // does not come in addition to it.
        QCOMPARE(balloon_texts(), QStringList{texts::balloon_config_set_aside(aside.first())});
        QVERIFY(log_bytes().contains(" WARNING Config set aside as " + aside.first().toUtf8() + ": not valid JSON"));
    }

    void failing_save_at_start_is_logged_once_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("no file") << QByteArray();
        QTest::newRow("file to migrate") << QByteArray("{\"enabled\": true}");
    }
    void failing_save_at_start_is_logged_once()
    {
        QFETCH(QByteArray, stored);
        // An empty value stands for no file at all, so nothing is written for that row.
        if (!stored.isEmpty())
            QVERIFY(test::write_file(config_file(), stored));
        // Made before the tray this time, because the save at the start is the one that must fail.
        // The log is already set up by the peer, so the error can still be written.
        const test::SaveBlocker blocked;
        if (!blocked.ok())
            QSKIP("the configuration folder cannot be made to refuse a save here");
        auto tray = make_tray();
        // Counted, not just found: the start must not report the same failure twice.
        QCOMPARE(log_bytes().count(" ERROR Failed to save config\r\n"), 1);
    }

    // A balloon is laid out to fit its text: a megabyte of text froze the
    // program for seconds. The clipboard and the log get the whole text.
    void long_text_balloon_is_cut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString emoji = QStringLiteral("\U0001F600");
        // 1 << 20 is 1,048,576 letters; the balloon keeps 120 of them and adds an ellipsis.
        QTest::newRow("1 MB on one line")
            << QString(1 << 20, QLatin1Char('a')) << QString(120, QLatin1Char('a')) + QChar(0x2026);
        // 121 emoji take 242 UTF-16 units. The cut keeps 120 code points, which is 240 units, so a
        // limit counted in units would stop at 60.
        QTest::newRow("120 code points outside the BMP stay whole")
            << emoji.repeated(121) << emoji.repeated(120) + QChar(0x2026);
        QTest::newRow("exactly 120 is not cut") << QString(120, QLatin1Char('b')) << QString(120, QLatin1Char('b'));
        // Here the limit is on lines: four are kept although they make only seven characters. The
        // text ends in a word, so trimming leaves it whole and the clipboard can be compared
        // exactly.
        QTest::newRow("many short lines") << QStringLiteral("l\n").repeated(5000) + QStringLiteral("end")
                                          << QStringLiteral("l\nl\nl\nl") + QChar(0x2026);
    }
    void long_text_balloon_is_cut()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        write_config("{'links':[]}");
        auto tray = make_tray();
        use_links(*tray, Config::array({Config::object({{"param", "long"}, {"text", text.toStdString()}})}));
        tray->view().quickcopy_actions().front()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QCOMPARE(balloons_.back().text, texts::balloon_copied(shown));
        // (A megabyte line fills app.log at once and moves on to app.log.1.)
        const QByteArray log = test::read_file(log_file() + QStringLiteral(".1")) + log_bytes();
        QString line = QStringLiteral(" INFO Copied from tray: ") + text;
        // The log stores each line break as CR LF, so the expected line is converted before the
        // search. It must be there in full, unlike the balloon's text.
        QVERIFY(log.contains(line.replace(QLatin1Char('\n'), QStringLiteral("\r\n")).toUtf8() + "\r\n"));
    }

    // An outside change is loaded and applied, whether written in place or
    // by an editor that renames a new file over the old one.
    void outside_edit_is_reloaded_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("written in place") << false;
        QTest::newRow("renamed over") << true;
    }
    void outside_edit_is_reloaded()
    {
        QFETCH(bool, replace);
        write_config("{'enabled':true,'links':[{'param':'mine','text':'A'}]}");
        auto tray = make_tray();
        const quint16 old_port = tray->worker().listening_port();
        Config edited = tray->record()->document;
        edited["enabled"] = false;
        edited["links"][0]["text"] = "B edited";
        edited["links"].push_back(Config::object({{"param", "added"}, {"text", "C"}}));
        // A different port makes the restart visible: the listener can only get there by being
        // started again with the new record.
        const quint16 new_port = free_udp_port();
        edited["vrc_out_port"] = new_port;
        const QByteArray bytes = QByteArray::fromStdString(edited.dump(4)); // not the program's own layout
        if (replace) {
            QVERIFY(test::write_file(config_file() + QStringLiteral(".tmp~"), bytes));
            // As editors save: a new file renamed over the old one (std::filesystem::rename
            // replaces an existing target on Windows too, where ::rename refuses).
            std::error_code failed;
            std::filesystem::rename((config_file() + QStringLiteral(".tmp~")).toStdU16String(),
                                    config_file().toStdU16String(), failed);
            QVERIFY2(!failed, failed.message().c_str());
        } else {
            // Closed at the end of this block, which flushes the bytes before the wait begins.
            QFile file(config_file());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        // Nothing asks for a reload here; the tray has to notice the change itself while this wait
        // serves events.
        QTRY_VERIFY_WITH_TIMEOUT(log_bytes().contains(" INFO Config reloaded\r\n"), 5000);
        QCOMPARE(tray->record()->document.at("links")[0]["text"], Config("B edited"));
        QVERIFY(!menu_action(*tray, texts::menu_enabled())->isChecked());
        QCOMPARE(menu_texts(tray->view().menu()).at(2), QStringLiteral("[mine] B edited"));
        QCOMPARE(tray->worker().listening_port(), new_port);
        QVERIFY(old_port != new_port);
        const auto &addresses = tray->worker().dispatcher()->addresses();
        QVERIFY(std::find(addresses.begin(), addresses.end(), "/avatar/parameters/added") != addresses.end());
        // Emptying and then filling a file can be noticed more than once, but must lead to a
        // single reload.
        QCOMPARE(log_bytes().count(" INFO Config reloaded\r\n"), 1);
        // No toggle balloon and no save of our own: the file is still the edit.
        QVERIFY(!balloon_texts().contains(texts::balloon_disabled()));
        QCOMPARE(test::read_file(config_file()), bytes);
    }

    // The program's own saves are no outside change.
    void own_saves_are_not_reloaded()
    {
        write_config("{'enabled':true}");
        auto tray = make_tray();
        // Two switches and a dialog save follow one another, so a later save must not make an
        // earlier one look like somebody else's.
        menu_action(*tray, texts::menu_enabled())->trigger();
        menu_action(*tray, texts::menu_enabled())->trigger();
        dialog_runner_ = ([](SettingsDialog &dialog) {
            dialog.append_row(QStringLiteral("newp"), QStringLiteral("x"));
            dialog.save_settings();
            return dialog.result();
        });
        menu_action(*tray, texts::menu_settings())->trigger();
        // That nothing happens can only be shown by waiting; a second leaves time for a late
        // notice of the saves.
        QTest::qWait(1000);
        QVERIFY(!log_bytes().contains("Config reloaded"));
    }

    // An edit that cannot be used is never written over: the record in
    // memory stays in use and the next save sets the file aside first.
    void unusable_edit_is_kept_and_set_aside_at_the_next_save()
    {
        write_config("{'enabled':true,'links':[{'param':'mine','text':'A'}]}");
        auto tray = make_tray();
        const auto record = tray->record();
        // Breaks off inside a string, like a file caught half written.
        const QByteArray edit = "{\"enabled\": true, \"links\": [{\"param\": \"mine\", \"text\": \"half";
        QVERIFY(test::write_file(config_file(), edit));
        QTRY_VERIFY_WITH_TIMEOUT(log_bytes().contains(" WARNING Config not reloaded: not valid JSON"), 5000);
        QCOMPARE(tray->record(), record);
        QCOMPARE(test::read_file(config_file()), edit);
        QCOMPARE(log_bytes().count(" WARNING Config not reloaded: "), 1);

        // The first save since the bad edit: it must move that file aside before writing the
        // record from memory.
        menu_action(*tray, texts::menu_enabled())->trigger();
        const QStringList aside = QDir(config_dir()).entryList({QStringLiteral("config.json.broken-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(test::read_file(config_dir() + QLatin1Char('/') + aside.first()), edit);
        QCOMPARE(file_config()["enabled"], Config(false));
        // Text A comes from the record still in use; nothing of the broken edit was taken over.
        QCOMPARE(file_config()["links"][0]["text"], Config("A"));
        // Leaves time for a notice of the renaming and of the new file, neither of which may count
        // as an outside edit.
        QTest::qWait(800);
        QVERIFY(!log_bytes().contains("Config reloaded"));
    }

    void second_start_shows_already_running()
    {
        write_config("{}");
        auto tray = make_tray();
        // Called directly, in place of starting a second copy of the program.
        tray->show_already_running();
        QCOMPARE(balloons_.back().text, texts::balloon_already_running());
    }

private:
    // The VR client's socket and, inside it, the temporary home and the log; it lives from init()
    // to cleanup().
    std::unique_ptr<test::OscPeer> peer_;
    // In the order requested, so back() is the latest; tests clear it when the balloon from the
    // start would be in the way.
    std::vector<BalloonRecord> balloons_;
    std::vector<QUrl> opened_;
    std::function<int(SettingsDialog &)> dialog_runner_; // empty: the real modal run
    QStringList message_boxes_;                          // the texts of the boxes shown
    QString copy_refusal_;                               // when set, every copy is refused with it
};

// Creates the application object that make_tray() hands to the controller and that the clipboard
// and menus need.
QTEST_MAIN(TestTrayController)
#include "test_tray_controller.moc"
