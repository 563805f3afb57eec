#pragma once
// Every text the user reads: the menu, the balloons, the settings dialog and
// its message boxes, the start-up message and the start-at-login entry's
// description. One function per text, all defined in texts.cpp, so that a
// translation is made in that one file. The other layers report data (a
// port, a file name, a reason) and the tray words it here.

#include <QString>

#include <cstddef>

namespace tessarune::texts {

// The tray menu.
QString menu_enabled();
QString menu_settings();
QString menu_restart_osc();
QString menu_open_folder();
QString menu_quit();
// A quick-copy submenu, titled by the numbers of the entries it holds
// (first == last: a single entry).
QString menu_more_entries(std::size_t first, std::size_t last);

// Balloons.
QString balloon_running();
// config.json could not be read and was set aside as file_name.
QString balloon_config_set_aside(const QString &file_name);
// The configured listening port was taken; the connection goes through OSCQuery.
QString balloon_port_taken(int port);
QString balloon_enabled();
QString balloon_disabled();
QString balloon_osc_restarted();
// preview: what the balloon shows of the copied text (balloon_preview).
QString balloon_copied(const QString &preview);
QString balloon_settings_saved();
QString balloon_already_running();

// The settings dialog.
QString settings_title();
QString settings_enabled();
QString settings_send_chatbox();
// Says which login the entry follows, so it differs per desktop.
QString settings_run_at_login();
QString settings_links_group();
QString settings_param_column();
QString settings_text_column();
QString settings_add_row();
QString settings_delete_rows();
QString settings_test_copy();
QString settings_save();
QString settings_cancel();
// Learning a param from a press in VR, and the status line that reports it.
QString settings_learn();
QString settings_status_name();
QString learn_received(const QString &param);
QString learn_timed_out();
// The mark on a link whose param the current avatar lacks.
QString param_not_on_avatar();

// The message boxes of the dialog's test button and of a failed save.
QString test_copy_title();
QString test_copy_no_selection();
QString test_copy_empty_text();
QString test_copy_done(const QString &preview);
QString test_copy_failed();
QString save_failed_title();
QString save_failed(const QString &reason);

// The one line printed when there is no desktop session to show the tray in.
QString no_desktop_message();

// The start-at-login entry's description in Japanese (an XDG entry's
// Comment[ja]).
QString autostart_comment_ja();

// A start that cannot take the configuration folder's lock over.
QString lock_box_title();
// A folder (not a file) is where the lock file belongs.
QString lock_is_a_folder(const QString &path);
// The lock left behind cannot be removed; reason is the system's word.
QString lock_cannot_be_removed(const QString &path, const QString &reason);
// A running process holds the lock but does not answer a later start.
QString lock_holder_silent(const QString &path);

} // namespace tessarune::texts
