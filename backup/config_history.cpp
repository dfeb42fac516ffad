/*
 * Keeps every switch's configuration as one file, named after its address, in the tree of a single
 * branch of a bare git repository. Each recorded change is one commit, and the facts of the change
 * are trailers in the commit message. An SQLite index beside the repository mirrors those commits
 * as version rows for the queries. open() first catches the index up from commits it lacks, then
 * imports stored backups once. record() skips a text that equals the latest one once noise lines
 * are removed. After PACK_EVERY commits, the objects added since the last pack are written into a
 * new pack, all under one mutex guarding the state open() creates.
 */
#include "backup/config_history.h"

#include <fmt/format.h>
#include <git2.h>
#include <time.h>

#include <algorithm>
#include <stdexcept>

#include "backup/backup_store.h"
#include "backup/config_diff.h"
#include "backup/config_noise.h"
#include "common/json_file.h"
#include "common/log.h"
#include "common/sqlite_db.h"

namespace quelmo {
namespace {

// The single branch every commit goes onto; record_locked moves it with each commit.
constexpr const char* MAIN_BRANCH = "refs/heads/main";
// Where the last pack ended: what it reaches is packed.
constexpr const char* PACKED_MARK = "refs/quelmo/packed";
// A fixed committer; the author's name carries the trigger instead.
constexpr const char* COMMITTER = "Quelmo";
constexpr const char* EMAIL = "quelmo@localhost";

std::shared_ptr<spdlog::logger> logger() {
  static auto instance = log::get("backup.history");
  return instance;
}

// A deleter that calls the libgit2 free function given as template argument, so each handle type
// below frees itself through unique_ptr.
template <auto Free>
struct GitFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Repository = std::unique_ptr<git_repository, GitFree<git_repository_free>>;
using Commit = std::unique_ptr<git_commit, GitFree<git_commit_free>>;
using Tree = std::unique_ptr<git_tree, GitFree<git_tree_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, GitFree<git_tree_entry_free>>;
using Blob = std::unique_ptr<git_blob, GitFree<git_blob_free>>;
using TreeBuilder = std::unique_ptr<git_treebuilder, GitFree<git_treebuilder_free>>;
using Signature = std::unique_ptr<git_signature, GitFree<git_signature_free>>;
using RevWalk = std::unique_ptr<git_revwalk, GitFree<git_revwalk_free>>;
using PackBuilder = std::unique_ptr<git_packbuilder, GitFree<git_packbuilder_free>>;
using Reference = std::unique_ptr<git_reference, GitFree<git_reference_free>>;

struct GitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// libgit2 calls return a negative code on failure; the thread's last error message is added to the
// exception text.
void check(int status, const char* what) {
  if (status >= 0) return;
  const git_error* error = git_error_last();
  throw GitError(fmt::format("{}: {}", what, error != nullptr ? error->message : "unknown error"));
}

std::string file_of(const std::string& ip) { return ip + ".cfg"; }

// The full hexadecimal form of an object id, null-terminated in the buffer.
std::string hex_of(const git_oid& oid) {
  char text[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(text, sizeof text, &oid);
  return text;
}

// Accepts only a full-length hexadecimal id, so an abbreviated id gives none.
std::optional<git_oid> oid_of(const std::string& hex) {
  git_oid oid;
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, hex.c_str()) < 0) return std::nullopt;
  return oid;
}

// None while the branch has no commit, as in a freshly created repository.
std::optional<git_oid> branch_tip(git_repository* repo) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, MAIN_BRANCH) < 0) return std::nullopt;
  return oid;
}

// A signature's name may hold neither angle brackets nor line ends.
std::string signature_name(std::string name) {
  // An empty result, such as from a name made only of brackets, becomes "Unknown".
  std::erase_if(name, [](char c) { return c == '<' || c == '>' || c == '\n' || c == '\r'; });
  return name.empty() ? "Unknown" : name;
}

std::string one_line(std::string text) {
  // Keeps each trailer on one line so version_of_message reads it back whole.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

int utc_offset_minutes(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  // Uses the offset in force at that moment, so times on either side of a daylight saving change
  // get their own offset; tm_gmtoff is in seconds.
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff / 60);
}

std::string commit_message(const std::string& ip, const VersionTrigger& trigger,
                           const LineChanges& changes) {
  const std::string cause = one_line(trigger.cause.empty() ? trigger.name : trigger.cause);
  return fmt::format("{}: {}\n\nSwitch: {}\nTrigger: {}\nCause: {}\nAdded: {}\nRemoved: {}\n", ip,
                     cause, ip, one_line(trigger.name), cause, changes.added, changes.removed);
}

// The facts a commit message carries as trailers; none for a commit that
// has no "Switch" trailer (not one of ours).
std::optional<ConfigVersion> version_of_message(const std::string& message) {
  ConfigVersion version;
  std::size_t start = 0;
  while (start < message.size()) {
    auto end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    const std::string_view line(message.data() + start, end - start);
    // Yields the text after `key` when the current line starts with it.
    const auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::string(line.substr(key.size()));
    };
    if (auto v = value("Switch: ")) version.switch_ip = *v;
    if (auto v = value("Trigger: ")) version.trigger = *v;
    if (auto v = value("Cause: ")) version.cause = *v;
    // A value that is not a number reads as zero.
    if (auto v = value("Added: ")) version.added = std::atoll(v->c_str());
    if (auto v = value("Removed: ")) version.removed = std::atoll(v->c_str());
    start = end + 1;
  }
  // Id, time and previous are not in the message; sync_index_locked fills them in.
  if (version.switch_ip.empty()) return std::nullopt;
  return version;
}

// Reads "<switch>_<label>_<YYYYmmdd>_<HHMMSS>.cfg" into the switch's
// address and the label.
std::optional<std::pair<std::string, std::string>> backup_name_parts(const std::string& name) {
  const auto switch_part = backup_switch_part(name);
  if (!switch_part) return std::nullopt;
  // Skips the switch part and the underscore after it.
  std::string rest = name.substr(switch_part->size() + 1);  // "<label>_<date>_<time>.cfg"
  const auto label_end = rest.find('_');
  std::string ip = *switch_part;
  if (ip.find(':') == std::string::npos) std::replace(ip.begin(), ip.end(), '_', '.');
  // With no underscore after the label, the label is the whole rest.
  return std::pair{ip, rest.substr(0, label_end)};
}

}  // namespace

// Maps a backup's label and cause to the trigger stored with its version. For any other label, a
// cause of "Backup now by admin" gives the name "admin".
VersionTrigger backup_trigger(const std::string& label, const std::string& cause) {
  if (label == BACKUP_KIND_DAILY) return {"Daily backup run", cause};
  if (label == "change") return {"Configuration change", cause};
  constexpr std::string_view BY = "Backup now by ";
  if (cause.starts_with(BY)) return {cause.substr(BY.size()), cause};
  return {"Backup now", cause};
}

struct ConfigHistory::State {
  Repository repo;
  sqlite::Database db;
  // Commits since the last pack. The count is held only in memory, so it starts at zero on each
  // open.
  int commits_since_pack = 0;

  State(Repository repository, const std::filesystem::path& index)
      : repo(std::move(repository)), db(index) {}

  // Reads a row selected with COLUMNS, column by column in that order.
  ConfigVersion row_version(sqlite::Statement& row) const {
    ConfigVersion version;
    version.switch_ip = row.text(0);
    version.id = row.text(1);
    version.time_ms = row.integer(2);
    version.trigger = row.text(3);
    version.cause = row.text(4);
    version.added = row.integer(5);
    version.removed = row.integer(6);
    version.previous = row.text(7);
    return version;
  }

  static constexpr const char* COLUMNS =
      "switch, id, time_ms, trigger, cause, added, removed, previous";

  // Latest by seq, the order rows were indexed in, not by time_ms.
  std::optional<ConfigVersion> latest_of(const std::string& ip) {
    auto query = db.prepare(
        fmt::format("SELECT {} FROM versions WHERE switch = ? ORDER BY seq DESC LIMIT 1", COLUMNS));
    query.bind(1, ip);
    if (!query.step()) return std::nullopt;
    return row_version(query);
  }

  void insert(const ConfigVersion& version) {
    // OR IGNORE leaves an already indexed id as it is, since id is unique.
    auto insert = db.prepare(
        "INSERT OR IGNORE INTO versions (switch, id, time_ms, trigger, cause, added, removed, "
        "previous) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, version.switch_ip)
        .bind(2, version.id)
        .bind(3, version.time_ms)
        .bind(4, version.trigger)
        .bind(5, version.cause)
        .bind(6, version.added)
        .bind(7, version.removed)
        .bind(8, version.previous);
    insert.run();
  }

  void checked(const std::string& ip, std::int64_t time_ms) {
    // Keeps the newer time, so recording an older backup never moves the check back.
    auto upsert = db.prepare(
        "INSERT INTO checked (switch, time_ms) VALUES (?, ?) "
        "ON CONFLICT(switch) DO UPDATE SET time_ms = MAX(time_ms, excluded.time_ms)");
    upsert.bind(1, ip).bind(2, time_ms);
    upsert.run();
  }

  // The stored text of `ip` in the tree of `commit`; none when absent.
  std::optional<std::string> text_at(const git_oid& commit_id, const std::string& ip) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo.get(), &commit_id) < 0) return std::nullopt;
    const Commit commit_owner(commit);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit) < 0) return std::nullopt;
    const Tree tree_owner(tree);
    return text_in(tree, ip);
  }

  std::optional<std::string> text_in(git_tree* tree, const std::string& ip) {
    // The entry belongs to the tree and is not freed here; a missing file gives none.
    const git_tree_entry* entry = git_tree_entry_byname(tree, file_of(ip).c_str());
    if (entry == nullptr) return std::nullopt;
    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, repo.get(), git_tree_entry_id(entry)) < 0) return std::nullopt;
    const Blob blob_owner(blob);
    // Copies the blob bytes before blob_owner frees the blob.
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                       static_cast<std::size_t>(git_blob_rawsize(blob)));
  }
};

ConfigHistory::ConfigHistory(std::filesystem::path data_dir, const Clock& clock)
    : data_dir_(std::move(data_dir)), clock_(clock) {
  // Paired with the shutdown in the destructor.
  git_libgit2_init();
}

ConfigHistory::~ConfigHistory() {
  // The repository and database are released first, while libgit2 is still initialised.
  state_.reset();
  git_libgit2_shutdown();
}

void ConfigHistory::open(const BackupStore* backups) {
  std::lock_guard lock(mutex_);
  const auto path = repository_path();
  git_repository* repo = nullptr;
  // An existing bare repository is opened; otherwise one is created with its directories and with
  // HEAD on main.
  if (git_repository_open_bare(&repo, path.c_str()) < 0) {
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
    options.initial_head = "main";
    check(git_repository_init_ext(&repo, path.c_str(), &options),
          "Configuration history repository could not be created");
  }
  auto state = std::make_unique<State>(Repository(repo), data_dir_ / CONFIG_HISTORY_INDEX);
  // seq gives the indexing order, and the unique id lets a commit be indexed at most once.
  state->db.exec(R"(
    PRAGMA journal_mode = WAL;
    PRAGMA synchronous = NORMAL;
    CREATE TABLE IF NOT EXISTS versions (
      seq INTEGER PRIMARY KEY, switch TEXT NOT NULL, id TEXT NOT NULL UNIQUE,
      time_ms INTEGER NOT NULL, trigger TEXT NOT NULL, cause TEXT NOT NULL,
      added INTEGER NOT NULL, removed INTEGER NOT NULL, previous TEXT NOT NULL);
    CREATE INDEX IF NOT EXISTS versions_by_switch ON versions (switch, seq);
    CREATE INDEX IF NOT EXISTS versions_by_time ON versions (time_ms);
    CREATE TABLE IF NOT EXISTS checked (switch TEXT PRIMARY KEY, time_ms INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
  )");
  // Set before the catch-up and the import, which both work through state_.
  state_ = std::move(state);
  sync_index_locked();
  if (backups != nullptr) import_locked(*backups);
}

void ConfigHistory::sync_index_locked() {
  git_repository* repo = state_->repo.get();
  const auto tip = branch_tip(repo);
  if (!tip) return;
  auto known = state_->db.prepare("SELECT 1 FROM versions WHERE id = ?");
  git_revwalk* walk = nullptr;
  check(git_revwalk_new(&walk, repo), "History walk");
  const RevWalk walk_owner(walk);
  // Topological order yields each commit before its parents, newest first.
  git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL);
  check(git_revwalk_push(walk, &*tip), "History walk");
  // Newest first until a commit the index holds; then added oldest first.
  std::vector<git_oid> missing;
  for (git_oid oid; git_revwalk_next(&oid, walk) == 0;) {
    known.reset();
    known.bind(1, hex_of(oid));
    // The first commit already indexed ends the walk, and everything older is taken as indexed
    // too.
    if (known.step()) break;
    missing.push_back(oid);
  }
  if (missing.empty()) return;
  logger()->info("Indexing {} configuration versions", missing.size());
  sqlite::Transaction transaction(state_->db);
  // Inserted oldest first in one transaction, so latest_of finds each version's predecessor
  // already in the index.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    git_commit* commit = nullptr;
    check(git_commit_lookup(&commit, repo, &*it), "History commit");
    const Commit commit_owner(commit);
    auto version = version_of_message(git_commit_message(commit));
    // A commit without a Switch trailer is skipped and stays unindexed.
    if (!version) continue;
    version->id = hex_of(*it);
    // Git keeps whole seconds, and record_locked stores the same rounding, so reindexing gives the
    // same time_ms.
    version->time_ms = static_cast<std::int64_t>(git_commit_author(commit)->when.time) * 1000;
    const auto previous = state_->latest_of(version->switch_ip);
    version->previous = previous ? previous->id : "";
    state_->insert(*version);
    state_->checked(version->switch_ip, version->time_ms);
  }
  transaction.commit();
}

void ConfigHistory::import_locked(const BackupStore& backups) {
  // Runs once per index. The meta row marks the import as done even when nothing was imported.
  if (state_->db.scalar("SELECT COUNT(*) FROM meta WHERE key = 'imported'") > 0) return;
  auto records = backups.list_backups();
  // The list is reversed to oldest first, so each imported version follows the one before it.
  std::reverse(records.begin(), records.end());  // oldest first
  std::size_t imported = 0;
  for (const auto& record : records) {
    const auto parts = backup_name_parts(record.filename);
    if (!parts) continue;
    std::string text;
    try {
      text = read_text_file(record.path);
    } catch (const std::exception&) {
      continue;  // gone or unreadable: nothing to import
    }
    const VersionTrigger trigger{"Imported backup", "Imported from " + record.filename};
    // mtime is in seconds as a double; for example, 1.5 becomes 1500 ms.
    const auto time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::duration<double>(record.mtime)));
    // Only imports that made a commit are counted; a text equal to its predecessor is only marked
    // checked.
    if (const auto recorded = record_locked(parts->first, text, trigger, time);
        recorded && recorded->changed) {
      ++imported;
    }
  }
  auto mark = state_->db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('imported', ?)");
  mark.bind(1, std::to_string(imported));
  mark.run();
  if (imported > 0) logger()->info("Imported {} backups into the configuration history", imported);
}

std::optional<RecordedConfig> ConfigHistory::record(const std::string& ip, const std::string& text,
                                                    const VersionTrigger& trigger,
                                                    std::optional<TimePoint> time) {
  std::lock_guard lock(mutex_);
  // Before open() there is nothing to record into.
  if (!state_) return std::nullopt;
  try {
    // Failures are logged and reported as none, so callers go on without a history entry.
    return record_locked(ip, text, trigger, time.value_or(clock_.now()));
  } catch (const std::exception& error) {
    logger()->error("Configuration of {} not recorded in the history: {}", ip, error.what());
    return std::nullopt;
  }
}

std::optional<RecordedConfig> ConfigHistory::record_locked(const std::string& ip,
                                                           const std::string& raw_text,
                                                           const VersionTrigger& trigger,
                                                           TimePoint time) {
  git_repository* repo = state_->repo.get();
  // Line ends are normalised before storing, so the committed text and the comparison agree
  // whatever form the switch sent.
  const std::string text = normalise_line_ends(raw_text);
  const std::int64_t time_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const auto tip = branch_tip(repo);
  git_commit* parent = nullptr;
  git_tree* parent_tree = nullptr;
  if (tip) {
    check(git_commit_lookup(&parent, repo, &*tip), "History tip");
    check(git_commit_tree(&parent_tree, parent), "History tip tree");
  }
  const Commit parent_owner(parent);
  const Tree parent_tree_owner(parent_tree);

  // No parent tree, or no file for this switch yet, gives no old text and an empty old line list.
  const auto old_text = parent_tree ? state_->text_in(parent_tree, ip) : std::nullopt;
  const auto new_lines = without_config_noise(config_lines(text));
  const auto old_lines =
      old_text ? without_config_noise(config_lines(*old_text)) : std::vector<std::string>{};
  auto latest = state_->latest_of(ip);
  // When the texts are equal after noise removal and a version is already indexed, there is no
  // commit: only the check time moves and the latest version comes back unchanged. Without an
  // indexed latest version, a commit is made even for equal text.
  if (old_text && latest && old_lines == new_lines) {
    state_->checked(ip, time_ms);
    return RecordedConfig{false, std::move(latest)};
  }
  // Counted on the noise-free lines, so changes in noise alone add nothing to the counts.
  const LineChanges changes = count_line_changes(old_lines, new_lines);

  git_oid blob_id, tree_id, commit_id;
  check(git_blob_create_from_buffer(&blob_id, repo, text.data(), text.size()), "History text");
  git_treebuilder* builder = nullptr;
  // Starts from the parent tree so every other switch's file is carried over; the insert replaces
  // only this switch's entry.
  check(git_treebuilder_new(&builder, repo, parent_tree), "History tree");
  const TreeBuilder builder_owner(builder);
  check(git_treebuilder_insert(nullptr, builder, file_of(ip).c_str(), &blob_id, GIT_FILEMODE_BLOB),
        "History tree");
  check(git_treebuilder_write(&tree_id, builder), "History tree");
  git_tree* tree = nullptr;
  check(git_tree_lookup(&tree, repo, &tree_id), "History tree");
  const Tree tree_owner(tree);

  // Git signatures take whole seconds. The version below uses the same value so a later reindex
  // gives the same time_ms.
  const std::int64_t seconds = time_ms / 1000;
  git_signature* author = nullptr;
  git_signature* committer = nullptr;
  check(git_signature_new(&author, signature_name(trigger.name).c_str(), EMAIL, seconds,
                          utc_offset_minutes(seconds)),
        "History author");
  const Signature author_owner(author);
  check(git_signature_new(&committer, COMMITTER, EMAIL, seconds, utc_offset_minutes(seconds)),
        "History committer");
  const Signature committer_owner(committer);
  // parents[0] is null for the first commit, when the parent count passed is zero.
  const git_commit* parents[] = {parent};
  // Naming MAIN_BRANCH moves the branch to the new commit as it is created.
  check(git_commit_create(&commit_id, repo, MAIN_BRANCH, author, committer, nullptr,
                          commit_message(ip, trigger, changes).c_str(), tree, parent ? 1 : 0,
                          parents),
        "History commit");

  // previous names the switch's latest indexed version, empty for its first.
  ConfigVersion version{.id = hex_of(commit_id),
                        .switch_ip = ip,
                        .time_ms = seconds * 1000,
                        .trigger = one_line(trigger.name),
                        .cause = one_line(trigger.cause.empty() ? trigger.name : trigger.cause),
                        .added = static_cast<std::int64_t>(changes.added),
                        .removed = static_cast<std::int64_t>(changes.removed),
                        .previous = latest ? latest->id : ""};
  {
    // The version row and the check time are written together.
    sqlite::Transaction transaction(state_->db);
    state_->insert(version);
    state_->checked(ip, time_ms);
    transaction.commit();
  }
  // Packing runs within this call, under the same lock, once the count reaches PACK_EVERY.
  if (++state_->commits_since_pack >= PACK_EVERY) pack_locked();
  return RecordedConfig{true, std::move(version)};
}

std::vector<ConfigVersion> ConfigHistory::versions(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  std::vector<ConfigVersion> list;
  if (!state_) return list;
  // Newest first by indexing order.
  auto query = state_->db.prepare(
      fmt::format("SELECT {} FROM versions WHERE switch = ? ORDER BY seq DESC", State::COLUMNS));
  query.bind(1, ip);
  while (query.step()) list.push_back(state_->row_version(query));
  return list;
}

std::optional<ConfigVersion> ConfigHistory::version(const std::string& ip,
                                                    const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  auto query = state_->db.prepare(
      fmt::format("SELECT {} FROM versions WHERE switch = ? AND id = ?", State::COLUMNS));
  query.bind(1, ip).bind(2, id);
  if (!query.step()) return std::nullopt;
  return state_->row_version(query);
}

std::optional<std::string> ConfigHistory::text(const std::string& ip, const std::string& id) const {
  // version() takes the lock itself, so the lock is taken again only afterwards. The check keeps
  // an id from being read under another switch's address.
  if (!version(ip, id)) return std::nullopt;
  const auto oid = oid_of(id);
  if (!oid) return std::nullopt;
  std::lock_guard lock(mutex_);
  return state_->text_at(*oid, ip);
}

std::optional<TimePoint> ConfigHistory::last_checked(const std::string& ip) const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  auto query = state_->db.prepare("SELECT time_ms FROM checked WHERE switch = ?");
  query.bind(1, ip);
  if (!query.step()) return std::nullopt;
  return TimePoint(std::chrono::milliseconds(query.integer(0)));
}

std::vector<ConfigChange> ConfigHistory::changes_since(TimePoint since) const {
  std::lock_guard lock(mutex_);
  std::vector<ConfigChange> changes;
  if (!state_) return changes;
  const std::int64_t since_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
  // "+switch": grouped by the index on switch, SQLite would read every
  // version ever recorded; the period's few through the time index are
  // grouped faster.
  auto query = state_->db.prepare(fmt::format(
      "SELECT first.previous, {}, period.added, period.removed FROM "
      "(SELECT MIN(seq) AS first_seq, MAX(seq) AS last_seq, SUM(added) AS added, "
      "SUM(removed) AS removed FROM versions WHERE time_ms >= ? GROUP BY +switch) AS period "
      "JOIN versions AS first ON first.seq = period.first_seq "
      "JOIN versions AS last ON last.seq = period.last_seq ORDER BY period.last_seq DESC",
      "last.switch, last.id, last.time_ms, last.trigger, last.cause, last.added, last.removed, "
      "last.previous"));
  query.bind(1, since_ms);
  // Each row is one switch with versions since `since`: its first and last seq in the period and
  // the summed line counts, latest change first.
  while (query.step()) {
    ConfigChange change;
    // from is the version before the period's first one, empty when that first one was the
    // switch's first ever. With v1, v2 and v3, and only v2 and v3 in the period, from is v1 and
    // latest is v3.
    change.from = query.text(0);
    // The latest version's columns follow the first one.
    change.latest.switch_ip = query.text(1);
    change.latest.id = query.text(2);
    change.latest.time_ms = query.integer(3);
    change.latest.trigger = query.text(4);
    change.latest.cause = query.text(5);
    change.latest.added = query.integer(6);
    change.latest.removed = query.integer(7);
    change.latest.previous = query.text(8);
    change.switch_ip = change.latest.switch_ip;
    // Totals over the period, not the latest version's own counts.
    change.added = query.integer(9);
    change.removed = query.integer(10);
    changes.push_back(std::move(change));
  }
  return changes;
}

namespace {

// A pack builder holding what the branch at `tip` reaches, less what
// `hidden` reaches (when given).
PackBuilder branch_pack(git_repository* repo, const git_oid& tip, const git_oid* hidden,
                        const char* what) {
  git_packbuilder* builder = nullptr;
  check(git_packbuilder_new(&builder, repo), what);
  PackBuilder builder_owner(builder);
  git_revwalk* walk = nullptr;
  check(git_revwalk_new(&walk, repo), what);
  const RevWalk walk_owner(walk);
  check(git_revwalk_push(walk, &tip), what);
  if (hidden != nullptr) check(git_revwalk_hide(walk, hidden), what);
  // Adds the commits the walk yields together with their trees and blobs.
  check(git_packbuilder_insert_walk(builder, walk), what);
  return builder_owner;
}

// The pack-builder callback appends the pack bytes to the string; returning zero lets it continue.
int append_pack_bytes(void* bytes, std::size_t size, void* payload) {
  static_cast<std::string*>(payload)->append(static_cast<const char*>(bytes), size);
  return 0;
}

}  // namespace

std::optional<std::string> ConfigHistory::bundle() const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  git_repository* repo = state_->repo.get();
  const auto tip = branch_tip(repo);
  if (!tip) return std::nullopt;
  // The whole branch with nothing hidden, so the bundle needs no other objects.
  const PackBuilder builder = branch_pack(repo, *tip, nullptr, "History bundle");
  const std::string head = hex_of(*tip);
  // The bundle header is a signature line, then one line per ref with its commit, then a blank
  // line before the pack data.
  std::string bundle = "# v2 git bundle\n" + head + " " + MAIN_BRANCH + "\n" + head + " HEAD\n\n";
  check(git_packbuilder_foreach(builder.get(), append_pack_bytes, &bundle), "History bundle");
  return bundle;
}

void ConfigHistory::pack() {
  std::lock_guard lock(mutex_);
  if (state_) pack_locked();
}

void ConfigHistory::pack_locked() {
  git_repository* repo = state_->repo.get();
  // Reset first, so a failing pack waits another PACK_EVERY commits before the next try.
  state_->commits_since_pack = 0;
  const auto tip = branch_tip(repo);
  if (!tip) return;
  try {
    git_oid packed;
    const bool packed_before = git_reference_name_to_id(&packed, repo, PACKED_MARK) == 0;
    // Nothing is new since the last pack.
    if (packed_before && git_oid_equal(&packed, &*tip)) return;
    const PackBuilder builder =
        branch_pack(repo, *tip, packed_before ? &packed : nullptr, "History pack");
    // A null path writes the pack and its index into the repository's own pack directory.
    check(git_packbuilder_write(builder.get(), nullptr, 0, nullptr, nullptr), "History pack");
    git_reference* mark = nullptr;
    // Forced, so the mark moves to the tip each time.
    check(git_reference_create(&mark, repo, PACKED_MARK, &*tip, 1, "packed"), "History pack");
    git_reference_free(mark);
  } catch (const GitError& error) {
    logger()->error("Configuration history not packed: {}", error.what());
    return;
  }
  // Every object the branch reaches is in a pack now; a loose object is
  // either one of those or left from a commit that never completed.
  std::error_code ignored;
  const auto objects = repository_path() / "objects";
  for (const auto& entry : std::filesystem::directory_iterator(objects, ignored)) {
    const std::string name = entry.path().filename().string();
    // Loose objects live in two-hex-digit directories under objects; pack and info are left alone.
    if (name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
        std::isxdigit(static_cast<unsigned char>(name[1]))) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
  git_odb* odb = nullptr;
  // Refreshing lets libgit2 find, in the new pack, the objects just removed as loose files.
  if (git_repository_odb(&odb, repo) == 0) {
    git_odb_refresh(odb);
    git_odb_free(odb);
  }
}

}  // namespace quelmo
