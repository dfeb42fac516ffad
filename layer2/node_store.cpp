/*
 * Keeps the node store in SQLite through two connections to one file. writer_ takes collections,
 * pruning and the saved run summary; reader_ serves every lookup. Each connection has its own
 * mutex, so reads can proceed while a write is in progress under WAL. open must be called first;
 * until then every method that reaches writer() or reader() throws. MACs are stored as twelve
 * upper-case hex digits made by mac_key and turned back into colon form by mac_from_key. A
 * sighting is current when its last_seen equals its switch's time in collections, which record
 * writes in the same transaction as the rows.
 */
#include "layer2/node_store.h"

#include <algorithm>
#include <cctype>

namespace quelmo::layer2 {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

// Incremental vacuum must be chosen before the first table exists.
//
// A collection updates the last-seen time of every row of one switch: the
// key starts with the switch, so those rows share pages, and no index holds
// the time, so an update touches the row alone. (Keyed by MAC, one switch's
// rows were spread over the whole table and each collection rewrote most of
// the file.) Retention scans the table once per run.
constexpr const char* SCHEMA = R"sql(
PRAGMA auto_vacuum = INCREMENTAL;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS sightings (
  switch TEXT NOT NULL,
  vlan INTEGER NOT NULL,
  mac TEXT NOT NULL,
  port TEXT NOT NULL,
  port_alias TEXT NOT NULL DEFAULT '',
  uplink INTEGER NOT NULL DEFAULT 0,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (switch, vlan, mac, port)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sightings_by_mac ON sightings (mac);
CREATE TABLE IF NOT EXISTS addresses (
  mac TEXT NOT NULL,
  ip TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (mac, ip)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS addresses_by_ip ON addresses (ip);
CREATE TABLE IF NOT EXISTS collections (
  switch TEXT PRIMARY KEY,
  collected INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// The columns node_rows reads, in its order.
constexpr const char* NODE_COLUMNS = R"sql(
  SELECT s.mac, s.vlan, s.switch, s.port, s.port_alias, s.uplink, s.first_seen, s.last_seen,
         s.last_seen = c.collected AS current,
         (SELECT a.ip FROM addresses a WHERE a.mac = s.mac ORDER BY a.last_seen DESC LIMIT 1)
  FROM sightings s LEFT JOIN collections c ON c.switch = s.switch
)sql";

// Builds the list for an IN clause: 3 gives "?, ?, ?" and 0 gives an empty string, which callers
// avoid by returning early on an empty list.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

}  // namespace

// Truncates to whole seconds; 1.9 s after the epoch is stored as 1.
std::int64_t store_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Keeps only hex digits, in upper case: "aa:bb-cc.dd" gives "AABBCCDD". Other characters are
// dropped without notice, so the result can be any length.
std::string mac_key(std::string_view mac) {
  std::string key;
  for (char c : mac) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return key;
}

// Puts a colon before each even position after the first: "AABBCC" gives "AA:BB:CC". With an odd
// length the last digit stands alone, so "ABC" gives "AB:C".
std::string mac_from_key(std::string_view key) {
  std::string mac;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0 && i % 2 == 0) mac += ':';
    mac += key[i];
  }
  return mac;
}

NodeStore::NodeStore(std::filesystem::path file) : file_(std::move(file)) {}

void NodeStore::open() {
  // Both locks are held so that no read or write sees a half-opened store; a second call returns
  // at once.
  std::scoped_lock lock(writer_mutex_, reader_mutex_);
  if (writer_) return;
  auto writer = std::make_unique<Database>(file_);
  // The schema runs on the writer first, so the tables and WAL mode exist before the reader
  // connection opens.
  writer->exec(SCHEMA);
  // Room for the pages of a whole collection of a large switch.
  writer->exec("PRAGMA cache_size = -65536");
  reader_ = std::make_unique<Database>(file_);
  // writer_ is assigned last and is what marks the store as open, so a throw in any earlier step
  // leaves it closed.
  writer_ = std::move(writer);
}

Database& NodeStore::writer() const {
  if (!writer_) throw sqlite::SqliteError("the node store is not open");
  return *writer_;
}

Database& NodeStore::reader() const {
  if (!reader_) throw sqlite::SqliteError("the node store is not open");
  return *reader_;
}

void NodeStore::record(const SwitchSighting& collection) {
  // Every row of one collection gets this same `now`, which is also the switch's time in
  // collections; that equality is what makes these rows current.
  const std::int64_t now = store_seconds(collection.time);
  std::lock_guard lock(writer_mutex_);
  Transaction transaction(writer());
  // ?7 fills both first_seen and last_seen of a new row. A known row keeps its first_seen and
  // takes the new last_seen, alias and uplink mark.
  Statement sighting = writer().prepare(R"sql(
    INSERT INTO sightings (mac, vlan, switch, port, port_alias, uplink, first_seen, last_seen)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)
    ON CONFLICT (switch, vlan, mac, port) DO UPDATE
      SET last_seen = excluded.last_seen, port_alias = excluded.port_alias,
          uplink = excluded.uplink)sql");
  for (const Sighting& seen : collection.sightings) {
    sighting.bind(1, mac_key(seen.mac))
        .bind(2, std::int64_t{seen.vlan})
        .bind(3, collection.switch_ip)
        .bind(4, seen.port)
        .bind(5, seen.port_alias)
        .bind(6, std::int64_t{seen.uplink ? 1 : 0})
        .bind(7, now);
    // One prepared statement is rebound and run for each sighting, and the transaction commits the
    // whole collection at once.
    sighting.run();
  }
  // A pair keeps the larger of its stored and new last_seen, so a collection with an older time
  // never moves it back.
  Statement pair = writer().prepare(R"sql(
    INSERT INTO addresses (mac, ip, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)
    ON CONFLICT (mac, ip) DO UPDATE SET last_seen = max(last_seen, excluded.last_seen))sql");
  for (const AddressPair& address : collection.addresses) {
    pair.bind(1, mac_key(address.mac)).bind(2, address.ip).bind(3, now);
    pair.run();
  }
  // Written last, inside the same transaction, so readers never see a collection time without its
  // rows.
  Statement collected = writer().prepare(
      "INSERT INTO collections (switch, collected) VALUES (?1, ?2) "
      "ON CONFLICT (switch) DO UPDATE SET collected = excluded.collected");
  collected.bind(1, collection.switch_ip).bind(2, now);
  collected.run();
  transaction.commit();
}

// Reads columns by position, in NODE_COLUMNS order: column 8 is the current flag, and column 9 is
// the newest paired IP or null.
std::vector<NodeRow> NodeStore::node_rows(Statement& statement) const {
  std::vector<NodeRow> rows;
  while (statement.step()) {
    NodeRow row;
    row.mac = mac_from_key(statement.text(0));
    row.vlan = static_cast<int>(statement.integer(1));
    row.switch_ip = statement.text(2);
    row.port = statement.text(3);
    row.port_alias = statement.text(4);
    row.uplink = statement.integer(5) != 0;
    row.first_seen = statement.integer(6);
    row.last_seen = statement.integer(7);
    row.current = statement.integer(8) != 0;
    row.ip = statement.optional_text(9);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<NodeRow> NodeStore::sightings_of(const std::vector<std::string>& macs,
                                             std::size_t limit) const {
  // An empty list returns at once, because "IN ()" would not be valid SQL.
  if (macs.empty()) return {};
  std::lock_guard lock(reader_mutex_);
  Statement query =
      reader().prepare(std::string(NODE_COLUMNS) + " WHERE s.mac IN (" + placeholders(macs.size()) +
                       ") ORDER BY current DESC, s.uplink, s.last_seen DESC, "
                       "s.switch, s.port LIMIT ?");
  // MACs take placeholders 1 to n and the limit takes the next one; with 2 MACs the limit binds to
  // index 3.
  int index = 1;
  for (const std::string& mac : macs) query.bind(index++, mac_key(mac));
  query.bind(index, static_cast<std::int64_t>(limit));
  return node_rows(query);
}

std::vector<std::string> NodeStore::macs_matching(std::string_view digits,
                                                  std::size_t limit) const {
  std::lock_guard lock(reader_mutex_);
  // Over the MAC index alone, which is far smaller than the table.
  Statement query = reader().prepare(
      "SELECT DISTINCT mac FROM sightings INDEXED BY sightings_by_mac WHERE instr(mac, ?1) > 0 "
      "LIMIT ?2");
  // The fragment is normalised like the stored keys, so "ab:cd" looks for "ABCD" anywhere within
  // the twelve digits.
  query.bind(1, mac_key(digits)).bind(2, static_cast<std::int64_t>(limit));
  std::vector<std::string> macs;
  while (query.step()) macs.push_back(mac_from_key(query.text(0)));
  return macs;
}

std::vector<std::string> NodeStore::macs_of_address(const std::string& ip) const {
  std::lock_guard lock(reader_mutex_);
  Statement query =
      reader().prepare("SELECT mac FROM addresses WHERE ip = ?1 ORDER BY last_seen DESC");
  query.bind(1, ip);
  std::vector<std::string> macs;
  while (query.step()) macs.push_back(mac_from_key(query.text(0)));
  return macs;
}

std::optional<AddressRow> NodeStore::newest_pair_of_address(const std::string& ip) const {
  std::lock_guard lock(reader_mutex_);
  Statement query = reader().prepare(
      "SELECT mac, ip, first_seen, last_seen FROM addresses WHERE ip = ?1 "
      "ORDER BY last_seen DESC LIMIT 1");
  query.bind(1, ip);
  if (!query.step()) return std::nullopt;
  return AddressRow{mac_from_key(query.text(0)), query.text(1), query.integer(2), query.integer(3)};
}

// Newest first, then by address text, so rows with the same time come in a fixed order.
std::vector<AddressRow> NodeStore::addresses_of(const std::vector<std::string>& macs) const {
  if (macs.empty()) return {};
  std::lock_guard lock(reader_mutex_);
  Statement query =
      reader().prepare("SELECT mac, ip, first_seen, last_seen FROM addresses WHERE mac IN (" +
                       placeholders(macs.size()) + ") ORDER BY last_seen DESC, ip");
  int index = 1;
  for (const std::string& mac : macs) query.bind(index++, mac_key(mac));
  std::vector<AddressRow> rows;
  while (query.step()) {
    rows.push_back(
        AddressRow{mac_from_key(query.text(0)), query.text(1), query.integer(2), query.integer(3)});
  }
  return rows;
}

std::vector<NodeRow> NodeStore::current_of_switch(const std::string& switch_ip) const {
  std::lock_guard lock(reader_mutex_);
  // Current rows only: last_seen must equal the switch's collection time. Uplink is 0 or 1, so
  // access ports sort first.
  Statement query = reader().prepare(std::string(NODE_COLUMNS) +
                                     " WHERE s.switch = ?1 AND s.last_seen = c.collected "
                                     "ORDER BY s.uplink, s.port, s.vlan, s.mac");
  query.bind(1, switch_ip);
  return node_rows(query);
}

// Past sightings are kept here, current ones first, so a port's history stays visible.
std::vector<NodeRow> NodeStore::on_port(const std::string& switch_ip, const std::string& port,
                                        std::size_t limit) const {
  std::lock_guard lock(reader_mutex_);
  Statement query = reader().prepare(std::string(NODE_COLUMNS) +
                                     " WHERE s.switch = ?1 AND s.port = ?2 "
                                     "ORDER BY current DESC, s.last_seen DESC, s.mac LIMIT ?3");
  query.bind(1, switch_ip).bind(2, port).bind(3, static_cast<std::int64_t>(limit));
  return node_rows(query);
}

std::optional<std::int64_t> NodeStore::collected_at(const std::string& switch_ip) const {
  std::lock_guard lock(reader_mutex_);
  Statement query = reader().prepare("SELECT collected FROM collections WHERE switch = ?1");
  query.bind(1, switch_ip);
  if (!query.step()) return std::nullopt;
  return query.integer(0);
}

bool NodeStore::has_collections() const {
  std::lock_guard lock(reader_mutex_);
  return reader().scalar("SELECT EXISTS (SELECT 1 FROM collections)") != 0;
}

PruneResult NodeStore::prune(std::int64_t oldest, std::int64_t max_bytes) {
  std::lock_guard lock(writer_mutex_);
  PruneResult result;
  {
    Transaction transaction(writer());
    Statement old_sightings = writer().prepare("DELETE FROM sightings WHERE last_seen < ?1");
    old_sightings.bind(1, oldest);
    old_sightings.run();
    result.sightings_removed += writer().changes();
    Statement old_addresses = writer().prepare("DELETE FROM addresses WHERE last_seen < ?1");
    old_addresses.bind(1, oldest);
    old_addresses.run();
    result.addresses_removed += writer().changes();
    transaction.commit();
  }
  // Gives the freed pages back to the file system, which works because the schema chose
  // incremental auto-vacuum before any table existed.
  writer().exec("PRAGMA incremental_vacuum");
  // Bytes in use are all pages minus free-list pages; 1000 pages of 4096 bytes with 100 free gives
  // 3686400.
  const auto used_bytes = [this] {
    return writer().scalar("PRAGMA page_count") * writer().scalar("PRAGMA page_size") -
           writer().scalar("PRAGMA freelist_count") * writer().scalar("PRAGMA page_size");
  };
  while (used_bytes() > max_bytes) {
    const std::int64_t rows = writer().scalar("SELECT count(*) FROM sightings");
    // With no sightings left the loop stops, even if the file is still above max_bytes, so it
    // cannot spin forever.
    if (rows == 0) break;
    Transaction transaction(writer());
    // The oldest tenth, one by one: a whole collection shares one time, so
    // a cut by time alone could take every row at once.
    Statement drop = writer().prepare(
        "DELETE FROM sightings WHERE (mac, vlan, switch, port) IN (SELECT mac, vlan, switch, "
        "port FROM sightings ORDER BY last_seen, first_seen LIMIT ?1)");
    // A tenth of the remaining rows, but at least one: 25 rows drops 2, and 5 rows drops 1.
    drop.bind(1, std::max<std::int64_t>(rows / 10, 1));
    drop.run();
    result.sightings_removed += writer().changes();
    const std::int64_t pairs = writer().scalar("SELECT count(*) FROM addresses");
    Statement drop_pairs = writer().prepare(
        "DELETE FROM addresses WHERE (mac, ip) IN (SELECT mac, ip FROM addresses "
        "ORDER BY last_seen, first_seen LIMIT ?1)");
    // Pairs lose a tenth rounded down, so fewer than ten pairs lose none in a round.
    drop_pairs.bind(1, pairs / 10);
    drop_pairs.run();
    result.addresses_removed += writer().changes();
    transaction.commit();
    writer().exec("PRAGMA incremental_vacuum");
  }
  // Truncating the WAL after pruning shrinks the write-ahead file as well as the main database.
  writer().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return result;
}

std::int64_t NodeStore::sighting_count() const {
  std::lock_guard lock(reader_mutex_);
  return reader().scalar("SELECT count(*) FROM sightings");
}

// Counts every page, free ones included, so it gives the file size rather than the used bytes that
// prune measures.
std::int64_t NodeStore::database_bytes() const {
  std::lock_guard lock(reader_mutex_);
  return reader().scalar("PRAGMA page_count") * reader().scalar("PRAGMA page_size");
}

// Stores the summary as JSON text under the one key last_run, replacing the one before.
void NodeStore::save_last_run(const nlohmann::json& summary) {
  std::lock_guard lock(writer_mutex_);
  Statement save = writer().prepare(
      "INSERT INTO meta (key, value) VALUES ('last_run', ?1) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  save.bind(1, summary.dump());
  save.run();
}

std::optional<nlohmann::json> NodeStore::last_run() const {
  std::lock_guard lock(reader_mutex_);
  Statement query = reader().prepare("SELECT value FROM meta WHERE key = 'last_run'");
  if (!query.step()) return std::nullopt;
  // Parsed without exceptions, so unreadable text gives a discarded JSON value inside the optional
  // instead of throwing.
  return nlohmann::json::parse(query.text(0), nullptr, false);
}

}  // namespace quelmo::layer2
