# shellcheck shell=bash
# End-to-end scenarios of the real vyrtelemetry binary on a sandboxed server,
# at the product's own paths: the opt-in file, the configuration status
# file, the log folder and the data folder.
#
#   sandbox.sh --script vyrtelemetry_e2e.sh GROUP...
#
# Groups: files (the data file of an "infraHA" server against a hand-written
# one, its name and mode, the log appended over runs, no opt-in, a start-up
# that fails, the log or data folder missing, a log that is /dev/null or a
# FIFO with or without a reader), full (the data folder, then
# the log folder, on a full file system), startup (a "core" server of the fake product server:
# the keys load from the real store and key files, the SQL store starts on
# the real MariaDB and makes its tables, the data file of empty tables; the
# public key missing; the store stopped), database (the counts of seeded
# rows and of seeded scale-out records; emptied tables; the store without
# a database address, so the status file's address and user and DB_PASS
# reach the database; an SQL Server address where nothing listens; driver
# options in the database address; the database stopped). VYRTELEMETRY
# names the binary; GOLDEN_DIR the folder of hand-written data files
# ("@TS@" stands for the run's Unix seconds); the groups startup and
# database also need the product server's helpers (product_server.sh).

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

: "${VYRTELEMETRY:?VYRTELEMETRY must name the vyrtelemetry binary}"
: "${GOLDEN_DIR:?GOLDEN_DIR must name the folder of expected data files}"

readonly OPTIN_DIR=/etc/opt/ardane/telemetry/config
readonly OPTIN=$OPTIN_DIR/telemetry.json
readonly LOG_DIR=/var/opt/ardane/log/telemetry
readonly LOG=$LOG_DIR/vyrtelemetry.log
readonly DATA_DIR=/var/opt/ardane/telemetry/data

reset_dirs() {
  rm -rf "$OPTIN_DIR" "$LOG_DIR" "$DATA_DIR"
  mkdir -p "$OPTIN_DIR" "$LOG_DIR" "$DATA_DIR"
  printf '{"opt-in":"yes"}' >"$OPTIN"
}

# The data files, one name a line (hidden ones too).
data_files() { ls -A "$DATA_DIR" 2>/dev/null || true; }

# run_tool [NAME=VALUE...]: the tool under umask 022, with these variables
# added to its environment; at most 200 s. RUN_BEFORE and RUN_AFTER: the
# Unix seconds around the run.
# shellcheck disable=SC2016  # $0 is expanded by the inner shell
run_tool() {
  RUN_BEFORE=$(date +%s)
  e2e_run env "$@" timeout 200 bash -c 'umask 022 && exec "$0"' "$VYRTELEMETRY"
  RUN_AFTER=$(date +%s)
}

# expect_data_file GOLDEN: the data folder holds one file, named after a
# time of the last run, that is GOLDEN byte for byte with that time in
# place of "@TS@", mode 0644.
expect_data_file() {
  local name ts
  name=$(data_files)
  if [[ ! "$name" =~ ^VYR_([0-9]+)\.json$ ]]; then
    e2e_fail "data file name: $(printf '%q' "$name")"
    return 0
  fi
  ts=${BASH_REMATCH[1]}
  ((ts >= RUN_BEFORE && ts <= RUN_AFTER)) || e2e_fail "time $ts outside $RUN_BEFORE..$RUN_AFTER"
  sed "s/@TS@/$ts/" "$GOLDEN_DIR/$1" >"$E2E_TMP/expected.json"
  expect_same_file "content" "$DATA_DIR/$name" "$E2E_TMP/expected.json"
  expect_mode "data mode" "$DATA_DIR/$name" 644
}

scenario_files() {
  e2e_scenario "infraHA data file"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"infraHA","zkURI":"a:2282,b:2282"}'
  local before after name ts
  before=$(date +%s)
  run_tool
  after=$(date +%s)
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  name=$(data_files)
  [[ "$name" =~ ^VYR_([0-9]+)\.json$ ]] || e2e_fail "data file name: $(printf '%q' "$name")"
  ts=${BASH_REMATCH[1]:-0}
  ((ts >= before && ts <= after)) || e2e_fail "time $ts outside $before..$after"
  expect_file "content" "$DATA_DIR/$name" "$(sed "s/@TS@/$ts/" "$GOLDEN_DIR/infraha.json")"
  expect_mode "data mode" "$DATA_DIR/$name" 644
  expect_mode "log mode" "$LOG" 644
  expect_file "log" "$LOG" ""
  e2e_end

  e2e_scenario "no opt-in"
  reset_dirs
  printf '{"opt-in":"Yes"}' >"$OPTIN"
  run_tool
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "data" "" "$(data_files)"
  expect_file "log" "$LOG" ""
  e2e_end

  # A FIFO without a writer is refused at once: as the opt-in file it is
  # no opt-in, as the status file it cannot be opened.
  e2e_scenario "opt-in file is a FIFO"
  reset_dirs
  rm -f "$OPTIN"
  mkfifo -m 0644 "$OPTIN"
  run_tool
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "data" "" "$(data_files)"
  expect_file "log" "$LOG" ""
  e2e_end

  e2e_scenario "configuration status file is a FIFO"
  reset_dirs
  rm -f "$SANDBOX_STATUS_FILE"
  mkfifo -m 0644 "$SANDBOX_STATUS_FILE"
  run_tool
  rm -f "$SANDBOX_STATUS_FILE"
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "data" "" "$(data_files)"
  local log
  e2e_slurp log "$LOG"
  expect_eq "entries" 2 "$(grep -c . <<<"$log")"
  expect_contains "open message" 'level=error msg="Cannot open configuration file"' "$log"
  expect_contains "its error" "msg=\"read $SANDBOX_STATUS_FILE: not a regular file\"" "$log"
  e2e_end

  e2e_scenario "start-up fails, log appended"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"core","zkURI":"127.0.0.1:1","dbURI":"127.0.0.1:1","dbUser":"vyr"}'
  run_tool
  expect_eq "status" 0 "$E2E_RC"
  run_tool
  expect_eq "status again" 0 "$E2E_RC"
  expect_eq "data" "" "$(data_files)"
  e2e_slurp log "$LOG"
  expect_eq "entries" 2 "$(grep -c 'msg="Initialization failed, is VYR configured?"' <<<"$log")"
  expect_eq "nothing below error" "" "$(grep -v 'level=error' <<<"$log")"
  e2e_end

  e2e_scenario "data folder missing"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"infraHA"}'
  rmdir "$DATA_DIR"
  run_tool
  expect_eq "status" 1 "$E2E_RC"
  expect_contains "log" "level=error msg=\"Error Creating $DATA_DIR/VYR_" "$(cat "$LOG")"
  [[ ! -e "$DATA_DIR" ]] || e2e_fail "data folder made"
  e2e_end

  e2e_scenario "log folder missing"
  reset_dirs
  rm -rf "$LOG_DIR"
  run_tool
  expect_eq "status" 1 "$E2E_RC"
  [[ "$E2E_STDERR" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ Error\ while\ initializing\ vlog\ open\ $LOG:\ no\ such\ file\ or\ directory$'\n'$ ]] ||
    e2e_fail "dated line: $(printf '%q' "$E2E_STDERR")"
  expect_eq "data" "" "$(data_files)"
  e2e_end

  e2e_scenario "log linked to /dev/null"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"infraHA"}'
  ln -s /dev/null "$LOG"
  run_tool
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_data_file infraha.json
  [[ -L "$LOG" && -c "$LOG" ]] || e2e_fail "the link or /dev/null changed"
  e2e_end

  # The shell holds the FIFO open for reading (and writing, so that its own
  # open does not wait) as a collector would.
  e2e_scenario "log is a FIFO that a collector reads"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"infraHA"}'
  rmdir "$DATA_DIR"  # the run logs "Error Creating ..."
  mkfifo "$LOG"
  local line="" collector
  exec {collector}<>"$LOG"
  run_tool
  IFS= read -r -t 5 -u "$collector" line || true
  exec {collector}<&-
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "stderr" "" "$E2E_STDERR"
  [[ "$line" =~ ^time=\"[^\"]+\"\ level=error\ msg=\"Error\ Creating\ "$DATA_DIR"/VYR_[0-9]+\.json\"$ ]] ||
    e2e_fail "collected: $(printf '%q' "$line")"
  [[ -p "$LOG" ]] || e2e_fail "the FIFO was replaced"
  e2e_end

  e2e_scenario "log is a FIFO without a reader"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"infraHA"}'
  mkfifo "$LOG"
  run_tool
  expect_eq "status" 1 "$E2E_RC"
  [[ "$E2E_STDERR" =~ ^[0-9/]{10}\ [0-9:]{8}\ Error\ while\ initializing\ vlog\ open\ $LOG:\ no\ such\ device\ or\ address$'\n'$ ]] ||
    e2e_fail "dated line: $(printf '%q' "$E2E_STDERR")"
  expect_eq "data" "" "$(data_files)"
  e2e_end
}

scenario_full() {
  e2e_scenario "data folder full"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"infraHA"}'
  mount -t tmpfs -o size=16k tmpfs "$DATA_DIR"
  # Fill it up to the last block.
  dd if=/dev/zero of="$DATA_DIR/filler" bs=4k count=64 2>/dev/null || true
  run_tool
  expect_eq "status" 1 "$E2E_RC"
  expect_eq "data" "filler" "$(data_files)"
  expect_contains "log" "level=error msg=\"Error Creating $DATA_DIR/VYR_" "$(cat "$LOG")"
  umount "$DATA_DIR"
  e2e_end

  # Two pages: one taken by a filler, the other by the log up to 20 bytes
  # short of its end, so the next line is cut in the middle.
  e2e_scenario "log folder full"
  reset_dirs
  sandbox_write_status '{"vyrConfigSuccess":true,"configType":"infraHA"}'
  rmdir "$DATA_DIR"  # the run logs "Error Creating ..."
  mount -t tmpfs -o size=8k tmpfs "$LOG_DIR"
  head -c 4096 /dev/zero >"$LOG_DIR/filler"
  { head -c 4075 /dev/zero | tr '\0' x; echo; } >"$LOG"
  e2e_snapshot "$LOG"
  run_tool
  expect_eq "status" 1 "$E2E_RC"
  expect_contains "stderr" "vlog: cannot write a log line: short write" "$E2E_STDERR"
  expect_untouched "$LOG"
  # Room again: the next run's line is a line of its own.
  rm "$LOG_DIR/filler"
  run_tool
  expect_eq "status again" 1 "$E2E_RC"
  local log next
  e2e_slurp log "$LOG"
  expect_lines "log" 2 "$log"
  next=$(printf '%s' "$log" | tail -n 1)
  [[ "$next" =~ ^time=\"[^\"]+\"\ level=error\ msg=\"Error\ Creating\ "$DATA_DIR"/VYR_[0-9]+\.json\"$ ]] ||
    e2e_fail "next line: $(printf '%q' "$next")"
  umount "$LOG_DIR"
  e2e_end
}

# The log's messages, one a line.
log_messages() { sed -n 's/.* msg="\([^"]*\)".*/\1/p' "$LOG"; }

# core_status [DB_URI DB_USER]: the status file of a "core" server whose
# store is on the three infrastructure hosts that are up.
core_status() {
  local zk
  zk=$(ps_up_hosts | sed 's/$/:2282/' | paste -sd, -)
  sandbox_write_status "{\"vyrConfigSuccess\":true,\"configType\":\"core\",\"zkURI\":\"$zk\",\"dbURI\":\"${1:-127.0.0.1:$PS_DB_PORT}\",\"dbUser\":\"${2:-$PS_DB_USER}\"}"
}

# expect_start_up_failure STEP: the run ended with 0 and no data file after
# a log whose last two messages are STEP... and the closing one.
expect_start_up_failure() {
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "data" "" "$(data_files)"
  local messages
  messages=$(log_messages)
  expect_prefix "step" "$1" "$(tail -n 2 <<<"$messages")"
  expect_eq "last message" "Initialization failed, is VYR configured?" "$(tail -n 1 <<<"$messages")"
}

scenario_startup() {
  # shellcheck source=product_server.sh
  source "$(dirname "${BASH_SOURCE[0]}")/product_server.sh"
  ps_start

  # The keys come from the store and the key files; the SQL store logs in
  # with the store's settings and sealed password and makes its tables,
  # which are empty.
  e2e_scenario "core: the keys load, the SQL store is started"
  reset_dirs
  core_status
  run_tool
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_data_file core_empty.json
  expect_file "log" "$LOG" ""
  expect_eq "tables" "core_file_journal policy_policies policy_runhistory" \
    "$(ps_db_sql -N -e "SELECT table_name FROM information_schema.tables WHERE table_schema = 'VYRCore' AND table_name IN ('policy_policies', 'policy_runhistory', 'core_file_journal') ORDER BY table_name" | paste -sd' ' -)"
  e2e_end

  e2e_scenario "core: the public key missing"
  reset_dirs
  core_status
  mv "$SANDBOX_CERT_DIR/epublickey.pem" "$SANDBOX_DIR/epublickey.pem.away"
  run_tool
  mv "$SANDBOX_DIR/epublickey.pem.away" "$SANDBOX_CERT_DIR/epublickey.pem"
  # The key library logs its own failure first.
  expect_start_up_failure "Error while initialising public key "
  expect_contains "file named" "epublickey.pem" "$(log_messages | tail -n 2)"
  e2e_end

  e2e_scenario "core: the store stopped"
  reset_dirs
  core_status
  sandbox_stop_zk
  run_tool
  expect_start_up_failure "Error while initialising VYR key "
  e2e_end
}

readonly DATASCALE=/quorlane/vyr/config/datascale

# Three policies, five runs, two files of four chunks in all; the rows
# refer to tiers and chunks that do not exist (foreign-key checks off).
seed_rows() {
  ps_db_sql VYRCore <<'SQL'
SET FOREIGN_KEY_CHECKS = 0;
INSERT INTO policy_policies (name, version, rules, status)
  VALUES ('archive', 1, '{}', 1), ('cold', 1, '{}', 1), ('retired', 1, '{}', 0);
INSERT INTO policy_runhistory (cloudtierid, starttime, lastupdatedtime, datasize, policyid)
  VALUES (7, NOW(), NOW(), 0, 1), (7, NOW(), NOW(), 0, 1), (7, NOW(), NOW(), 0, 2),
         (8, NOW(), NOW(), 0, 2), (8, NOW(), NOW(), 0, 3);
INSERT INTO core_file_journal (fileid, chunkid, chunkoffset)
  VALUES ('f1', 'c1', 0), ('f1', 'c2', 1), ('f1', 'c3', 2), ('f2', 'c4', 0);
SQL
}

empty_tables() {
  ps_db_sql VYRCore <<'SQL'
SET FOREIGN_KEY_CHECKS = 0;
DELETE FROM core_file_journal;
DELETE FROM policy_runhistory;
DELETE FROM policy_policies;
SQL
}

# Two data servers and one gateway that lists both.
seed_scale_out() {
  local store=("$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS")
  "${store[@]}" set "$DATASCALE/dataservers/ds1.test" \
    '{"server_uri":"ds1.test:8347","health":"healthy","gateway_uri":"gw1.test:8443","agents":["a1"]}' >/dev/null
  "${store[@]}" set "$DATASCALE/dataservers/ds2.test" \
    '{"server_uri":"ds2.test:8347","health":"healthy","gateway_uri":"gw1.test:8443","agents":[]}' >/dev/null
  "${store[@]}" set "$DATASCALE/datagateways/gw1.test:8443" '["ds1.test:8347","ds2.test:8347"]' >/dev/null
}

scenario_database() {
  # shellcheck source=product_server.sh
  source "$(dirname "${BASH_SOURCE[0]}")/product_server.sh"
  ps_start

  e2e_scenario "core: seeded rows, two data servers and a gateway naming both"
  reset_dirs
  core_status
  # The first run makes the tables.
  run_tool
  expect_eq "first run" 0 "$E2E_RC"
  rm -f "$DATA_DIR"/*
  seed_rows
  seed_scale_out
  run_tool
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "" "$E2E_STDOUT"
  expect_data_file core_seeded.json
  expect_file "log" "$LOG" ""
  e2e_end

  e2e_scenario "core: empty tables"
  reset_dirs
  empty_tables
  run_tool
  expect_eq "status" 0 "$E2E_RC"
  expect_data_file core_emptied.json
  expect_file "log" "$LOG" ""
  e2e_end

  # The store has no database address: the address and the user of the
  # status file (over whatever the environment held) and the password of
  # DB_PASS log in, here as another user of the database.
  e2e_scenario "core: store without a database address"
  reset_dirs
  ps_store_set dburi ""
  core_status "127.0.0.1:$PS_DB_PORT" vyrcore
  run_tool DB_URI=127.0.0.1:1 DB_USER=nobody 'DB_PASS=c0re;@/:}pw'
  expect_eq "status" 0 "$E2E_RC"
  expect_data_file core_emptied.json
  expect_file "log" "$LOG" ""
  # A wrong DB_PASS: the database refuses that user.
  reset_dirs
  run_tool DB_PASS=wrong
  expect_start_up_failure "Failed to initialize DB : "
  expect_contains "user" "'vyrcore'@" "$(log_messages | tail -n 2 | head -n 1)"
  ps_store_set dburi "127.0.0.1:$PS_DB_PORT"
  e2e_end

  # An SQL Server address (secure, so the FreeTDS trust is set up first)
  # where nothing listens, with a password the connection can carry: the
  # start reaches FreeTDS, and its own failure to connect ends it (not the
  # trust, not a refused setting).
  e2e_scenario "core: SQL Server address where nothing listens"
  reset_dirs
  core_status
  ps_store_set dburi "server=127.0.0.1;port=1"
  ps_store_set_file db_cred "$PS_MSSQL_CRED"
  run_tool
  local refused="mssql: 08S01 20009 [FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable"
  expect_start_up_failure "Failed to initialize DB : $refused"
  expect_contains "step 7" "Unable to create Database VYRCore, $refused" "$(log_messages)"
  [[ "$(cat "$LOG")" != *SetUpFreeTdsTrust* ]] || e2e_fail "the trust was not set up: $(cat "$LOG")"
  ps_store_set_file db_cred "$SANDBOX_DIR/keys/db_cred"
  ps_store_set dburi "127.0.0.1:$PS_DB_PORT"
  e2e_end

  # The store's database address carries driver options aimed at the real
  # database: the start-up fails at the connection string and the SQL they
  # carry never runs.
  e2e_scenario "core: driver options in the database address"
  reset_dirs
  core_status
  ps_store_set dburi "host=127.0.0.1;init-command=CREATE TABLE VYRCore.injected (i INT):$PS_DB_PORT"
  run_tool
  expect_start_up_failure "Failed to initialize DB : mysql: the host of address "
  expect_contains "step 4" \
    "Error while getting database connection string : mysql: the host of address " \
    "$(log_messages)"
  expect_eq "injected table" "" "$(ps_db_sql -N -e "SELECT table_name FROM information_schema.tables
    WHERE table_schema = 'VYRCore' AND table_name = 'injected'")"
  ps_store_set dburi "127.0.0.1:$PS_DB_PORT"
  e2e_end

  # Last: the database does not come back.
  e2e_scenario "core: the database stopped"
  reset_dirs
  core_status
  ps_stop_database
  run_tool
  expect_start_up_failure "Failed to initialize DB : "
  e2e_end
}

e2e_main() {
  local group
  for group in "$@"; do
    case "$group" in
      files) scenario_files ;;
      full) scenario_full ;;
      startup) scenario_startup ;;
      database) scenario_database ;;
      *)
        echo "unknown group $group (files, full, startup, database)" >&2
        return 2
        ;;
    esac
  done
  e2e_summary "vyrtelemetry e2e ($*)"
}

e2e_main "$@"
