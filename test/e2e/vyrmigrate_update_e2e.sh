# shellcheck shell=bash
# End-to-end scenarios of the migration tool's update action on a sandboxed
# server (the fake product server, product_server.sh): the real TLS
# ZooKeeper with the product's RSA pair and wrapped product key, the Kafka
# mock behind its TLS relay (its topics come into being when asked about),
# the stateful fake search engine (e2e_search_engine) over TLS with a client
# certificate, and the directory service's configuration file at its real
# path (all of it migrate_server.sh's). No cluster management file exists,
# so the server name comes from that file.
#
#   sandbox.sh --script vyrmigrate_update_e2e.sh GROUP...
#
# Groups (each in a sandbox of its own, the store fresh):
#   update    three pairs with one source missing, then a re-run that skips
#   copyfail  a copy the search engine reports failed (source kept, status
#             1, no marker), then a clean re-run
#   obsolete  no old indices at all: the media volume is still recorded
#   cluster   a clustered server (run under chroot, see below): the resource
#             whose volume holds the path names the server, past a volume
#             of the same resource that has no mount-table line
#   cluster_fallback  a clustered server whose path lies on no volume: the
#             unmounted volume's failure is printed and the directory
#             service's name recorded
# VYRMIGRATE is the program (run as "--update"); E2E_SEARCH_ENGINE
# the fake search engine; E2E_MANAGEFS the FUSE fake of the management
# files; GOLDEN the hand-written mappings.
#
# The cluster groups run the action under chroot in a root of their own: an
# overlay of "/" whose upper layer lies in the sandbox's tmpfs, with every
# top-level mount bound in recursively, the FUSE fake on the folders of the
# three management files and a regular /etc/mtab. Nothing of it reaches the
# machine's own root (an overlay over "/" itself would not be seen by a
# process rooted at the old "/").
#
# The expected console text, mappings and store records are written from
# what the action must do, never copied from its output.

# shellcheck source=e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
# shellcheck source=migrate_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/migrate_server.sh"

: "${VYRMIGRATE:?VYRMIGRATE must name the vyrmigrate program}"
: "${E2E_MANAGEFS:?E2E_MANAGEFS must name e2e_managefs}"
: "${GOLDEN:?GOLDEN must name the folder of the expected mappings}"

readonly QIT_SERVER=$MS_QIT_SERVER
readonly MARKER=$MS_SCAN_INFO_NODE
readonly WANT_MARKER='{"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"none","startdate":"","starttime":"","duration":""}}'
readonly OBSOLETE='status_summary,maze_runner_md,*_tierinfo,vol_*'

store() { "$E2E_STORE" --server "$SANDBOX_ZK_ADDRESS" "$@"; }

run_update() {
  e2e_run timeout 120 "$VYRMIGRATE" --update -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path /vyr/media/
}

expect_mapping() {  # expect_mapping INDEX
  expect_eq "mapping of $1" "$(cat "$GOLDEN/$1.json")" "$(es_mapping "$1")"
}

expect_recorded() {
  expect_eq "rsa" "" "$(store get "$PS_CONFIG_NODE/rsa")"
  expect_eq "media volume" "/vyr/media" "$(store get "$PS_CONFIG_NODE/mediavolume/mediavolpath")"
  expect_eq "server name" "$QIT_SERVER" "$(store get "$PS_CONFIG_NODE/mediavolume/servername")"
  expect_eq "marker" "$WANT_MARKER" "$(store get "$MARKER")"
}

scenario_update() {
  e2e_scenario "three pairs, one source missing"
  es_control "index cloudstat_cache 4" "index cloudstat_jobinfo 3" "index status_summary 0" \
    "index maze_runner_md 0" "index t1_tierinfo 0" "index vol_a 0" "index keep_me 0"
  ps_store_set rsa 1
  run_update
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" $'\nReindexing cloudstat_cache to reporting_cache :\n'$'\nCreated new index reporting_cache\n'$'\rCompleted 100.00%...\n'$'\nReindexing cloudstat_fileinfo to reporting_fileinfo :\n''Index cloudstat_fileinfo Not Found, Reindexing not necessary'$'\nReindexing cloudstat_jobinfo to reporting_jobinfo :\n'$'\nCreated new index reporting_jobinfo\n'$'\rCompleted 100.00%...\n''Deleting old insights indices' "$E2E_STDOUT"
  expect_eq "stderr" "" "$E2E_STDERR"
  expect_eq "indices" $'keep_me\nreporting_cache\nreporting_jobinfo' "$(es_indices)"
  expect_mapping reporting_cache
  expect_mapping reporting_jobinfo
  expect_eq "requests" "HEAD /cloudstat_cache
HEAD /reporting_cache
PUT /reporting_cache
POST /_reindex
GET /_tasks/fakenode:1
DELETE /.tasks/task/fakenode:1
DELETE /cloudstat_cache
HEAD /cloudstat_fileinfo
HEAD /cloudstat_jobinfo
HEAD /reporting_jobinfo
PUT /reporting_jobinfo
POST /_reindex
GET /_tasks/fakenode:2
DELETE /.tasks/task/fakenode:2
DELETE /cloudstat_jobinfo
DELETE /$OBSOLETE" "$(es_requests)"
  expect_recorded
  e2e_end

  e2e_scenario "re-run skipped"
  local before
  before=$(es_requests | grep -c '')
  ps_store_set rsa 1
  run_update
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "Update: Zookeeper is already updated. Skipping. "$'\n' "$E2E_STDOUT"
  expect_eq "rsa" "" "$(store get "$PS_CONFIG_NODE/rsa")"
  expect_eq "no requests" "$before" "$(es_requests | grep -c '')"
  e2e_end
}

scenario_copyfail() {
  e2e_scenario "a failed copy"
  es_control "index cloudstat_cache 2" "index cloudstat_fileinfo 2" "index cloudstat_jobinfo 2" \
    "fail-copies shard lost"
  run_update
  expect_eq "status" 1 "$E2E_RC"
  expect_prefix "stdout" $'\nReindexing cloudstat_cache to reporting_cache :\n'$'\nCreated new index reporting_cache\n'$'\rCompleted 100.00%...\nEncountered an error while reindexing cloudstat_cache to reporting_cache : ' "$E2E_STDOUT"
  expect_contains "reason" "shard lost" "$E2E_STDOUT"
  expect_eq "ends with the pair" $'\n\nReporting_cache index creation failed\n' "${E2E_STDOUT: -40}"
  expect_eq "indices" $'cloudstat_cache\ncloudstat_fileinfo\ncloudstat_jobinfo\nreporting_cache' "$(es_indices)"
  e2e_run_store_get "$MARKER"
  expect_eq "no marker" 3 "$E2E_RC"
  e2e_run_store_get "$PS_CONFIG_NODE/mediavolume/servername"
  expect_eq "no server recorded" "" "$E2E_STDOUT"
  e2e_end

  e2e_scenario "then a clean re-run"
  es_control "ok-copies"
  run_update
  expect_eq "status" 0 "$E2E_RC"
  expect_prefix "stdout" $'\nReindexing cloudstat_cache to reporting_cache :\n'$'\nCreated new index reporting_cache\n' "$E2E_STDOUT"
  expect_eq "indices" $'reporting_cache\nreporting_fileinfo\nreporting_jobinfo' "$(es_indices)"
  expect_mapping reporting_cache
  expect_mapping reporting_fileinfo
  expect_mapping reporting_jobinfo
  expect_recorded
  e2e_end
}

e2e_run_store_get() {
  E2E_RC=0
  E2E_STDOUT=$(store get "$1" 2>/dev/null) || E2E_RC=$?
}

scenario_obsolete() {
  e2e_scenario "old indices gone already"
  run_update
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" $'\nReindexing cloudstat_cache to reporting_cache :\n''Index cloudstat_cache Not Found, Reindexing not necessary'$'\nReindexing cloudstat_fileinfo to reporting_fileinfo :\n''Index cloudstat_fileinfo Not Found, Reindexing not necessary'$'\nReindexing cloudstat_jobinfo to reporting_jobinfo :\n''Index cloudstat_jobinfo Not Found, Reindexing not necessary''Deleting old insights indices''Old insight indices not found, they should have already been deleted' "$E2E_STDOUT"
  expect_eq "indices" "" "$(es_indices)"
  expect_recorded
  e2e_end
}

# ---------------------------------------------------------------------------
# The clustered server

readonly CLUSTER_ROOT=$SANDBOX_DIR/cluster-root
readonly CLUSTER_FAKES=$SANDBOX_DIR/cluster-fakes

cluster_manage_info() {  # NAME
  printf '<resourceInfo><name>%s</name><resourceType>pool</resourceType><state>Running</state><location>%s</location><incarnation>1</incarnation><upSince>noon</upSince></resourceInfo>' "$1" "$QIT_SERVER"
}
cluster_config_info() {  # NAME DN POOL
  printf '<resourceInfo><name>%s</name><resourceType>pool</resourceType><distinguishedName>%s</distinguishedName><poolName>%s</poolName></resourceInfo>' "$1" "$2" "$3"
}
pool_volumes() {  # VOLUME...
  local v names=""
  for v in "$@"; do names+="<volumeName>$v</volumeName>"; done
  printf '<qakReply><pool><getPoolInfo><volumeInfo>%s</volumeInfo></getPoolInfo></pool></qakReply>' "$names"
}

# A root for chroot: "/" overlaid, the top-level mounts bound in, the
# storage server's management files faked and the mount table given.
# Resources RES_A (pool POOL_A: VOL_U without a mount-table line, then
# VOL_X on /mnt/vx) and RES_B (pool POOL_B: VOL_Y on /mnt/vy).
make_cluster_root() {
  local layer=$SANDBOX_DIR/cluster-layer root_id mp
  mkdir -p "$CLUSTER_ROOT" "$layer/upper" "$layer/work" "$CLUSTER_FAKES"
  root_id=$(awk '$5 == "/" { id = $1 } END { print id }' /proc/self/mountinfo)
  mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$CLUSTER_ROOT"
  while read -r mp; do
    [[ "$mp" == "$CLUSTER_ROOT"* ]] && continue
    if [[ -d "$mp" ]]; then
      mkdir -p "$CLUSTER_ROOT$mp"
    else
      mkdir -p "$(dirname "$CLUSTER_ROOT$mp")"
      [[ -e "$CLUSTER_ROOT$mp" ]] || : >"$CLUSTER_ROOT$mp"
    fi
    mount --rbind "$mp" "$CLUSTER_ROOT$mp"
  done < <(awk -v r="$root_id" '$2 == r { print $5 }' /proc/self/mountinfo | sort -u | grep -vx /)

  rm -f "$CLUSTER_ROOT/etc/mtab"
  printf 'VOL_X /mnt/vx qakvol rw 0 0\nVOL_Y /mnt/vy qakvol rw 0 0\nproc /proc proc rw 0 0\n' \
    >"$CLUSTER_ROOT/etc/mtab"
  [[ -f "$CLUSTER_ROOT/etc/mtab" && ! -L "$CLUSTER_ROOT/etc/mtab" ]] ||
    sandbox_die "the cluster root's mount table is not a regular file"

  printf 'clusterManage\t<quvReply><clusterManage><listClusterResources>%s%s</listClusterResources></clusterManage></quvReply>\n' \
    "$(cluster_manage_info res-a)" "$(cluster_manage_info res-b)" >"$CLUSTER_FAKES/manage.rules"
  printf 'clusterConfig\t<quvReply><clusterConfig><listClusterResources>%s%s</listClusterResources></clusterConfig></quvReply>\n' \
    "$(cluster_config_info res-a cn=RES_A,o=org POOL_A)" \
    "$(cluster_config_info res-b cn=RES_B,o=org POOL_B)" >"$CLUSTER_FAKES/config.rules"
  {
    printf '<poolName>POOL_A<\t%s\n' "$(pool_volumes VOL_U VOL_X)"
    printf '<poolName>POOL_B<\t%s\n' "$(pool_volumes VOL_Y)"
  } >"$CLUSTER_FAKES/qak.rules"

  mkdir -p "$CLUSTER_ROOT/admin/Ardane/Cluster" "$CLUSTER_ROOT/_admin/Manage_QAK"
  sandbox_spawn managefs-cluster "$E2E_MANAGEFS" "$CLUSTER_ROOT/admin/Ardane/Cluster" \
    "$CLUSTER_FAKES/cluster.ready" ClusterManage.cmd "$CLUSTER_FAKES/manage.rules" \
    ClusterConfig.cmd "$CLUSTER_FAKES/config.rules"
  sandbox_spawn managefs-qak "$E2E_MANAGEFS" "$CLUSTER_ROOT/_admin/Manage_QAK" \
    "$CLUSTER_FAKES/qak.ready" manage.cmd "$CLUSTER_FAKES/qak.rules"
  for _ in $(seq 200); do
    [[ -f "$CLUSTER_FAKES/cluster.ready" && -f "$CLUSTER_FAKES/qak.ready" ]] && break
    sleep 0.05
  done
  [[ -f "$CLUSTER_FAKES/cluster.ready" && -f "$CLUSTER_FAKES/qak.ready" ]] ||
    sandbox_die "the management files did not come up (logs: $SANDBOX_LOGS/managefs-*.log)"
  # The machine's root is untouched.
  [[ ! -e /admin && ! -e /_admin ]] || sandbox_die "/admin or /_admin appeared on the machine's root"
}

run_update_clustered() {  # PREFIX
  e2e_run timeout 120 chroot "$CLUSTER_ROOT" "$VYRMIGRATE" --update -zk_uri "$SANDBOX_ZK_ADDRESS" -prefix_path "$1"
}

readonly NOTHING_TO_COPY=$'\nReindexing cloudstat_cache to reporting_cache :\n''Index cloudstat_cache Not Found, Reindexing not necessary'$'\nReindexing cloudstat_fileinfo to reporting_fileinfo :\n''Index cloudstat_fileinfo Not Found, Reindexing not necessary'$'\nReindexing cloudstat_jobinfo to reporting_jobinfo :\n''Index cloudstat_jobinfo Not Found, Reindexing not necessary''Deleting old insights indices''Old insight indices not found, they should have already been deleted'

scenario_cluster() {
  e2e_scenario "clustered: the resource holding the path"
  make_cluster_root
  run_update_clustered /mnt/vx/vyr/
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "$NOTHING_TO_COPY"$'Getting server name for server as a cluster res\n' "$E2E_STDOUT"
  expect_eq "media volume" "/mnt/vx/vyr" "$(store get "$PS_CONFIG_NODE/mediavolume/mediavolpath")"
  expect_eq "server name" "RES_A" "$(store get "$PS_CONFIG_NODE/mediavolume/servername")"
  expect_eq "marker" "$WANT_MARKER" "$(store get "$MARKER")"
  e2e_end
}

scenario_cluster_fallback() {
  e2e_scenario "clustered: a path on no volume"
  make_cluster_root
  run_update_clustered /srv/vyr
  expect_eq "status" 0 "$E2E_RC"
  expect_eq "stdout" "$NOTHING_TO_COPY"$'Getting server name for server as a cluster res\n''Error while getting the server name: "VOL_U" is not a valid QAK volume' "$E2E_STDOUT"
  expect_eq "media volume" "/srv/vyr" "$(store get "$PS_CONFIG_NODE/mediavolume/mediavolpath")"
  expect_eq "server name" "$QIT_SERVER" "$(store get "$PS_CONFIG_NODE/mediavolume/servername")"
  e2e_end
}

e2e_main() {
  local group
  ms_start
  for group in "$@"; do
    case "$group" in
      update) scenario_update ;;
      copyfail) scenario_copyfail ;;
      obsolete) scenario_obsolete ;;
      cluster) scenario_cluster ;;
      cluster_fallback) scenario_cluster_fallback ;;
      *)
        echo "unknown group $group (update, copyfail, obsolete, cluster, cluster_fallback)" >&2
        return 2
        ;;
    esac
  done
  e2e_summary "vyrmigrate update e2e ($*)"
}

e2e_main "$@"
