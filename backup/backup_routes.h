// The backup store's routes: the list of all backups and of one switch's,
// and the download and deletion of one backup file.
#pragma once

#include <string>

namespace quelmo {

class WebServer;
class BackupStore;
class TftpServer;
class SshCredentials;
class SwitchMonitor;
class BackupOperations;

struct BackupRouteContext {
  const BackupStore& store;
  const TftpServer& tftp;
  const std::string& tftp_address;  // where switches are told to send
  SshCredentials& credentials;
  const SwitchMonitor& monitor;
  BackupOperations& operations;
};

// Backup now and restore (POST "/api/switch/<ip>/backup" and "/restore",
// 409 while another operation of the switch runs), "/backup_status",
// forgetting a pinned SSH host key (DELETE "/api/ssh_known_hosts/<ip>",
// administrators), the stored SSH logins of the daily run (GET and POST
// "/api/switch/<ip>/ssh_creds", never answering a password), its status
// per switch ("/api/backup_schedule"), the comparison of a switch's two
// latest backups ("/api/switch/<ip>/diff"), and GET "/api/backup_server":
// where switches send their configuration ({"tftp_server", "tftp_port",
// "backup_dir"}), for the Backups page.
//
// Configuration texts (download, diff) come with their secrets masked; an
// administrator gets them as stored with "?raw=1" (403 for anyone else). A
// restore loads only a backup of the switch of the inventory it targets, or,
// to replace a failed switch, one of the switch named in "replace_from".
void register_backup_routes(WebServer& web, BackupRouteContext context);

}  // namespace quelmo
