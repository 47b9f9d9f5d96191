#!/usr/bin/env bash
# The local development configuration and its encryption key (sourced by scripts/dev.sh):
#   dev_write_config CONFIG PGPORT KEYFILE
#                                    write a new CONFIG for the local stand-ins, with the key
#   dev_key KEYFILE                  print the key kept in KEYFILE, generating it on first use
#   dev_config_has_key CONFIG        true when CONFIG's [server] section sets encryptionKey
#   dev_ensure_key CONFIG KEYFILE N  give CONFIG the key unless it has one; N is the number of
#                                    secrets already stored (registry rows, webhook tokens): with
#                                    any, CONFIG is left alone and the way to add it is printed

dev_key() {
  local file=$1
  if [ ! -s "$file" ]; then
    (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$file")
  fi
  cat "$file"
}

dev_config_has_key() {
  awk '
    /^[[:space:]]*\[/ { in_server = (tolower($0) ~ /^[[:space:]]*\[server\][[:space:]]*(#.*)?$/) }
    in_server && tolower($0) ~ /^[[:space:]]*encryptionkey[[:space:]]*=/ { found = 1 }
    END { exit !found }' "$1"
}

# Puts the key into the [server] section, which is added at the end when there is none.
_dev_config_add_key() {
  local config=$1 key=$2 tmp
  tmp=$(mktemp "$config.XXXXXX")
  awk -v key="$key" '
    { print }
    !done && tolower($0) ~ /^[[:space:]]*\[server\][[:space:]]*(#.*)?$/ {
      print "encryptionKey = \"" key "\""
      done = 1
    }
    END { if (!done) { print ""; print "[server]"; print "encryptionKey = \"" key "\"" } }
  ' "$config" >"$tmp"
  chmod 600 "$tmp"
  mv "$tmp" "$config"
}

dev_ensure_key() {
  local config=$1 keyfile=$2 stored=$3
  dev_config_has_key "$config" && return 0
  if [ "$stored" -gt 0 ]; then
    dev_key "$keyfile" >/dev/null
    echo "note: $config sets no server.encryptionKey, and $stored registry password(s) or webhook"
    echo "  token(s) are already stored in clear, so the configuration is left as it is. Secrets"
    echo "  stored before the key stay readable; to seal those stored from now on, add the key kept"
    echo "  in $keyfile under [server], for example:"
    # shellcheck disable=SC2016
    printf '  sed -i "/^\\[server\\]/a encryptionKey = \\"$(cat %s)\\"" %s\n' "$keyfile" "$config"
    return 0
  fi
  _dev_config_add_key "$config" "$(dev_key "$keyfile")"
  echo "added server.encryptionKey (kept in $keyfile) to $config"
}

dev_write_config() {
  local config=$1 pgport=$2 keyfile=$3
  (umask 077 && cat >"$config" <<TOML
[server]
host = "127.0.0.1"
port = 8080
type = "legacy"
encryptionKey = "$(dev_key "$keyfile")"

[database]
host = "127.0.0.1"
port = $pgport
user = "postgres"
password = ""
dbname = "tamri"
timezone = "Asia/Shanghai"

[logging]
level = "info"

[jenkins]
url = "http://127.0.0.1:18080"
username = "admin"
password = "admin"

[rocketmq]
nameservers = "127.0.0.1:19876"
statusTopic = "tamri_task_status"
dataTopic = "tamri_task_data"
TOML
  )
}
