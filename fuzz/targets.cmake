# The fuzz targets: fuzz/<name>.cpp, the server libraries it links, and its
# dictionary (fuzz/dict/<dict>.dict, optional). Read by the fuzz build
# (fuzz/CMakeLists.txt) and by the test build's short runs (fuzz/short_runs.cmake).
set(KVL_FUZZ_TARGETS
  ts_index
  state_json
  backup_state
  backup_zip
  http_head
  range
  url_path
  sniff
  upnp
  update_feed
)
set(KVL_FUZZ_DEPS_ts_index kvl_playback)
set(KVL_FUZZ_DEPS_state_json kvl_core)
set(KVL_FUZZ_DEPS_backup_state kvl_backup)
set(KVL_FUZZ_DEPS_backup_zip kvl_backup)
set(KVL_FUZZ_DEPS_http_head kvl_users kvl_http)
set(KVL_FUZZ_DEPS_range kvl_http)
set(KVL_FUZZ_DEPS_url_path kvl_http kvl_core)
set(KVL_FUZZ_DEPS_sniff kvl_users kvl_http)
set(KVL_FUZZ_DEPS_upnp kvl_network)
set(KVL_FUZZ_DEPS_update_feed kvl_maintenance)
set(KVL_FUZZ_DICT_state_json json)
set(KVL_FUZZ_DICT_backup_state json)
set(KVL_FUZZ_DICT_http_head http)
set(KVL_FUZZ_DICT_range http)
set(KVL_FUZZ_DICT_url_path http)
set(KVL_FUZZ_DICT_upnp xml)
set(KVL_FUZZ_DICT_update_feed json)
